// The app's figures beside the floor (a bare GTK 3 window with a WebKitGTK view loading one
// static page, bench/floor/floor.c), measured in the same run on the same private X server:
// cold start, memory (PSS, RSS and the private pages from /proc/PID/smaps_rollup) hidden and
// shown, CPU share of one core with a timer running (shown also with reduced motion asked for),
// and the page's served sizes against their reference figures. Run by bench/figures.sh, once on
// bare X and once under a window manager (--desktop names which).

import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { Harness, panelVisible } from '../tests/e2e/lib/harness.mjs';
import { Child, descendants, webkitProcesses } from '../tests/e2e/lib/processes.mjs';
import { sleep, until } from '../tests/e2e/lib/wait.mjs';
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
  },
});
const out = options.out;
const runs = Number(options.runs);
const cpuSeconds = Number(options['cpu-seconds']);
const settleSeconds = Number(options['settle-seconds']);
const harness = new Harness({ dev: options.dev, out, port: Number(options.port) });
const floorExecutable = join(options.dev, 'e2e-tools', 'floor');
const floorPage = join(out, 'floor.html');
const REFERENCE = { document: 435, script: 376_789, style: 85_079 };
const TICKS = Number((await exec('getconf', ['CLK_TCK'])).stdout.trim()) || 100;

const rows = []; // [figure, app value, floor or reference, ratio, unit]
const figures = {};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const nowNs = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;

function record(name, value, base, unit, { key } = {}) {
  const ratio = base && Number.isFinite(value) ? value / base : null;
  rows.push([name, value, base, ratio, unit]);
  figures[key ?? name] = { value, base, ratio, unit };
}

function format(value, unit) {
  if (value === null || value === undefined || Number.isNaN(value)) return 'n/a';
  if (unit === 'ms') return `${value.toFixed(0)} ms`;
  if (unit === 'MiB') return `${value.toFixed(1)} MiB`;
  if (unit === '%') return `${value.toFixed(2)} %`;
  if (unit === 'bytes') return `${value.toLocaleString('en-US')} B`;
  return String(value);
}

function printTable() {
  const header = ['figure', 'app', 'floor / reference', 'ratio'];
  const lines = rows.map(([name, value, base, ratio, unit]) => [
    name,
    format(value, unit),
    format(base, unit),
    ratio === null ? 'n/a' : `${ratio.toFixed(2)}×`,
  ]);
  const widths = header.map((_, i) => Math.max(header[i].length, ...lines.map((line) => line[i].length)));
  const show = (line) => line.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ');
  console.log(show(header));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const line of lines) console.log(show(line));
}

// ---- measurements of a process tree

function memory(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;
  // The private pages are this process's alone: unlike PSS, they do not move when other
  // processes on the machine map the same libraries.
  return { pss: field('Pss'), rss: field('Rss'), private: field('Private_Clean') + field('Private_Dirty') };
}

