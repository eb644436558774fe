#!/usr/bin/env node
'use strict';
// A year of work in the real engine: the workspace with 100,000 stored actions (text outside
// Latin-1 in every one, 90 % of them complete) beside an empty one, in the same run, planted into
// the host's SQLite database by bench/workspace-generator.js. Per size, after a fresh launch on it:
//   launch       the fresh launch: navigation start to the first drawn workspace (one launch), and
//                the Pss of the app's processes (the host, its web and network processes) with the
//                Sync view on screen, once it has settled
//   drawn        start-up to the first drawn workspace over a reload, from navigation start (the
//                page marks "workspace-read" when the host's answer to its open arrived and
//                "workspace-drawn" right after it drew what it read)
//   shown        a click on the Sync view's side link until the list's rows are drawn (no row still
//                "Reading…") and laid out, and until the frame that shows them
//   change       one new action handed to the page's own writeWorkspace until the host's answer,
//                averaged over a run of changes, each made once the page is idle (the engine's
//                clock ticks in whole milliseconds); beside it the script's hand-over, the whole
//                write (the page's bookkeeping and the redraw that follows the answer) and a read
//                of one stored row (the bridge's round trip alone)
// and at the large size only: "Clear completed" of the complete actions, from the click until the
// host's answer and until the list is drawn again (the workspace planted again for each round), and
// what is stored after the app is closed and started again. Last, the bare probe
// (bench/store_probe.cc, built into build-bench/bench/store_probe by bench/run): the same small
// change committed by SQLite alone into a file of 0 and of 100,000 rows in the same data folder,
// the floor the page's change is compared to.
//
// Not a test: nothing passes or fails on a figure; the goals are printed beside them: a change
// committed in 1.5 ms and within 1.2x of the empty workspace's, start-up within 1.05x, the Sync view
// shown in 50 ms, clearing 90,000 actions in 1 s, Pss within 1.15x.
//
//   node bench/page/capacity-bench.js [--actions 100000] [--rounds 3] [--changes 20] [--clear-rounds 3]
//
// Like the render benchmark it starts the test build under WebKitWebDriver in the stories' sandbox
// (root, a build in build/ or $BRIGHTLOOM_BUILD_DIR), and re-runs itself inside it when started
// outside. Results also go to bench/results/page-capacity.json.
//
// The functions named ...InPage run inside the page, where they reach the page's surface
// (window.brightloom), its controls and, for the steps they time, the page's own modules (an
// import() in the page gives the very module instances the page runs).

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { ROOT, RESULTS, BENCH_BUILD_DIR, readOptions, runInsideSandbox, median, appPssMiB, saveResults, run, showSyncInPage } = require('../common');
const { QUEUES, plantQueue } = require('../workspace-generator');

const RESULTS_FILE = path.join(RESULTS, 'page-capacity.json');
const PROBE = path.join(BENCH_BUILD_DIR, 'bench', 'store_probe');
const PROBE_COMMITS = 200;
// Long enough for a year of work on a slow machine.
const SCRIPT_TIMEOUT_MS = 1800000;
// After a launch, how long the app is left before its Pss is read: the engine's caches settle.
const SETTLE_MS = 3000;

const GOALS = {
  changeMs: 1.5, changeRatio: 1.2, startupRatio: 1.05, syncShownMs: 50, clearMs: 1000, pssRatio: 1.15,
};

const OPTIONS = {
  actions: { type: 'number', default: 100000 },
  rounds: { type: 'number', default: 3, min: 1 },
  changes: { type: 'number', default: 20, min: 1 },
  'clear-rounds': { type: 'number', default: 3, min: 1 },
};

// In the page: when the stored workspace was first drawn and when the host's open answer had come
// (ms from navigation start), or null before it was drawn.
function startUpInPage() {
  const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
  const drawn = at('workspace-drawn');
  return drawn === null ? null : { drawn, read: at('workspace-read'), inMemory: brightloom.state.queue.length };
}


