#!/usr/bin/env node
'use strict';
// How long the workspace page takes to redraw itself with a long action queue, in the real engine:
// one full render() with 1,000 and with 10,000 queued actions (writes are capacity-bench.js's),
// timed inside the page with performance.now(), several rounds each, medians reported. Not a test:
// nothing here passes or fails on time. Each queue is planted into the host's SQLite database
// (bench/workspace-generator.js) and the page reloaded onto it: the page then holds the actions
// that are not complete (three in four of these), and the queue list reads its rows in view from
// the store; the queue lines below are timed over the actions in memory.
//
//   node bench/page/render-bench.js [--rounds N] [--sizes 1000,10000]
//
// It starts the app the way the end-to-end stories do (the test build under WebKitWebDriver, in
// the stories' sandbox: own network namespace, X display and keyring), so it needs root and a
// build (cmake --build build, or scripts/test once). Run outside the sandbox, it re-runs itself
// inside it. Results also go to bench/results/page-render.json.
//
// Node runs this file; the functions named ...InPage run inside the page, where they reach the page's
// surface (window.brightloom) and, for the steps they time, the page's own modules: an import() in
// the page gives the very module instances the page runs.

const path = require('node:path');

const { ROOT, RESULTS, readOptions, runInsideSandbox, median, saveResults, run } = require('../common');
const { QUEUES, plantQueue } = require('../workspace-generator');

const RESULTS_FILE = path.join(RESULTS, 'page-render.json');
// What a redraw may cost before the user notices: one frame at 60 Hz for 1,000 actions; for
// 10,000, about a tenth of a second more.
const GOALS_MS = { 1000: 16, 10000: 150 };

const OPTIONS = {
  rounds: { type: 'number', default: 5, min: 2 },
  sizes: { type: 'numbers', default: [1000, 10000] },
};

// In the page: one round. The full render() is timed first, with the style and layout it leaves
// to do (forced right after it, as the next frame would), then the parts it is made of, each on
// its own. The engine's clock ticks in whole milliseconds,
// so the parts that are pure script are repeated until they have run for a while, and averaged.
// render.mjs exports render(), queueLine() and queueRow() but not renderLists(), listItem() or
// render's seven other steps, so: renderLists is timed as its work, the page's drawList() for each
// list it has drawn (each with the page's own description of that list, kept in listViews); the
// row markup as queueRow() on records it has not drawn yet, less queueLine(); the seven other
// steps as a render() with nothing changed, less that list drawing.
async function measureRoundInPage() {
  const { state } = await import('./state.mjs');
  const { render, queueLine, queueRow } = await import('./render.mjs');
  const { drawList, listViews } = await import('./lists.mjs');
  const { formatTime } = await import('./values.mjs');
  const time = (work) => {
    const start = performance.now();
    const value = work();
    return [performance.now() - start, value];
  };
  const average = (work, atLeastMs = 40) => {
    let runs = 0;
    const start = performance.now();
    do {
      work();
      runs += 1;
    } while (performance.now() - start < atLeastMs);
    return (performance.now() - start) / runs;
  };
  // The same for work on new records: eight copies of the queue are made between the timed runs.
  const averageFresh = (work, atLeastMs = 40) => {
    let runs = 0;
    let spent = 0;
    do {
      const copies = Array.from({ length: 8 }, () => state.queue.map((action) => ({ ...action })));
      const start = performance.now();
      for (const copy of copies) work(copy);
      spent += performance.now() - start;
      runs += copies.length;
    } while (spent < atLeastMs);
    return spent / runs;
  };
  const drawLists = () => {
    for (const element of document.querySelectorAll('[role="list"]')) {
      const view = listViews.get(element);
      if (view) drawList(element, view.list);
    }
  };
  const forceLayout = () => document.documentElement.offsetHeight;
  const round = {};
  // Every action a new record, as after a sync check that moved each one on: the page remembers
  // the rows of records it has drawn, and this render must draw every row afresh.
  state.queue = state.queue.map((action) => ({ ...action }));
  forceLayout();
  [round.render] = time(() => render());
  [round.layoutAfterRender] = time(forceLayout);
  // A redraw after a change that leaves the queue as it was (a click, a connectivity change): the
  // page writes no row, so the engine has none to style or lay out again.
  [round.renderUnchanged] = time(() => render());
  [round.layoutAfterUnchanged] = time(forceLayout);

  // The queue list's share: the text of each row (the queue line, its times in the user's locale,
  // the escaped row markup), then parsing that markup into the list and laying the rows out.
  round.formatTimes = average(() => state.queue.map((action) => formatTime(action.createdAt)));
  round.queueLines = average(() => state.queue.map((action) => queueLine(action)));
  round.rowMarkup = Math.max(0, averageFresh((queue) => queue.map((action) => queueRow(action)).join('')) - round.queueLines);
  // The rows as queue line and row markup make them, without a failed action's Retry and Discard.
  const markup = state.queue.map((action) => queueRow({ ...action }).replace(/<div class="queue-controls">.*?<\/div>/, '')).join('');
  const list = document.querySelector('[data-queue-list]');
  list.textContent = '';
  forceLayout();
  [round.parseRows] = time(() => { list.innerHTML = markup; });
  // Styles first (reading a computed colour resolves styles but lays nothing out), then layout.
  [round.styleRows] = time(() => getComputedStyle(list.lastElementChild).color);
  [round.layoutRows] = time(forceLayout);
  [round.renderLists] = time(drawLists);
  forceLayout();
  round.otherSteps = Math.max(0, average(() => render()) - average(drawLists));
  forceLayout();

  round.rows = list.children.length;

  // What if: the times formatted by one formatter made once, with the options toLocaleString()
  // uses by default (so the text is the same), instead of a new one per call.
  const formatter = new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
  });
  const sample = state.queue[0]?.createdAt;
  round.sharedFormatterSameText = sample === undefined || formatter.format(new Date(sample)) === formatTime(sample);
  round.sharedFormatter = average(() => state.queue.map((action) => formatter.format(new Date(action.createdAt))));

  // What if: rows off screen were not laid out (content-visibility), with their usual height
  // standing in for them until they are.
  const rule = document.createElement('style');
  rule.textContent = '[data-queue-list] > * { content-visibility: auto; contain-intrinsic-size: auto 54px; }';
  document.head.append(rule);
  list.textContent = '';
  forceLayout();
  list.innerHTML = markup;
  [round.skippedRowsStyle] = time(() => getComputedStyle(list.lastElementChild).color);
  [round.skippedRowsLayout] = time(forceLayout);
  rule.remove();
  forceLayout();
  return round;
}

