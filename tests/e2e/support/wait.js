'use strict';
// Polling with a deadline: the real engine answers asynchronously, so stories wait for what a user
// would see rather than sleeping.

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Calls `probe` until it returns a truthy value (which is returned) or the deadline passes. The
// last value or error is put into the failure message, which names what was awaited.
async function waitFor(probe, { timeout = 10000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() >= deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out waiting for ${what} (last: ${detail})`);
    }
    await sleep(interval);
  }
}

// Resolves with the promise's value, or with `fallback` once `ms` have passed, whichever is first;
// the timer never keeps the process alive.
function within(promise, ms, fallback = undefined) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve(fallback), ms);
    timer.unref();
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

module.exports = { sleep, waitFor, within };
