#!/usr/bin/env node
'use strict';
// A year of work on screen, in the real engine: the Sync view's queue list with 10,000 and 100,000
// stored actions (planted into the host's SQLite database as capacity-bench.js does, 90 % complete,
// by bench/workspace-generator.js, and the page reloaded onto them). The list reads its rows from
// the store a window at a time; the page holds in memory only the actions that are not complete.
// Per size, medians of a few rounds:
//   shown        a click on the side link until the Sync view's rows are drawn (none of them still
//                being read from the store) and laid out, and until its frame has begun
//   change       render() after one action changed (a new record), with the style and layout it
//                leaves, forced at once
//   answer       a sync answer for 200 actions applied (applyBatchAnswer), committed and drawn
//   scroll       the queue scrolled from top to bottom in 240 steps, one per frame: the time
//                between frames (median, 95th percentile, longest) and frames over 50 ms
//   profile      the change and the answer again, timed step by step: render()'s parts (its theme,
//                its lists, the six other steps), the hand-over to the database, the style and
//                layout after them
// and the Pss of the app's process tree (the app, its web and network processes) with the largest
// size on screen beside the empty workspace on screen. Not a test: nothing passes or fails on a
// figure; the goals are printed beside them.
//
//   node bench/page/list-bench.js [--sizes 10000,100000] [--rounds 3]
//
// Like the other page benchmarks it starts the test build under WebKitWebDriver in the stories'
// sandbox (root, a build in build/ or $BRIGHTLOOM_BUILD_DIR), and re-runs itself inside it when
// started outside. Results also go to bench/results/page-lists.json.
//
// The functions named ...InPage run inside the page, where they reach the page's surface
// (window.brightloom), its controls, and, for the steps they time, the page's own modules (an
// import() in the page gives the very module instances the page runs).

const path = require('node:path');

const { ROOT, RESULTS, readOptions, runInsideSandbox, median, percentile, appPssMiB, saveResults, run, showSyncInPage } = require('../common');
const { QUEUES, plantQueue } = require('../workspace-generator');

const RESULTS_FILE = path.join(RESULTS, 'page-lists.json');
const SCROLL_STEPS = 240;

const OPTIONS = {
  sizes: { type: 'numbers', default: [10000, 100000] },
  rounds: { type: 'number', default: 3, min: 1 },
};


// In the page: one action changed (as a sync rule changes it: a new record), then drawn.
async function changeOneInPage(round) {
  const { state } = await import('./state.mjs');
  const { render } = await import('./render.mjs');
  const index = 3 + round;
  state.queue[index] = { ...state.queue[index], status: round % 2 ? 'pending_provider' : 'queued-awaiting-worker' };
  const start = performance.now();
  render();
  document.documentElement.offsetHeight;
  return performance.now() - start;
}

// In the page: a sync answer naming 200 actions, applied to the queue, committed and drawn.
async function answerInPage(round) {
  const { state } = await import('./state.mjs');
  const { actionKey, applyBatchAnswer } = await import('./queue-rules.mjs');
  const { commit } = await import('./workspace.mjs');
  const results = state.queue.slice(round * 200, round * 200 + 200).map((action, i) => ({
    clientActionId: actionKey(action), id: `srv-bench-${round}-${i}`, status: 'pending_provider', providerStatus: `waiting ${round}`, result: { message: 'Accepted for the provider.' },
  }));
  const start = performance.now();
  state.queue = applyBatchAnswer(state.queue, { results, serverTime: new Date().toISOString() }, new Date().toISOString());
  commit();
  document.documentElement.offsetHeight;
  return performance.now() - start;
}