const PHASES = [
  ['render', 'render() in all'],
  ['layoutAfterRender', 'style and layout after it'],
  ['renderUnchanged', 'render() again, the queue unchanged'],
  ['layoutAfterUnchanged', 'style and layout after it'],
  ['renderLists', '  renderLists() (drawList for each drawn list)'],
  ['queueLines', '    queue lines (queueLine)'],
  ['formatTimes', '      one formatTime per action (its createdAt)'],
  ['rowMarkup', '    row markup (queueRow less queueLine)'],
  ['parseRows', '    parsing the rows (innerHTML)'],
  ['otherSteps', '  the seven other steps (render() less its lists)'],
  ['styleRows', 'styles of the queue rows alone'],
  ['layoutRows', 'layout of the queue rows alone'],
  ['sharedFormatter', 'what if: createdAt through one shared Intl.DateTimeFormat'],
  ['skippedRowsStyle', 'what if: rows with content-visibility: auto: styles'],
  ['skippedRowsLayout', '                                        layout'],
];

async function benchmark({ rounds, sizes }) {
  const { startApp, removeProfile } = require('../../tests/e2e/support');
  // Offline: nothing the page does on its own (a sync check) runs between the rounds.
  const app = await startApp({ online: false });
  // A round with 10,000 actions runs for many seconds on a slow machine.
  await app.command('POST', '/timeouts', { script: 600000 });
  const results = {
    engine: await app.executeScript(() => navigator.userAgent),
    rounds, date: new Date().toISOString(), sizes: {},
  };
  try {
    for (const size of sizes) {
      await plantQueue(app, size, QUEUES.everyday);
      await app.reload();
      results.sizes[size] = { inMemory: await app.executeScript(() => brightloom.state.queue.length) };
      // The dashboard is what the app opens on; the Sync view is where the queue rows are laid out.
      for (const view of ['dashboard', 'sync']) {
        await app.executeScript((name) => brightloom.routeTo(name), view);
        const samples = [];
        for (let round = 0; round <= rounds; round += 1) {
          const sample = await app.executeAsyncScript(measureRoundInPage);
          if (round > 0) samples.push(sample); // the first round warms the engine up
        }
        const medians = Object.fromEntries(PHASES.map(([key]) => [key, median(samples.map((sample) => sample[key]))]));
        results.sizes[size][view] = {
          medians, rows: samples[0].rows,
          sharedFormatterSameText: samples.every((sample) => sample.sharedFormatterSameText),
        };
      }
    }
  } finally {
    await app.quit();
    removeProfile(app.profile);
  }
  return results;
}

function report(results) {
  const lines = [`Workspace page: render() with a long queue (${results.rounds} rounds, medians, ms)`, results.engine, ''];
  for (const [size, views] of Object.entries(results.sizes)) {
    const goal = GOALS_MS[size];
    lines.push(`${Number(size).toLocaleString('en')} queued actions, ${views.inMemory.toLocaleString('en')} of them in the page's memory${goal ? ` (goal for a render: under ${goal} ms)` : ''}`);
    lines.push(`${''.padEnd(60)}${'on dashboard'.padStart(14)}${'on Sync view'.padStart(14)}`);
    for (const [key, label] of PHASES) {
      lines.push(`${label.padEnd(60)}${views.dashboard.medians[key].toFixed(2).padStart(14)}${views.sync.medians[key].toFixed(2).padStart(14)}`);
    }
    const saved = views.dashboard;
    lines.push(`the shared formatter writes the same text as toLocaleString(): ${saved.sharedFormatterSameText ? 'yes' : 'NO'}`);
    lines.push('');
  }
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
