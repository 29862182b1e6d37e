// The app's figures beside the floor (a bare GTK 3 window with a WebKitGTK view loading one
// static page, bench/floor/floor.c), measured in the same run on the same private X server:
// cold start, memory (PSS, RSS and the private pages from /proc/PID/smaps_rollup) hidden and
// shown, CPU share of one core with a timer running (shown also with reduced motion asked for),
// and the page's served sizes against their reference figures. Run by bench/figures.sh, once on
// bare X and once under a window manager (--desktop names which).
//
// Beside the shares of a core, which follow how busy the machine is, each CPU window counts the
// wake-ups of every process (its threads' voluntary context switches) and, shown, the window's
// repaints as the X server sees them; the cold starts keep a timeline of the app's own steps
// (SHELL_START_TIMELINE_FILE). The machine's load average is read before and after each figure,
// and a figure taken while it was above one per core is marked noisy.

import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { Harness, panelVisible } from '../tests/e2e/lib/harness.mjs';
import { Child, descendants, webkitProcesses } from '../tests/e2e/lib/processes.mjs';
import { sleep, until } from '../tests/e2e/lib/wait.mjs';
import { TICKS, cpuTicks, repaintsOf, wakeups, wakeupsSince } from './lib/process-figures.mjs';
import { signInThroughTheApp } from './signed-in.mjs';

const exec = promisify(execFile);
const { values: options } = parseArgs({
  options: {
    dev: { type: 'string' },
    out: { type: 'string' },
    desktop: { type: 'string', default: 'bare X' },
    port: { type: 'string' },
    runs: { type: 'string', default: '3' },
    'cpu-seconds': { type: 'string', default: '60' },
    'settle-seconds': { type: 'string', default: '10' },
    // The cold starts alone, for a quicker loop over start-up work.
    'start-only': { type: 'boolean', default: false },
    // Another build of the app (of the same dev configuration), to compare with an earlier one.
    app: { type: 'string' },
  },
});
const out = options.out;
const runs = Number(options.runs);
const cpuSeconds = Number(options['cpu-seconds']);
const settleSeconds = Number(options['settle-seconds']);
const harness = new Harness({ dev: options.dev, out, port: Number(options.port) });
if (options.app) harness.paths.app = options.app;
const floorExecutable = join(options.dev, 'e2e-tools', 'floor');
const repaintsExecutable = join(options.dev, 'e2e-tools', 'repaints');
const CORES = cpus().length;
const floorPage = join(out, 'floor.html');
const REFERENCE = { document: 435, script: 376_789, style: 85_079 };

const rows = []; // [figure, app value, floor or reference, ratio, unit, load]
const figures = {};
const timeline = []; // the app's start steps: [step, median ms from the spawn]

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const nowNs = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;

// The load average (over one minute) before and after a measurement; above one per core, what
// it measured is noisy.
async function underLoad(measure) {
  const before = loadavg()[0];
  const value = await measure();
  const after = loadavg()[0];
  return { value, load: { before, after, noisy: Math.max(before, after) > CORES } };
}

// The loads of the app's and the floor's sides of one figure.
function loadOf(...loads) {
  const taken = loads.filter(Boolean);
  if (taken.length === 0) return null;
  return { highest: Math.max(...taken.map((l) => Math.max(l.before, l.after))), noisy: taken.some((l) => l.noisy),
    sides: taken };
}

function record(name, value, base, unit, { key, load } = {}) {
  const ratio = base && Number.isFinite(value) ? value / base : null;
  rows.push([name, value, base, ratio, unit, load ?? null]);
  figures[key ?? name] = { value, base, ratio, unit, ...(load ? { load } : {}) };
}

function format(value, unit) {
  if (value === null || value === undefined || Number.isNaN(value)) return 'n/a';
  if (unit === 'ms') return `${value.toFixed(0)} ms`;
  if (unit === 'MiB') return `${value.toFixed(1)} MiB`;
  if (unit === '%') return `${value.toFixed(2)} %`;
  if (unit === '/s') return `${value.toFixed(1)} /s`;
  if (unit === 'ms CPU') return `${value.toFixed(2)} ms`;
  if (unit === 'px/s') return `${Math.round(value).toLocaleString('en-US')} px/s`;
  if (unit === 'bytes') return `${value.toLocaleString('en-US')} B`;
  return String(value);
}

