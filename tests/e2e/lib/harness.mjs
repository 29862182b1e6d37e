// What every end-to-end run and the figures need around the app: the dev service behind its
// relay, the test tray host, the keyring, the test's default browser, and the app itself
// (optionally under WebKitWebDriver).

import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { Child, freePort, waitForPort, webkitProcesses } from './processes.mjs';
import { DevService, Relay } from './service.mjs';
import { TrayHost } from './tray.mjs';
import { until } from './wait.mjs';
import { WebDriver } from './webdriver.mjs';

const exec = promisify(execFile);

export const APP_ID = 'app.quorvel.companion';
export const PAGE_URL = 'shell://localhost/index.html';

export class Harness {
  constructor({ dev, out, port }) {
    this.dev = dev;
    this.out = out;
    this.port = port;
    this.baseUrl = `https://127.0.0.1:${port}`;
    this.paths = {
      app: join(dev, 'src', 'quorvel'),
      appNext: join(dev, 'src', 'quorvel-next'), // the same app with a higher version
      devService: join(dev, 'tools', 'dev-service', 'quorvel-dev-service'),
      trayHost: join(dev, 'tools', 'test-tray-host', 'test-tray-host'),
      screenshot: join(dev, 'e2e-tools', 'screenshot'),
      stateDir: join(dev, 'dev-service-state'),
      ca: join(dev, 'dev-service-state', 'ca.pem'),
      updateKey: join(dev, 'dev-service-state', 'update-key.sec'), // signs the update road's releases
    };
    this.apps = [];
    this.launches = 0;
    mkdirSync(out, { recursive: true });
  }

  log(name) {
    return join(this.out, name);
  }

  async start({ tray = true } = {}) {
    await ensureKeyring();
    this.service = await new DevService({
      executable: this.paths.devService,
      stateDir: this.paths.stateDir,
      logFile: this.log('dev-service.log'),
    }).ready();
    this.relay = new Relay(this.port, this.service.port);
    await this.relay.on();
    if (tray) {
      this.tray = new TrayHost(this.paths.trayHost, { logFile: this.log('tray-host.log') });
      await this.tray.ready();
    }
  }

  async stop() {
    for (const app of this.apps) await app.stop();
    await this.tray?.stop();
    await this.relay?.off();
    if (this.service?.child.running) {
      // The service's call log, for whoever reads a failure.
      try {
        writeFileSync(this.log('service-calls.json'), `${JSON.stringify(await this.service.calls(), null, 1)}\n`);
      } catch {
        // the log is evidence only
      }
    }
    await this.service?.stop();
  }

  // The test's default browser: a desktop file for https links, chosen the way a desktop picks
  // its browser (xdg-mime in our own XDG folders). It records each URL, waits for the run's
  // go-ahead (so the run can read what the app shows first) and fetches the page with curl.
  async installBrowser() {
    const dataHome = process.env.XDG_DATA_HOME ?? join(process.env.HOME, '.local', 'share');
    const folder = join(this.out, 'browser');
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(folder, { recursive: true });
    mkdirSync(join(dataHome, 'applications'), { recursive: true });
    const script = join(folder, 'open-url');
    writeFileSync(
      script,
      `#!/bin/bash
# The end-to-end run's browser: record, wait for the go-ahead, fetch.
folder=${JSON.stringify(folder)}
printf '%s\\n' "$1" >>"$folder/opened.txt"
for _ in $(seq 300); do [[ -e $folder/go ]] && break; sleep 0.1; done
rm -f "$folder/go"
n=$(wc -l <"$folder/opened.txt")
curl -sS --max-time 10 --cacert ${JSON.stringify(this.paths.ca)} -o "$folder/page-$n.html" -w '%{http_code}\\n' "$1" \\
  >>"$folder/fetched.txt" 2>>"$folder/errors.txt"
`,
    );
    chmodSync(script, 0o755);
    writeFileSync(
      join(dataHome, 'applications', 'quorvel-e2e-browser.desktop'),
      `[Desktop Entry]
Type=Application
Name=End-to-end browser
Exec=${script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
`,
    );
    for (const scheme of ['http', 'https'])
      await exec('xdg-mime', ['default', 'quorvel-e2e-browser.desktop', `x-scheme-handler/${scheme}`]);
    const { stdout } = await exec('xdg-mime', ['query', 'default', 'x-scheme-handler/https']);
    if (stdout.trim() !== 'quorvel-e2e-browser.desktop')
      throw new Error(`xdg-mime names ${stdout.trim() || 'nothing'} as the https handler`);
    this.browser = {
      folder,
      opened: () => readLines(join(folder, 'opened.txt')),
      fetched: () => readLines(join(folder, 'fetched.txt')),
      page: (n) => readFileSync(join(folder, `page-${n}.html`), 'utf8'),
      goAhead: () => writeFileSync(join(folder, 'go'), ''),
    };
    return this.browser;
  }

