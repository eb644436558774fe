#!/usr/bin/env node
'use strict';
// A year of work in the real engine: the workspace with 100,000 queued actions (text outside
// Latin-1 in every one, 90 % of them complete) beside an empty one, in the same run. Per size:
//   drawn        start-up to the first drawn workspace, from the page's navigation start (the
//                page marks "workspace-drawn" right after it drew what it read), over a reload
//   whole        the same until the whole queue is read and drawn (the page marks "queue-whole";
//                a long queue is first drawn with its newest actions only)
//   change       one new action handed to storage and on disk (its transaction completed), and the
//                render that follows it
// and at the large size only: a sync check while offline (every action gets its check time),
// "Clear completed" of the complete ones until they are deleted on disk, and what is stored after
// the app is closed and started again. Not a test: nothing passes or fails on a figure; the goals
// are printed beside them (a change on disk in 5 ms, start-up within 1.10x of the empty one,
// clearing 90,000 actions within 1 s).
//
//   node bench/page/capacity-bench.js [--actions 100000] [--rounds 3]
//
// Like the render benchmark it starts the test build under WebKitWebDriver in the stories' sandbox
// (root, a build in build/ or $BRIGHTLOOM_BUILD_DIR), and re-runs itself inside it when started
// outside. Results also go to bench/results/page-capacity.json.
//
// The functions named ...InPage run inside the page, where they reach the page's surface
// (window.brightloom) and, for the steps they time, the page's own modules (an import() in the page
// gives the very module instances the page runs).

const path = require('node:path');

const { ROOT, RESULTS, readOptions, runInsideSandbox, median, saveResults, run } = require('../common');
const { QUEUES, queueInPage } = require('../workspace-generator');

const RESULTS_FILE = path.join(RESULTS, 'page-capacity.json');
const COMPLETE_SHARE = QUEUES.year.completeShare;

const OPTIONS = {
  actions: { type: 'number', default: 100000 },
  rounds: { type: 'number', default: 3, min: 1 },
};

// In the page: when the stored workspace was first drawn (ms from navigation start), or null.
function drawnAtInPage() {
  const [mark] = performance.getEntriesByName('workspace-drawn');
  const [whole] = performance.getEntriesByName('queue-whole');
  const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
  return mark && whole
    ? { drawn: mark.startTime, whole: whole.startTime, opened: at('workspace-opened'), read: at('workspace-read'), queued: brightloom.state.queue.length }
    : null;
}

// In the page: one new action, as queueAction makes it, handed to storage and written; then drawn.
async function measureChangeInPage() {
  const { state } = await import('./state.mjs');
  const { makeActionId } = await import('./queue-rules.mjs');
  const { nextSeq, writeWorkspace } = await import('./storage.mjs');
  const { render } = await import('./render.mjs');
  const action = {
    id: makeActionId('mail.draft.send'), clientActionId: makeActionId('mail.draft.send'), type: 'mail.draft.send',
    payload: { to: '', subject: 'Grüße 🌍', body: '€' }, status: 'offline-queued', createdAt: new Date().toISOString(), seq: nextSeq(),
  };
  state.queue.unshift(action);
  const start = performance.now();
  const written = writeWorkspace({});
  const handedOver = performance.now();
  const kept = await written;
  const onDisk = performance.now();
  render();
  document.documentElement.offsetHeight;
  const drawn = performance.now();
  return { handOver: handedOver - start, onDisk: onDisk - start, render: drawn - onDisk, kept };
}

// In the page: a whole operation until everything it wrote is on disk.
async function timeUntilWrittenInPage(name) {
  const { clearCompleted } = await import('./workspace.mjs');
  const { runSyncCheck } = await import('./sync.mjs');
  const start = performance.now();
  const work = name === 'clear' ? clearCompleted() : runSyncCheck();
  const handedOver = performance.now();
  await work;
  await brightloom.whenWritten();
  return { handOver: handedOver - start, onDisk: performance.now() - start, queued: brightloom.state.queue.length };
}