function printTable() {
  const header = ['figure', 'app', 'floor / reference', 'ratio', 'load'];
  const lines = rows.map(([name, value, base, ratio, unit, load]) => [
    name,
    format(value, unit),
    format(base, unit),
    ratio === null ? 'n/a' : `${ratio.toFixed(2)}×`,
    load ? `${load.highest.toFixed(1)}${load.noisy ? ' noisy' : ''}` : '',
  ]);
  const widths = header.map((_, i) => Math.max(header[i].length, ...lines.map((line) => line[i].length)));
  const show = (line) => line.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ');
  console.log(show(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const line of lines) console.log(show(line));
  if (timeline.length) {
    console.log(`\nThe app's start, median of ${runs} cold starts, ms from the spawn (the step's own share):`);
    let previous = 0;
    for (const [step, at] of timeline) {
      console.log(`  ${at.toFixed(1).padStart(8)}  (+${(at - previous).toFixed(1).padStart(6)})  ${step}`);
      previous = at;
    }
  }
}

// ---- measurements of a process tree

function memory(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;
  // The private pages are this process's alone: unlike PSS, they do not move when other
  // processes on the machine map the same libraries.
  return { pss: field('Pss'), rss: field('Rss'), private: field('Private_Clean') + field('Private_Dirty') };
}

// The process and its WebKit helpers: {app|floor, web, network} pids.
function tree(pid) {
  const helpers = webkitProcesses(pid);
  return { main: pid, web: helpers.web, network: helpers.network };
}

const MEMORY_KINDS = [['pss', 'PSS'], ['rss', 'RSS'], ['private', 'Private']];
const NO_MEMORY = { pss: NaN, rss: NaN, private: NaN };

function memoryOf(processes) {
  const parts = {};
  for (const [name, pid] of Object.entries(processes)) parts[name] = pid ? memory(pid) : NO_MEMORY;
  const sum = (kind) => Object.values(parts).reduce((total, part) => total + part[kind], 0);
  parts.total = { pss: sum('pss'), rss: sum('rss'), private: sum('private') };
  return parts;
}

// CPU share of one core, in percent, over `seconds`: of the process, of its web and network
// processes, and of the whole tree (every descendant counts); the wake-ups per second of the same;
// with `shown`, the window's repaints per second and their area.
async function cpuShares(processes, seconds, { shown = false } = {}) {
  const all = () => [processes.main, ...descendants(processes.main).map((child) => child.pid)];
  const pids = all();
  const before = new Map(pids.map((p) => [p, cpuTicks(p)]));
  const wokenBefore = new Map(pids.map((p) => [p, wakeups(p)]));
  const started = nowNs();
  const [painted] = await Promise.all([
    shown ? repaintsOf(repaintsExecutable, processes.main, seconds) : null,
    sleep(seconds * 1000),
  ]);
  const elapsed = Number(nowNs() - started) / 1e9;
  const share = (pids) => {
    let ticks = 0;
    for (const p of pids) ticks += cpuTicks(p) - (before.get(p) ?? 0);
    return (ticks / TICKS / elapsed) * 100;
  };
  const woken = (pids) => pids.reduce((total, p) => total + wakeupsSince(p, wokenBefore.get(p)), 0) / elapsed;
  return {
    main: share([processes.main]), web: share([processes.web]), network: share([processes.network]), total: share(all()),
    wakeups: { main: woken([processes.main]), web: woken([processes.web]), network: woken([processes.network]),
      total: woken(all()) },
    repaints: painted ? { count: painted.count / elapsed, area: painted.area / elapsed } : null,
  };
}

// ---- the floor

function startFloor(name) {
  let loadedUs = null;
  const child = new Child(name, floorExecutable, [floorPage], {
    logFile: harness.log(`${name}.log`),
    onLine: (line) => {
      const match = line.match(/^loaded (\d+)$/);
      if (match) loadedUs = BigInt(match[1]);
    },
  });
  return { child, loaded: () => loadedUs };
}

async function floorStartup(name) {
  const started = nowNs();
  const floor = startFloor(name);
  const loaded = await until('the floor to load its page', () => floor.loaded(), { timeout: 30_000, every: 5 });
  await floor.child.stop();
  return ms(loaded * 1000n - started);
}

// ---- the app

async function statusCalls() {
  return (await harness.service.calls()).filter((call) => call.path === '/api/auth/status').length;
}

// Starts the app (plain, as a user would) and times the status item and the page's first call.
// The app's own marks of its start, in ms from `started`.
function startSteps(file, started) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => {
    const space = line.indexOf(' ');
    return [line.slice(space + 1), ms(BigInt(line.slice(0, space)) * 1000n - started)];
  });
}

