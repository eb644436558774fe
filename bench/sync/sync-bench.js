'use strict';
// How long a sync check of a long queue takes in the real engine: from the press on "Run sync
// check" until the page has drawn the result, the batch request and the reconciliation included.
// The app runs under WebKitWebDriver against the test service on loopback, in the e2e sandbox.
//
//   node bench/sync/sync-bench.js [--actions 1000] [--rounds 7] [--no-compositing]
//
// Run as root (the sandbox makes a network namespace); outside the sandbox the script starts
// itself inside it. The app must be built first (scripts/test builds it; or cmake --build build).
// No time is asserted: the figures are printed, medians over the rounds, with the phases of each
// check measured inside the page.
//
// The script runs in Node and hands functions to the page, where they wrap the page script's globals.
/* global state, makeActionId, nextSeq, commit, whenWritten, renderLists, queueLine, listItem, render:writable,
   writeWorkspace:writable, fetchJson:writable, reconcileOfflineActions:writable, runSyncCheck:writable, formatTime */

const { runInsideSandbox } = require('../sandbox');

function option(name, fallback) {
  const index = process.argv.indexOf(`--${name}`);
  return index > 0 ? Number(process.argv[index + 1]) : fallback;
}

const ACTIONS = option('actions', 1000);
// Without a GPU (Xvfb) the engine composites every frame with software GL, and a frame after any
// change of the page then costs about 250 ms of its own; this flag lets the engine draw without
// compositing, closer to what a desktop with a GPU spends on a frame.
const NO_COMPOSITING = process.argv.includes('--no-compositing');
const ROUNDS = option('rounds', 7);
const GOAL_MS = 250;

runInsideSandbox();

const { startApp, startService, removeProfile, clearStoredToken } = require('../../tests/e2e/support');
const { connectToService, showView } = require('../../tests/e2e/support/workspace');

// In the page: time every save, render and service request, and the whole check from the press
// to the first frame drawn after it ends. The page's functions are globals of a classic script and
// are called by name, so wrapping the global is enough.
function instrument() {
  const bench = { events: [], origin: performance.timeOrigin };
  window.syncBench = bench;
  const timed = (name, fn, label = () => name) => function (...args) {
    const start = performance.now();
    const finish = () => bench.events.push({ name: label(...args), start, end: performance.now() });
    const value = fn.apply(this, args);
    if (value && typeof value.then === 'function') return value.finally(finish);
    finish();
    return value;
  };
  writeWorkspace = timed('save', writeWorkspace);
  render = timed('render', render);
  fetchJson = timed('request', fetchJson, (path, options = {}) => `${options.method || 'GET'} ${path}`);
  reconcileOfflineActions = timed('reconcile', reconcileOfflineActions);
  const check = runSyncCheck;
  runSyncCheck = function () {
    const finished = check();
    bench.finished = finished.then(() => new Promise((resolve) => {
      // The frame after the last render: the result is on the screen.
      requestAnimationFrame(() => setTimeout(() => {
        bench.end = performance.now();
        resolve();
      }, 0));
    }));
    return finished;
  };
  document.addEventListener('click', (event) => {
    if (event.target.closest('[data-sync-now]')) bench.start = performance.now();
  }, true);
}

// In the page: a fresh queue of `count` unsent actions, drafts and chat messages of everyday size.
function fillQueue(count) {
  const body = 'Hello team,\n\nPlease find the numbers for this quarter below. '.repeat(4);
  const createdAt = new Date().toISOString();
  state.queue = Array.from({ length: count }, (_, i) => {
    const type = i % 4 === 3 ? 'chat.message.send' : 'mail.draft.send';
    const payload = type === 'mail.draft.send'
      ? { to: `colleague${i}@fernhold.ph`, subject: `Quarterly numbers ${i}`, body }
      : { room: 'Brightloom team chat', message: `Message ${i}: on my way.` };
    return {
      id: makeActionId(type), clientActionId: makeActionId(type), type, payload, status: 'queued-awaiting-worker', createdAt, seq: nextSeq(),
    };
  });
  commit();
  window.syncBench.events = [];
  window.syncBench.start = window.syncBench.end = undefined;
  return JSON.stringify(state.queue).length;
}