function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch {
    return 0;
  }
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
// processes, and of the whole tree (every descendant counts).
async function cpuShares(processes, seconds) {
  const all = () => [processes.main, ...descendants(processes.main).map((child) => child.pid)];
  const before = new Map(all().map((p) => [p, cpuTicks(p)]));
  const started = nowNs();
  await sleep(seconds * 1000);
  const elapsed = Number(nowNs() - started) / 1e9;
  const share = (pids) => {
    let ticks = 0;
    for (const p of pids) ticks += cpuTicks(p) - (before.get(p) ?? 0);
    return (ticks / TICKS / elapsed) * 100;
  };
  return { main: share([processes.main]), web: share([processes.web]), network: share([processes.network]),
    total: share(all()) };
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
async function appStartup(name) {
  const callsBefore = await statusCalls();
  const registrationsBefore = await harness.tray.registrations();
  const started = nowNs();
  const app = await harness.startApp({ automation: false, name });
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
  return { app, item: ms(itemAt - started), page: ms(pageAt - started) };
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
  await sleep(settleSeconds * 1000);
  const hidden = { memory: memoryOf(processes), cpu: await cpuShares(processes, cpuSeconds) };
  await side.show();
  await sleep(5000);
  const shown = { memory: memoryOf(processes), cpu: await cpuShares(processes, cpuSeconds) };
  return { hidden, shown };
}

// Shown only: the CPU with reduced motion asked for (GTK's animations off, which WebKit hands
// the page as prefers-reduced-motion).
async function shownWithReducedMotion(side) {
  const processes = tree(side.pid);
  await sleep(settleSeconds * 1000);
  await side.show();
  await sleep(5000);
  return cpuShares(processes, cpuSeconds);
}

function idleRows(app, floor, reducedMotion) {
  for (const state of ['hidden', 'shown']) {
    for (const [kind, name] of MEMORY_KINDS)
      for (const [part, label] of PARTS)
        record(`${name} ${state}, ${label}`, (app?.[state].memory[part] ?? NO_MEMORY)[kind],
          floor[state].memory[part][kind], 'MiB', { key: `${kind}.${state}.${part}` });
    for (const [part, label] of CPU_PARTS)
      record(`CPU ${state}, timer running, ${cpuSeconds} s, ${label}`, app?.[state].cpu[part] ?? NaN,
        floor[state].cpu[part], '%', { key: `cpu.${state}.${part}` });
  }
  for (const [part, label] of CPU_PARTS)
    record(`CPU shown, reduced motion, ${cpuSeconds} s, ${label}`, reducedMotion?.[part] ?? NaN,
      floor.shown.cpu[part], '%', { key: `cpu.shownReducedMotion.${part}` });
}

// A system settings folder whose GTK settings turn animations off; the app's own files stay
// where they are.
function reducedMotionSettings() {
  const folder = join(out, 'reduced-motion');
  mkdirSync(join(folder, 'gtk-3.0'), { recursive: true });
  writeFileSync(join(folder, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
  return folder;
}

async function main() {
  mkdirSync(out, { recursive: true });
  writeFileSync(floorPage, '<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>Floor</title></head>' +
    '<body><p>One static page.</p></body></html>\n');
  await harness.start();
  console.log(`Figures on ${options.desktop}: ${runs} start-ups each, ${settleSeconds} s to settle, ${cpuSeconds} s per CPU window`);

  const served = await servedSizes();
  record('served size: document /index.html', served.document.bytes, REFERENCE.document, 'bytes', { key: 'served.document' });
  record(`served size: script ${served.script.key}`, served.script.bytes, REFERENCE.script, 'bytes', { key: 'served.script' });
  record(`served size: style sheet ${served.style.key}`, served.style.bytes, REFERENCE.style, 'bytes', { key: 'served.style' });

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
  for (let i = 1; i <= runs; i++) floorTimes.push(await floorStartup(`floor-start-${i}`));
  const floorStart = median(floorTimes);
  const appItem = [];
  const appPage = [];
  if (!appProblem) {
    for (let i = 1; i <= runs; i++) {
      const { app, item, page } = await appStartup(`app-start-${i}`);
      appItem.push(item);
      appPage.push(page);
      await quit(app);
    }
  }
  record('cold start → status item', appProblem ? NaN : median(appItem), floorStart, 'ms', { key: 'start.statusItem' });
  record('cold start → page loaded', appProblem ? NaN : median(appPage), floorStart, 'ms', { key: 'start.pageLoaded' });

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
  writeFileSync(join(out, 'figures.json'), `${JSON.stringify(figures, null, 2)}\n`);
  console.log(`
Ratios are to the floor (a bare GTK 3 window with a WebKitGTK view and one static page) and, for the
served sizes, to the reference sizes. Cold start: from the spawn of the process to the status item's
registration with the tray host, and to the page's first service call (its script has run); for the
floor, to WebKitGTK's load-finished. Memory: ${settleSeconds} s after the start (hidden) and 5 s after showing,
each side running alone; Private: the pages no other process shares. CPU: share of one core, the app
signed in with a timer running; Xvfb draws without a GPU. Desktop: ${options.desktop}. Details: ${out}.`);
}
process.exit(status);