async function appStartup(name) {
  const callsBefore = await statusCalls();
  const registrationsBefore = await harness.tray.registrations();
  const marks = harness.log(`${name}-timeline.txt`);
  rmSync(marks, { force: true });
  const started = nowNs();
  const app = await harness.startApp({ automation: false, name, env: { SHELL_START_TIMELINE_FILE: marks } });
  let itemAt = null;
  let pageAt = null;
  const item = (async () => {
    await until('the status item', async () => (await harness.tray.registrations()) > registrationsBefore, {
      timeout: 30_000,
      every: 5,
    });
    itemAt = nowNs();
  })();
  // The page's first service call ("/api/auth/status") comes once its script runs.
  const page = until('the page’s first call', async () => {
    if ((await statusCalls()) > callsBefore) {
      pageAt = nowNs();
      return true;
    }
    return false;
  }, { timeout: 30_000, every: 15 });
  await Promise.all([item, page]);
  // The page's load mark comes a moment after its first call.
  await until('the page’s load mark', () => startSteps(marks, started).some(([step]) => step === 'page loaded'), {
    timeout: 10_000,
  }).catch(() => {});
  return { app, item: ms(itemAt - started), page: ms(pageAt - started), steps: startSteps(marks, started) };
}

async function quit(app) {
  try {
    await harness.tray.click('Quit Quorvel');
    await app.waitForExit(10_000);
  } catch {
    await app.stop();
  }
  await harness.tray.waitForItemGone('the status item to go');
}

// The bytes that the page scheme hands the web view for the document, the script module and the
// style sheet, as bench/page_sizes_bench serves them from the app's embedded table.
async function servedSizes() {
  const { stdout } = await exec(join(options.dev, 'bench', 'page_sizes_bench'),
    ['--benchmark_format=json', '--benchmark_min_time=0.01'], { maxBuffer: 16 * 1024 * 1024 });
  const found = {};
  for (const run of JSON.parse(stdout).benchmarks) {
    const kind = { ServeDocument: 'document', ServeScript: 'script', ServeStyleSheet: 'style' }[run.name];
    if (kind) found[kind] = { bytes: run.served_bytes, key: run.label };
  }
  for (const kind of ['document', 'script', 'style'])
    if (!found[kind]) throw new Error(`page_sizes_bench did not serve the ${kind}`);
  return found;
}

// ---- the run

const PARTS = [['main', 'the process itself'], ['web', 'web process'], ['network', 'network process'],
  ['total', 'all three']];
const CPU_PARTS = [['main', 'the process itself'], ['web', 'web process'], ['network', 'network process'],
  ['total', 'all its processes']];

// Settled, hidden: memory and CPU; then shown: memory and CPU. Each side runs alone, so that
// neither changes the other's share of the libraries' pages.
async function idle(side) {
  const processes = tree(side.pid);
  if (!processes.web || !processes.network) throw new Error(`WebKit's processes: ${JSON.stringify(processes)}`);
  const hidden = await underLoad(async () => {
    await sleep(settleSeconds * 1000);
    return { memory: memoryOf(processes), cpu: await cpuShares(processes, cpuSeconds) };
  });
  await side.show();
  const shown = await underLoad(async () => {
    await sleep(5000);
    return { memory: memoryOf(processes), cpu: await cpuShares(processes, cpuSeconds, { shown: true }) };
  });
  return { hidden: { ...hidden.value, load: hidden.load }, shown: { ...shown.value, load: shown.load } };
}

// Shown only: the CPU with reduced motion asked for (GTK's animations off, which WebKit hands
// the page as prefers-reduced-motion).
async function shownWithReducedMotion(side) {
  const processes = tree(side.pid);
  await sleep(settleSeconds * 1000);
  await side.show();
  const { value, load } = await underLoad(async () => {
    await sleep(5000);
    return cpuShares(processes, cpuSeconds, { shown: true });
  });
  return { ...value, load };
}

