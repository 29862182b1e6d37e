// The end-to-end roads: the real app (dev build) against the dev service, driven as a user would,
// through the status item (test tray host), the page (WebKitWebDriver), the hot keys (xdotool)
// and the browser (the test's default https handler). Run by tests/e2e/run.sh.

import { execFile } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { parseArgs, promisify } from 'node:util';
import { Harness, panelVisible } from './lib/harness.mjs';
import { Child } from './lib/processes.mjs';
import { Steps, assert, assertEqual, needs } from './lib/steps.mjs';
import { SIGNED_OUT_FIRST_ROW, assertSignedOutMenu } from './lib/tray.mjs';
import { sleep, until } from './lib/wait.mjs';
import { buttonByText, byLabel, xpathLiteral } from './lib/webdriver.mjs';

const exec = promisify(execFile);
const { values: options } = parseArgs({
  options: {
    root: { type: 'string' },
    dev: { type: 'string' },
    out: { type: 'string' },
    port: { type: 'string' },
    'update-screenshots': { type: 'boolean', default: false },
  },
});
const root = options.root;
const out = options.out;
const harness = new Harness({ dev: options.dev, out, port: Number(options.port) });
// Build outputs that the roads need; missing ones make their roads "not yet possible".
const built = (path, why) => ({ ok: existsSync(path), why });
const appBuilt = built(harness.paths.app, 'the dev build has no app executable');
const trayHostBuilt = built(harness.paths.trayHost, 'the dev build has no test tray host');
const nextBuilt = built(harness.paths.appNext, 'the dev build has no quorvel-next');

const EMAIL = 'demo@quorvel.test';
const DESCRIPTION = 'Write the launch notes';
const PROJECT = 'Mobile app';
const LIGHT_BACKDROP = '#e6e8ee';
const DARK_BACKDROP = '#17191f';

let app = null; // the running AppRun
let token = null; // the session token as the Secret Service holds it
const shots = join(out, 'screenshots');

const steps = new Steps({ onFailure: saveEvidence });

// ---- helpers

const wd = () => app.wd;

async function saveEvidence(title) {
  const slug = title.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 60);
  const folder = join(out, 'failures');
  mkdirSync(folder, { recursive: true });
  const saved = [];
  try {
    await harness.screenshot(join(folder, `${slug}-screen.png`));
    saved.push(`${slug}-screen.png`);
  } catch (error) {
    saved.push(`(no screen picture: ${error.message})`);
  }
  if (app?.wd?.session && app.running) {
    try {
      writeFileSync(join(folder, `${slug}-page.html`), await app.wd.html({ timeout: 5000 }));
      saved.push(`${slug}-page.html`);
      writeFileSync(join(folder, `${slug}-page.png`), await app.wd.screenshot({ timeout: 5000 }));
      saved.push(`${slug}-page.png`);
    } catch (error) {
      saved.push(`(no page picture: ${error.message})`);
    }
  }
  if (harness.tray?.child.running) {
    try {
      const lines = [`label: ${JSON.stringify(await harness.tray.label())}`, ...(await harness.tray.menuText())];
      writeFileSync(join(folder, `${slug}-tray.txt`), `${lines.join('\n')}\n`);
      saved.push(`${slug}-tray.txt`);
    } catch (error) {
      saved.push(`(no tray state: ${error.message})`);
    }
  }
  const logs = app ? `${app.logFile}, ` : '';
  console.log(`        evidence in ${folder}: ${saved.join(', ')}; output: ${logs}${harness.log('dev-service.log')}`);
}

// Shows the panel through the status item unless it is on screen and stays there: a hide may be
// under way (250 ms after the panel lost the focus), and a toggle within 300 ms of a hide does
// not show it again.
async function showPanel() {
  for (let attempt = 0; attempt < 3; attempt++) {
    if (!(await panelVisible(app.pid))) {
      await sleep(350);
      await harness.tray.activate();
      await until('the panel to be on screen', () => panelVisible(app.pid), { timeout: 5000 });
    }
    await sleep(400);
    if (await panelVisible(app.pid)) break;
  }
  await until('the page to be visible', async () => (await wd().execute('return document.visibilityState')) === 'visible', {
    timeout: 5000,
  });
}

async function waitForSignInView(timeout = 15_000) {
  await wd().waitFor('the sign-in view', 'xpath', "//section[@aria-label='Sign in']", { timeout });
  await wd().waitForText('Sign in to Quorvel', { timeout: 5000 });
}

const START_FORM = "//form[@aria-label='Start a timer']";
const RUNNING = "//section[@aria-label='Running timer']";

async function waitForTimerView(timeout = 15_000) {
  return until('the timer view (start form or running timer)', async () => {
    if ((await wd().findAll('xpath', START_FORM)).length) return 'start form';
    if ((await wd().findAll('xpath', RUNNING)).length) return 'running';
    return null;
  }, { timeout });
}

async function signInWithCode() {
  const before = harness.service.codes.length;
  const email = await wd().waitFor('the e-mail field', 'css selector', '#companion-email');
  await wd().clear(email);
  await wd().type(email, EMAIL);
  await wd().click(await wd().xpath(buttonByText('Send code')));
  const code = await harness.service.waitForCode(EMAIL, { after: before });
  await wd().waitForText('Check your inbox');
  const cells = await until('the six code cells', async () => {
    const found = await wd().findAll('css selector', 'input[aria-label^="Digit "]');
    return found.length === 6 ? found : null;
  });
  for (let i = 0; i < 6; i++) await wd().type(cells[i], code[i]);
  await waitForTimerView();
  return code;
}

async function serviceTimer() {
  const reply = await harness.service.api('GET', '/api/time-entries/timer', { token });
  assertEqual(reply.status, 200, 'the service’s timer reply status');
  return reply.body.timer;
}

