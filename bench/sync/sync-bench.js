'use strict';
// How long a sync check of a long queue takes in the real engine: from the press on "Run sync
// check" until the page has drawn the result, the batch request and the reconciliation included.
// The app runs under WebKitWebDriver against the test service on loopback, in the e2e sandbox.
// Each round plants its queue of unsent messages into the host's SQLite database
// (bench/workspace-generator.js: every stored action replaced, the record with the service's
// address and the session left as they are) and reloads the page onto it, as a user who queued
// them and started the app again.
//
//   node bench/sync/sync-bench.js [--actions 1000] [--rounds 7] [--no-compositing]
//
// The goals, printed beside the figures: 250 ms for 1,000 actions, 2.5 s for 10,000 (in batches).
//
// Run as root (the sandbox makes a network namespace); outside the sandbox the script starts
// itself inside it. The app must be built first (scripts/test builds it; or cmake --build build;
// BRIGHTLOOM_BUILD_DIR names another build).
// No time is asserted: the figures are printed, medians over the rounds, with the phases of each
// check measured inside the page.
//
// The script runs in Node and hands functions to the page. There they reach the page through its
// surface (window.brightloom) and its "Run sync check" button, and time the check from outside it:
// - the press: a capture listener on the document notes the click on [data-sync-now];
// - the end: the sync pill ([data-sync-state]) says something else while the check runs and goes
//   back to what it said before the press with the check's last render; the frame after that is
//   the end, as the user sees it;
// - renders and saves: every commit hands its change to storage and then draws through the one
//   drawer start-up registered (workspace.mjs's drawWith); drawn through a timed one instead, each
//   render is timed, and each write from there until it is on disk (whenWritten);
// - requests: the engine's resource timing of each fetch, from its start (preflight included)
//   to the last byte of its answer.

const { readOptions, runInsideSandbox, summary, run } = require('../common');
const { QUEUES, plantQueue } = require('../workspace-generator');

const OPTIONS = {
  actions: { type: 'number', default: 1000 },
  rounds: { type: 'number', default: 7, min: 1 },
  // Without a GPU (Xvfb) the engine composites every frame with software GL, and a frame after any
  // change of the page then costs about 250 ms of its own; this flag lets the engine draw without
  // compositing, closer to what a desktop with a GPU spends on a frame.
  'no-compositing': { type: 'flag' },
};
const { actions: ACTIONS, rounds: ROUNDS, noCompositing: NO_COMPOSITING } = readOptions(OPTIONS);
// Press → drawn result, by the size of the queue; no goal is set for other sizes.
const GOALS_MS = { 1000: 250, 10000: 2500 };
const GOAL_MS = GOALS_MS[ACTIONS] ?? null;

runInsideSandbox();

const { startApp, startService, removeProfile, clearStoredToken } = require('../../tests/e2e/support');
const { connectToService, showView } = require('../../tests/e2e/support/workspace');

// In the page: sets up the timing described at the head of this file; window.syncBench holds it.
async function instrument() {
  const { drawWith } = await import('./workspace.mjs');
  const { render } = await import('./render.mjs');
  const bench = { events: [], origin: performance.timeOrigin };
  window.syncBench = bench;
  // Fifty batches and their preflights are more than the engine keeps by default.
  performance.setResourceTimingBufferSize(10000);
  drawWith(() => {
    const handedOver = performance.now();
    brightloom.whenWritten().then(() => bench.events.push({ name: 'save', start: handedOver, end: performance.now() }));
    const start = performance.now();
    render();
    bench.events.push({ name: 'render', start, end: performance.now() });
  });
  const pill = document.querySelector('[data-sync-state]');
  document.addEventListener('click', (event) => {
    if (!event.target.closest('[data-sync-now]')) return;
    bench.start = performance.now();
    bench.before = pill.textContent;
    bench.away = false;
  }, true);
  new MutationObserver(() => {
    if (bench.start === undefined || bench.ending) return;
    if (pill.textContent !== bench.before) {
      bench.away = true;
      return;
    }
    if (!bench.away) return;
    // The frame after the last render: the result is on the screen.
    bench.ending = true;
    bench.restored = performance.now();
    requestAnimationFrame(() => setTimeout(() => {
      bench.end = performance.now();
      // Each fetch by its address, from its start to the end of its answer.
      for (const entry of performance.getEntriesByType('resource')) {
        const url = new URL(entry.name);
        bench.events.push({ name: `request ${url.pathname}${url.search}`, start: entry.startTime, end: entry.responseEnd });
      }
    }, 0));
  }).observe(pill, { childList: true, characterData: true, subtree: true });
}

