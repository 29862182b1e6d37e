// The dev service (the fake Quorvel service) and the relay in front of it.
//
// The app's base URL is fixed when it is built, so it names the relay's fixed port; the relay
// passes TCP through to the dev service on a free port. Switching the relay off is "the network
// is gone" without losing the service's in-memory users and sessions.

import net from 'node:net';
import { Child, waitForPort } from './processes.mjs';
import { until } from './wait.mjs';

export class DevService {
  constructor({ executable, stateDir, logFile, env }) {
    this.codes = []; // [{email, code}] in the order printed
    this.child = new Child('dev service', executable, ['--port', '0', '--state-dir', stateDir], {
      env,
      logFile,
      onLine: (line) => {
        const code = line.match(/^sign-in code for (\S+): (\d{6})$/);
        if (code) this.codes.push({ email: code[1], code: code[2] });
      },
    });
  }

  async ready() {
    const [, url] = await this.child.waitForOutput(/Quorvel dev service on (https:\/\/127\.0\.0\.1:\d+)/);
    this.url = url;
    this.port = Number(new URL(url).port);
    return this;
  }

  async waitForCode(email, { after = 0, timeout = 10_000 } = {}) {
    return until(`the dev service to print a code for ${email}`, () => {
      const found = this.codes.slice(after).filter((entry) => entry.email === email);
      return found.length ? found[found.length - 1].code : null;
    }, { timeout, every: 50 });
  }

  async #control(method, action, body) {
    const response = await fetch(`${this.url}/__control/${action}`, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(5000),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`dev service ${action}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  reset() {
    return this.#control('POST', 'reset', {});
  }

  // Answers the next `times` calls of `path` (any method when none) with this status and code.
  fail(path, status, { code, message, method, times, body } = {}) {
    return this.#control('POST', 'fail', { path, status, code, message, method, times, body });
  }

  // Moves the service's clock `seconds` ahead (until a reset): what runs has run that much longer.
  advanceClock(seconds) {
    return this.#control('POST', 'clock', { advanceSeconds: seconds });
  }

  // Holds calls of `path` for `seconds` (until a reset).
  stall(path, seconds, { method } = {}) {
    return this.#control('POST', 'stall', { path, seconds, method });
  }

  // Offers a release in the update feed: {version, file, signature (the .minisig text), download:
  // 'whole' | 'stall' | 'cut'}; with none, the app's own version again.
  publishUpdate(release = {}) {
    return this.#control('POST', 'update', release);
  }

  async calls() {
    return (await this.#control('GET', 'log')).calls;
  }

  // A direct API call, as the web app would make it (for setting up data, not for the app's road).
  async api(method, path, { token, body } = {}) {
    const headers = { accept: 'application/json' };
    if (token) headers.authorization = `Bearer ${token}`;
    if (body !== undefined) headers['content-type'] = 'application/json';
    const response = await fetch(`${this.url}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10_000),
    });
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : null };
  }

  // Signs `email` in through the e-mailed code and returns the session token.
  async signIn(email) {
    const before = this.codes.length;
    const requested = await this.api('POST', '/api/auth/otp/request', { body: { email } });
    if (requested.status !== 204) throw new Error(`code request: ${requested.status}`);
    const code = await this.waitForCode(email, { after: before });
    const verified = await this.api('POST', '/api/auth/otp/verify', { body: { email, code, client: 'desktop' } });
    if (verified.status !== 200) throw new Error(`verify: ${verified.status}`);
    return verified.body.token;
  }

  stop() {
    return this.child.stop();
  }
}

export class Relay {
  constructor(listenPort, targetPort) {
    this.listenPort = listenPort;
    this.targetPort = targetPort;
    this.sockets = new Set();
    this.server = null;
  }

  async on() {
    if (this.server) return;
    this.server = net.createServer((client) => {
      const upstream = net.connect(this.targetPort, '127.0.0.1');
      for (const socket of [client, upstream]) {
        this.sockets.add(socket);
        socket.on('close', () => this.sockets.delete(socket));
        socket.on('error', () => {
          client.destroy();
          upstream.destroy();
        });
      }
      client.pipe(upstream);
      upstream.pipe(client);
    });
    await new Promise((resolve, reject) => {
      this.server.once('error', (error) =>
        reject(new Error(`cannot listen on 127.0.0.1:${this.listenPort} (the app's built-in port): ${error.message}`)),
      );
      this.server.listen(this.listenPort, '127.0.0.1', resolve);
    });
    await waitForPort(this.listenPort);
  }

  // Refuses new connections and cuts the open ones.
  async off() {
    if (!this.server) return;
    const server = this.server;
    this.server = null;
    for (const socket of this.sockets) socket.destroy();
    this.sockets.clear();
    await new Promise((resolve) => server.close(resolve));
  }
}
