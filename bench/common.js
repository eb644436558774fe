'use strict';
// What every benchmark opens with, once: where things are, the hand-off to the end-to-end sandbox,
// the command line, the arithmetic of the figures, and writing them.
//
//   const { ROOT, readOptions, runInsideSandbox, median, ... } = require('../common');
//
// - ROOT, RESULTS (bench/results/, not kept in git), PAGE (the page's files, page/), and
//   BENCH_BUILD_DIR: the Release build with the benchmark programs that bench/run makes
//   (build-bench/, or $BRIGHTLOOM_BUILD_DIR). The page benchmarks leave the build to the stories'
//   support (tests/e2e/support/app.js), which takes build/ unless BRIGHTLOOM_BUILD_DIR says otherwise.
// - readOptions(table): the command line through node:util's parseArgs, from a table of the
//   benchmark's options (see there).
// - runInsideSandbox(): the benchmarks that start the app need the stories' sandbox (its X
//   display, keyring and network namespace: tests/e2e/support/run-in-sandbox.sh, which needs
//   root). Called before anything else: outside the sandbox it runs the same command inside it and
//   exits with its status; inside, it returns.
// - median(values), percentile(values, share), summary(values) → { median, min, max, values }.
// - appPssMiB(pid): the proportional set size of a process and every process under it (the app,
//   its web and network processes), in MiB.
// - saveResults(file, results): the figures as JSON, the folder made first.
// - run(main): runs a benchmark's async main and ends the process with 1 when it throws.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');

const ROOT = path.resolve(__dirname, '..');
const RESULTS = path.join(ROOT, 'bench', 'results');
const PAGE = path.join(ROOT, 'page');
const BENCH_BUILD_DIR = process.env.BRIGHTLOOM_BUILD_DIR || path.join(ROOT, 'build-bench');

// A benchmark's options, by their name on the command line:
//   { rounds: { type: 'number', default: 5, min: 2 }, sizes: { type: 'numbers', default: [1000, 10000] } }
// Types: 'number' (min: the least accepted, else any positive number), 'numbers' (a comma list of
// positive numbers), 'string', 'strings' (a comma list), 'flag' (present or not). `value` names
// the value in the usage line ("N" unless given). The answer is keyed by the names in camel case:
// --cap-mib → capMib. A string option without a default is null when not given. A wrong option
// ends the process (status 2) with what the options are.
function readOptions(table, argv = process.argv.slice(2)) {
  const usage = Object.entries(table).map(([name, option]) => (option.type === 'flag'
    ? `--${name}`
    : `--${name} ${option.value ?? (Array.isArray(option.default) ? option.default.join(',') : 'N')}`)).join(', ');
  const fail = (message) => {
    console.error(`${path.relative(ROOT, process.argv[1])}: ${message} (use ${usage})`);
    process.exit(2);
  };
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      options: Object.fromEntries(Object.entries(table).map(([name, option]) => [name, { type: option.type === 'flag' ? 'boolean' : 'string' }])),
    }));
  } catch (error) {
    fail(error.message);
  }
  const parsed = {};
  for (const [name, option] of Object.entries(table)) {
    const key = name.replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());
    const given = values[name];
    if (option.type === 'flag') {
      parsed[key] = given === true;
    } else if (given === undefined) {
      parsed[key] = option.default ?? null;
    } else if (option.type === 'number') {
      const number = Number(given);
      const least = option.min;
      if (!(least === undefined ? number > 0 : number >= least)) {
        fail(`--${name} needs ${least === undefined ? 'a positive number' : `${least} or more`}`);
      }
      parsed[key] = number;
    } else if (option.type === 'numbers') {
      const numbers = given.split(',').map(Number);
      if (numbers.some((number) => !(number > 0))) fail(`--${name} needs positive numbers`);
      parsed[key] = numbers;
    } else if (option.type === 'strings') {
      parsed[key] = given.split(',').filter(Boolean);
    } else {
      parsed[key] = given;
    }
  }
  return parsed;
}

function runInsideSandbox() {
  if (process.env.BRIGHTLOOM_E2E_NETNS) return;
  const run = spawnSync(path.join(ROOT, 'tests', 'e2e', 'support', 'run-in-sandbox.sh'),
    [process.execPath, process.argv[1], ...process.argv.slice(2)], { stdio: 'inherit', cwd: ROOT });
  process.exit(run.status ?? 1);
}

// Values that are null (a launch that did not see a step) are left out; null when none is left.
function median(values) {
  const sorted = values.filter((value) => value !== null && value !== undefined).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// The value `share` of the way up the sorted values (0.95: the 95th percentile).
function percentile(values, share) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
}

function summary(values) {
  return { median: median(values), min: Math.min(...values), max: Math.max(...values), values };
}

// Pss in MiB summed over `pid` and every process under it; a process that ended meanwhile counts 0.
function appPssMiB(pid) {
  const { childPids } = require('../tests/e2e/support');
  const tree = (root) => [root, ...childPids(root).flatMap(tree)];
  let kb = 0;
  for (const each of tree(pid)) {
    try {
      kb += Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${each}/smaps_rollup`, 'utf8'))[1]);
    } catch { /* ended meanwhile */ }
  }
  return kb / 1024;
}

function saveResults(file, results) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `${JSON.stringify(results, null, 2)}\n`);
}

function run(main) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
}

// In the page (handed to executeAsyncScript): the Sync view's side link clicked as the user does,
// until the queue list's rows are drawn (none of them still being read from the store) and laid
// out, and until the frame after.
async function showSyncInPage() {
  brightloom.routeTo('dashboard');
  document.documentElement.offsetHeight;
  await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 50)));
  const list = document.querySelector('[data-queue-list]');
  const drawn = () => list.querySelector('.empty') !== null
    || (list.querySelector('.list-item') !== null && !list.textContent.includes('Reading\u2026'));
  const start = performance.now();
  document.querySelector('[data-side-link][data-route="sync"], button[data-route="sync"]').click();
  if (!drawn()) {
    await new Promise((done, fail) => {
      const observer = new MutationObserver(() => {
        if (!drawn()) return;
        observer.disconnect();
        done();
      });
      observer.observe(list, { childList: true, subtree: true, characterData: true });
      setTimeout(() => { observer.disconnect(); fail(new Error('the Sync view\'s rows were not drawn within 60 s')); }, 60000);
    });
  }
  const rows = performance.now();
  document.documentElement.offsetHeight;
  const laidOut = performance.now();
  await new Promise((done) => requestAnimationFrame(done));
  return { rows: rows - start, laidOut: laidOut - start, frame: performance.now() - start, drawnRows: list.querySelectorAll('.list-item').length };
}

module.exports = {
  ROOT, RESULTS, PAGE, BENCH_BUILD_DIR,
  readOptions, runInsideSandbox, median, percentile, summary, appPssMiB, saveResults, run, showSyncInPage,
};