// In the page, once it has started on the round's planted queue: the timing starts afresh;
// resolves with the length of the queue in memory as JSON text.
function startRound() {
  Object.assign(window.syncBench, { events: [], start: undefined, end: undefined, restored: undefined, ending: false });
  performance.clearResourceTimings();
  return JSON.stringify(brightloom.state.queue).length;
}

// In the page: notes when the writes of the page's start-up have ended, so that a round does not
// time them.
function noteWritten() {
  window.syncBench.written = false;
  brightloom.whenWritten().then(() => { window.syncBench.written = true; });
}

// In the page, on the queue as a check leaves it: where one render of it spends its time. The dates
// of the queue rows are timed both through the page's formatTime and through toLocaleString, which
// gives the same text but builds a new locale formatter at every call in this engine (formatTime
// used it until it became most of the cost of a render of a long queue). render.mjs exports
// render(), queueLine() and queueRow() but not renderLists() or listItem(): renderLists is timed as
// its work, the page's drawList() for each drawn list (with the page's own description of it, kept
// in listViews), and listItem as queueRow() on records it has not drawn, less queueLine().
async function profileRender(repeats) {
  const { state } = await import('./state.mjs');
  const { render, queueLine, queueRow } = await import('./render.mjs');
  const { drawList, listViews } = await import('./lists.mjs');
  const { formatTime } = await import('./values.mjs');
  const time = (fn) => {
    const start = performance.now();
    for (let i = 0; i < repeats; i++) fn();
    return (performance.now() - start) / repeats;
  };
  // The same for work on new records, copied between the timed runs.
  const timeFresh = (fn) => {
    const copies = Array.from({ length: repeats }, () => state.queue.map((action) => ({ ...action })));
    const start = performance.now();
    for (const copy of copies) fn(copy);
    return (performance.now() - start) / repeats;
  };
  const drawLists = () => {
    for (const element of document.querySelectorAll('[role="list"]')) {
      const view = listViews.get(element);
      if (view) drawList(element, view.list);
    }
  };
  const list = document.querySelector('[data-queue-list]');
  const dates = state.queue.flatMap((action) => [action.createdAt, action.providerNextRunAt]).filter(Boolean);
  // Every action is answered, so no row carries a failed action's controls: these are the rows.
  const markup = state.queue.map((action) => queueRow({ ...action })).join('');
  const lines = time(() => state.queue.map(queueLine));
  return [
    ['render, whole', time(() => render())],
    ['renderLists', time(drawLists)],
    ['queue rows: queueLine', lines],
    ['queue rows: listItem', Math.max(0, timeFresh((queue) => queue.map(queueRow)) - lines)],
    ['queue list: innerHTML', time(() => { list.innerHTML = markup; })],
    [`${dates.length} dates: formatTime`, time(() => dates.forEach((date) => formatTime(date)))],
    [`${dates.length} dates: toLocaleString`, time(() => dates.forEach((date) => new Date(date).toLocaleString()))],
    ['both give the same text', dates.every((date) => formatTime(date) === new Date(date).toLocaleString())],
  ];
}

// Splits one check into phases by the page's own timings, and the batch request further by when the
// service saw its preflight and the batch itself (both clocks are the machine's wall clock). The
// reconciliation is its listing request and what follows until the check's last commit draws.
function phasesOf(bench, requests) {
  // What began after the end is not the check's: the page draws again by itself when a write's
  // answer comes (the counts) and when rows of the list arrive from the store.
  const events = bench.events.filter((event) => event.start <= bench.end);
  const post = events.find((event) => event.name === 'request /offline/sync/actions');
  const listing = events.find((event) => event.name === 'request /offline/sync/actions?limit=200');
  const sum = (name) => events.filter((event) => event.name === name).reduce((total, event) => total + event.end - event.start, 0);
  const during = (name, from, to) => events.filter((event) => event.name === name && event.start >= from && event.end <= to)
    .reduce((total, event) => total + event.end - event.start, 0);
  // The check's last render is the one that put the pill back (its observer ran right after it).
  const lastRender = events.filter((event) => event.name === 'render' && event.start <= bench.restored).at(-1);
  const reconcile = { start: listing.start, end: lastRender.start };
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
    'reconcile: request': during('request /offline/sync/actions?limit=200', reconcile.start, reconcile.end),
    'reconcile: save': during('save', reconcile.start, reconcile.end),
    'final render': lastRender.end - lastRender.start,
    'paint after render': bench.end - lastRender.end,
    'all saves': sum('save'),
    'all renders': sum('render'),
  };
}