// In the page: notes when the queue just filled is on disk, so that a round does not time it.
function noteWritten() {
  window.syncBench.written = false;
  whenWritten().then(() => { window.syncBench.written = true; });
}

// In the page, on the queue as a check leaves it: where one render of it spends its time. The dates
// of the queue rows are timed both through the page's formatTime and through toLocaleString, which
// gives the same text but builds a new locale formatter at every call in this engine (formatTime
// used it until it became most of the cost of a render of a long queue).
function profileRender(repeats) {
  const time = (fn) => {
    const start = performance.now();
    for (let i = 0; i < repeats; i++) fn();
    return (performance.now() - start) / repeats;
  };
  const list = document.querySelector('[data-queue-list]');
  const dates = state.queue.flatMap((action) => [action.createdAt, action.providerNextRunAt]).filter(Boolean);
  const markup = state.queue.map((action) => listItem('Q', action.type, queueLine(action), '')).join('');
  return [
    ['render, whole', time(() => render())],
    ['renderLists', time(() => renderLists())],
    ['queue rows: queueLine', time(() => state.queue.map(queueLine))],
    ['queue rows: listItem', time(() => state.queue.map((action) => listItem('Q', action.type, '', '')))],
    ['queue list: innerHTML', time(() => { list.innerHTML = markup; })],
    [`${dates.length} dates: formatTime`, time(() => dates.forEach((date) => formatTime(date)))],
    [`${dates.length} dates: toLocaleString`, time(() => dates.forEach((date) => new Date(date).toLocaleString()))],
    ['both give the same text', dates.every((date) => formatTime(date) === new Date(date).toLocaleString())],
  ];
}