async function descriptionField() {
  return wd().waitFor('the description field', 'xpath', "//input[@aria-label='What are you working on?']");
}

async function typeDescription(text) {
  const field = await descriptionField();
  await wd().clear(field);
  await wd().type(field, text);
  return field;
}

async function pickProject(name) {
  await wd().click(await wd().waitFor('the project chip', 'xpath', "//button[starts-with(@aria-label,'Project:')]"));
  const search = await wd().waitFor('the picker’s search', 'xpath', byLabel('Search projects and tasks') + '[self::input]');
  await wd().type(search, name.split(' ')[0]);
  const option = await wd().waitFor(`the option “${name}”`, 'xpath',
    `//*[@role='option'][starts-with(normalize-space(.), ${xpathLiteral(name)})]`);
  await wd().click(option);
  const chip = await wd().waitFor('the project chip', 'xpath', "//button[starts-with(@aria-label,'Project:')]");
  await until(`the chip to name ${name}`, async () => (await wd().attribute(chip, 'aria-label')) === `Project: ${name}`);
}

async function clickStart() {
  await wd().click(await wd().xpath(`${START_FORM}//button[@type='submit']`));
}

// The notice above the view is an alert box of the kit; its text is read off the page.
async function notice() {
  return wd().bodyText();
}

async function waitForNotice(title, body, timeout) {
  const text = await until(`the notice “${title}”`, async () => {
    const shown = await notice();
    return shown && shown.includes(title) ? shown : null;
  }, { timeout });
  assert(text.includes(body), `the notice reads ${JSON.stringify(text)}, without “${body}”`);
  return text;
}

async function assertDescriptionKept(text) {
  const value = await wd().property(await descriptionField(), 'value');
  assertEqual(value, text, 'the description field after the failure');
}

async function assertAlive() {
  assert(app.running, `the app ended: ${JSON.stringify(app.child.exit)}`);
  await harness.tray.menu(); // the status item still answers
}

async function menuRows() {
  return harness.tray.menuText();
}

function assertMenu(rows, { signedIn, first }) {
  assertEqual(rows[0], first, 'the menu’s first row');
  assert(rows.includes(signedIn ? 'Sign out' : 'Sign out [disabled]'),
    `the menu should have “Sign out” ${signedIn ? 'enabled' : 'disabled'}: ${rows.join(' | ')}`);
  assertEqual(rows[rows.length - 1], 'Quit Quorvel', 'the menu’s last row');
}

async function waitForMenuFirstRow(first, timeout = 10_000) {
  return harness.tray.waitForMenu(`the menu’s first row to read “${first}”`, (rows) => rows[0] === first, { timeout });
}

// The panel's card on a plain backdrop. Without a compositor the panel's transparent margin
// shows black, so the page gets a desktop-like background colour behind the card for the picture;
// WebKit's element screenshots cut tall elements, so the view's picture is cropped instead.
async function cardScreenshot(file, backdrop) {
  await sleep(400); // the card's 150 ms fade and the view's transitions
  const [x, y, width, height] = await wd().execute(
    `document.documentElement.style.backgroundColor = arguments[0];
     const rect = document.querySelector('#app > div > div').getBoundingClientRect();
     return [rect.x, rect.y, rect.width, rect.height].map((v) => Math.round(v * devicePixelRatio));`,
    [backdrop],
  );
  mkdirSync(shots, { recursive: true });
  const whole = join(shots, `${file}.view.png`);
  try {
    await sleep(100);
    writeFileSync(whole, await wd().screenshot());
    const margin = Math.min(24, x, y);
    await exec(harness.paths.screenshot, ['--crop', x - margin, y - margin, width + 2 * margin, height + 2 * margin,
      whole, join(shots, file)].map(String));
  } finally {
    rmSync(whole, { force: true });
    await wd().execute(`document.documentElement.style.backgroundColor = ''`);
  }
}

async function quitFromMenu() {
  await harness.tray.click('Quit Quorvel');
  const exit = await app.waitForExit(10_000);
  await app.stop(); // the WebDriver that served it
  assertEqual(exit.code, 0, 'the exit status after “Quit Quorvel”');
  await harness.tray.waitForItemGone('the status item to leave the watcher', { timeout: 5000 });
}

// Quits through the menu and starts the app again, signed in, with the dark theme that the
// second half of the run has.
async function restartApp() {
  const before = await harness.tray.registrations();
  await quitFromMenu();
  app = await harness.startApp({ automation: true, env: { GTK_THEME: 'Adwaita:dark' } });
  await until('the restarted app’s status item', async () => (await harness.tray.registrations()) > before, {
    timeout: 15_000,
  });
  await harness.tray.waitForItem(5000);
  await harness.tray.waitForMenu('the signed-in menu', (rows) => rows.includes('Sign out'));
}

// "Today" as the service's own day list makes it: its finished entries and the running one's
// elapsed time, in H:MM (whole seconds, then whole minutes).
async function todayFromService() {
  const settings = await harness.service.api('GET', '/api/settings', { token });
  const day = new Intl.DateTimeFormat('en-CA', { timeZone: settings.body.timezone }).format(new Date());
  const reply = await harness.service.api('GET', `/api/time-entries?date=${day}&pageSize=200`, { token });
  assertEqual(reply.status, 200, 'the day list’s status');
  let seconds = 0;
  for (const entry of reply.body.items) seconds += entry.running ? entry.elapsedSec : entry.durationSec;
  const minutes = Math.floor(Math.round(seconds) / 60);
  return `${Math.floor(minutes / 60)}:${String(minutes % 60).padStart(2, '0')}`;
}