// Runs the rounds of one variant and prints its medians; resolves with them.
async function measure(app, service, label) {
  const rounds = [];
  let storedChars = 0;
  let batchBytes = 0;
  let batchCount = 0;
  for (let round = 0; round <= ROUNDS; round++) {
    service.results.clear();
    await plantQueue(app, ACTIONS, QUEUES.messages);
    await app.reload();
    await app.executeAsyncScript(instrument);
    storedChars = await app.executeScript(startRound);
    await app.executeScript(noteWritten);
    // Polled: a long queue takes longer than the driver gives one script.
    await app.waitFor(() => window.syncBench.written === true, { timeout: 600000, what: 'the start-up\'s writes to end' });
    const button = await app.hook('sync-now');
    const seen = service.requestsTo('sync').length;
    const before = service.requests.length;
    await button.click();
    await app.waitFor(() => window.syncBench.end !== undefined, { timeout: 600000, what: 'the check to end and be drawn' });
    const bench = await app.executeScript(() => window.syncBench);
    const posts = service.requestsTo('sync').slice(seen);
    batchBytes = posts.reduce((sum, request) => sum + Buffer.byteLength(request.rawBody), 0);
    batchCount = posts.length;
    const answered = await app.executeScript(() => brightloom.state.queue.filter((action) => action.status === 'pending_provider').length);
    if (answered !== ACTIONS) throw new Error(`round ${round}: ${answered} of ${ACTIONS} actions were answered`);
    // Round 0 warms the engine up and is not counted.
    if (round > 0) rounds.push(phasesOf(bench, service.requests.slice(before)));
  }

  const names = Object.keys(rounds[0]);
  const figures = Object.fromEntries(names.map((name) => [name, summary(rounds.map((r) => r[name]))]));
  console.log(`\n${label}: sync check of ${ACTIONS} queued actions, ${ROUNDS} rounds (ms: median, min, max)`);
  console.log(`  ${batchCount} batch request(s), ${(batchBytes / 1024).toFixed(0)} KiB of body in all, the queue in memory ${(storedChars / 1024).toFixed(0)} Ki characters of JSON`);
  for (const [name, { median, min, max }] of Object.entries(figures)) {
    console.log(`  ${name.padEnd(22)} ${median.toFixed(1).padStart(8)} ${min.toFixed(1).padStart(8)} ${max.toFixed(1).padStart(8)}`);
  }
  console.log(GOAL_MS === null
    ? `  no goal is set for ${ACTIONS} actions (median ${figures.total.median.toFixed(1)} ms from press to drawn result)`
    : `  goal: ${GOAL_MS.toLocaleString('en')} ms or less from press to drawn result (median ${figures.total.median.toFixed(1)} ms)`);
  return Object.fromEntries(names.map((name) => [name, figures[name].median]));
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

    const medians = await measure(app, service, 'The page');
    const profile = await app.executeAsyncScript(profileRender, 3);
    console.log('\nWhere one render of the answered queue spends its time (ms, mean of 3):');
    for (const [name, value] of profile) {
      console.log(`  ${name.padEnd(30)} ${typeof value === 'number' ? value.toFixed(1).padStart(8) : String(value).padStart(8)}`);
    }
    console.log(JSON.stringify({
      bench: 'sync-check', actions: ACTIONS, rounds: ROUNDS, compositing: !NO_COMPOSITING, goalMs: GOAL_MS, medians, render: Object.fromEntries(profile),
    }));
  } finally {
    await service.close();
    await app.quit();
    removeProfile(app.profile);
    clearStoredToken();
  }
}

run(main);