// Splits one check into phases by the page's own timings, and the batch request further by when the
// service saw its preflight and the batch itself (both clocks are the machine's wall clock).
function phasesOf(bench, requests) {
  const post = bench.events.find((event) => event.name === 'POST /offline/sync/actions');
  const reconcile = bench.events.find((event) => event.name === 'reconcile');
  const sum = (name) => bench.events.filter((event) => event.name === name).reduce((total, event) => total + event.end - event.start, 0);
  const during = (name, from, to) => bench.events.filter((event) => event.name === name && event.start >= from && event.end <= to)
    .reduce((total, event) => total + event.end - event.start, 0);
  const lastRender = bench.events.filter((event) => event.name === 'render').at(-1);
  const wall = (time) => bench.origin + time;
  const batchIndex = requests.findIndex((r) => r.method === 'POST' && r.pathname === '/offline/sync/actions');
  const preflight = requests.slice(0, batchIndex).findLast((r) => r.method === 'OPTIONS' && r.pathname === '/offline/sync/actions');
  const batchAt = Date.parse(requests[batchIndex].at);
  const preflightAt = preflight ? Date.parse(preflight.at) : wall(post.start);
  const sentAt = requests[batchIndex].answeredAt;
  return {
    total: bench.end - bench.start,
    'until the last render': lastRender.end - bench.start,
    marking: post.start - bench.start,
    'marking: save': during('save', bench.start, post.start),
    'marking: render': during('render', bench.start, post.start),
    request: post.end - post.start,
    'request: to preflight': preflightAt - wall(post.start),
    'request: to the batch': batchAt - preflightAt,
    'request: the service': sentAt - batchAt,
    'request: to the page': wall(post.end) - sentAt,
    apply: reconcile.start - post.end,
    'apply: save': during('save', post.end, reconcile.start),
    reconcile: reconcile.end - reconcile.start,
    'reconcile: request': during('GET /offline/sync/actions?limit=200', reconcile.start, reconcile.end),
    'reconcile: save': during('save', reconcile.start, reconcile.end),
    'final render': lastRender.end - lastRender.start,
    'paint after render': bench.end - lastRender.end,
    'all saves': sum('save'),
    'all renders': sum('render'),
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// Runs the rounds of one variant and prints its medians; resolves with them.
async function measure(app, service, label) {
  const button = await app.hook('sync-now');
  const rounds = [];
  let storedChars = 0;
  let batchBytes = 0;
  let batchCount = 0;
  for (let round = 0; round <= ROUNDS; round++) {
    service.results.clear();
    storedChars = await app.executeScript(fillQueue, ACTIONS);
    await app.executeScript(noteWritten);
    // Polled: a long queue takes longer than the driver gives one script.
    await app.waitFor(() => window.syncBench.written === true, { timeout: 600000, what: 'the queue to be written' });
    const seen = service.requestsTo('sync').length;
    const before = service.requests.length;
    await button.click();
    await app.waitFor(() => window.syncBench.end !== undefined, { timeout: 600000, what: 'the check to end and be drawn' });
    const bench = await app.executeScript(() => window.syncBench);
    const posts = service.requestsTo('sync').slice(seen);
    batchBytes = posts.reduce((sum, request) => sum + Buffer.byteLength(request.rawBody), 0);
    batchCount = posts.length;
    const answered = await app.executeScript(() => state.queue.filter((action) => action.status === 'pending_provider').length);
    if (answered !== ACTIONS) throw new Error(`round ${round}: ${answered} of ${ACTIONS} actions were answered`);
    // Round 0 warms the engine up and is not counted.
    if (round > 0) rounds.push(phasesOf(bench, service.requests.slice(before)));
  }

  const names = Object.keys(rounds[0]);
  const medians = Object.fromEntries(names.map((name) => [name, median(rounds.map((r) => r[name]))]));
  console.log(`\n${label}: sync check of ${ACTIONS} queued actions, ${ROUNDS} rounds (ms: median, min, max)`);
  console.log(`  ${batchCount} batch request(s), ${(batchBytes / 1024).toFixed(0)} KiB of body in all, stored queue ${(storedChars / 1024).toFixed(0)} Ki characters`);
  for (const name of names) {
    const values = rounds.map((r) => r[name]);
    console.log(`  ${name.padEnd(22)} ${medians[name].toFixed(1).padStart(8)} ${Math.min(...values).toFixed(1).padStart(8)} ${Math.max(...values).toFixed(1).padStart(8)}`);
  }
  console.log(`  goal: under ${GOAL_MS} ms from press to drawn result: ${medians.total < GOAL_MS ? 'met' : 'missed'}`);
  return medians;
}

// Notes on each recorded request when the service finished writing its answer. The test service
// keeps the request's headers object in its record, which ties the record to the request.
function timeAnswers(service) {
  const requestOf = new WeakMap();
  const handle = service.handle.bind(service);
  service.handle = (req, res) => {
    requestOf.set(res, req);
    return handle(req, res);
  };
  const send = service.send.bind(service);
  service.send = (res, answer) => {
    send(res, answer);
    const req = requestOf.get(res);
    const record = service.requests.findLast((r) => r.headers === req?.headers);
    if (record) record.answeredAt = Date.now();
  };
}

async function main() {
  const service = await startService();
  timeAnswers(service);
  const app = await startApp({ env: NO_COMPOSITING ? { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } : {} });
  try {
    console.log(`Frames drawn ${NO_COMPOSITING ? 'without compositing' : 'with the engine\'s default compositing'}.`);
    await connectToService(app, service);
    await showView(app, 'dashboard');
    await app.executeScript(instrument);

    const medians = await measure(app, service, 'The page');
    const profile = await app.executeScript(profileRender, 3);
    console.log('\nWhere one render of the answered queue spends its time (ms, mean of 3):');
    for (const [name, value] of profile) {
      console.log(`  ${name.padEnd(30)} ${typeof value === 'number' ? value.toFixed(1).padStart(8) : String(value).padStart(8)}`);
    }
    console.log(JSON.stringify({
      bench: 'sync-check', actions: ACTIONS, rounds: ROUNDS, compositing: !NO_COMPOSITING, medians, render: Object.fromEntries(profile),
    }));
  } finally {
    await service.close();
    await app.quit();
    removeProfile(app.profile);
    clearStoredToken();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
