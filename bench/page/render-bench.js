#!/usr/bin/env node
'use strict';
// How long the workspace page takes to redraw itself with a long action queue, in the real engine:
// one full render() with 1,000 and with 10,000 queued actions (writes are capacity-bench.js's),
// timed inside the page with performance.now(), several rounds each, medians reported. Not a test:
// nothing here passes or fails on time.
//
//   node bench/page/render-bench.js [--rounds N] [--sizes 1000,10000]
//
// It starts the app the way the end-to-end stories do (the test build under WebKitWebDriver, in
// the stories' sandbox: own network namespace, X display and keyring), so it needs root and a
// build (cmake --build build, or scripts/test once). Run outside the sandbox, it re-runs itself
// inside it. Results also go to bench/results/page-render.json.
//
// Node runs this file; the functions named ...InPage run inside the page, among its globals.
/* global routeTo */

const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const { runInsideSandbox, saveResults } = require('../sandbox');
const RESULTS = path.join(ROOT, 'bench', 'results', 'page-render.json');
// What a redraw may cost before the user notices: one frame at 60 Hz for 1,000 actions; for
// 10,000, about a tenth of a second more.
const GOALS_MS = { 1000: 16, 10000: 150 };

function options(argv) {
  const parsed = { rounds: 5, sizes: [1000, 10000] };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--rounds') parsed.rounds = Number(argv[++i]);
    else if (argv[i] === '--sizes') parsed.sizes = argv[++i].split(',').map(Number);
    else throw new Error(`unknown argument ${argv[i]} (use --rounds N, --sizes 1000,10000)`);
  }
  if (!(parsed.rounds >= 2) || parsed.sizes.some((size) => !(size > 0))) throw new Error('--rounds needs 2 or more, --sizes positive numbers');
  return parsed;
}

// In the page: `count` queued actions as the page makes them, of every kind a user queues, in the
// states a queue goes through (waiting, waiting for the provider, confirmed, failed). Imported
// files are left out: each carries its whole file, and a few of them fill web storage on their own.
function fillQueueInPage(count) {
  /* global state, makeActionId */
  const kinds = [
    ['mail.draft.send', (i) => ({ to: `colleague${i}@example.com`, subject: `Quarterly figures, part ${i}`, body: 'Here are the numbers we talked about; the second sheet has the regional split.' })],
    ['chat.message.send', (i) => ({ room: 'Brightloom team chat', message: `Running ten minutes late for the ${i} o'clock call.` })],
    ['calendar.create', (i) => ({ id: `event-${1765000000000 + i}`, title: `Design review ${i}`, when: 'Pending date', detail: 'Created locally and queued for calendar sync.' })],
    ['contacts.create', (i) => ({ id: `contact-${1765000000000 + i}`, name: `Contact ${i}`, email: `contact${i}@example.com` })],
    ['files.refresh', () => ({ source: 'desktop-ui' })],
    ['open.Documents', () => ({ source: 'desktop-ui' })],
    ['settings.update', () => ({ offlineCache: true, autoSync: true, timeTheme: true })],
  ];
  const created = Date.parse('2026-03-14T08:00:00.000Z');
  const queue = [];
  for (let i = 0; i < count; i += 1) {
    const [type, payload] = kinds[i % kinds.length];
    const action = {
      id: makeActionId(type), clientActionId: makeActionId(type), type, payload: payload(i),
      status: 'queued-awaiting-worker', createdAt: new Date(created - i * 60000).toISOString(),
    };
    switch (i % 4) {
      case 1:
        Object.assign(action, { status: 'pending_provider', serverActionId: `srv-${i}`, providerStatus: 'waiting_for_provider', providerAttemptCount: 2, providerNextRunAt: new Date(created + 3600000).toISOString(), result: {}, error: '' });
        break;
      case 2:
        Object.assign(action, { status: 'complete', serverActionId: `srv-${i}`, providerStatus: 'confirmed', providerConfirmedAt: new Date(created + 60000).toISOString(), result: { message: 'Accepted by the provider' }, error: '' });
        break;
      case 3:
        Object.assign(action, { status: 'sync-failed', error: 'Brightloom request failed with 503.' });
        break;
      default:
        break;
    }
    queue.push(action);
  }
  state.queue = queue;
  return queue.length;
}

// In the page: one round. The full render() is timed first, with the style and layout it leaves
// to do (forced right after it, as the next frame would), then the parts it is made of, each on
// its own. The engine's clock ticks in whole milliseconds,
// so the parts that are pure script are repeated until they have run for a while, and averaged.
function measureRoundInPage() {
  /* global render, renderLists, renderTheme, renderAccount, renderStatusBanner, renderStage,
     renderCatalog, renderCounters, fillSettingsForm, listItem, queueLine, formatTime */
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
  const lines = state.queue.map((action) => queueLine(action));
  round.rowMarkup = average(() => state.queue.map((action, i) => listItem('Q', action.type, lines[i], '')).join(''));
  const markup = state.queue.map((action, i) => listItem('Q', action.type, lines[i], '')).join('');
  const list = document.querySelector('[data-queue-list]');
  list.textContent = '';
  forceLayout();
  [round.parseRows] = time(() => { list.innerHTML = markup; });
  // Styles first (reading a computed colour resolves styles but lays nothing out), then layout.
  [round.styleRows] = time(() => getComputedStyle(list.lastElementChild).color);
  [round.layoutRows] = time(forceLayout);
  [round.renderLists] = time(() => renderLists());
  forceLayout();
  round.otherSteps = average(() => {
    renderTheme(); renderAccount(); renderStatusBanner(); renderStage(); renderCatalog(); renderCounters(); fillSettingsForm();
  });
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

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const PHASES = [
  ['render', 'render() in all'],
  ['layoutAfterRender', 'style and layout after it'],
  ['renderUnchanged', 'render() again, the queue unchanged'],
  ['layoutAfterUnchanged', 'style and layout after it'],
  ['renderLists', '  renderLists()'],
  ['queueLines', '    queue lines (queueLine)'],
  ['formatTimes', '      one formatTime per action (its createdAt)'],
  ['rowMarkup', '    row markup (listItem, escapeHtml)'],
  ['parseRows', '    parsing the rows (innerHTML)'],
  ['otherSteps', '  the seven other steps'],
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
      await app.executeScript(fillQueueInPage, size);
      results.sizes[size] = {};
      // The dashboard is what the app opens on; the Sync view is where the queue rows are laid out.
      for (const view of ['dashboard', 'sync']) {
        await app.executeScript((name) => routeTo(name), view);
        const samples = [];
        for (let round = 0; round <= rounds; round += 1) {
          const sample = await app.executeScript(measureRoundInPage);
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
    lines.push(`${Number(size).toLocaleString('en')} queued actions${goal ? ` (goal for a render: under ${goal} ms)` : ''}`);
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
  const parsed = options(process.argv.slice(2));
  runInsideSandbox();
  const results = await benchmark(parsed);
  saveResults(RESULTS, results);
  console.log(report(results));
  console.log(`(also in ${path.relative(ROOT, RESULTS)})`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
