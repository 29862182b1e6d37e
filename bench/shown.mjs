// What the shown panel does each second with a timer running: every repaint the X server sees
// (the box around each draw), the wake-ups of each thread of the app's and WebKit's web process,
// and the CPU of each process, over one window per case. The panel is shown from the status item
// with the key focus in its description field (its caret blinking), as a user has it: with
// reduced motion asked for (GTK's animations off); the same with the caret held still, where the
// clock's tick is the only change left and the cost of its repaint shows alone; with GTK's cursor
// blink off; and with the pulse. --case takes only the cases whose name holds its text. Run by
// bench/shown.sh.

import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { Harness, panelVisible } from '../tests/e2e/lib/harness.mjs';
import { descendants, webkitProcesses } from '../tests/e2e/lib/processes.mjs';
import { sleep, until } from '../tests/e2e/lib/wait.mjs';
import { TICKS, cpuTicks, repaintsOf, wakeups, wakeupsByName } from './lib/process-figures.mjs';
import { signInThroughTheApp } from './signed-in.mjs';

const exec = promisify(execFile);
const { values: options } = parseArgs({
  options: {
    dev: { type: 'string' },
    out: { type: 'string' },
    port: { type: 'string' },
    seconds: { type: 'string', default: '30' },
    desktop: { type: 'string', default: 'bare X' },
    case: { type: 'string', default: '' },
  },
});
const out = options.out;
const seconds = Number(options.seconds);
const harness = new Harness({ dev: options.dev, out, port: Number(options.port) });
const repaintsExecutable = join(options.dev, 'e2e-tools', 'repaints');

const REDUCED_MOTION = 'gtk-enable-animations=false';
const CASES = [
  ['reduced motion', [REDUCED_MOTION]],
  // The caret shown without blinking (once a day): the clock's tick is the only change left.
  ['reduced motion, caret still', [REDUCED_MOTION, 'gtk-cursor-blink-time=86400000']],
  ['reduced motion, cursor blink off', [REDUCED_MOTION, 'gtk-cursor-blink=false']],
  ['pulse', []],
];