// The panel's "Today" matches the service's at a moment between two reads of it.
async function assertToday(what) {
  const before = await todayFromService();
  const shown = (await wd().text(await wd().xpath("//section[@aria-label='Today']//dd"))).trim();
  const after = await todayFromService();
  assert(shown === before || shown === after, `“Today” ${what} reads ${shown}; the service’s day makes ${before}`);
  return shown;
}

function filesContaining(folder, needle) {
  const found = [];
  const visit = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      const info = statSync(path, { throwIfNoEntry: false });
      if (!info) continue;
      if (info.isDirectory()) visit(path);
      else if (info.isFile() && info.size < 50 * 1024 * 1024 && readFileSync(path).includes(needle)) found.push(path);
    }
  };
  visit(folder);
  return found;
}

// ---- the update road: a copy of the dev build, so that the build's own executable stays as built

const UPDATE_FOLDER = join(out, 'update');
const INSTALLED = join(UPDATE_FOLDER, 'quorvel');
const FEED = join(out, 'update-feed');

// The versions of the dev build and of quorvel-next, as CMake chose them.
function buildVersions() {
  const cache = readFileSync(join(options.dev, 'CMakeCache.txt'), 'utf8');
  const value = (name) => cache.match(new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm'))?.[1];
  return { running: value('CMAKE_PROJECT_VERSION'), next: value('QUORVEL_NEXT_VERSION') };
}

// A release file in the feed's folder with its .minisig text, signed with the tests' key.
async function signedRelease(name, bytesFrom, signedFrom = bytesFrom) {
  mkdirSync(FEED, { recursive: true });
  const file = join(FEED, name);
  copyFileSync(bytesFrom, file);
  const signed = join(FEED, `${name}.signed`);
  copyFileSync(signedFrom, signed);
  await exec('minisign', ['-S', '-s', harness.paths.updateKey, '-m', signed, '-x', `${file}.minisig`,
    '-t', `quorvel ${name}`]);
  return { file, signature: readFileSync(`${file}.minisig`, 'utf8') };
}

async function openSettings() {
  await showPanel();
  await wd().click(await wd().waitFor('the Settings button', 'xpath', buttonByText('Settings')));
  await wd().waitForText('Shortcuts');
}

// "Check for updates" in the settings; the text of the view once it shows the outcome with
// `detail` (which tells this outcome from one shown before).
async function checkForUpdates(outcome, detail = outcome, timeout = 60_000) {
  await wd().click(await wd().waitFor('“Check for updates”', 'xpath', buttonByText('Check for updates')));
  return until(`the settings to say “${outcome}” with “${detail}”`, async () => {
    const text = await wd().bodyText();
    return text.includes(outcome) && text.includes(detail) && !text.includes('Checking…') ? text : null;
  }, { timeout });
}

function assertInstalledIs(file) {
  assert(readFileSync(INSTALLED).equals(readFileSync(file)), `the executable on disk is not ${file}, byte for byte`);
  const left = readdirSync(UPDATE_FOLDER).filter((name) => name !== 'quorvel');
  assertEqual(left.join(', '), '', 'files left beside the executable');
}

// ---- the keyring of the headless session, locked as a screen lock does and unlocked as a login does

const keyringPassword = {
  ok: Boolean(process.env.HEADLESS_KEYRING_PASSWORD),
  why: 'the keyring password of scripts/run-headless.sh is not set',
};

async function secretService(method, ...args) {
  const { stdout } = await exec('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path',
    '/org/freedesktop/secrets', '--method', `org.freedesktop.Secret.Service.${method}`, ...args], { timeout: 10_000 });
  return stdout;
}

async function lockKeyring() {
  const collection = (await secretService('ReadAlias', 'default')).match(/'([^']+)'/)?.[1];
  assert(collection && collection !== '/', 'the keyring has no default collection');
  await secretService('Lock', `['${collection}']`);
}

// A daemon in place of the running one, with the login keyring unlocked by its password.
async function unlockKeyring() {
  await exec('bash', ['-c', 'printf %s "$HEADLESS_KEYRING_PASSWORD" | gnome-keyring-daemon --replace --unlock --components=secrets'],
    { timeout: 15_000 });
  await until('the keyring to answer unlocked', async () => {
    try {
      await harness.storedToken();
      return true;
    } catch {
      return false;
    }
  }, { timeout: 10_000 });
}

const SIGN_OUT_MARKER = join(process.env.HOME, '.config', 'app.quorvel.companion', 'session.json');

// ---- the roads

const T = {
  setUp: 'the dev service, the tray host and the test browser start',
  launch: 'the dev build starts under WebKitWebDriver and serves its page',
  item: 'the status item appears with its signed-out menu',
  policy: 'the page’s security policy refuses an inline script and a direct connection to the service',
  activate: 'Activate shows the panel and the page shows the sign-in view',
  signIn: 'sign in with the e-mailed code; the token is in the Secret Service and not in the page',
  start: 'start a timer with a description and a project; the label ticks and the menu offers Stop',
  lightShots: 'screenshots of the timer view and the settings, light',
  hotKey: 'the toggle hot key stops the timer on the service and the label goes away',
  hotKeyPanel: 'the toggle hot key leaves an open panel on screen',
  signOut: 'sign out in the settings',
  google: 'the browser sign-in: the browser completes the attempt, the panel shows the matching code and ends signed in',
  restart: 'after a restart the app is still signed in (the token came back from the Secret Service)',
  todayRestart: 'after a restart while an entry runs, “Today” counts it once, and matches the service after the stop',
  darkShots: 'resume from the continue list; screenshots of the timer view and the settings, dark',
  linkChip: 'a running entry’s link chip opens its page in the default browser; the panel stays on its page',
  serverError: 'fault: a start answered with a 500',
  offline: 'fault: the network is gone, then back',
  expired: 'fault: an expired session signs out and keeps the running entry on the service',
  signInAgain: 'sign in again: the entry that ran is still running',
  slow: 'fault: a start that the service answers past the request limit; then the service forgets the session',
  menuSignOut: '“Sign out” in the menu signs out the page and the status item; the service saw the logout',
  updateCurrent: 'the update feed offers the running version: the settings and the menu say Quorvel is up to date',
  updateReady: 'a newer signed release: the menu and the settings say it is ready; on disk is the signed file',
  updateRestart: '“Restart to update” starts the new executable from the same path, signed in, with the new version',
  updateFailed: 'a bad signature or a download that breaks off changes nothing on disk; the settings say it failed',
  lockedSignOut: 'a sign-out while the keyring is locked holds: the next start, unlocked, deletes the token',
  second: 'a second launch exits 0 and shows the first instance’s panel',
  dropped: 'a panel that drops the fresh status item twice lists it in the end',
  quit: '“Quit Quorvel” ends the process with status 0',
};

