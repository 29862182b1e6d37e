// Child processes of the run: started with their output in a file of the output folder, waited
// for with a limit, stopped by their own process id only.

import { spawn } from 'node:child_process';
import { createWriteStream, readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import { sleep, until } from './wait.mjs';

export class Child {
  // `onLine` receives each line of standard output as it comes.
  constructor(name, command, args, { env = process.env, logFile, onLine, stdin = 'ignore' } = {}) {
    this.name = name;
    this.logFile = logFile;
    this.output = '';
    this.exit = null; // {code, signal} once ended
    this.process = spawn(command, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
    this.pid = this.process.pid;
    const log = logFile ? createWriteStream(logFile, { flags: 'a' }) : null;
    let partial = '';
    const take = (chunk, isStdout) => {
      const text = chunk.toString();
      this.output += text;
      log?.write(text);
      if (!isStdout || !onLine) return;
      partial += text;
      let newline;
      while ((newline = partial.indexOf('\n')) >= 0) {
        onLine(partial.slice(0, newline));
        partial = partial.slice(newline + 1);
      }
    };
    this.process.stdout.on('data', (chunk) => take(chunk, true));
    this.process.stderr.on('data', (chunk) => take(chunk, false));
    this.ended = new Promise((resolve) => {
      this.process.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
      this.process.on('error', (error) => {
        this.output += `\n[could not start ${command}: ${error.message}]\n`;
        log?.write(`\n[could not start ${command}: ${error.message}]\n`);
        this.exit = { code: null, signal: null, error };
        resolve(this.exit);
      });
    });
    // After the streams are drained: 'exit' may come before the last output.
    this.process.on('close', () => log?.end());
  }

  get running() {
    return this.exit === null;
  }

  async waitForExit(timeout) {
    const outcome = await Promise.race([this.ended, sleep(timeout).then(() => null)]);
    if (!outcome) throw new Error(`${this.name} (pid ${this.pid}) did not end within ${timeout} ms`);
    return outcome;
  }

  async waitForOutput(pattern, { timeout = 10_000 } = {}) {
    return until(`${this.name} to print ${pattern}`, () => {
      if (!this.running && !pattern.test(this.output)) throw new Error(`${this.name} ended: ${JSON.stringify(this.exit)}`);
      return this.output.match(pattern);
    }, { timeout, every: 20 });
  }

  // SIGTERM, then SIGKILL after `grace` ms; only this process's own id.
  async stop(grace = 5000) {
    if (!this.running) return this.exit;
    this.process.kill('SIGTERM');
    try {
      return await this.waitForExit(grace);
    } catch {
      this.process.kill('SIGKILL');
      return this.waitForExit(5000);
    }
  }
}

// A TCP port that was free a moment ago on 127.0.0.1.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitForPort(port, { timeout = 10_000 } = {}) {
  await until(`something to listen on 127.0.0.1:${port}`, () =>
    new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    }),
  { timeout, every: 50 });
}

// The process's descendants (children, grandchildren…) as {pid, comm}.
export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const parent = Number(stat.slice(close + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push({ pid: Number(entry), comm });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const visit = (parent) => {
    for (const child of children.get(parent) ?? []) {
      found.push(child);
      visit(child.pid);
    }
  };
  visit(pid);
  return found;
}

// WebKit's helper processes of a web-view process: {web, network} (pid or undefined).
export function webkitProcesses(pid) {
  const all = descendants(pid);
  return {
    web: all.find((p) => p.comm.startsWith('WebKitWebProces'))?.pid,
    network: all.find((p) => p.comm.startsWith('WebKitNetworkPr'))?.pid,
  };
}