// In the page: where the time of a change and of a sync answer goes, step by step (render()'s own
// parts, the hand-over to the database, the style and layout forced after them). The same work as
// changeOneInPage and answerInPage, timed in pieces. render.mjs exports renderTheme() but not
// renderLists() or the six other steps: the lists are drawn as renderLists draws them, with the
// page's drawList() for each drawn list (and the page's own description of it, kept in listViews),
// and the six other steps are timed as a whole render() after that, its theme and lists unchanged.
async function profileInPage(round) {
  const { state } = await import('./state.mjs');
  const { actionKey, applyBatchAnswer } = await import('./queue-rules.mjs');
  const { writeWorkspace } = await import('./storage.mjs');
  const { render, renderTheme } = await import('./render.mjs');
  const { drawList, listViews } = await import('./lists.mjs');
  const { forgetTimeFormat } = await import('./values.mjs');
  // In the order taken: an object's keys would come back from the driver in another order.
  const steps = [];
  const time = (name, work) => {
    const start = performance.now();
    const value = work();
    steps.push([name, performance.now() - start]);
    return value;
  };
  const drawLists = () => {
    for (const element of document.querySelectorAll('[role="list"]')) {
      const view = listViews.get(element);
      if (view) drawList(element, view.list);
    }
  };
  const drawn = (prefix) => {
    // render() makes its time format anew each time (renderLists pays for it), as here.
    forgetTimeFormat();
    time(`${prefix} render: renderTheme`, renderTheme);
    time(`${prefix} render: renderLists`, drawLists);
    time(`${prefix} render: the six other steps`, render);
    time(`${prefix} style and layout`, () => document.documentElement.offsetHeight);
  };
  const index = 3 + round;
  state.queue[index] = { ...state.queue[index], status: round % 2 ? 'pending_provider' : 'queued-awaiting-worker' };
  time('change: hand-over to the database', () => writeWorkspace());
  drawn('change:');
  const results = state.queue.slice(round * 200, round * 200 + 200).map((action, i) => ({
    clientActionId: actionKey(action), id: `srv-profile-${round}-${i}`, status: 'pending_provider', providerStatus: `profile ${round}`, result: { message: 'Accepted.' },
  }));
  time('answer: applyBatchAnswer', () => { state.queue = applyBatchAnswer(state.queue, { results, serverTime: new Date().toISOString() }, new Date().toISOString()); });
  time('answer: hand-over to the database', () => writeWorkspace());
  drawn('answer:');
  return steps;
}

