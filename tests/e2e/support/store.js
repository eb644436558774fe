'use strict';
// The workspace's database as the test process sees it beside the app: the SQLite file the host
// keeps in the app's data folder (profile.appDataDir), read and planted with Debian's sqlite3
// program, the way support would look at a user's file.
//
// The host holds its connection open for the whole run. The file's write-ahead log lets this
// second process read what the host has committed while it runs, and write rows that the host reads
// at its next question: a plant is followed by a reload, which makes the page ask again. Rows are
// planted with plain INSERTs, so the triggers of the host's schema fire and its tally of the actions
// and its search index stay right; every action's JSON carries the same id, seq and status as its columns, as the
// host's own writes leave them. A reader that runs beside the page waits for the page's writes
// first (App.storedState(), and the readers of workspace.js).
//
//   storeFile(profile)                     the file's path
//   queryStore(profile, sql)               the rows of one SELECT, as objects
//   changeStore(profile, sql)              runs statements in one transaction, through stdin
//   sqlText(value)                         a value as an SQL text literal
//   recordStored(profile)                  whether the page has stored the record (its first start does)
//   storedWorkspace(profile)               { ...record, queue (newest first) }, or null
//   replaceStoredWorkspace(profile, value) the record and every action replaced by these
//   storedAction(profile, id)              one stored action, or null
//   holdStoreWriteLock(profile, ms)        another writer holds the file for a while

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const DATABASE_NAME = 'workspace.sqlite3';
// The host gives up on a lock after 5 s; a reader here waits at least as long for a commit to end.
const BUSY_TIMEOUT_MS = 10000;
// What a query may print: a year of actions comes to some tens of megabytes of JSON.
const MAX_OUTPUT = 1024 * 1024 * 1024;

function storeFile(profile) {
  return path.join(profile.appDataDir, DATABASE_NAME);
}

function sqlText(value) {
  return `'${String(value).replaceAll("'", "''")}'`;
}

function sqlite3(file, args, input) {
  try {
    return execFileSync('sqlite3', ['-bail', '-cmd', `.timeout ${BUSY_TIMEOUT_MS}`, ...args, file],
      { input, encoding: 'utf8', maxBuffer: MAX_OUTPUT, stdio: ['pipe', 'pipe', 'pipe'] });
  } catch (error) {
    throw new Error(`sqlite3 on ${file} failed: ${error.stderr || error.message}`);
  }
}

// The rows of one query as objects, by column name; none when the host has made no file yet (the
// sqlite3 program would make an empty one by looking).
function queryStore(profile, sql) {
  const file = storeFile(profile);
  if (!fs.existsSync(file)) return [];
  const output = sqlite3(file, ['-json'], sql);
  return output.trim() === '' ? [] : JSON.parse(output);
}

// Runs the statements in one transaction. The SQL goes through standard input, so a plant of
// thousands of rows is one process and one commit.
function changeStore(profile, sql) {
  const file = storeFile(profile);
  if (!fs.existsSync(file)) throw new Error(`no workspace database at ${file}: the app makes it at its first start`);
  sqlite3(file, [], `BEGIN IMMEDIATE;\n${sql};\nCOMMIT;\n`);
}

// Whether a record is stored: a start-up that has run its course has written it, with the new
// device identity of a first start.
function recordStored(profile) {
  return queryStore(profile, "SELECT 1 AS stored FROM record WHERE key = 'record'").length === 1;
}

// The workspace as stored: the record with its queue, newest first (by descending seq); null when
// no record is stored.
function storedWorkspace(profile) {
  const [record] = queryStore(profile, "SELECT json FROM record WHERE key = 'record'");
  if (!record) return null;
  const queue = queryStore(profile, 'SELECT json FROM actions ORDER BY seq DESC').map((row) => JSON.parse(row.json));
  return { ...JSON.parse(record.json), queue };
}

// Replaces the stored record and every stored action with `value` (a record with its queue, newest
// first), as the host would have written them; import contents stay.
function replaceStoredWorkspace(profile, value) {
  const { queue = [], ...record } = value;
  const rows = queue.map((action, index) => {
    const stored = { ...action, seq: queue.length - index };
    return `(${sqlText(stored.id)}, ${stored.seq}, ${sqlText(stored.status)}, ${sqlText(JSON.stringify(stored))})`;
  });
  changeStore(profile, [
    // An upsert, as the host writes: a REPLACE would take the old row out without its triggers, and
    // the search index would keep the old record's words.
    `INSERT INTO record(key, json) VALUES ('record', ${sqlText(JSON.stringify({ ...record, schemaVersion: 1 }))})
       ON CONFLICT(key) DO UPDATE SET json = excluded.json;`,
    'DELETE FROM actions;',
    rows.length > 0 ? `INSERT INTO actions(id, seq, status, json) VALUES\n${rows.join(',\n')};` : '',
  ].join('\n'));
}

function storedAction(profile, id) {
  const [row] = queryStore(profile, `SELECT json FROM actions WHERE id = ${sqlText(id)}`);
  return row ? JSON.parse(row.json) : null;
}

// Another program takes the file's write lock and keeps it for `milliseconds`, as a backup tool or
// a slow disk might: the host's writes wait behind it (its busy timeout is longer). Resolves once
// the lock is held, with a promise of its release.
async function holdStoreWriteLock(profile, milliseconds) {
  const held = path.join(path.dirname(storeFile(profile)), `.e2e-lock-held-${process.pid}-${Date.now()}`);
  const child = spawn('sqlite3', ['-bail', storeFile(profile)], { stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const ended = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  child.stdin.end(`.timeout ${BUSY_TIMEOUT_MS}\nBEGIN IMMEDIATE;\n.shell touch '${held}'\n.shell sleep ${milliseconds / 1000}\nCOMMIT;\n`);
  const deadline = Date.now() + BUSY_TIMEOUT_MS;
  while (!fs.existsSync(held)) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`the write lock was not taken: ${stderr}`);
    await new Promise((resolve) => { setTimeout(resolve, 10); });
  }
  fs.rmSync(held, { force: true });
  return {
    released: ended.then((code) => {
      if (code !== 0) throw new Error(`the lock holder failed: ${stderr}`);
    }),
  };
}

module.exports = {
  storeFile, queryStore, changeStore, sqlText, recordStored, storedWorkspace, replaceStoredWorkspace, storedAction, holdStoreWriteLock,
};