// In the page: `count` new actions, as queueAction makes them, each handed to the page's own
// writeWorkspace and awaited, and the page left idle for two frames before the next (so that no
// change waits behind the drawing of the one before, as a user's change does not). Timed per
// change, and averaged (the engine's clock ticks in whole milliseconds): the script's hand-over,
// the host's answer to the commit (the bridge's promise, seen through a wrapper around the page's
// handler while this runs), and the whole write (with the page's bookkeeping and the redraw after it).
// Beside them, as many reads of one stored row through the surface (readStoredQueue), one after
// the other: the bridge's round trip with next to no work for the database.
async function changesInPage(count) {
  const { state } = await import('./state.mjs');
  const { makeActionId } = await import('./queue-rules.mjs');
  const { nextSeq, storage, writeWorkspace } = await import('./storage.mjs');
  const handler = storage.bridge;
  let answeredAt = 0;
  storage.bridge = {
    postMessage(message) {
      const answer = Promise.resolve(handler.postMessage(message));
      if (message?.op === 'commit') answer.then(() => { answeredAt = performance.now(); }, () => {});
      return answer;
    },
  };
  const sums = { handOver: 0, answered: 0, written: 0 };
  let kept = 0;
  try {
    for (let i = 0; i < count; i += 1) {
      const type = 'mail.draft.send';
      state.queue.unshift({
        id: makeActionId(type), clientActionId: makeActionId(type), type,
        payload: { to: `kollegin${i}@example.com`, subject: 'Grüße zum Quartal – Zahlen in €', body: 'Anbei die Zahlen 📊; das zweite Blatt hat die Aufteilung nach Regionen.' },
        status: 'offline-queued', createdAt: new Date().toISOString(), seq: nextSeq(),
      });
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 20))));
      answeredAt = 0;
      const start = performance.now();
      const written = writeWorkspace({});
      const handedOver = performance.now();
      if (await written) kept += 1;
      const end = performance.now();
      sums.handOver += handedOver - start;
      sums.answered += (answeredAt || end) - start;
      sums.written += end - start;
    }
  } finally {
    storage.bridge = handler;
  }
  const readStart = performance.now();
  for (let i = 0; i < count; i += 1) await brightloom.readStoredQueue(0, 1);
  const roundTrip = (performance.now() - readStart) / count;
  // The engine's bridge alone: a message the host answers at once on its main thread, without the
  // store's worker (the withdrawal of a notification there is none of).
  const bridgeStart = performance.now();
  for (let i = 0; i < count; i += 1) await window.webkit.messageHandlers.notify.postMessage({ op: 'notify', topic: 'sync', title: '', body: '' });
  const bridge = (performance.now() - bridgeStart) / count;
  // The same change as a commit of its own through the bridge, one after the other with nothing
  // drawn between them: a change's answer is given on the host's main thread, which also draws the
  // window, so above this a change waits for the frame its own drawing asked for.
  const commitStart = performance.now();
  for (let i = 0; i < count; i += 1) {
    const seq = nextSeq();
    const action = { id: `bench-commit-${seq}`, clientActionId: `bench-commit-${seq}`, type: 'mail.draft.send', seq, status: 'complete', createdAt: new Date().toISOString(),
      payload: { to: `kollegin${i}@example.com`, subject: 'Grüße zum Quartal – Zahlen in €', body: 'Anbei die Zahlen 📊; das zweite Blatt hat die Aufteilung nach Regionen.' } };
    await handler.postMessage({ op: 'commit', change: JSON.stringify({ puts: [action] }) });
  }
  const bareCommit = (performance.now() - commitStart) / count;
  return { handOver: sums.handOver / count, answered: sums.answered / count, written: sums.written / count, roundTrip, bridge, bareCommit, kept, count };
}

// In the page: "Clear completed" clicked on the Sync view, until the host has answered the write and
// until the list is drawn again from the store.
async function clearInPage() {
  brightloom.routeTo('sync');
  document.documentElement.offsetHeight;
  await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 50)));
  const list = document.querySelector('[data-queue-list]');
  const drawn = () => list.querySelector('.empty') !== null
    || (list.querySelector('.list-item') !== null && !list.textContent.includes('Reading\u2026'));
  const start = performance.now();
  document.querySelector('[data-clear-queue]').click();
  const handedOver = performance.now();
  const kept = await brightloom.whenWritten();
  const answered = performance.now();
  while (!drawn()) await new Promise((done) => requestAnimationFrame(done));
  return { handOver: handedOver - start, answered: answered - start, drawn: performance.now() - start, kept };
}

