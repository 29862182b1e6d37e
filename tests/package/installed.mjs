// The Debian package as a user has it: installed with apt-get, /usr/bin/quorvel started on the
// private X server and D-Bus session with the test tray host, launch at login turned on and its
// autostart entry started the way a desktop session starts one, quit, and the package removed,
// which leaves nothing of it behind but the user's own files. Run by tests/package/run.sh inside
// scripts/run-headless.sh, as root or with --sudo.
//
//   node installed.mjs --deb FILE --tray-host FILE --out DIR [--sudo]

import { execFile, spawn } from 'node:child_process';
import { closeSync, existsSync, openSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { Child } from '../e2e/lib/processes.mjs';
import { Steps, assert, assertEqual } from '../e2e/lib/steps.mjs';
import { TrayHost, assertSignedOutMenu } from '../e2e/lib/tray.mjs';
import { until } from '../e2e/lib/wait.mjs';

const exec = promisify(execFile);
const { values: options } = parseArgs({
  options: {
    deb: { type: 'string' },
    'tray-host': { type: 'string' },
    out: { type: 'string' },
    sudo: { type: 'boolean', default: false },
  },
});

const PACKAGE = 'quorvel-desktop';
const EXECUTABLE = '/usr/bin/quorvel';
const APP_ID = 'app.quorvel.companion';
const autostartEntry = join(process.env.XDG_CONFIG_HOME ?? join(process.env.HOME, '.config'), 'autostart', 'Quorvel.desktop');

const steps = new Steps();
let tray = null;
let app = null;
let installedPaths = [];

async function asRoot(command, args) {
  const full = options.sudo ? ['sudo', '-n', command, ...args] : [command, ...args];
  return exec(full[0], full.slice(1), {
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
    timeout: 300_000,
    maxBuffer: 16 * 1024 * 1024,
  });
}

// "installed 1.0.0", or "not-installed" once dpkg keeps nothing of it (no configuration files).
async function packageStatus() {
  try {
    const { stdout } = await exec('dpkg-query', ['-W', '-f=${db:Status-Status} ${Version}', PACKAGE]);
    return stdout.startsWith('not-installed') ? 'not-installed' : stdout.trim();
  } catch {
    return 'not-installed'; // dpkg-query exits 1 for a package it does not know
  }
}

async function ownedByAnotherPackage(path) {
  try {
    await exec('dpkg-query', ['-S', path]);
    return true;
  } catch {
    return false;
  }
}

// The pid behind the app's own bus name: a process this run did not start itself.
async function appPid() {
  const { stdout } = await exec('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/',
    'org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${APP_ID}`], { timeout: 5000 });
  return Number(stdout.match(/uint32 (\d+)/)[1]);
}

// GLib's desktop-entry launcher, as GNOME's session starts autostart entries. The app it starts
// outlives it and writes to the log file, not to this run's pipes.
async function launchEntry(entry, logFile) {
  const log = openSync(logFile, 'a');
  try {
    const launcher = spawn('gio', ['launch', entry], { stdio: ['ignore', log, log] });
    const code = await new Promise((resolve, reject) => launcher.on('exit', resolve).on('error', reject));
    assertEqual(code, 0, `the exit status of gio launch ${entry}`);
  } finally {
    closeSync(log);
  }
}

async function quitFromMenu() {
  await tray.click('Quit Quorvel');
  await tray.waitForItemGone('the status item to leave the watcher', { timeout: 10_000 });
}

const T = {
  install: 'apt-get installs the package: /usr/bin/quorvel, its desktop entry, icons and metainfo',
  item: '/usr/bin/quorvel starts and the status item appears with its signed-out menu',
  launchAtLogin: '“Launch at login” writes an autostart entry that starts /usr/bin/quorvel',
  quit: '“Quit Quorvel” ends /usr/bin/quorvel with status 0',
  autostart: 'the autostart entry, started as a desktop session starts it, runs /usr/bin/quorvel',
  remove: 'apt-get removes the package and nothing of it stays but the user’s own files',
};

async function main() {
  await steps.step(T.install, async () => {
    // A machine where an earlier package run was cut short refuses every install until dpkg
    // finishes that run; it costs nothing when there is none.
    await asRoot('dpkg', ['--configure', '-a']);
    await asRoot('apt-get', ['install', '-y', '-qq', '--reinstall', '--no-install-recommends', options.deb]);
    const { stdout: version } = await exec('dpkg-deb', ['-f', options.deb, 'Version']);
    assertEqual(await packageStatus(), `installed ${version.trim()}`, 'the package’s status');
    const { stdout } = await exec('dpkg-query', ['-L', PACKAGE]);
    installedPaths = stdout.split('\n').filter((line) => line.startsWith('/') && line !== '/.');
    for (const path of [EXECUTABLE, `/usr/share/applications/${APP_ID}.desktop`,
      `/usr/share/icons/hicolor/512x512/apps/${APP_ID}.png`, `/usr/share/metainfo/${APP_ID}.metainfo.xml`])
      assert(installedPaths.includes(path), `the package has no ${path}`);
    return `(${installedPaths.length} paths)`;
  });

  await steps.step(T.item, async () => {
    tray = new TrayHost(options['tray-host'], { logFile: join(options.out, 'tray-host.log') });
    await tray.ready();
    app = new Child('quorvel', EXECUTABLE, [], { logFile: join(options.out, 'quorvel.log') });
    await tray.waitForItem(20_000);
    assertEqual(await tray.tooltip(), 'Quorvel', 'the tooltip');
    assertSignedOutMenu(await tray.menuText());
  }, { after: [T.install] });

  await steps.step(T.launchAtLogin, async () => {
    await tray.click('Launch at login');
    await tray.waitForMenu('“Launch at login” to be checked', (rows) => rows.includes('Launch at login [checked]'));
    const entry = readFileSync(autostartEntry, 'utf8');
    assert(/^Exec="?\/usr\/bin\/quorvel"?$/m.test(entry), `the autostart entry does not start ${EXECUTABLE}:\n${entry}`);
  }, { after: [T.item] });

  await steps.step(T.quit, async () => {
    await quitFromMenu();
    const exit = await app.waitForExit(10_000);
    assertEqual(exit, { code: 0, signal: null }, 'the exit after “Quit Quorvel”');
  }, { after: [T.item] });

  await steps.step(T.autostart, async () => {
    const before = await tray.registrations();
    await launchEntry(autostartEntry, join(options.out, 'quorvel-autostart.log'));
    await until('the autostarted app to register its status item', async () => (await tray.registrations()) > before,
      { timeout: 20_000 });
    const pid = await appPid();
    assertEqual(readlinkSync(`/proc/${pid}/exe`), EXECUTABLE, 'the autostarted app’s executable');
    assert((await tray.menuText()).includes('Launch at login [checked]'), 'the autostarted app has launch at login off');
    await quitFromMenu();
    await until('the autostarted app to end', () => !existsSync(`/proc/${pid}`), { timeout: 10_000 });
  }, { after: [T.launchAtLogin, T.quit] });

  await steps.step(T.remove, async () => {
    await asRoot('apt-get', ['remove', '-y', '-qq', PACKAGE]);
    assertEqual(await packageStatus(), 'not-installed', 'the package’s status after removal');
    const left = [];
    for (const path of installedPaths) {
      if (existsSync(path) && !(await ownedByAnotherPackage(path))) left.push(path);
    }
    assertEqual(left, [], 'paths of the package left after removal');
    assert(existsSync(autostartEntry), 'the removal took the user’s autostart entry');
  }, { after: [T.install] });
}

try {
  await main();
} finally {
  if (app?.running) await app.stop();
  await tray?.stop();
  // A failed run must not leave the package on the machine.
  if ((await packageStatus()) !== 'not-installed') await asRoot('apt-get', ['remove', '-y', '-qq', PACKAGE]).catch(() => {});
}
process.exit(steps.summary());