  // Starts the app (the dev build, or a copy of it at `executable`); with `automation`, connects a
  // WebDriver session to its web view and opens the page.
  async startApp({ automation = true, args = [], env = {}, name, executable = this.paths.app } = {}) {
    const app = new AppRun(this, name ?? `app-${++this.launches}`, { automation, args, env, executable });
    this.apps.push(app);
    await app.start();
    return app;
  }

  // The session token in the Secret Service, or null.
  async storedToken() {
    try {
      const { stdout } = await exec('secret-tool', ['lookup', 'service', APP_ID, 'account', 'session'], {
        timeout: 10_000,
      });
      return stdout.length ? stdout : null;
    } catch (error) {
      if (error.code === 1 && !error.stderr) return null;
      throw new Error(`secret-tool lookup: ${error.stderr || error.message}`);
    }
  }

  async screenshot(file) {
    await exec(this.paths.screenshot, [file], { timeout: 10_000 });
  }
}

function readLines(file) {
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

// gnome-keyring's secrets component, unlocked, on this session bus (the headless wrapper
// usually starts it; a fresh one creates and unlocks the login keyring).
export async function ensureKeyring() {
  const owned = async () => {
    const { stdout } = await exec('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { timeout: 5000 });
    return /boolean true/.test(stdout);
  };
  if (await owned()) return;
  await new Promise((resolve, reject) => {
    const daemon = execFile('gnome-keyring-daemon', ['--unlock', '--components=secrets'], { timeout: 10_000 }, (error) =>
      error ? reject(new Error(`gnome-keyring-daemon: ${error.message}`)) : resolve(),
    );
    daemon.stdin.end('pw');
  });
  await until('the keyring to own org.freedesktop.secrets', owned, { timeout: 10_000 });
}

export class AppRun {
  constructor(harness, name, { automation, args, env, executable }) {
    this.harness = harness;
    this.name = name;
    this.executable = executable;
    this.automation = automation;
    this.args = args;
    this.env = env;
    this.logFile = harness.log(`${name}.log`);
  }

  async start() {
    const env = { ...process.env, ...this.env };
    const args = [...this.args];
    if (this.automation) {
      this.inspectorPort = await freePort();
      env.WEBKIT_INSPECTOR_SERVER = `127.0.0.1:${this.inspectorPort}`;
      args.unshift('--automation');
    }
    this.child = new Child(this.name, this.executable, args, { env, logFile: this.logFile });
    this.pid = this.child.pid;
    if (this.automation) await this.connect();
  }

  async connect() {
    await until(`${this.name} to open its inspector port`, async () => {
      if (!this.child.running) throw new Error(`${this.name} ended: ${JSON.stringify(this.child.exit)}`);
      try {
        await waitForPort(this.inspectorPort, { timeout: 200 });
        return true;
      } catch {
        return false;
      }
    }, { timeout: 20_000 });
    this.driverPort = await freePort();
    this.driverChild = new Child('WebKitWebDriver', 'WebKitWebDriver', [
      `--port=${this.driverPort}`,
      `--target=127.0.0.1:${this.inspectorPort}`,
    ], { logFile: this.harness.log(`${this.name}-webdriver.log`) });
    this.wd = new WebDriver(`http://127.0.0.1:${this.driverPort}`);
    await until('WebKitWebDriver to answer', async () => (await this.wd.status()) !== undefined, { timeout: 10_000 });
    await this.wd.start({});
    await this.wd.navigate(PAGE_URL);
  }

  // A new WebDriver session after the process started its executable anew (a restart keeps the
  // process, its arguments and its inspector port).
  async reconnect() {
    await this.driverChild?.stop();
    await this.connect();
  }

  get running() {
    return this.child.running;
  }

  webkit() {
    return webkitProcesses(this.pid);
  }

  async waitForExit(timeout = 10_000) {
    return this.child.waitForExit(timeout);
  }

  async stop() {
    if (this.wd?.session && this.child.running) await this.wd.end().catch(() => {});
    await this.driverChild?.stop();
    await this.child?.stop();
  }
}

// True once a visible X window of this process exists (the panel is shown).
export async function panelVisible(pid) {
  try {
    const { stdout } = await exec('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { timeout: 5000 });
    return stdout.trim().length > 0;
  } catch {
    return false; // xdotool exits 1 when nothing matches
  }
}