// Where the run is, on standard error, with the seconds since it began.
const began = Date.now();
function progress(what) {
  console.error(`[${((Date.now() - began) / 1000).toFixed(1)} s] ${what}`);
}

const pause = (ms) => new Promise((done) => { setTimeout(done, ms); });

async function prepare(app) {
  await app.command('POST', '/timeouts', { script: SCRIPT_TIMEOUT_MS, pageLoad: SCRIPT_TIMEOUT_MS });
  return app;
}

// The stored actions, as the host's tally counts them.
function storedCounts(app) {
  const { queryStore } = require('../../tests/e2e/support');
  const [tally] = queryStore(app.profile, 'SELECT total, complete FROM tally');
  return tally ?? { total: 0, complete: 0 };
}

// One size: a fresh launch on what is stored, then the rounds. Resolves with the app (a new one
// after the launch) and the figures; the first round of each kind warms the engine up.
async function measureSize(app, { rounds, changes }) {
  app = await prepare(await app.restart({ online: false }));
  const launch = await app.waitFor(startUpInPage, { timeout: SCRIPT_TIMEOUT_MS, what: 'the workspace to be drawn' });
  await app.executeScript(() => brightloom.routeTo('sync'));
  await pause(SETTLE_MS);
  const pss = appPssMiB(app.pid);

  const startUps = [];
  for (let round = 0; round <= rounds; round += 1) {
    // Each reload starts on the dashboard, as the app opens.
    await app.executeScript(() => brightloom.routeTo('dashboard'));
    await app.reload();
    const figures = await app.waitFor(startUpInPage, { timeout: SCRIPT_TIMEOUT_MS, what: 'the workspace to be drawn' });
    if (round > 0) startUps.push(figures);
  }
  const shown = [];
  for (let round = 0; round <= rounds; round += 1) {
    const figures = await app.executeAsyncScript(showSyncInPage);
    if (round > 0) shown.push(figures);
  }
  await app.executeScript(() => brightloom.routeTo('dashboard'));
  const changeRuns = [];
  for (let round = 0; round <= rounds; round += 1) {
    const figures = await app.executeAsyncScript(changesInPage, changes);
    if (figures.kept !== figures.count) throw new Error(`${figures.count - figures.kept} of ${figures.count} changes were not kept`);
    if (round > 0) changeRuns.push(figures);
  }
  const range = (values) => ({ median: median(values), min: Math.min(...values), max: Math.max(...values) });
  return {
    app,
    figures: {
      stored: storedCounts(app),
      inMemory: startUps[0].inMemory,
      launch: { drawn: launch.drawn, read: launch.read },
      pss,
      drawn: range(startUps.map((each) => each.drawn)),
      read: range(startUps.map((each) => each.read)),
      shown: range(shown.map((each) => each.laidOut)),
      shownRows: range(shown.map((each) => each.rows)),
      shownFrame: range(shown.map((each) => each.frame)),
      drawnRows: shown[0].drawnRows,
      change: range(changeRuns.map((each) => each.answered)),
      changeHandOver: range(changeRuns.map((each) => each.handOver)),
      changeWritten: range(changeRuns.map((each) => each.written)),
      roundTrip: range(changeRuns.map((each) => each.roundTrip)),
      bridge: range(changeRuns.map((each) => each.bridge)),
      bareCommit: range(changeRuns.map((each) => each.bareCommit)),
      changesPerRound: changes,
    },
  };
}

// The bare probe in the profile's data folder (the disk the app keeps its workspace on), or why not.
function runProbe(dir, rows) {
  if (!fs.existsSync(PROBE)) return { missing: `${path.relative(ROOT, PROBE)} is not built (bench/run builds it; or cmake --build ${path.relative(ROOT, BENCH_BUILD_DIR)} --target store_probe)` };
  const probe = spawnSync(PROBE, ['--dir', dir, '--rows', `0,${rows}`, '--commits', String(PROBE_COMMITS), '--json'], { encoding: 'utf8' });
  if (probe.status !== 0) return { missing: `the probe failed: ${probe.stderr.trim() || probe.error?.message}` };
  const answer = JSON.parse(probe.stdout);
  const [empty, large] = answer.sizes;
  return { sqlite: answer.sqlite, commits: answer.commits, rowBytes: large.rowBytes, empty, large };
}

