'use strict';
// One Markdown table from the figures of one bench/run: prints it, or with --readme FILE puts it
// into FILE between the lines "<!-- latest-table:start -->" and "<!-- latest-table:end -->".
//
//   node bench/table.js bench/results/<time> [--readme bench/README.md]
//
// A part whose figures are missing (not run, failed, or its benchmark is not in the tree yet) reads
// "not available". Figures only: medians, ranges and ratios, no verdicts.

const fs = require('node:fs');
const path = require('node:path');

const NOT_AVAILABLE = 'not available';

function read(dir, name) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, name), 'utf8'));
  } catch {
    return null;
  }
}

const number = (value, digits = 0) => value.toLocaleString('en', { minimumFractionDigits: digits, maximumFractionDigits: digits });
const ratio = (a, b) => `${(a / b).toFixed(2)}×`;

function startupSection(startup) {
  if (!startup) return [`Start-up and memory: ${NOT_AVAILABLE}.`, ''];
  const modes = {
    default: "X11, engine's default renderer",
    'no-dmabuf': 'X11, `WEBKIT_DISABLE_DMABUF_RENDERER=1`',
    wayland: "Wayland (nested Weston), engine's default renderer",
    'wayland-no-dmabuf': 'Wayland (nested Weston), `WEBKIT_DISABLE_DMABUF_RENDERER=1`',
  };
  // Chromium runs only on X11.
  const notRun = (mode) => (mode.startsWith('wayland') ? 'not run on Wayland' : NOT_AVAILABLE);
  const lines = [
    `Start-up (launch → finished first render of the workspace, watched on the display) and memory (Pss of`
      + ` the whole process tree once the page has settled): medians of ${startup.rounds} interleaved rounds after a`
      + ' warm-up launch, (min–max), and each one\'s ratio to the bare shell.',
    '',
    '| Measure | Brightloom Groupware | bare WebKitGTK shell | bare shell, acceleration "never" | Chromium `--app` | ours ÷ bare | ours ÷ bare ("never") | ours ÷ Chromium |',
    '|---|---|---|---|---|---|---|---|',
  ];
  const cell = (result, floor, key, unit, digits) => {
    if (!result) return NOT_AVAILABLE;
    const { median, min, max } = result[key];
    const share = floor ? `, ${ratio(median, floor[key].median)}` : '';
    return `${number(median, digits)} ${unit} (${number(min, digits)}–${number(max, digits)})${share}`;
  };
  const rows = [['startup_ms', 'Start-up', 'ms', 0], ['pss_mib', 'Memory (Pss)', 'MiB', 1]];
  for (const [key, label, unit, digits] of rows) {
    for (const [mode, results] of Object.entries(startup.modes)) {
      const { product, bare, browser } = results;
      // A run from before the shell was also measured drawing without acceleration has no such figure.
      const never = results['bare-never'];
      const versus = (other) => (product && other ? ratio(product[key].median, other[key].median) : notRun(mode));
      lines.push(`| ${label}, ${modes[mode] || mode} | ${cell(product, bare, key, unit, digits)} | ${cell(bare, bare, key, unit, digits)}`
        + ` | ${cell(never, bare, key, unit, digits)} | ${browser ? cell(browser, bare, key, unit, digits) : notRun(mode)}`
        + ` | ${versus(bare)} | ${never ? versus(never) : NOT_AVAILABLE} | ${versus(browser)} |`);
    }
  }
  lines.push('');
  lines.push(...waylandSection(startup, modes));
  lines.push('Memory by process (median Pss, MiB):');
  lines.push('');
  lines.push('| Renderer | Contender | Processes |');
  lines.push('|---|---|---|');
  for (const [mode, results] of Object.entries(startup.modes)) {
    for (const result of Object.values(results)) {
      const parts = Object.entries(result.pss_kb_by_process).sort((a, b) => b[1] - a[1])
        .map(([name, kb]) => `${name} ${number(kb / 1024, 1)}`);
      lines.push(`| ${modes[mode] || mode} | ${result.label} | ${parts.join(', ')} |`);
    }
  }
  lines.push('');
  return lines;
}