// The key focus to the panel, as a click on the status item gives it under a window manager.
async function focus(pid) {
  const { stdout } = await exec('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]);
  await exec('xdotool', ['windowfocus', '--sync', stdout.trim().split('\n')[0]]);
}

// A system settings folder with these GTK settings; the app's own files stay where they are.
function settingsFolder(name, settings) {
  const folder = join(out, name.replace(/\W+/g, '-'));
  mkdirSync(join(folder, 'gtk-3.0'), { recursive: true });
  writeFileSync(join(folder, 'gtk-3.0', 'settings.ini'), `[Settings]\n${settings.join('\n')}\n`);
  return folder;
}

const perSecond = (map, elapsed) =>
  Object.fromEntries([...map].filter(([, count]) => count > 0).sort((a, b) => b[1] - a[1])
    .map(([name, count]) => [name, count / elapsed]));

// The repaints: the reports of one draw (a few milliseconds apart; a rounded shape comes as many
// rows) taken as one, by the box around them, most frequent first: how often per second, and
// the first few times (seconds into the window).
function byBox(reports, elapsed) {
  const draws = [];
  for (const report of reports) {
    const last = draws.at(-1);
    if (last && report.at - last.end < 0.004) {
      last.end = report.at;
      last.left = Math.min(last.left, report.x);
      last.top = Math.min(last.top, report.y);
      last.right = Math.max(last.right, report.x + report.width);
      last.bottom = Math.max(last.bottom, report.y + report.height);
      last.rows += 1;
    } else {
      draws.push({ at: report.at, end: report.at, left: report.x, top: report.y, right: report.x + report.width,
        bottom: report.y + report.height, rows: 1 });
    }
  }
  const boxes = new Map();
  for (const draw of draws) {
    const key = `${draw.right - draw.left}x${draw.bottom - draw.top}+${draw.left}+${draw.top} (${draw.rows} rows)`;
    if (!boxes.has(key)) boxes.set(key, []);
    boxes.get(key).push(Number(draw.at.toFixed(2)));
  }
  return Object.fromEntries([...boxes].sort((a, b) => b[1].length - a[1].length)
    .map(([box, times]) => [box, { perSecond: times.length / elapsed, at: times.slice(0, 6) }]));
}

async function measure(name, settings) {
  const app = await harness.startApp({ automation: false, name: `app-${name.replace(/\W+/g, '-')}`,
    env: settings.length ? { XDG_CONFIG_DIRS: settingsFolder(name, settings) } : {} });
  try {
    await harness.tray.waitForLabel('the label to tick', (label) => /^\d+:\d\d:\d\d$/.test(label), { timeout: 15_000 });
    await harness.tray.activate();
    await until('the panel to show', () => panelVisible(app.pid), { timeout: 5000 });
    await focus(app.pid);
    await sleep(5000);
    const { web, network } = webkitProcesses(app.pid);
    const all = [app.pid, ...descendants(app.pid).map((child) => child.pid)];
    const ticksBefore = new Map(all.map((pid) => [pid, cpuTicks(pid)]));
    const wokenBefore = { main: wakeups(app.pid), web: wakeups(web) };
    const started = process.hrtime.bigint();
    const [painted] = await Promise.all([repaintsOf(repaintsExecutable, app.pid, seconds, { list: true }),
      sleep(seconds * 1000)]);
    const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
    const cpuMs = (pids) =>
      (pids.reduce((sum, pid) => sum + cpuTicks(pid) - (ticksBefore.get(pid) ?? 0), 0) * 1000) / TICKS / elapsed;
    const total = cpuMs(all);
    const repaints = (painted?.count ?? NaN) / elapsed;
    return {
      cpuMsPerSecond: { main: cpuMs([app.pid]), web: cpuMs([web]), network: cpuMs([network]), total },
      wakeupsPerSecond: { main: perSecond(wakeupsByName(app.pid, wokenBefore.main), elapsed),
        web: perSecond(wakeupsByName(web, wokenBefore.web), elapsed) },
      repaintsPerSecond: repaints,
      areaPerSecond: (painted?.area ?? NaN) / elapsed,
      cpuMsPerRepaint: total / repaints,
      repainted: byBox(painted?.reports ?? [], elapsed),
    };
  } finally {
    await app.stop();
    await harness.tray.waitForItemGone('the status item to go').catch(() => {});
  }
}

function show(name, result) {
  const fixed = (value, digits = 1) => (Number.isFinite(value) ? value.toFixed(digits) : 'n/a');
  const cpu = result.cpuMsPerSecond;
  console.log(`\n${name}: CPU ${fixed(cpu.total, 2)} ms/s (main ${fixed(cpu.main, 2)}, web ${fixed(cpu.web, 2)}, ` +
    `network ${fixed(cpu.network, 2)}); repaints ${fixed(result.repaintsPerSecond, 2)}/s, ` +
    `${Math.round(result.areaPerSecond)} px/s, ${fixed(result.cpuMsPerRepaint, 2)} ms CPU each`);
  for (const [process, threads] of Object.entries(result.wakeupsPerSecond)) {
    const sum = Object.values(threads).reduce((a, b) => a + b, 0);
    console.log(`  wake-ups ${process} ${fixed(sum)}/s: ` +
      Object.entries(threads).filter(([, rate]) => rate >= 0.05).map(([thread, rate]) => `${thread} ${fixed(rate)}`).join(', '));
  }
  for (const [box, { perSecond, at }] of Object.entries(result.repainted).slice(0, 8))
    console.log(`  repaint ${box}: ${fixed(perSecond, 2)}/s, at ${at.join(', ')}${perSecond * seconds > at.length ? ' …' : ''} s`);
}

let status = 0;
const results = {};
try {
  mkdirSync(out, { recursive: true });
  await harness.start();
  console.log(`The shown panel on ${options.desktop}, a timer running, ${seconds} s per case`);
  const token = await signInThroughTheApp(harness);
  const started = await harness.service.api('POST', '/api/time-entries/timer/start', {
    token,
    body: { description: 'Shown', stopRunning: true },
  });
  if (started.status !== 201) throw new Error(`starting the timer: ${started.status}`);
  for (const [name, settings] of CASES.filter(([name]) => name.includes(options.case))) {
    results[name] = await measure(name, settings);
    show(name, results[name]);
  }
} catch (error) {
  console.log(`The shown panel could not be measured: ${error.message}`);
  status = 1;
} finally {
  await harness.stop().catch(() => {});
}
writeFileSync(join(out, 'shown.json'), `${JSON.stringify(results, null, 2)}\n`);
process.exit(status);
