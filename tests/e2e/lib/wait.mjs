// Bounded waits: every wait of the end-to-end run polls with a deadline and says what it waited for.

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class WaitTimeout extends Error {}

// Polls `probe` until it returns a value other than undefined/false/null; returns that value.
// A probe that throws counts as "not yet"; its last error is part of the timeout's message.
export async function until(what, probe, { timeout = 10_000, every = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
      lastError = undefined;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const reason = lastError ? ` (last error: ${lastError.message ?? lastError})` : '';
      throw new WaitTimeout(`timed out after ${timeout} ms waiting for ${what}${reason}`);
    }
    await sleep(every);
  }
}