// What one CPU window measured beside the shares: wake-ups, and repaints where shown.
function windowRows(title, key, app, floor) {
  const load = loadOf(app?.load, floor?.load);
  for (const [part, label] of CPU_PARTS)
    record(`wake-ups ${title}, ${label}`, app?.cpu?.wakeups[part] ?? NaN, floor?.cpu?.wakeups[part], '/s',
      { key: `wakeups.${key}.${part}`, load });
  if (!key.startsWith('shown')) return;
  const repaints = app?.cpu?.repaints;
  record(`repaints ${title}`, repaints?.count ?? NaN, floor?.cpu?.repaints?.count, '/s', { key: `repaints.${key}`, load });
  record(`repainted area ${title}`, repaints?.area ?? NaN, floor?.cpu?.repaints?.area, 'px/s',
    { key: `repaintedArea.${key}`, load });
  // The CPU of all processes over the window, shared out over its repaints.
  const perRepaint = repaints?.count ? ((app.cpu.total / 100) * 1000) / repaints.count : NaN;
  record(`CPU per repaint ${title}, all its processes`, perRepaint, null, 'ms CPU', { key: `cpuPerRepaint.${key}`, load });
}

function idleRows(app, floor, reducedMotion) {
  for (const state of ['hidden', 'shown']) {
    const load = loadOf(app?.[state].load, floor[state].load);
    for (const [kind, name] of MEMORY_KINDS)
      for (const [part, label] of PARTS)
        record(`${name} ${state}, ${label}`, (app?.[state].memory[part] ?? NO_MEMORY)[kind],
          floor[state].memory[part][kind], 'MiB', { key: `${kind}.${state}.${part}`, load });
    for (const [part, label] of CPU_PARTS)
      record(`CPU ${state}, timer running, ${cpuSeconds} s, ${label}`, app?.[state].cpu[part] ?? NaN,
        floor[state].cpu[part], '%', { key: `cpu.${state}.${part}`, load });
    windowRows(`${state}, timer running`, state, app?.[state], floor[state]);
  }
  const load = loadOf(reducedMotion?.load, floor.shown.load);
  for (const [part, label] of CPU_PARTS)
    record(`CPU shown, reduced motion, ${cpuSeconds} s, ${label}`, reducedMotion?.[part] ?? NaN,
      floor.shown.cpu[part], '%', { key: `cpu.shownReducedMotion.${part}`, load });
  windowRows('shown, reduced motion', 'shownReducedMotion', reducedMotion && { cpu: reducedMotion, load: reducedMotion.load },
    floor.shown);
}

