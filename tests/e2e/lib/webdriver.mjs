// A small W3C WebDriver client over fetch (WebKitWebDriver speaks plain JSON over HTTP).

import { until } from './wait.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(command, error, message) {
    super(`${command}: ${error}: ${message}`);
    this.error = error;
  }
}

export class WebDriver {
  constructor(baseUrl) {
    this.baseUrl = baseUrl;
    this.session = null;
  }

  async #call(method, path, body, { timeout = 30_000 } = {}) {
    const url = `${this.baseUrl}${path}`;
    const response = await fetch(url, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeout),
    });
    const text = await response.text();
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw new WebDriverError(`${method} ${path}`, `HTTP ${response.status}`, text.slice(0, 200));
    }
    if (!response.ok || (reply.value && reply.value.error)) {
      const value = reply.value ?? {};
      throw new WebDriverError(`${method} ${path}`, value.error ?? `HTTP ${response.status}`, value.message ?? text);
    }
    return reply.value;
  }

  #s(path) {
    if (!this.session) throw new Error('no WebDriver session');
    return `/session/${this.session}${path}`;
  }

  async status() {
    return this.#call('GET', '/status', undefined, { timeout: 2000 });
  }

  async start(capabilities = {}) {
    const value = await this.#call('POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    this.session = value.sessionId;
    return value;
  }

  async end() {
    if (!this.session) return;
    try {
      await this.#call('DELETE', this.#s(''), undefined, { timeout: 5000 });
    } finally {
      this.session = null;
    }
  }

  async navigate(url) {
    return this.#call('POST', this.#s('/url'), { url });
  }

  async url() {
    return this.#call('GET', this.#s('/url'));
  }

  // Runs a function body in the page; `arguments` holds the args, elements come back as handles.
  async execute(script, args = []) {
    return this.#call('POST', this.#s('/execute/sync'), { script, args });
  }

  // The body gets its args and, last, a callback that ends the script with its argument.
  async executeAsync(script, args = []) {
    return this.#call('POST', this.#s('/execute/async'), { script, args });
  }

  async find(using, value) {
    const found = await this.#call('POST', this.#s('/element'), { using, value });
    return found[ELEMENT];
  }

  async findAll(using, value) {
    const found = await this.#call('POST', this.#s('/elements'), { using, value });
    return found.map((element) => element[ELEMENT]);
  }

  async css(selector) {
    return this.find('css selector', selector);
  }

  async xpath(path) {
    return this.find('xpath', path);
  }

  async click(element) {
    return this.#call('POST', this.#s(`/element/${element}/click`), {});
  }

  async type(element, text) {
    return this.#call('POST', this.#s(`/element/${element}/value`), { text });
  }

  async clear(element) {
    return this.#call('POST', this.#s(`/element/${element}/clear`), {});
  }

  async text(element) {
    return this.#call('GET', this.#s(`/element/${element}/text`));
  }

  async attribute(element, name) {
    return this.#call('GET', this.#s(`/element/${element}/attribute/${encodeURIComponent(name)}`));
  }

  async property(element, name) {
    return this.#call('GET', this.#s(`/element/${element}/property/${encodeURIComponent(name)}`));
  }

  async enabled(element) {
    return this.#call('GET', this.#s(`/element/${element}/enabled`));
  }

  async displayed(element) {
    return this.#call('GET', this.#s(`/element/${element}/displayed`));
  }

  // Key presses sent to whatever has the focus (one key action source).
  async keys(sequence) {
    const actions = [];
    for (const key of sequence) actions.push({ type: 'keyDown', value: key }, { type: 'keyUp', value: key });
    await this.#call('POST', this.#s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.#call('DELETE', this.#s('/actions'));
  }

  async screenshot({ timeout = 30_000 } = {}) {
    return Buffer.from(await this.#call('GET', this.#s('/screenshot'), undefined, { timeout }), 'base64');
  }

  async elementScreenshot(element) {
    return Buffer.from(await this.#call('GET', this.#s(`/element/${element}/screenshot`)), 'base64');
  }

  async source() {
    return this.#call('GET', this.#s('/source'));
  }

  // The first element that matches, once it exists (and, by default, is shown).
  async waitFor(what, using, value, { timeout = 10_000, shown = true } = {}) {
    return until(
      what,
      async () => {
        const elements = await this.findAll(using, value);
        for (const element of elements) {
          if (!shown || (await this.displayed(element))) return element;
        }
        return null;
      },
      { timeout },
    );
  }

  // Waits until the page's visible text contains `text`.
  async waitForText(text, { timeout = 10_000 } = {}) {
    return until(
      `the page to show “${text}”`,
      async () => (await this.bodyText()).includes(text),
      { timeout },
    );
  }

  async bodyText() {
    return this.execute('return document.body ? document.body.innerText : ""');
  }

  async html({ timeout = 30_000 } = {}) {
    return this.#call('POST', this.#s('/execute/sync'), {
      script: 'return document.documentElement.outerHTML',
      args: [],
    }, { timeout });
  }
}

// An XPath string literal for any text (XPath 1 has no escapes).
export function xpathLiteral(text) {
  if (!text.includes('"')) return `"${text}"`;
  if (!text.includes("'")) return `'${text}'`;
  return `concat(${text
    .split('"')
    .map((part) => `"${part}"`)
    .join(`, '"', `)})`;
}

// A button (or link-styled button) whose visible text is exactly `label`.
export function buttonByText(label) {
  return `//button[normalize-space(.)=${xpathLiteral(label)}]`;
}

// Any element whose accessible label is `label`.
export function byLabel(label) {
  return `//*[@aria-label=${xpathLiteral(label)}]`;
}