// The same contender on Wayland against X11, renderer by renderer.
function waylandSection(startup, modes) {
  const pairs = [['default', 'wayland'], ['no-dmabuf', 'wayland-no-dmabuf']]
    .filter(([x11, wayland]) => startup.modes[x11] && startup.modes[wayland]);
  if (pairs.length === 0) return [];
  const lines = [
    'On Wayland (the GTK contenders under Weston nested in the same X display, watched on the compositor\'s output)'
      + ' against X11, medians:',
    '',
    '| Contender, renderer | Start-up X11 | Start-up Wayland | Wayland ÷ X11 | Pss X11 | Pss Wayland | Wayland ÷ X11 |',
    '|---|---|---|---|---|---|---|',
  ];
  for (const [x11, wayland] of pairs) {
    for (const [name, result] of Object.entries(startup.modes[wayland])) {
      const other = startup.modes[x11][name];
      if (!other) continue;
      const renderer = modes[x11].replace(/^X11, /, '');
      lines.push(`| ${result.label}, ${renderer} | ${number(other.startup_ms.median)} ms | ${number(result.startup_ms.median)} ms`
        + ` | ${ratio(result.startup_ms.median, other.startup_ms.median)} | ${number(other.pss_mib.median, 1)} MiB`
        + ` | ${number(result.pss_mib.median, 1)} MiB | ${ratio(result.pss_mib.median, other.pss_mib.median)} |`);
    }
  }
  lines.push('');
  return lines;
}

function pageTimingSection(timing) {
  if (!timing) return [`The page's own start-up timeline: ${NOT_AVAILABLE}.`, ''];
  const m = timing.medians;
  const at = (value) => (value === null ? NOT_AVAILABLE : `${number(value)} ms`);
  return [
    `The page's own start-up timeline in the test build (the product plus the WebDriver wiring), ms from the`
      + ` process start, medians of ${timing.rounds} launches:`,
    '',
    '| Navigation starts | Page received | DOMContentLoaded | Load event | First contentful paint | Start-up chain ended |',
    '|---|---|---|---|---|---|',
    `| ${at(m.navigation)} | ${at(m.response)} | ${at(m.dom)} | ${at(m.load)} | ${at(m.paint)} | ${at(m.startup)} |`,
    '',
  ];
}

