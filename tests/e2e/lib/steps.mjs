// Steps of a run: each asserts, prints one line, and on failure leaves evidence in the output
// folder. A step that cannot run yet (a missing build output, an earlier step that did not run)
// is reported as not yet possible, never faked.

import { performance } from 'node:perf_hooks';

export class NotYetPossible extends Error {}

// Throws NotYetPossible unless every condition holds: [{ok, why}].
export function needs(...conditions) {
  const missing = conditions.filter((condition) => !condition.ok).map((condition) => condition.why);
  if (missing.length) throw new NotYetPossible(missing.join('; '));
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

export class Steps {
  constructor({ onFailure } = {}) {
    this.onFailure = onFailure;
    this.results = [];
    this.outcome = new Map(); // title → 'ok' | 'failed' | 'pending'
  }

  // Runs the step unless an earlier step it depends on did not pass.
  async step(title, body, { after = [] } = {}) {
    const blocked = after.filter((name) => this.outcome.get(name) !== 'ok');
    const failedBefore = blocked.filter((name) => ['failed', 'skipped'].includes(this.outcome.get(name)));
    if (failedBefore.length) return this.#record(title, 'skipped', `skipped: needs “${failedBefore[0]}”`);
    if (blocked.length) return this.#record(title, 'pending', `not yet possible: needs “${blocked[0]}”`);
    const started = performance.now();
    try {
      const note = await body();
      const seconds = ((performance.now() - started) / 1000).toFixed(1);
      return this.#record(title, 'ok', `${note ? `${note} ` : ''}(${seconds} s)`);
    } catch (error) {
      if (error instanceof NotYetPossible) return this.#record(title, 'pending', `not yet possible: ${error.message}`);
      const message = error?.message ?? String(error);
      const outcome = this.#record(title, 'failed', message);
      try {
        await this.onFailure?.(title, error);
      } catch (evidenceError) {
        console.log(`     (could not save the evidence: ${evidenceError.message})`);
      }
      return outcome;
    }
  }

  #record(title, outcome, detail) {
    this.outcome.set(title, outcome);
    this.results.push({ title, outcome, detail });
    const mark = { ok: 'ok     ', failed: 'FAILED ', pending: 'PENDING', skipped: 'SKIPPED' }[outcome];
    console.log(`${mark} ${title}${detail ? ` — ${detail}` : ''}`);
    return outcome === 'ok';
  }

  // 0 when every step passed, 1 when one failed, 3 when none failed but some could not run yet.
  summary() {
    const count = (outcome) => this.results.filter((result) => result.outcome === outcome).length;
    const [ok, failed, skipped, pending] = [count('ok'), count('failed'), count('skipped'), count('pending')];
    console.log(`${ok} passed, ${failed} failed, ${skipped} skipped after a failure, ${pending} not yet possible`);
    if (failed) return 1;
    return pending ? 3 : 0;
  }
}