async function main() {
  await steps.step(T.setUp, async () => {
    needs(trayHostBuilt);
    await harness.start();
    await harness.installBrowser();
    return `(dev service ${harness.service.url}, app's base URL ${harness.baseUrl})`;
  });

  await steps.step(T.launch, async () => {
    needs(appBuilt);
    app = await harness.startApp({ automation: true });
    await until('the page document', async () => (await wd().execute('return document.title')) === 'Quorvel');
    assertEqual(await wd().url(), 'shell://localhost/index.html', 'the page’s address');
    assert(app.running, 'the app ended');
  }, { after: [T.setUp] });

  await steps.step(T.item, async () => {
    await harness.tray.waitForItem(15_000);
    assertEqual(await harness.tray.tooltip(), 'Quorvel', 'the tooltip');
    const rows = await menuRows();
    assertMenu(rows, { signedIn: false, first: SIGNED_OUT_FIRST_ROW });
    assertSignedOutMenu(rows);
    assertEqual(await harness.tray.label(), '', 'the label with no timer');
    assert((await harness.tray.registrationChecks()) >= 1, 'the host read no registration');
    const iconName = await harness.tray.property('IconName');
    assertEqual(iconName, 'quorvel-tray-symbolic', 'the themed icon’s name');
    const installed = join(await harness.tray.property('IconThemePath'), 'hicolor', 'scalable', 'status', `${iconName}.svg`);
    assertEqual(readFileSync(installed, 'utf8'), readFileSync(join(root, 'src', 'tray', `${iconName}.svg`), 'utf8'),
      'the symbolic icon in the app’s data folder');
    assertEqual(await harness.tray.iconColour(), 'bebebe', 'the pixmap’s colour with no dark or light preference known');
  }, { after: [T.launch] });

  await steps.step(T.policy, async () => {
    const outcome = await wd().executeAsync(
      `const done = arguments[arguments.length - 1];
       const refused = [];
       document.addEventListener('securitypolicyviolation', (event) => refused.push(event.violatedDirective));
       const script = document.createElement('script');
       script.textContent = 'window.__inlineRan = true';
       document.head.appendChild(script);
       fetch(arguments[0] + '/api/auth/providers', { cache: 'no-store' })
         .then(() => 'answered', () => 'refused')
         .then((connection) => setTimeout(() => done({ inline: window.__inlineRan === true, connection, refused }), 100));`,
      [harness.baseUrl],
    );
    assert(!outcome.inline, 'an inline script ran');
    assertEqual(outcome.connection, 'refused', 'a direct connection from the page');
    assert(outcome.refused.some((d) => d.startsWith('script-src')), `no script-src violation: ${outcome.refused}`);
    assert(outcome.refused.includes('connect-src'), `no connect-src violation: ${outcome.refused}`);
  }, { after: [T.launch] });

  await steps.step(T.activate, async () => {
    await harness.tray.activate();
    await until('the panel to be on screen', () => panelVisible(app.pid), { timeout: 5000 });
    await waitForSignInView();
    await wd().waitFor('the e-mail field', 'css selector', '#companion-email');
  }, { after: [T.item] });

  await steps.step(T.signIn, async () => {
    await signInWithCode();
    token = await until('the token in the Secret Service', () => harness.storedToken());
    const status = await harness.service.api('GET', '/api/auth/status', { token });
    assertEqual(status.body?.user?.email, EMAIL, 'the user that the stored token signs in');
    const pageHolds = await wd().execute(
      `const t = arguments[0];
       const stores = [localStorage, sessionStorage].map((s) => Object.keys(s).map((k) => k + s.getItem(k)).join());
       return [document.documentElement.outerHTML, window.name, document.cookie, ...stores].some((text) => text.includes(t));`,
      [token],
    );
    assert(!pageHolds, 'the page holds the session token');
    const plain = [...filesContaining(process.env.HOME, token), ...filesContaining(out, token)];
    assert(plain.length === 0, `the token is in plain files: ${plain.join(', ')}`);
    const rows = await harness.tray.waitForMenu('the signed-in menu', (r) => r.includes('Sign out'));
    assert(/^(Start a timer|Continue “.*”.*)$/.test(rows[0]), `the menu's first row reads “${rows[0]}”`);
  }, { after: [T.activate] });

  await steps.step(T.start, async () => {
    await showPanel();
    assertEqual(await waitForTimerView(), 'start form', 'the view before the start');
    await typeDescription(DESCRIPTION);
    await pickProject(PROJECT);
    await clickStart();
    await wd().waitFor('the running timer', 'xpath', RUNNING);
    const started = Date.now();
    const timer = await serviceTimer();
    assertEqual(timer?.description, DESCRIPTION, 'the running entry’s description on the service');
    assertEqual(timer?.project?.name, PROJECT, 'the running entry’s project on the service');
    const first = await harness.tray.waitForLabel('the label to show H:MM:SS', (l) => /^\d+:\d\d:\d\d$/.test(l), {
      timeout: 3000,
    });
    const delay = Date.now() - started;
    assert(delay <= 1500, `the label took ${delay} ms to appear`);
    await harness.tray.waitForLabel('the label to tick', (l) => l !== first.label && /^\d+:\d\d:\d\d$/.test(l), {
      timeout: 2500,
    });
    // Where no label shows, the tooltip has the running time and the entry.
    assert(/^\d+:\d\d:\d\d$/.test(await harness.tray.tooltip()), 'the tooltip’s title shows no running time');
    assertEqual(await harness.tray.tooltipDescription(), DESCRIPTION, 'the tooltip’s description');
    await waitForMenuFirstRow(`Stop “${DESCRIPTION}”`);
    return `(label after ${delay} ms)`;
  }, { after: [T.signIn] });

  await steps.step(T.lightShots, async () => {
    await showPanel();
    await cardScreenshot('panel-timer-light.png', LIGHT_BACKDROP);
    await wd().click(await wd().xpath(buttonByText('Settings')));
    await wd().waitForText('Shortcuts');
    await cardScreenshot('panel-settings-light.png', LIGHT_BACKDROP);
    await wd().click(await wd().xpath(byLabel('Back')));
    await wd().waitFor('the running timer', 'xpath', RUNNING);
  }, { after: [T.start] });

  await steps.step(T.hotKey, async () => {
    await exec('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+s']);
    await until('the service to have no running timer', async () => (await serviceTimer()) === null, { timeout: 10_000 });
    await harness.tray.waitForLabel('the label to go away', (l) => l === '', { timeout: 2500 });
    await waitForMenuFirstRow(`Continue “${DESCRIPTION}” · ${PROJECT}`);
  }, { after: [T.start] });

  await steps.step(T.hotKeyPanel, async () => {
    await showPanel();
    await exec('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+s']); // starts the timer again
    await sleep(800);
    const shown = await panelVisible(app.pid);
    await until('the service to have a running timer', async () => (await serviceTimer()) !== null);
    await exec('xdotool', ['key', '--clearmodifiers', 'ctrl+alt+s']);
    await until('the service to have no running timer', async () => (await serviceTimer()) === null);
    // On X11 the hot key's grab takes the keyboard focus from the panel for a moment; a hot key
    // does not take the panel's key status on macOS, where the panel stays open.
    assert(shown, 'the panel went away when the hot key was pressed');
  }, { after: [T.hotKey] });

  await steps.step(T.signOut, async () => {
    await showPanel();
    await wd().click(await wd().waitFor('the Settings button', 'xpath', buttonByText('Settings')));
    await wd().waitForText('Shortcuts');
    await wd().click(await wd().waitFor('the settings’ Sign out', 'xpath', buttonByText('Sign out')));
    await waitForSignInView();
    await until('the token to leave the Secret Service', async () => (await harness.storedToken()) === null);
    const rows = await waitForMenuFirstRow(SIGNED_OUT_FIRST_ROW);
    assertMenu(rows, { signedIn: false, first: SIGNED_OUT_FIRST_ROW });
  }, { after: [T.signIn] });

  await steps.step(T.google, async () => {
    await showPanel();
    const opened = harness.browser.opened().length;
    await wd().click(await wd().waitFor('“Continue with Google”', 'xpath',
      "//button[contains(normalize-space(.), 'Continue with Google')]"));
    const url = await until('the app to open the browser', () => harness.browser.opened()[opened], { timeout: 10_000 });
    assert(url.startsWith(`${harness.baseUrl}/api/auth/oauth/google?desktopAttempt=`), `the browser was sent to ${url}`);
    await wd().waitForText('Finish signing in in your browser. Match this code before connecting this computer.');
    const codeElement = await wd().waitFor('the matching code', 'xpath', byLabel('Matching code'));
    const code = await until('the matching code to show', async () => {
      const text = (await wd().text(codeElement)).trim();
      return /^[A-Z0-9]{4}-[A-Z0-9]{4}$/.test(text) ? text : null;
    });
    harness.browser.goAhead();
    const status = await until('the browser to fetch the page', () => harness.browser.fetched()[opened], { timeout: 15_000 });
    assertEqual(status, '200', 'the status of the sign-in page in the browser');
    const page = harness.browser.page(opened + 1);
    assert(page.includes(`The app shows the code ${code}`), `the browser's page does not show the code ${code}`);
    await waitForTimerView(20_000);
    token = await until('the new token in the Secret Service', () => harness.storedToken());
    assert(await panelVisible(app.pid), 'the panel is not on screen after the sign-in');
    await harness.tray.waitForMenu('the signed-in menu', (rows) => rows.includes('Sign out'));
    return `(matching code ${code})`;
  }, { after: [T.signOut] });

  await steps.step(T.restart, async () => {
    // The second half of the screenshots is dark: the desktop's dark theme, as GTK reads it.
    await restartApp();
    assertEqual(await harness.tray.iconColour(), 'eeeeec', 'the pixmap’s colour under a dark theme');
    await showPanel();
    await waitForTimerView();
    assertEqual(await harness.storedToken(), token, 'the token after the restart');
  }, { after: [T.google] });

  await steps.step(T.darkShots, async () => {
    const dark = await wd().execute('return matchMedia("(prefers-color-scheme: dark)").matches');
    assert(dark, 'the page does not see the dark theme');
    await wd().click(await wd().waitFor('the continue row', 'xpath', byLabel(`Continue ${DESCRIPTION}`)));
    await wd().waitFor('the running timer', 'xpath', RUNNING);
    assertEqual((await serviceTimer())?.description, DESCRIPTION, 'the resumed entry on the service');
    await cardScreenshot('panel-timer-dark.png', DARK_BACKDROP);
    await wd().click(await wd().xpath(buttonByText('Settings')));
    await wd().waitForText('Shortcuts');
    await cardScreenshot('panel-settings-dark.png', DARK_BACKDROP);
    await wd().click(await wd().xpath(byLabel('Back')));
    await wd().click(await wd().waitFor('Stop', 'xpath', `${RUNNING}//button[normalize-space(.)='Stop']`));
    await wd().waitFor('the start form', 'xpath', START_FORM);
  }, { after: [T.restart] });

  await steps.step(T.linkChip, async () => {
    await showPanel();
    const LINKED = 'Homepage hero section';
    const LINK = 'https://issues.example.com/WEB-12';
    await wd().click(await wd().waitFor('the continue row', 'xpath', byLabel(`Continue ${LINKED}`)));
    await wd().waitFor('the running timer', 'xpath', RUNNING);
    const opened = harness.browser.opened().length;
    await wd().click(await wd().waitFor('the link chip', 'xpath', `${RUNNING}//a[@href='${LINK}']`));
    const url = await until('the browser to be asked', () => harness.browser.opened()[opened], { timeout: 10_000 });
    harness.browser.goAhead();
    assertEqual(url, LINK, 'the address the browser was given');
    // The browser fetches the page (which does not exist here) before the next one is opened.
    await until('the browser to finish', () => harness.browser.fetched()[opened] !== undefined, { timeout: 15_000 });
    assertEqual(await wd().url(), 'shell://localhost/index.html', 'the panel’s address after the click');
    assert(await panelVisible(app.pid), 'the panel went away');
    await wd().click(await wd().waitFor('Stop', 'xpath', `${RUNNING}//button[normalize-space(.)='Stop']`));
    await wd().waitFor('the start form', 'xpath', START_FORM);
  }, { after: [T.restart] });

  await steps.step(T.todayRestart, async () => {
    assertEqual(await serviceTimer(), null, 'the service’s timer before the step');
    const started = await harness.service.api('POST', '/api/time-entries/timer/start', {
      token,
      body: { description: 'Two minutes in', stopRunning: true },
    });
    assertEqual(started.status, 201, 'the start’s status');
    await harness.service.advanceClock(120); // the entry has run two minutes when the app starts
    await restartApp();
    await showPanel();
    const stop = async () => {
      const buttons = await wd().findAll('xpath', `${RUNNING}//button[normalize-space(.)='Stop']`);
      if (buttons.length) await wd().click(buttons[0]);
      await wd().waitFor('the start form', 'xpath', START_FORM);
    };
    try {
      await wd().waitFor('the running timer', 'xpath', RUNNING);
      const running = await assertToday('with the entry running');
      await stop();
      // The stopped entry joins the day's finished ones once the page has fetched the day again.
      await until('“Today” to match the service after the stop', () => assertToday('after the stop'), { timeout: 5000 });
      return `(${running} with the entry running)`;
    } catch (error) {
      await stop().catch(() => {}); // the next roads start from the start form
      throw error;
    }
  }, { after: [T.restart] });

  const ready = [T.restart];

  await steps.step(T.serverError, async () => {
    await showPanel();
    await harness.service.fail('/api/time-entries/timer/start', 500, { method: 'POST', times: 1 });
    await typeDescription('Server trouble');
    await clickStart();
    await waitForNotice('Something went wrong on our side', 'Try again in a moment. If it keeps happening, open Quorvel.', 10_000);
    await assertDescriptionKept('Server trouble');
    await assertAlive();
    assertEqual(await serviceTimer(), null, 'the service’s timer after the 500');
  }, { after: ready });

  await steps.step(T.offline, async () => {
    await showPanel();
    await harness.relay.off();
    try {
      await typeDescription('Offline entry');
      await clickStart();
      await until('the notice “Can’t reach Quorvel”', async () => (await notice())?.includes("Can't reach Quorvel"), {
        timeout: 25_000,
      });
      assert((await notice()).includes('Check your connection and try again. Nothing changed.'), 'the notice’s body');
      await assertDescriptionKept('Offline entry');
      await assertAlive();
    } finally {
      await harness.relay.on();
    }
    await clickStart();
    await wd().waitFor('the running timer', 'xpath', RUNNING, { timeout: 15_000 });
    assertEqual((await serviceTimer())?.description, 'Offline entry', 'the entry started once the network was back');
  }, { after: ready });

  await steps.step(T.expired, async () => {
    await showPanel();
    const running = await serviceTimer();
    assert(running, 'needs a running entry');
    await harness.service.fail('/api/time-entries/timer/stop', 401, { method: 'POST', code: 'SESSION_EXPIRED', times: 1 });
    await wd().click(await wd().waitFor('Stop', 'xpath', `${RUNNING}//button[normalize-space(.)='Stop']`));
    await waitForSignInView();
    await until('the token to leave the Secret Service', async () => (await harness.storedToken()) === null);
    await waitForMenuFirstRow(SIGNED_OUT_FIRST_ROW);
    await harness.tray.waitForLabel('the label to go away', (l) => l === '', { timeout: 2500 });
    await assertAlive();
    assertEqual((await serviceTimer())?.id, running.id, 'the running entry on the service');
  }, { after: [T.offline] });

  await steps.step(T.signInAgain, async () => {
    await showPanel();
    await signInWithCode();
    token = await until('the token in the Secret Service', () => harness.storedToken());
    await wd().waitFor('the running timer', 'xpath', RUNNING);
    const description = await wd().property(await wd().xpath(`${RUNNING}//input[@aria-label='Description']`), 'value');
    assertEqual(description, 'Offline entry', 'the running entry after signing in again');
    await waitForMenuFirstRow('Stop “Offline entry”');
    await wd().click(await wd().waitFor('Stop', 'xpath', `${RUNNING}//button[normalize-space(.)='Stop']`));
    await wd().waitFor('the start form', 'xpath', START_FORM);
    assertEqual(await serviceTimer(), null, 'the service’s timer after Stop');
  }, { after: [T.expired] });

  await steps.step(T.slow, async () => {
    await showPanel();
    await harness.service.stall('/api/time-entries/timer/start', 25, { method: 'POST' });
    await typeDescription('Slow network');
    const pressed = Date.now();
    await clickStart();
    await wd().waitForText('Starting…', { timeout: 3000 });
    await waitForNotice("Can't reach Quorvel", 'Check your connection and try again. Nothing changed.', 30_000);
    const waited = Date.now() - pressed;
    assert(waited >= 19_000, `the start gave up after ${waited} ms, before the 20 s limit`);
    await assertDescriptionKept('Slow network');
    await assertAlive();
    // A stall lasts until the service is reset, which also forgets every session: the app then
    // finds its token refused at its next call and signs out.
    await harness.service.reset();
    await harness.tray.activate(); // hide
    await until('the panel to hide', async () => !(await panelVisible(app.pid)), { timeout: 5000 });
    await showPanel(); // the page refreshes its timer and meets the refused token
    await waitForSignInView();
    await until('the token to leave the Secret Service', async () => (await harness.storedToken()) === null);
    await waitForMenuFirstRow(SIGNED_OUT_FIRST_ROW);
    return `(gave up after ${(waited / 1000).toFixed(1)} s)`;
  }, { after: [T.signInAgain] });

  await steps.step(T.menuSignOut, async () => {
    await showPanel();
    if ((await wd().findAll('xpath', "//section[@aria-label='Sign in']")).length) await signInWithCode();
    await harness.tray.waitForMenu('the signed-in menu', (rows) => rows.includes('Sign out'));
    const logoutsBefore = (await harness.service.calls()).filter((c) => c.path === '/api/auth/logout').length;
    await harness.tray.click('Sign out');
    await waitForSignInView();
    const rows = await waitForMenuFirstRow(SIGNED_OUT_FIRST_ROW);
    assertMenu(rows, { signedIn: false, first: SIGNED_OUT_FIRST_ROW });
    await until('the token to leave the Secret Service', async () => (await harness.storedToken()) === null);
    const logouts = (await harness.service.calls()).filter((c) => c.method === 'POST' && c.path === '/api/auth/logout');
    assert(logouts.length > logoutsBefore, 'the service saw no logout');
    assert(logouts[logouts.length - 1].signedIn, 'the logout reached the service without a live session');
  }, { after: [T.restart] });

  const versions = buildVersions();

  await steps.step(T.updateCurrent, async () => {
    if (!app?.running) app = await harness.startApp({ automation: true });
    await openSettings();
    await checkForUpdates('Quorvel is up to date.');
    const rows = await harness.tray.waitForMenu('the update row', (r) => r.includes('Check for updates'));
    assert(rows.includes(`Quorvel ${versions.running} [disabled]`), `the menu names another version: ${rows.join(' | ')}`);
    await wd().click(await wd().xpath(byLabel('Back')));
  }, { after: [T.item] });

  await steps.step(T.updateReady, async () => {
    needs(nextBuilt);
    await quitFromMenu();
    rmSync(UPDATE_FOLDER, { recursive: true, force: true });
    mkdirSync(UPDATE_FOLDER, { recursive: true });
    copyFileSync(harness.paths.app, INSTALLED);
    chmodSync(INSTALLED, 0o755);
    const release = await signedRelease(`quorvel-${versions.next}`, harness.paths.appNext);
    await harness.service.publishUpdate({ version: versions.next, file: release.file, signature: release.signature });
    const before = await harness.tray.registrations();
    app = await harness.startApp({ automation: true, executable: INSTALLED, name: 'app-update' });
    await until('the copy’s status item', async () => (await harness.tray.registrations()) > before, { timeout: 15_000 });
    await harness.tray.waitForItem(5000);
    await showPanel();
    if ((await wd().findAll('xpath', "//section[@aria-label='Sign in']")).length) await signInWithCode();
    await waitForTimerView();
    await openSettings();
    const text = await checkForUpdates(`Quorvel ${versions.next} is ready`);
    assert(text.includes('Restart now'), 'the ready outcome offers no “Restart now”');
    await harness.tray.waitForMenu('the update row to offer the restart',
      (rows) => rows.includes(`Restart to update to Quorvel ${versions.next}`));
    assertInstalledIs(release.file);
    return `(${versions.running} → ${versions.next}, ${(statSync(release.file).size / 2 ** 20).toFixed(0)} MiB)`;
  }, { after: [T.updateCurrent] });

  await steps.step(T.updateRestart, async () => {
    const pid = app.pid;
    const before = await harness.tray.registrations();
    // A host may see the process image go before the click's answer; the restart is what counts.
    await harness.tray.click(`Restart to update to Quorvel ${versions.next}`).catch((error) => {
      if (!String(error).includes('NoReply')) throw error;
    });
    // The restart runs the file now at the same path, in the same process.
    await until('the process to run the new executable', () => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === INSTALLED;
      } catch {
        return false;
      }
    }, { timeout: 15_000 });
    await until('the new executable’s status item', async () => (await harness.tray.registrations()) > before, {
      timeout: 15_000,
    });
    await harness.tray.waitForItem(5000);
    await app.reconnect();
    assert(app.running, `the app ended: ${JSON.stringify(app.child.exit)}`);
    const config = await wd().executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__shell.invoke('config').then(done, (error) => done({ error: String(error) }));`,
    );
    assertEqual(config?.version, versions.next, 'the version in `config`');
    const rows = await harness.tray.waitForMenu('the signed-in menu of the new version',
      (r) => r.includes('Sign out') && r.includes(`Quorvel ${versions.next} [disabled]`));
    assert(rows.includes('Check for updates'), `the new process has an update outcome: ${rows.join(' | ')}`);
    await showPanel();
    await waitForTimerView();
    assertInstalledIs(join(FEED, `quorvel-${versions.next}`));
  }, { after: [T.updateReady] });

  await steps.step(T.updateFailed, async () => {
    const [major, minor, patch] = versions.next.split('.').map(Number);
    const later = `${major}.${minor}.${patch + 1}`;
    const cases = [
      { name: 'a signature of other bytes', download: 'whole', signedFrom: harness.paths.app,
        reason: 'the archive\'s signature does not verify' },
      { name: 'a download that breaks off', download: 'cut', signedFrom: harness.paths.appNext,
        reason: 'The update could not be downloaded: ' },
    ];
    await openSettings();
    for (const c of cases) {
      const release = await signedRelease(`quorvel-${later}`, harness.paths.appNext, c.signedFrom);
      await harness.service.publishUpdate({ version: later, file: release.file, signature: release.signature,
        download: c.download });
      await checkForUpdates('The update could not be checked or installed. Try again later.', c.reason);
      await harness.tray.waitForMenu('the update row to say it failed', (r) => r.includes('The update failed: try again'));
      assertInstalledIs(join(FEED, `quorvel-${versions.next}`));
    }
    await harness.service.publishUpdate();
    await quitFromMenu();
  }, { after: [T.updateRestart] });

  await steps.step(T.lockedSignOut, async () => {
    needs(keyringPassword);
    if (!app?.running) app = await harness.startApp({ automation: true });
    await showPanel();
    if ((await wd().findAll('xpath', "//section[@aria-label='Sign in']")).length) await signInWithCode();
    await harness.tray.waitForMenu('the signed-in menu', (rows) => rows.includes('Sign out'));
    token = await until('the token in the Secret Service', () => harness.storedToken());
    await lockKeyring();
    try {
      await harness.tray.click('Sign out');
      await waitForMenuFirstRow(SIGNED_OUT_FIRST_ROW);
      await until('the sign-out marker', () => existsSync(SIGN_OUT_MARKER) &&
        JSON.parse(readFileSync(SIGN_OUT_MARKER, 'utf8')).signedOut === true, { timeout: 10_000 });
      assert(!readFileSync(SIGN_OUT_MARKER, 'utf8').includes(token), 'the marker holds the token');
      await quitFromMenu();
    } finally {
      await unlockKeyring();
    }
    assertEqual(await harness.storedToken(), token, 'the token that the locked keyring kept');
    const before = await harness.tray.registrations();
    app = await harness.startApp({ automation: false });
    await until('the status item', async () => (await harness.tray.registrations()) > before, { timeout: 15_000 });
    await harness.tray.waitForItem(5000);
    const rows = await waitForMenuFirstRow(SIGNED_OUT_FIRST_ROW);
    assertMenu(rows, { signedIn: false, first: SIGNED_OUT_FIRST_ROW });
    await until('the token to leave the Secret Service', async () => (await harness.storedToken()) === null);
    assertEqual(JSON.parse(readFileSync(SIGN_OUT_MARKER, 'utf8')).signedOut, false, 'the marker after the delete');
    await quitFromMenu();
  }, { after: [T.item] });

  await steps.step(T.second, async () => {
    if (app?.running) await quitFromMenu();
    // A plain launch: under WebDriver the app runs without its single-instance guard.
    app = await harness.startApp({ automation: false });
    await until('the first instance’s status item', async () => {
      try {
        await harness.tray.label();
        return true;
      } catch {
        return false;
      }
    }, { timeout: 15_000 });
    const before = await harness.tray.registrations();
    assert(!(await panelVisible(app.pid)), 'the panel is on screen before the second launch');
    const second = new Child('second launch', harness.paths.app, [], { logFile: harness.log('second-launch.log') });
    const exit = await second.waitForExit(10_000);
    assertEqual(exit.code, 0, 'the second launch’s exit status');
    await until('the first instance’s panel to show', () => panelVisible(app.pid), { timeout: 5000 });
    assert(app.running, 'the first instance ended');
    assertEqual(await harness.tray.registrations(), before,
      'item registrations (the second launch must not register one)');
  }, { after: [T.item] });

  await steps.step(T.dropped, async () => {
    needs(appBuilt);
    if (app?.running) await quitFromMenu();
    const before = await harness.tray.registrations();
    await harness.tray.dropRegistrations(2);
    app = await harness.startApp({ automation: false });
    await until('the third registration', async () => (await harness.tray.registrations()) >= before + 3, {
      timeout: 15_000,
    });
    await harness.tray.waitForItem(5000);
    assertEqual(await harness.tray.registrations(), before + 3, 'item registrations');
    await harness.tray.label();
  }, { after: [T.item] });

  await steps.step(T.quit, async () => {
    needs(appBuilt);
    if (!app?.running) app = await harness.startApp({ automation: false });
    await harness.tray.waitForItem(15_000);
    await quitFromMenu();
  }, { after: [T.item] });

  if (options['update-screenshots'] && steps.outcome.get(T.lightShots) === 'ok' && steps.outcome.get(T.darkShots) === 'ok') {
    const docs = join(root, 'docs', 'screenshots');
    mkdirSync(docs, { recursive: true });
    for (const name of readdirSync(shots)) copyFileSync(join(shots, name), join(docs, name));
    console.log(`        screenshots copied to ${docs}`);
  }
}

try {
  await main();
} catch (error) {
  console.log(`FAILED the run itself — ${error.stack ?? error}`);
  steps.results.push({ title: 'the run', outcome: 'failed' });
} finally {
  await harness.stop().catch((error) => console.log(`        (stopping: ${error.message})`));
}
process.exit(steps.summary());