async function benchmark({ actions, rounds, changes, clearRounds }) {
  const { startApp, removeProfile } = require('../../tests/e2e/support');
  const results = { actions, rounds, changes, clearRounds, date: new Date().toISOString(), goals: GOALS };
  // Offline: nothing the page does on its own (a sync check) runs between the rounds. The first
  // start makes the workspace (its record, the device identity); each size begins with a restart.
  let app = await prepare(await startApp({ online: false }));
  const { profile } = app;
  try {
    results.engine = await app.executeScript(() => navigator.userAgent);
    progress('the empty workspace');
    ({ app, figures: results.empty } = await measureSize(app, { rounds, changes }));

    progress(`planting ${actions.toLocaleString('en')} actions`);
    results.plant = await plantQueue(app, actions, QUEUES.year);
    progress(`the workspace of ${actions.toLocaleString('en')} actions (planted in ${(results.plant.ms / 1000).toFixed(1)} s)`);
    ({ app, figures: results.large } = await measureSize(app, { rounds, changes }));

    const clears = [];
    for (let round = 0; round < clearRounds; round += 1) {
      if (round > 0) {
        progress(`planting ${actions.toLocaleString('en')} actions again`);
        await plantQueue(app, actions, QUEUES.year);
        await app.reload();
      }
      const before = storedCounts(app);
      progress(`"Clear completed" of ${before.complete.toLocaleString('en')} (round ${round + 1} of ${clearRounds})`);
      const figures = await app.executeAsyncScript(clearInPage);
      if (!figures.kept) throw new Error('"Clear completed" was not kept');
      clears.push({ ...figures, cleared: before.complete, left: storedCounts(app).total });
    }
    results.clears = clears;
    results.clear = {
      cleared: clears[0].cleared,
      answered: median(clears.map((each) => each.answered)),
      answeredMin: Math.min(...clears.map((each) => each.answered)),
      answeredMax: Math.max(...clears.map((each) => each.answered)),
      drawn: median(clears.map((each) => each.drawn)),
      handOver: median(clears.map((each) => each.handOver)),
    };

    progress('a restart');
    const left = storedCounts(app).total;
    app = await prepare(await app.restart({ online: false }));
    const stored = await app.storedState();
    results.afterRestart = {
      stored: stored.queue.length, expected: left,
      nonLatin1: stored.queue.filter((action) => [...JSON.stringify(action.payload)].some((character) => character.codePointAt(0) > 0xff)).length,
    };
    await app.quit();
    progress(`the bare probe: ${PROBE_COMMITS} commits into files of 0 and ${actions.toLocaleString('en')} rows`);
    results.probe = runProbe(profile.dataHome, actions);
  } finally {
    await app.quit();
    removeProfile(profile);
  }
  return results;
}

