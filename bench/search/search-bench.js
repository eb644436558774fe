#!/usr/bin/env node
'use strict';
// Search across a year of work: 100,000 actions (text outside Latin-1 in every one, 90 % complete)
// and a full cache (bench/workspace-generator.js's FULL_CACHE), in two parts.
//
//   store   the host's own database code without the page (bench/search_probe.cc, built into
//           build-bench/bench/search_probe by bench/run): each query answered, the cost the index
//           adds to a change and to "Clear completed" (beside the same work without it), building
//           the index from nothing as after an upgrade, and what it adds to the file
//   page    in the real engine, the workspace planted and the app started on it: Ctrl+F, a query
//           typed, from the pause (when the page asks) until the results are drawn, the median of
//           the rounds per query
//
// Not a test: nothing passes or fails on a figure; the goals are printed beside them: a search
// drawn in 30 ms, an index update adding 0.5 ms to a change, the index adding 50 % to the file.
//
//   node bench/search/search-bench.js [--actions 100000] [--rounds 5] [--only store,page]
//
// The page part starts the test build under WebKitWebDriver in the stories' sandbox (root, a build
// in build/ or $BRIGHTLOOM_BUILD_DIR), and re-runs itself inside it when started outside. Results
// also go to bench/results/search.json.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { RESULTS, BENCH_BUILD_DIR, readOptions, runInsideSandbox, median, saveResults, run } = require('../common');
const { QUEUES, actionsOf, cacheOf } = require('../workspace-generator');

const RESULTS_FILE = path.join(RESULTS, 'search.json');
const PROBE = path.join(BENCH_BUILD_DIR, 'bench', 'search_probe');
// Words a user types: with the accent left out, a prefix, two words, a common one, one letter, and
// one found nowhere.
const QUERIES = ['entwurfsprufung', 'besprech', 'zoe mull', 'gruße quartal 4711', 'zahlen', 'z', 'nirgendwo'];
// The largest change a commit takes is 16 MiB; the plant goes in parts of well under that.
const PART_BYTES = 8 * 1024 * 1024;
const GOALS = { searchMs: 30, changeAddedMs: 0.5, sizeAdded: 0.5 };

const OPTIONS = {
  actions: { type: 'number', default: 100000 },
  rounds: { type: 'number', default: 5, min: 1 },
  only: { type: 'strings', default: ['store', 'page'] },
};

// The workspace as the changes the page would hand the host: the record with the full cache first,
// then the actions in parts.
function writeChanges(folder, count) {
  const files = [];
  const write = (change) => {
    const file = path.join(folder, `change-${files.length}.json`);
    fs.writeFileSync(file, JSON.stringify(change));
    files.push(file);
  };
  let puts = [];
  let bytes = 0;
  for (const action of actionsOf(count, QUEUES.year)) {
    puts.push(action);
    bytes += JSON.stringify(action).length;
    if (bytes > PART_BYTES) {
      write({ puts });
      puts = [];
      bytes = 0;
    }
  }
  write({ record: { schemaVersion: 1, cache: cacheOf() }, puts });
  return files;
}

function storePart(options) {
  if (!fs.existsSync(PROBE)) throw new Error(`${PROBE} is missing: bench/run builds it`);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'search-bench-'));
  try {
    const files = writeChanges(folder, options.actions);
    const args = ['--dir', folder, '--json', ...QUERIES.flatMap((query) => ['--query', query]), ...files];
    const probe = spawnSync(PROBE, args, { encoding: 'utf8', maxBuffer: 1 << 24 });
    if (probe.status !== 0) throw new Error(`search_probe failed: ${probe.stderr}`);
    return JSON.parse(probe.stdout);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

function printStore(store, actions) {
  console.log(`The store alone (SQLite ${store.sqlite}), ${actions.toLocaleString('en')} actions and a full cache:`);
  for (const { query, ms, counts } of store.searches) {
    const found = Object.values(counts).reduce((sum, n) => sum + n, 0);
    console.log(`  search "${query}": ${ms.toFixed(2)} ms, ${found.toLocaleString('en')} found`);
  }
  const added = store.changeMs.withIndex - store.changeMs.withoutIndex;
  console.log(`  a change: ${store.changeMs.withIndex.toFixed(3)} ms with the index, ${store.changeMs.withoutIndex.toFixed(3)} ms without: +${added.toFixed(3)} ms (goal +${GOALS.changeAddedMs} ms)`);
  console.log(`  "Clear completed": ${store.clearMs.withIndex.toFixed(0)} ms with the index, ${store.clearMs.withoutIndex.toFixed(0)} ms without`);
  console.log(`  the index built from nothing: ${store.build.steps} steps, the longest ${store.build.longestMs.toFixed(0)} ms, ${store.build.totalMs.toFixed(0)} ms in all`);
  const share = (store.bytes.withIndex - store.bytes.withoutIndex) / store.bytes.withoutIndex;
  console.log(`  the file: ${(store.bytes.withIndex / 1048576).toFixed(1)} MiB with the index, ${(store.bytes.withoutIndex / 1048576).toFixed(1)} MiB without: +${(share * 100).toFixed(1)} % (goal +${GOALS.sizeAdded * 100} %)`);
}

async function main() {
  const options = readOptions(OPTIONS);
  if (options.only.includes('page')) runInsideSandbox();
  const results = { actions: options.actions, goals: GOALS };
  if (options.only.includes('store')) {
    results.store = storePart(options);
    printStore(results.store, options.actions);
  }
  if (options.only.includes('page')) {
    results.page = await require('./search-page').pagePart(options, QUERIES);
    console.log(`In the page (${options.rounds} rounds, medians), from the pause to the drawn results and to the frame that shows them:`);
    for (const { query, ms, framedMs, status } of results.page.searches) {
      console.log(`  "${query}": ${median(ms).toFixed(1)} ms drawn, ${median(framedMs).toFixed(1)} ms to its frame, "${status}" (goal ${GOALS.searchMs} ms)`);
    }
  }
  saveResults(RESULTS_FILE, results);
}

run(main);