// A system settings folder whose GTK settings turn animations off; the app's own files stay
// where they are.
function reducedMotionSettings() {
  const folder = join(out, 'reduced-motion');
  mkdirSync(join(folder, 'gtk-3.0'), { recursive: true });
  writeFileSync(join(folder, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
  return folder;
}

async function servedSizeRows() {
  const served = await servedSizes();
  record('served size: document /index.html', served.document.bytes, REFERENCE.document, 'bytes', { key: 'served.document' });
  record(`served size: script ${served.script.key}`, served.script.bytes, REFERENCE.script, 'bytes', { key: 'served.script' });
  record(`served size: style sheet ${served.style.key}`, served.style.bytes, REFERENCE.style, 'bytes', { key: 'served.style' });
}

async function main() {
  mkdirSync(out, { recursive: true });
  writeFileSync(floorPage, '<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>Floor</title></head>' +
    '<body><p>One static page.</p></body></html>\n');
  await harness.start();
  console.log(`Figures on ${options.desktop}: ${runs} start-ups each, ${settleSeconds} s to settle, ${cpuSeconds} s per CPU window`);

  if (!options['start-only']) await servedSizeRows();

  // A signed-in user with a running timer, as the CPU figures ask.
  let appProblem = null;
  try {
    const token = await signInThroughTheApp(harness);
    const started = await harness.service.api('POST', '/api/time-entries/timer/start', {
      token,
      body: { description: 'Figures', stopRunning: true },
    });
    if (started.status !== 201) throw new Error(`starting the figures' timer: ${started.status}`);
  } catch (error) {
    appProblem = error.message;
    console.log(`The app's figures are not possible yet: ${appProblem}`);
    await Promise.all(harness.apps.map((app) => app.stop()));
  }

  // Cold starts, one after the other.
  const floorTimes = [];
  const floorLoad = await underLoad(async () => {
    for (let i = 1; i <= runs; i++) floorTimes.push(await floorStartup(`floor-start-${i}`));
  });
  const floorStart = median(floorTimes);
  const appItem = [];
  const appPage = [];
  const appSteps = [];
  let appLoad = null;
  if (!appProblem) {
    appLoad = await underLoad(async () => {
      for (let i = 1; i <= runs; i++) {
        const { app, item, page, steps } = await appStartup(`app-start-${i}`);
        appItem.push(item);
        appPage.push(page);
        appSteps.push(steps);
        await quit(app);
      }
    });
  }
  const startLoad = loadOf(appLoad?.load, floorLoad.load);
  record('cold start → status item', appProblem ? NaN : median(appItem), floorStart, 'ms', { key: 'start.statusItem', load: startLoad });
  record('cold start → page loaded', appProblem ? NaN : median(appPage), floorStart, 'ms', { key: 'start.pageLoaded', load: startLoad });
  // Each step's median over the runs that marked it, in the order of the first run.
  for (const [step] of appSteps[0] ?? []) {
    const times = appSteps.map((steps) => steps.find(([name]) => name === step)?.[1]).filter((at) => at !== undefined);
    timeline.push([step, median(times)]);
  }
  if (options['start-only']) {
    if (appProblem) throw new Error(`only the floor was measured: ${appProblem}`);
    return;
  }

  // Idle: the app alone, then the floor alone.
  let appIdle = null;
  let appReducedMotion = null;
  if (!appProblem) {
    const side = async (name, env) => {
      const app = await harness.startApp({ automation: false, name, env });
      await harness.tray.waitForLabel('the label to tick', (label) => /^\d+:\d\d:\d\d$/.test(label), { timeout: 5000 });
      return {
        app,
        pid: app.pid,
        show: async () => {
          await harness.tray.activate();
          await until('the panel to show', () => panelVisible(app.pid), { timeout: 5000 });
        },
      };
    };
    const plain = await side('app-idle', {});
    appIdle = await idle(plain);
    await quit(plain.app);
    const still = await side('app-reduced-motion', { XDG_CONFIG_DIRS: reducedMotionSettings() });
    appReducedMotion = await shownWithReducedMotion(still);
    await quit(still.app);
  }
  const floor = startFloor('floor-idle');
  await until('the floor to load its page', () => floor.loaded(), { timeout: 30_000 });
  const floorIdle = await idle({
    pid: floor.child.pid,
    show: async () => {
      floor.child.process.kill('SIGUSR1');
      await until('the floor to show', () => panelVisible(floor.child.pid), { timeout: 5000 });
    },
  });
  await floor.child.stop();
  idleRows(appIdle, floorIdle, appReducedMotion);
  if (appProblem) throw new Error(`only the floor and the served sizes were measured: ${appProblem}`);
}

let status = 0;
try {
  await main();
} catch (error) {
  console.log(`The figures could not be taken: ${error.message}`);
  status = 1;
} finally {
  await harness.stop().catch(() => {});
}
if (rows.length) {
  printTable();
  writeFileSync(join(out, 'figures.json'), `${JSON.stringify({ ...figures, startTimeline: timeline, cores: CORES }, null, 2)}\n`);
  console.log(`
Ratios are to the floor (a bare GTK 3 window with a WebKitGTK view and one static page) and, for the
served sizes, to the reference sizes. Cold start: from the spawn of the process to the status item's
registration with the tray host, and to the page's first service call (its script has run); for the
floor, to WebKitGTK's load-finished. Memory: ${settleSeconds} s after the start (hidden) and 5 s after showing,
each side running alone; Private: the pages no other process shares. CPU: share of one core, the app
signed in with a timer running; Xvfb draws without a GPU. Wake-ups: voluntary context switches of
every thread, per second. Repaints: DAMAGE reports of the shown window, per second, and their area.
Load: the highest one-minute load average before and after the figure; "noisy" above ${CORES}, one per
core. Desktop: ${options.desktop}. Details: ${out}.`);
}
process.exit(status);
