#!/usr/bin/env node
'use strict';
// How much the engine lets the page's origin keep in IndexedDB, where imported files waited for a
// sync check before the workspace moved into the host's SQLite database (the page now opens
// IndexedDB only to move in what an earlier release left there, so this says what such a workspace
// could hold). The engine offers no navigator.storage.estimate(), so the page writes until it is
// refused: texts of the size an 8 MiB import takes in base64 (11,184,812 characters), each in a
// transaction of its own, into a scratch database of the app's own origin, until a write fails or
// the cap is reached. It prints what was written, how the engine refused, and what the website
// data folder holds afterwards. Not a test.
//
//   node bench/page/import-quota.js [--cap-mib 3072]
//
// It starts the test build under WebKitWebDriver in the end-to-end sandbox (root, a build in
// build/ or $BRIGHTLOOM_BUILD_DIR), with a fresh profile that it removes afterwards; run outside the sandbox, it runs itself
// again inside it. The figures also go to bench/results/import-quota.json.

const { execFileSync } = require('node:child_process');
const path = require('node:path');

const { ROOT, RESULTS, readOptions, runInsideSandbox, saveResults, run } = require('../common');

const RESULTS_FILE = path.join(RESULTS, 'import-quota.json');
const IMPORT_CHARS = Math.ceil((8 * 1024 * 1024) / 3) * 4;

const OPTIONS = {
  'cap-mib': { type: 'number', default: 3072 },
};

// In the page: writes `chars`-character texts into a scratch database until refused or `cap`
// characters are written, then deletes the database. Each text differs, so nothing is shared.
async function fillInPage(chars, cap) {
  const open = () => new Promise((resolve, reject) => {
    const request = indexedDB.open('quota-probe', 1);
    request.onupgradeneeded = () => request.result.createObjectStore('texts');
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
  const database = await open();
  const base = 'A'.repeat(chars - 16);
  let written = 0;
  let count = 0;
  let refusal = null;
  const started = performance.now();
  while (written + chars <= cap) {
    const value = `${String(count).padStart(16, '0')}${base}`;
    try {
      await new Promise((resolve, reject) => {
        const transaction = database.transaction('texts', 'readwrite');
        transaction.objectStore('texts').put(value, count);
        transaction.oncomplete = resolve;
        transaction.onabort = () => reject(transaction.error || new Error('aborted without an error'));
      });
    } catch (error) {
      refusal = { name: error.name, message: error.message };
      break;
    }
    written += chars;
    count += 1;
  }
  const seconds = (performance.now() - started) / 1000;
  database.close();
  return { written, count, refusal, seconds };
}

async function measure({ capMib }) {
  const { startApp, removeProfile } = require('../../tests/e2e/support');
  const app = await startApp({ online: false });
  await app.command('POST', '/timeouts', { script: 1800000 });
  try {
    const result = await app.executeAsyncScript(fillInPage, IMPORT_CHARS, capMib * 1024 * 1024);
    const du = execFileSync('du', ['-sb', app.profile.appDataDir], { encoding: 'utf8' }).split('\t')[0];
    const engine = await app.executeScript(() => navigator.userAgent);
    return { ...result, capMib, importChars: IMPORT_CHARS, websiteDataBytes: Number(du), engine, date: new Date().toISOString() };
  } finally {
    await app.quit();
    removeProfile(app.profile);
  }
}

async function main() {
  const parsed = readOptions(OPTIONS);
  runInsideSandbox();
  const result = await measure(parsed);
  saveResults(RESULTS_FILE, result);
  const mib = (bytes) => (bytes / 1048576).toFixed(1);
  console.log(result.engine);
  console.log(`written: ${result.count} texts of ${result.importChars.toLocaleString('en')} characters = ${mib(result.written)} Mi characters in ${result.seconds.toFixed(1)} s`);
  console.log(result.refusal ? `refused: ${result.refusal.name}: ${result.refusal.message}` : `not refused up to the cap of ${result.capMib} MiB`);
  console.log(`website data folder afterwards: ${mib(result.websiteDataBytes)} MiB`);
  console.log(`(also in ${path.relative(ROOT, RESULTS_FILE)})`);
}

run(main);
