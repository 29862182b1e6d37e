// Typing in the panel: the delay from a key press to its character on screen, with text typed at
// about 33 characters a second into the start form's and the running timer's description fields,
// beside the floor (a bare GTK 3 window with a WebKitGTK view holding one text field,
// bench/floor/floor.c) measured in the same run. The keys go in through XTest and the screen is
// read back from the X server (bench/typing/typist.c). Run by bench/typing.sh, once on bare X
// and once under a window manager (--desktop names which).

import { execFile } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { Harness, panelVisible } from '../tests/e2e/lib/harness.mjs';
import { Child } from '../tests/e2e/lib/processes.mjs';
import { sleep, until } from '../tests/e2e/lib/wait.mjs';
import { signInThroughTheApp } from './signed-in.mjs';

const exec = promisify(execFile);
const { values: options } = parseArgs({
  options: {
    dev: { type: 'string' },
    out: { type: 'string' },
    typist: { type: 'string' },
    desktop: { type: 'string', default: 'bare X' },
    port: { type: 'string' },
    runs: { type: 'string', default: '5' },
    interval: { type: 'string', default: '30' },
  },
});
const out = options.out;
const runs = Number(options.runs);
const intervalMs = Number(options.interval);
const harness = new Harness({ dev: options.dev, out, port: Number(options.port) });
const floorExecutable = join(options.dev, 'e2e-tools', 'floor');
const floorPage = join(out, 'floor-typing.html');
// Letters only: each one adds ink to the right of the last (see typist.c).
const TEXT = 'checkthelaunchnotesandchangelog';
const FRAME_MS = 1000 / 60;

// The fields' text in window coordinates: the panel's card sits 32 px in and 8 px down (its
// margin), its fields 16 px further in (its padding) and 40 px high; the running timer's field
// lies below the time's 40 px row and a 12 px gap. The rectangles stay clear of the fields'
// borders and of the Start button beside the start form's field.
const START_FORM_TEXT = { x: 50, y: 26, width: 350, height: 36 };
const RUNNING_TEXT = { x: 50, y: 78, width: 350, height: 36 };
const FLOOR_FIELD = { left: 48, top: 24, width: 366 };
const FLOOR_TEXT = { x: FLOOR_FIELD.left + 2, y: FLOOR_FIELD.top + 2, width: 350, height: 36 };