function partsSection(assets, page, sync, capacity, sync10k) {
  const lines = ['Parts, measured by their own benchmarks (medians):', '', '| Measure | Figure | From |', '|---|---|---|'];
  const whole = assets && assets.benchmarks.find((b) => b.name === 'BM_WholeSet');
  lines.push(`| Serving all eleven assets (resolve, decompress, type), CPU time for the set | ${whole
    ? `${number(whole.cpu_time / 1000, 1)} µs` : NOT_AVAILABLE} | \`build-bench/bench/assets_bench\` (BM_WholeSet) |`);
  const rows = [
    ['dashboard', 'render', 'A full `render()` on the dashboard'],
    ['sync', 'render', 'A full `render()` on the Sync view'],
    ['sync', 'layoutAfterRender', 'The engine\'s style and layout after it'],
    ['sync', 'renderUnchanged', 'A `render()` on the Sync view, the queue unchanged'],
  ];
  for (const size of ['1000', '10000']) {
    for (const [view, key, label] of rows) {
      const medians = page && page.sizes && page.sizes[size] && page.sizes[size][view] && page.sizes[size][view].medians;
      const value = medians && typeof medians[key] === 'number' ? `${number(medians[key], 2)} ms` : NOT_AVAILABLE;
      lines.push(`| ${label}, ${number(Number(size))} queued actions | ${value} | \`bench/page/render-bench.js\` |`);
    }
  }
  const ms = (value, digits = 1) => (typeof value === 'number' ? `${number(value, digits)} ms` : NOT_AVAILABLE);
  const large = capacity && capacity.large;
  const empty = capacity && capacity.empty;
  const n = capacity ? number(capacity.actions) : '100,000';
  // The figures of the SQLite store are medians with their range ({ median, min, max }).
  const mid = (figure) => (figure && typeof figure === 'object' ? figure.median : undefined);
  const probe = capacity && capacity.probe && !capacity.probe.missing ? capacity.probe : null;
  const times = (a, b) => (typeof a === 'number' && typeof b === 'number' && b > 0 ? `${number(a / b, 2)}×` : NOT_AVAILABLE);
  for (const [label, value, from] of [
    ['Start-up to the first drawn workspace (reload), empty', ms(mid(empty && empty.drawn))],
    [`Start-up to the first drawn workspace (reload), ${n} stored actions, × empty`, times(mid(large && large.drawn), mid(empty && empty.drawn))],
    ['A change committed (handed over → the host\'s answer), empty workspace', ms(mid(empty && empty.change), 2)],
    [`A change committed (handed over → the host's answer), ${n} stored actions`, ms(mid(large && large.change), 2)],
    ['The same commit by SQLite alone, empty file', ms(probe && probe.empty.median, 2), '`build-bench/bench/store_probe` (run by `capacity-bench.js`)'],
    [`The same commit by SQLite alone, ${n} rows`, ms(probe && probe.large.median, 2), '`build-bench/bench/store_probe` (run by `capacity-bench.js`)'],
    [`Sync view shown (click → rows drawn and laid out), ${n} stored actions`, ms(mid(large && large.shown))],
    [`"Clear completed" of 90 % of ${n} actions, click → the host's answer`, ms(capacity && capacity.clear && capacity.clear.answered)],
    [`Pss of the app, ${n} stored actions, × empty`, times(large && large.pss, empty && empty.pss)],
  ].map(([label, value, from = '`bench/page/capacity-bench.js`']) => [label, value, from])) {
    lines.push(`| ${label} | ${value} | ${from} |`);
  }
  // The figure of the page as it ships: "medians" in the benchmark's first form, "shipped" since it
  // also measures a variant.
  const figures = sync && (sync.shipped || sync.medians);
  const total = figures && figures.total;
  lines.push(`| A sync check of 1,000 actions against the local test service, press → drawn result | ${typeof total === 'number'
    ? `${number(total)} ms` : NOT_AVAILABLE} | \`bench/sync/sync-bench.js\` |`);
  const total10k = sync10k && sync10k.medians && sync10k.medians.total;
  lines.push(`| A sync check of 10,000 actions, in batches of 200, press → all answered and drawn | ${typeof total10k === 'number'
    ? `${number(total10k)} ms` : NOT_AVAILABLE} | \`bench/sync/sync-bench.js --actions 10000\` |`);
  lines.push('');
  return lines;
}

// The Sync view with a long queue (bench/page/list-bench.js).
function listsSection(lists) {
  const lines = ['The Sync view with a long queue, medians:', '', '| Measure | Figure | From |', '|---|---|---|'];
  const ms = (value) => (typeof value === 'number' ? `${number(value, 1)} ms` : NOT_AVAILABLE);
  for (const size of ['10000', '100000']) {
    const figures = lists && lists.sizes && lists.sizes[size];
    const n = number(Number(size));
    for (const [label, value] of [
      [`Sync view shown (click → rows drawn and laid out), ${n} actions`, ms(figures && figures.shownScript)],
      [`\`render()\` after one changed action, ${n} actions`, ms(figures && figures.change)],
      [`A sync answer of 200 applied and drawn, ${n} actions`, ms(figures && figures.answer)],
      [`Scrolling top to bottom, longest frame, ${n} actions`, ms(figures && figures.scroll && figures.scroll.longest)],
      [`Pss of the app with ${n} actions on screen, × the empty workspace's`, figures && lists.emptyPss
        ? `${number(figures.pss / lists.emptyPss, 2)}×` : NOT_AVAILABLE],
    ]) {
      lines.push(`| ${label} | ${value} | \`bench/page/list-bench.js\` |`);
    }
  }
  lines.push('');
  return lines;
}