// In the page: the queue's scroll container scrolled from its top to its bottom, one step a frame.
async function scrollInPage(steps) {
  const list = document.querySelector('[data-queue-list]');
  let scroller = list;
  while (scroller && !(scroller.scrollHeight > scroller.clientHeight + 1 && /auto|scroll/.test(getComputedStyle(scroller).overflowY))) {
    scroller = scroller.parentElement;
  }
  scroller ??= document.scrollingElement;
  scroller.scrollTop = 0;
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  const range = scroller.scrollHeight - scroller.clientHeight;
  const stamps = [];
  await new Promise((done) => {
    let step = 0;
    const frame = (stamp) => {
      stamps.push(stamp);
      if (step > steps) { done(); return; }
      step += 1;
      scroller.scrollTop = Math.round((range * step) / steps);
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const gaps = stamps.slice(1).map((stamp, i) => stamp - stamps[i]);
  const last = [...list.querySelectorAll('.list-item')].pop();
  return { gaps, range, lastRow: last?.querySelector('strong + span')?.textContent ?? '' };
}

async function settledPss(app) {
  await new Promise((done) => setTimeout(done, 3000));
  return appPssMiB(app.pid);
}

async function measureSize(app, rounds) {
  const shown = [];
  for (let round = 0; round <= rounds; round += 1) {
    const figures = await app.executeAsyncScript(showSyncInPage);
    if (round > 0) shown.push(figures); // the first round warms the engine up
  }
  const change = [];
  const answer = [];
  for (let round = 0; round <= rounds + 2; round += 1) {
    const changed = await app.executeAsyncScript(changeOneInPage, round);
    const answered = await app.executeAsyncScript(answerInPage, round);
    if (round > 0) { change.push(changed); answer.push(answered); }
  }
  const profiles = [];
  for (let round = 0; round <= rounds; round += 1) {
    const steps = await app.executeAsyncScript(profileInPage, rounds + 3 + round);
    if (round > 0) profiles.push(steps);
  }
  const profile = profiles[0].map(([step], index) => [step, median(profiles.map((each) => each[index][1]))]);
  const scroll = await app.executeAsyncScript(scrollInPage, SCROLL_STEPS);
  return {
    stored: await app.executeAsyncScript(async () => (await import('./storage.mjs')).storage.counts.total),
    inMemory: await app.executeScript(() => brightloom.state.queue.length),
    rowsDrawn: shown[0].drawnRows,
    shownScript: median(shown.map((each) => each.laidOut)),
    shownFrame: median(shown.map((each) => each.frame)),
    change: median(change),
    answer: median(answer),
    profile,
    scroll: {
      median: median(scroll.gaps), p95: percentile(scroll.gaps, 0.95), longest: Math.max(...scroll.gaps),
      over50: scroll.gaps.filter((gap) => gap > 50).length, frames: scroll.gaps.length, range: scroll.range, lastRow: scroll.lastRow,
    },
  };
}

async function benchmark({ sizes, rounds }) {
  const { startApp, removeProfile } = require('../../tests/e2e/support');
  const results = { rounds, date: new Date().toISOString(), sizes: {} };
  let planted = 0;
  // Offline: no sync check runs between the rounds.
  const app = await startApp({ online: false });
  await app.command('POST', '/timeouts', { script: 1800000, pageLoad: 1800000 });
  try {
    results.engine = await app.executeScript(() => navigator.userAgent);
    await app.executeScript(() => brightloom.routeTo('sync'));
    results.emptyPss = await settledPss(app);
    for (const size of [...sizes].sort((a, b) => a - b)) {
      // Every stored action is replaced; the page reads them at its next start.
      await plantQueue(app, size, QUEUES.year);
      planted = size;
      await app.refresh();
      await app.waitForStartup(undefined, 1800000);
      results.sizes[size] = await measureSize(app, rounds);
      await app.executeScript(() => brightloom.routeTo('sync'));
      results.sizes[size].pss = await settledPss(app);
      // Each size as it ends: a run with 100,000 may take long on a busy machine.
      console.error(JSON.stringify({ size, ...results.sizes[size] }));
    }
  } finally {
    await app.quit();
    removeProfile(app.profile);
  }
  results.planted = planted;
  return results;
}

function report(results) {
  const ms = (value) => `${value.toFixed(1)} ms`;
  const lines = [`Windowed lists: the Sync view with a long queue (${results.rounds} rounds, medians)`, results.engine, ''];
  for (const [size, figures] of Object.entries(results.sizes)) {
    const n = Number(size).toLocaleString('en');
    const s = figures.scroll;
    lines.push(`${n} actions (${figures.stored.toLocaleString('en')} stored, ${figures.inMemory.toLocaleString('en')} in the page's memory, ${figures.rowsDrawn} rows drawn)`);
    lines.push(`  Sync view shown, click to rows laid out   ${ms(figures.shownScript).padStart(10)}   goal 50 ms`);
    lines.push(`  Sync view shown, click to its frame       ${ms(figures.shownFrame).padStart(10)}`);
    lines.push(`  render() after one changed action         ${ms(figures.change).padStart(10)}   goal 8 ms`);
    lines.push(`  a sync answer of 200 applied and drawn    ${ms(figures.answer).padStart(10)}   goal 16 ms`);
    lines.push(`  scroll, ${s.frames} frames over ${Math.round(s.range).toLocaleString('en')} px: median ${ms(s.median)}, 95th ${ms(s.p95)}, longest ${ms(s.longest)}, ${s.over50} over 50 ms`);
    lines.push(`  last row at the bottom: ${s.lastRow}`);
    lines.push('  where a change and an answer go (medians):');
    for (const [step, time] of figures.profile) lines.push(`    ${step.padEnd(44)}${ms(time).padStart(10)}`);
    lines.push(`  Pss of the app's processes               ${figures.pss.toFixed(1).padStart(7)} MiB   ${(figures.pss / results.emptyPss).toFixed(2)}x the empty workspace's (goal 1.3x)`);
    lines.push('');
  }
  lines.push(`Pss with the empty workspace on the Sync view: ${results.emptyPss.toFixed(1)} MiB`);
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