// Where the window's inside is on the screen (xwininfo, since xdotool's geometry is off by a
// window manager's frame).
async function windowOf(pid) {
  const { stdout } = await exec('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]);
  const id = stdout.trim().split('\n')[0];
  const { stdout: info } = await exec('xwininfo', ['-id', id]);
  const corner = (axis) => Number(info.match(new RegExp(`Absolute upper-left ${axis}:\\s+(-?\\d+)`))[1]);
  return { id, x: corner('X'), y: corner('Y') };
}

// One timed pass per run: each character's delay in ms.
async function typeInto(window, text) {
  const delays = [];
  for (let run = 0; run < runs; run++) {
    const args = [window.x + text.x, window.y + text.y, text.width, text.height, TEXT, intervalMs].map(String);
    let stdout;
    try {
      ({ stdout } = await exec(options.typist, args, { timeout: 120_000 }));
    } catch (error) {
      throw new Error(`typist: ${(error.stdout || error.message).trim()}`);
    }
    for (const line of stdout.split('\n')) {
      const match = line.match(/^[a-z] (\d+)$/);
      if (match) delays.push(Number(match[1]) / 1000);
    }
  }
  return delays;
}

function summary(delays) {
  const sorted = [...delays].sort((a, b) => a - b);
  const at = (share) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
  return {
    keys: sorted.length,
    median: at(0.5),
    p90: at(0.9),
    max: sorted.at(-1),
    withinFrame: sorted.filter((delay) => delay <= FRAME_MS).length / sorted.length,
  };
}

// The panel as a user has it, opened from the status item: signed in with no timer running, typing
// where the page puts the focus (the start form's description), then with a timer running (which
// the panel learns as it opens), typing after a click at the end of the running timer's
// description. One letter is typed first, so that the field shows text, not its placeholder.
async function measureApp() {
  const token = await signInThroughTheApp(harness);
  const app = await harness.startApp({ automation: false, name: 'app-typing' });
  const delays = {};
  const openAndType = async (text, { click = false } = {}) => {
    await harness.tray.activate();
    await until('the panel to show', () => panelVisible(app.pid), { timeout: 5000 });
    await sleep(1500);
    const window = await windowOf(app.pid);
    if (click) {
      await exec('xdotool', ['mousemove', String(window.x + text.x + text.width), String(window.y + text.y + text.height / 2),
        'click', '1', 'key', 'End', 'mousemove', '0', '0']);
    }
    await exec('xdotool', ['type', 'x']);
    await sleep(500);
    return typeInto(window, text);
  };
  try {
    await harness.tray.waitForItem(15_000);
    await harness.tray.waitForMenu('the signed-in menu', (rows) => rows.includes('Sign out'));
    delays.startForm = await openAndType(START_FORM_TEXT);
    await exec('xdotool', ['key', 'Escape']);
    await until('the panel to hide', async () => !(await panelVisible(app.pid)), { timeout: 5000 });
    const started = await harness.service.api('POST', '/api/time-entries/timer/start', {
      token,
      body: { description: 'Typing', stopRunning: true },
    });
    if (started.status !== 201) throw new Error(`starting the timer: ${started.status}`);
    await sleep(400); // past the toggle's guard after a hide
    delays.running = await openAndType(RUNNING_TEXT, { click: true });
    return delays;
  } finally {
    await app.stop();
    await harness.tray.waitForItemGone('the status item to go').catch(() => {});
  }
}

// The floor paints the way the app does here: without compositing where no GPU draws.
async function measureFloor() {
  const field = `position:absolute;left:${FLOOR_FIELD.left}px;top:${FLOOR_FIELD.top}px;width:${FLOOR_FIELD.width}px;` +
    'height:40px;box-sizing:border-box;padding:0 14px;border:1px solid #d6d9e4;border-radius:12px;' +
    'background:#f6f7fb;color:#14162b;caret-color:#2f50ff;font:16px sans-serif;outline:none';
  writeFileSync(floorPage, '<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>Floor</title></head>' +
    `<body style="margin:0;background:#fff"><input style="${field}" value="x" aria-label="Text"></body></html>\n`);
  let loaded = false;
  const floor = new Child('floor-typing', floorExecutable, [floorPage], {
    env: { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
    logFile: harness.log('floor-typing.log'),
    onLine: (line) => {
      if (line.startsWith('loaded ')) loaded = true;
    },
  });
  try {
    await until('the floor to load its page', () => loaded, { timeout: 30_000 });
    floor.process.kill('SIGUSR1');
    await until('the floor to show', () => panelVisible(floor.pid), { timeout: 5000 });
    await sleep(500);
    const window = await windowOf(floor.pid);
    await exec('xdotool', ['windowactivate', '--sync', window.id]).catch(() => {});
    await exec('xdotool', ['mousemove', String(window.x + FLOOR_FIELD.left + 100), String(window.y + FLOOR_FIELD.top + 20),
      'click', '1', 'key', 'End', 'mousemove', '0', '0']);
    await sleep(500);
    return await typeInto(window, FLOOR_TEXT);
  } finally {
    await floor.stop();
  }
}

function format(value, unit) {
  if (value === undefined || Number.isNaN(value)) return 'n/a';
  return unit === '%' ? `${(value * 100).toFixed(0)} %` : `${value.toFixed(1)} ms`;
}

let status = 0;
const results = {};
try {
  await harness.start();
  console.log(`Typing on ${options.desktop}: ${TEXT.length} letters at one per ${intervalMs} ms, ${runs} runs each`);
  const app = await measureApp();
  results.startForm = summary(app.startForm);
  results.runningTimer = summary(app.running);
  results.floor = summary(await measureFloor());
} catch (error) {
  console.log(`The typing delays could not be taken: ${error.message}`);
  status = 1;
} finally {
  await harness.stop().catch(() => {});
}
if (results.startForm) {
  const rows = [['key press → on screen, median', 'median', 'ms'], ['90th percentile', 'p90', 'ms'],
    ['slowest', 'max', 'ms'], ['within one frame (16.7 ms)', 'withinFrame', '%']];
  const columns = [['start form', results.startForm], ['running timer', results.runningTimer], ['floor', results.floor]];
  const lines = rows.map(([name, key, unit]) => [name, ...columns.map(([, result]) => format(result?.[key], unit))]);
  const header = ['figure', ...columns.map(([label]) => label)];
  const widths = header.map((_, i) => Math.max(header[i].length, ...lines.map((line) => line[i].length)));
  const show = (line) => line.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ');
  console.log(show(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const line of lines) console.log(show(line));
  writeFileSync(join(out, 'typing.json'), `${JSON.stringify(results, null, 2)}\n`);
  console.log(`
Delay: from the key press sent through XTest to the first screen read-back (after the X server's
damage report) that holds the character; Xvfb draws without a GPU. The app's columns are its start
form's and its running timer's description fields. The floor is a bare GTK 3 window with a
WebKitGTK view and one text field, painting without compositing as the app does here.
Desktop: ${options.desktop}. Details: ${out}.`);
}
process.exit(status);