// Search at 100,000 actions and a full cache (bench/search/search-bench.js).
function searchSection(search) {
  const lines = ['Search, 100,000 actions and a full cache, medians:', '', '| Measure | Figure | From |', '|---|---|---|'];
  const ms = (value, digits = 1) => (typeof value === 'number' ? `${number(value, digits)} ms` : NOT_AVAILABLE);
  const middle = (values) => {
    const sorted = Array.isArray(values) ? [...values].sort((a, b) => a - b) : [];
    return sorted.length ? sorted[Math.floor(sorted.length / 2)] : undefined;
  };
  for (const { query, ms: times, framedMs } of (search && search.page && search.page.searches) || []) {
    lines.push(`| "${query}", the pause → results drawn (→ their frame) | ${ms(middle(times))} (${ms(middle(framedMs))}) | \`bench/search/search-bench.js\` |`);
  }
  const store = search && search.store;
  for (const { query, ms: time } of (store && store.searches) || []) {
    lines.push(`| "${query}", the store alone | ${ms(time, 2)} | \`build-bench/bench/search_probe\` |`);
  }
  if (store) {
    lines.push(`| A change, the index's cost (with − without) | ${ms(store.changeMs.withIndex - store.changeMs.withoutIndex, 3)} | \`build-bench/bench/search_probe\` |`);
    lines.push(`| "Clear completed" of 90 %, with the index (without) | ${ms(store.clearMs.withIndex, 0)} (${ms(store.clearMs.withoutIndex, 0)}) | \`build-bench/bench/search_probe\` |`);
    lines.push(`| The file, with the index × without | ${number(store.bytes.withIndex / store.bytes.withoutIndex, 3)}× | \`build-bench/bench/search_probe\` |`);
  }
  lines.push('');
  return lines;
}

function table(dir) {
  const machine = read(dir, 'machine.json') || {};
  const lines = [
    `Run of ${machine.date || 'unknown date'} on ${machine.machine || 'an unknown machine'}, ${machine.cores || '?'} cores,`
      + ` ${machine.memory_kb ? `${number(machine.memory_kb / 1048576, 0)} GiB` : '? GiB'}, kernel ${machine.kernel || '?'};`
      + ` WebKitGTK ${machine.engine || '?'}, Chromium ${machine.browser || '?'}; Xvfb 1920 × 1080 × 24, no GPU`
      + `${machine.weston ? `; Weston ${machine.weston} nested in it for the Wayland rows` : ''}.`
      + ` 1-minute load average ${machine.load_before ?? '?'} before the run, ${machine.load_after ?? '?'} after it.`,
    '',
    ...startupSection(read(dir, 'startup.json')),
    ...pageTimingSection(read(dir, 'page-timing.json')),
    ...partsSection(read(dir, 'assets.json'), read(dir, 'page.json'), read(dir, 'sync.json'), read(dir, 'capacity.json'), read(dir, 'sync-10000.json')),
    ...listsSection(read(dir, 'lists.json')),
    ...searchSection(read(dir, 'search.json')),
  ];
  return lines.join('\n');
}

function main() {
  const [dir, flag, readme] = process.argv.slice(2);
  if (!dir) throw new Error('usage: node bench/table.js RESULTS_DIR [--readme FILE]');
  const text = table(dir);
  if (flag !== '--readme') {
    console.log(text);
    return;
  }
  const start = '<!-- latest-table:start -->';
  const end = '<!-- latest-table:end -->';
  const current = fs.readFileSync(readme, 'utf8');
  const from = current.indexOf(start);
  const to = current.indexOf(end);
  if (from < 0 || to < from) throw new Error(`${readme} has no ${start} … ${end} section`);
  fs.writeFileSync(readme, `${current.slice(0, from + start.length)}\n${text}\n${current.slice(to)}`);
}

main();
