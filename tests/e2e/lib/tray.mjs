// The status item as a desktop panel sees it, through the test tray host (tools/test-tray-host):
// it owns org.kde.StatusNotifierWatcher and answers one command per line ("ok …" / "error …").

import { Child } from './processes.mjs';
import { assert, assertEqual } from './steps.mjs';
import { until } from './wait.mjs';

export const SIGNED_OUT_FIRST_ROW = 'Sign in to Quorvel…';

// The visible rows (TrayHost.menuText) of a signed-out app with no timer; the update row reads
// as the last check left it.
export function assertSignedOutMenu(rows) {
  const expected = [SIGNED_OUT_FIRST_ROW, '—', 'Open Quorvel', 'Launch at login', '—', 'Quorvel 1.0.0 [disabled]', rows[6],
    'Sign out [disabled]', '—', 'Quit Quorvel'];
  assertEqual(rows, expected, 'the signed-out menu');
  assert(/^(Check for updates|The update failed: try again)$/.test(rows[6]), `the update row reads “${rows[6]}”`);
}

// "_Open" → "Open", "a__b" → "a_b": dbusmenu labels carry mnemonic underscores.
export function plainLabel(label) {
  return label.replace(/__|_/g, (match) => (match === '__' ? '_' : ''));
}

export class TrayHost {
  constructor(executable, { env, logFile } = {}) {
    this.waiting = [];
    this.child = new Child('test tray host', executable, [], {
      env,
      logFile,
      stdin: 'pipe',
      onLine: (line) => this.waiting.shift()?.(line),
    });
    this.child.process.stdin.on('error', () => {});
    // The greeting answers a request of its own.
    this.greeting = new Promise((resolve) => this.waiting.push(resolve));
  }

  async ready() {
    const line = await Promise.race([this.greeting, this.child.ended.then(() => 'error the tray host ended')]);
    if (line !== 'ok ready') throw new Error(`test tray host: ${line}: ${this.child.output.trim()}`);
  }

  // One command; resolves with the text after "ok", throws with the text after "error".
  async command(line, { timeout = 30_000 } = {}) {
    if (!this.child.running) throw new Error('the test tray host is not running');
    const reply = new Promise((resolve) => this.waiting.push(resolve));
    this.child.process.stdin.write(`${line}\n`);
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`tray host: no answer to “${line}” in ${timeout} ms`)), timeout);
    });
    try {
      const answer = await Promise.race([reply, limit]);
      if (answer.startsWith('ok')) return answer.slice(3);
      throw new Error(`tray host: ${line}: ${answer.replace(/^error ?/, '')}`);
    } finally {
      clearTimeout(timer);
    }
  }

  async waitForItem(timeoutMs = 15_000) {
    return this.command(`wait-item ${timeoutMs}`, { timeout: timeoutMs + 5000 });
  }

  // How many item registrations arrived so far (a restarted app registers again).
  async registrations() {
    return Number(await this.command('registrations'));
  }

  // The next `count` registered items are read and dropped, as GNOME's AppIndicator extension
  // drops an item it fails to set up.
  async dropRegistrations(count) {
    await this.command(`drop-registrations ${count}`);
  }

  async label() {
    return this.command('label');
  }

  async tooltip() {
    return this.command('tooltip');
  }

  async tooltipDescription() {
    return this.command('tooltip-description');
  }

  // A string property of the item, such as IconName.
  async property(name) {
    return this.command(`property ${name}`);
  }

  // The colour of the icon pixmap's shape as "rrggbb" ("mixed" when it has more than one).
  async iconColour() {
    return this.command('icon-colour');
  }

  // Throws when a registration found a property or the menu unreadable; else how many there were.
  async registrationChecks() {
    return Number(await this.command('registration-checks'));
  }

  // Top-level menu rows: {id, type, label, enabled, visible, toggleType, toggleState}.
  async menu() {
    return JSON.parse(await this.command('menu')).map((row) => ({ ...row, rawLabel: row.label, label: plainLabel(row.label) }));
  }

  // Visible rows as text: "label [disabled, checked]"; separators as "—".
  async menuText() {
    return (await this.menu())
      .filter((row) => row.visible)
      .map((row) => {
        if (row.type === 'separator') return '—';
        const marks = [];
        if (!row.enabled) marks.push('disabled');
        if (row.toggleType && row.toggleState === 1) marks.push('checked');
        return marks.length ? `${row.label} [${marks.join(', ')}]` : row.label;
      });
  }

  async click(label) {
    const row = (await this.menu()).find((entry) => entry.label === label && entry.type !== 'separator');
    if (!row) throw new Error(`the menu has no row “${label}”`);
    return this.command(`click ${row.rawLabel}`);
  }

  async activate() {
    return this.command('activate 0 0');
  }

  async waitForMenu(what, test, { timeout = 10_000 } = {}) {
    return until(what, async () => {
      const rows = await this.menuText();
      return test(rows) ? rows : null;
    }, { timeout, every: 100 });
  }

  async waitForLabel(what, test, { timeout = 10_000 } = {}) {
    return until(what, async () => {
      const label = await this.label();
      return test(label) ? { label } : null;
    }, { timeout, every: 50 });
  }

  // The item has left the watcher once asking for its label fails.
  async waitForItemGone(what, { timeout = 10_000 } = {}) {
    return until(what, async () => {
      try {
        await this.label();
        return false;
      } catch {
        return true;
      }
    }, { timeout });
  }

  async stop() {
    if (!this.child.running) return;
    this.child.process.stdin.end('quit\n');
    try {
      await this.child.waitForExit(3000);
    } catch {
      await this.child.stop();
    }
  }
}