function report(results) {
  const { empty, large, probe, clear, goals } = results;
  const n = Number(results.actions).toLocaleString('en');
  const ms = (value) => (typeof value === 'number' ? `${value.toFixed(value < 10 ? 2 : 1)} ms` : '–');
  const spread = (figure) => `${ms(figure.median)} (${figure.min.toFixed(figure.min < 10 ? 2 : 1)}–${figure.max.toFixed(figure.max < 10 ? 2 : 1)})`;
  const ratio = (a, b) => (typeof a === 'number' && typeof b === 'number' && b > 0 ? `${(a / b).toFixed(2)}x` : '');
  const row = (label, left, right, times, goal = '') => `${label.padEnd(64)}${left.padStart(26)}${right.padStart(26)}${times.padStart(9)}   ${goal}`;
  const probeEmpty = probe && !probe.missing ? probe.empty.median : null;
  const probeLarge = probe && !probe.missing ? probe.large.median : null;
  const cleared = Number(clear.cleared).toLocaleString('en');
  const lines = [
    `Workspace capacity: ${n} stored actions beside an empty workspace (${results.rounds} rounds after a warm-up, medians (min–max))`,
    results.engine,
    `stored: ${empty.stored.total.toLocaleString('en')} and ${large.stored.total.toLocaleString('en')} actions (${large.stored.complete.toLocaleString('en')} complete); `
      + `in the page's memory: ${empty.inMemory.toLocaleString('en')} and ${large.inMemory.toLocaleString('en')}; planted in ${(results.plant.ms / 1000).toFixed(1)} s`,
    '',
    row('', 'empty', n, 'ratio', 'goal'),
    row('start-up to the first drawn workspace (reload)', spread(empty.drawn), spread(large.drawn), ratio(large.drawn.median, empty.drawn.median), `≤ ${goals.startupRatio}x empty`),
    row('  of which: the host\'s open answer read', spread(empty.read), spread(large.read), ratio(large.read.median, empty.read.median)),
    row('start-up after a fresh launch (one launch)', ms(empty.launch.drawn), ms(large.launch.drawn), ratio(large.launch.drawn, empty.launch.drawn)),
    row(`a change committed, handed over → host's answer (mean of ${results.changes})`, spread(empty.change), spread(large.change), ratio(large.change.median, empty.change.median),
      `≤ ${goals.changeMs} ms and ≤ ${goals.changeRatio}x empty`),
    row('  of which: handed over (script)', spread(empty.changeHandOver), spread(large.changeHandOver), ratio(large.changeHandOver.median, empty.changeHandOver.median)),
    row('  the whole write, with the redraw after the answer', spread(empty.changeWritten), spread(large.changeWritten), ratio(large.changeWritten.median, empty.changeWritten.median)),
    row('  beside it: one stored row read (the bridge\'s round trip)', spread(empty.roundTrip), spread(large.roundTrip), ratio(large.roundTrip.median, empty.roundTrip.median)),
    row('  and the engine\'s bridge alone (a message the host answers at once)', spread(empty.bridge), spread(large.bridge), ratio(large.bridge.median, empty.bridge.median)),
    row('the same change committed through the bridge, nothing drawn around it', spread(empty.bareCommit), spread(large.bareCommit), ratio(large.bareCommit.median, empty.bareCommit.median), '≤ 1.5 ms and ≤ 1.2x empty'),
    probe?.missing
      ? `the bare probe: ${probe.missing}`
      : row(`the bare probe: one ${probe.rowBytes}-byte action committed by SQLite alone`, `${ms(probe.empty.median)} (${probe.empty.min.toFixed(2)}–${probe.empty.max.toFixed(2)})`,
        `${ms(probe.large.median)} (${probe.large.min.toFixed(2)}–${probe.large.max.toFixed(2)})`, ratio(probeLarge, probeEmpty), `the floor (${probe.commits} commits, SQLite ${probe.sqlite})`),
    probe?.missing ? '' : row('  a change committed ÷ the probe\'s commit', ratio(empty.change.median, probeEmpty), ratio(large.change.median, probeLarge), ''),
    row('Sync view shown, click → rows drawn and laid out', spread(empty.shown), spread(large.shown), '', `≤ ${goals.syncShownMs} ms at ${n}`),
    row('  click → the frame that shows them', spread(empty.shownFrame), spread(large.shownFrame), ''),
    row(`Pss of the app's processes, Sync view on screen (MiB)`, empty.pss.toFixed(1), large.pss.toFixed(1), ratio(large.pss, empty.pss), `≤ ${goals.pssRatio}x empty`),
    row(`"Clear completed" of ${cleared}, click → host's answer`, '', `${ms(clear.answered)} (${clear.answeredMin.toFixed(0)}–${clear.answeredMax.toFixed(0)})`, '', `≤ ${goals.clearMs} ms (${results.clears.length} rounds)`),
    row('  click → the list drawn again', '', ms(clear.drawn), ''),
    '',
    `after a restart: ${results.afterRestart.stored.toLocaleString('en')} actions stored (expected ${results.afterRestart.expected.toLocaleString('en')}), `
      + `${results.afterRestart.nonLatin1.toLocaleString('en')} with text outside Latin-1`,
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