// Where the run is, on standard error, with the seconds since it began.
const began = Date.now();
function progress(what) {
  console.error(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}`);
}

async function measureSize(app, rounds) {
  const drawn = [];
  for (let round = 0; round <= rounds; round += 1) {
    await app.reload();
    const figures = await app.waitFor(drawnAtInPage, { timeout: 600000, what: 'the workspace to be drawn' });
    if (round > 0) drawn.push(figures); // the first round warms the engine up
  }
  const changes = [];
  for (let round = 0; round <= rounds; round += 1) {
    const change = await app.executeAsyncScript(measureChangeInPage);
    if (!change.kept) throw new Error('a change was not kept');
    if (round > 0) changes.push(change);
  }
  return {
    queued: await app.executeScript(() => brightloom.state.queue.length),
    drawn: median(drawn.map((figures) => figures.drawn)),
    whole: median(drawn.map((figures) => figures.whole)),
    opened: median(drawn.map((figures) => figures.opened)),
    read: median(drawn.map((figures) => figures.read)),
    handOver: median(changes.map((change) => change.handOver)),
    onDisk: median(changes.map((change) => change.onDisk)),
    render: median(changes.map((change) => change.render)),
  };
}

async function benchmark({ actions, rounds }) {
  const { startApp, removeProfile } = require('../../tests/e2e/support');
  const results = { actions, rounds, date: new Date().toISOString() };
  // Offline: nothing the page does on its own (a sync check) runs between the rounds.
  let app = await startApp({ online: false });
  await app.command('POST', '/timeouts', { script: 1800000, pageLoad: 1800000 });
  try {
    results.engine = await app.executeScript(() => navigator.userAgent);
    progress('the empty workspace');
    results.empty = await measureSize(app, rounds);
    progress(`planting ${actions} actions`);
    await app.executeAsyncScript(queueInPage, actions, QUEUES.year);
    progress(`the workspace of ${actions} actions`);
    results.large = await measureSize(app, rounds);
    progress('a sync check while offline');
    results.offlineSync = await app.executeAsyncScript(timeUntilWrittenInPage, 'sync');
    progress('"Clear completed"');
    results.clear = await app.executeAsyncScript(timeUntilWrittenInPage, 'clear');
    const left = results.clear.queued;
    progress('a restart');
    app = await app.restart({ online: false });
    await app.command('POST', '/timeouts', { script: 1800000, pageLoad: 1800000 });
    const stored = await app.storedState();
    results.afterRestart = { stored: stored.queue.length, expected: left, nonLatin1: stored.queue.filter((action) => [...JSON.stringify(action.payload)].some((character) => character.codePointAt(0) > 0xff)).length };
  } finally {
    await app.quit();
    removeProfile(app.profile);
  }
  return results;
}

function report(results) {
  const ms = (value) => `${value.toFixed(1)} ms`;
  const { empty, large } = results;
  const n = Number(results.actions).toLocaleString('en');
  const cleared = Math.round(results.actions * COMPLETE_SHARE).toLocaleString('en');
  const lines = [
    `Workspace capacity: ${n} queued actions beside an empty workspace (${results.rounds} rounds, medians)`,
    results.engine,
    '',
    `${''.padEnd(52)}${'empty'.padStart(12)}${n.padStart(12)}   goal`,
    `${'start-up to the first drawn workspace'.padEnd(52)}${ms(empty.drawn).padStart(12)}${ms(large.drawn).padStart(12)}   within 1.10x (${(large.drawn / empty.drawn).toFixed(2)}x)`,
    `${'  of which: the database opened'.padEnd(52)}${ms(empty.opened).padStart(12)}${ms(large.opened).padStart(12)}`,
    `${'  the record and the newest actions read'.padEnd(52)}${ms(empty.read).padStart(12)}${ms(large.read).padStart(12)}`,
    `${'start-up until the whole queue is read and drawn'.padEnd(52)}${ms(empty.whole).padStart(12)}${ms(large.whole).padStart(12)}`,
    `${'a change handed to storage (script)'.padEnd(52)}${ms(empty.handOver).padStart(12)}${ms(large.handOver).padStart(12)}`,
    `${'a change on disk (transaction completed)'.padEnd(52)}${ms(empty.onDisk).padStart(12)}${ms(large.onDisk).padStart(12)}   5 ms`,
    `${'the render after a change'.padEnd(52)}${ms(empty.render).padStart(12)}${ms(large.render).padStart(12)}`,
    `${'a sync check while offline, until on disk'.padEnd(52)}${''.padStart(12)}${ms(results.offlineSync.onDisk).padStart(12)}`,
    `${`"Clear completed" of ${cleared}, until on disk`.padEnd(52)}${''.padStart(12)}${ms(results.clear.onDisk).padStart(12)}   1 s`,
    '',
    `after a restart: ${results.afterRestart.stored.toLocaleString('en')} actions stored (expected ${results.afterRestart.expected.toLocaleString('en')}), ${results.afterRestart.nonLatin1.toLocaleString('en')} with text outside Latin-1`,
  ];
  return lines.join('\n');
}

async function main() {
  const parsed = readOptions(OPTIONS);
  runInsideSandbox();
  const results = await benchmark(parsed);
  saveResults(RESULTS_FILE, results);
  console.log(report(results));
  console.log(`(also in ${path.relative(ROOT, RESULTS_FILE)})`);
}

run(main);
