'use strict';
// The benchmarks that start the app need the end-to-end stories' sandbox: its X display, keyring
// and network namespace (tests/e2e/support/run-in-sandbox.sh, which needs root). Each calls
// `runInsideSandbox()` before anything else: outside the sandbox it runs the same command inside
// it and exits with its status; inside, it returns.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');

function runInsideSandbox() {
  if (process.env.BRIGHTLOOM_E2E_NETNS) return;
  const run = spawnSync(path.join(ROOT, 'tests', 'e2e', 'support', 'run-in-sandbox.sh'),
    [process.execPath, process.argv[1], ...process.argv.slice(2)], { stdio: 'inherit', cwd: ROOT });
  process.exit(run.status ?? 1);
}

// Writes a benchmark's figures as JSON, making the folder first.
function saveResults(file, results) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `${JSON.stringify(results, null, 2)}\n`);
}

module.exports = { runInsideSandbox, saveResults };
