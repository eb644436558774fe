'use strict';
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).
// What the workspace stories do over and over, done the way a user does it: connect the app to the
// test service through Settings, queue a mail draft, read the Sync view and the status banners.
// Also a few checks that look past the page: where a secret may have ended up on disk, what the
// engine saved into the download folder, and what the host's workspace database holds (read and
// planted with the sqlite3 program, store.js).

const fs = require('node:fs');
const path = require('node:path');

const { hookSelector } = require('./webdriver');
const { waitFor } = require('./wait');
const { readStoredToken } = require('./keyring');
const { queryStore, changeStore, sqlText, storedAction } = require('./store');

// Shows a view by its navigation button, as the user does. (The brand link also carries
// data-route="dashboard", but as a plain anchor it only sets the fragment.)
async function showView(app, name) {
  await (await app.find(`button${hookSelector('route', name)}`)).click();
  await app.waitFor((view) => document.querySelector(`[data-view="${view}"]`).classList.contains('is-active'),
    { args: [name], what: `the ${name} view to show` });
}

// Points the app at `service` with the Settings form ("API base URL", "Save settings") and signs in
// with the sign-in form. Resolves with the session token the service issued, once the page holds it
// and the keyring has it too. Saving the settings queues a "settings.update" action, as it does for
// the user.
async function connectToService(app, service, { email = 'ada@fernhold.ph', password = 'correct horse' } = {}) {
  await showView(app, 'settings');
  await app.fillForm('settings-form', { apiBase: service.url });
  await app.submitForm('settings-form');
  await app.waitFor((base) => brightloom.state.account.apiBase === base, { args: [service.url], what: 'the API base to be saved' });
  await signIn(app, { email, password });
  const token = await app.executeScript(() => brightloom.state.session.offlineToken);
  await waitFor(() => readStoredToken() === token, { what: 'the session token to reach the keyring' });
  return token;
}

// Fills and submits the sign-in form; resolves once the button is back from "Connecting...".
async function signIn(app, { email, password }) {
  await app.fillForm('offline-login-form', { loginEmail: email, loginPassword: password });
  await app.submitForm('offline-login-form');
  await app.waitFor(() => {
    const button = document.querySelector('[data-offline-login-form] [type="submit"]');
    return !button.disabled && button.textContent !== 'Connecting...';
  }, { what: 'the sign-in to finish' });
}

// Fills the Mail view's draft form and presses "Queue draft"; resolves with the queued action.
async function queueDraft(app, { to = '', subject = '', body = '' } = {}) {
  const before = await app.executeScript(() => brightloom.state.queue.length);
  await showView(app, 'mail');
  await app.fillForm('draft-form', { to, subject, body });
  await app.submitForm('draft-form');
  return app.waitFor((count) => brightloom.state.queue.length > count && brightloom.state.queue[0], { args: [before], what: 'the draft to be queued' });
}

// The rows of the Sync view's queue list, as the user reads them (each row has a title; the note
// of an empty queue has none), once the page's writes have ended and the list has settled: its rows
// come from the store a window at a time, and a row still being read says "Reading…".
async function queueRows(app) {
  await app.whenWritten();
  let last = null;
  return waitFor(async () => {
    const rows = await app.executeScript(() => [...document.querySelector('[data-queue-list]').children]
      .filter((row) => row.querySelector('strong')).map((row) => row.textContent));
    const settled = !rows.some((row) => row === 'QReading…') && JSON.stringify(rows) === last;
    last = JSON.stringify(rows);
    return settled && rows;
  }, { interval: 100, what: 'the queue list to be read' });
}

// The text of the element with this hook as the user reads it on the screen, or null when it is
// not shown. WebKitWebDriver's own element text comes back empty for the account button's name and
// e-mail although they are drawn (its visibility check trips over their overflow: hidden), so the
// page is asked directly.
function shownText(app, name, value) {
  return app.executeScript((selector) => {
    const element = document.querySelector(selector);
    return element && element.checkVisibility() ? element.textContent : null;
  }, hookSelector(name, value));
}

// The texts of the status banners (the dashboard's and the one on Settings).
function bannerTexts(app) {
  return app.executeScript(() => [...document.querySelectorAll('[data-status-banner]')].map((banner) => banner.textContent));
}

// Waits until the queued action with this id has a status that `expected` accepts (a status text
// or a list of them), and resolves with the action. The page holds the actions that are not
// complete; one that is not there (complete, and handed to the host) is read from the store. The
// action comes back wrapped from the page: the WebDriver client takes any result object with an
// `error` member for a failed command.
async function waitForStatus(app, id, expected, { timeout = 15000 } = {}) {
  const wanted = [].concat(expected);
  return waitFor(async () => {
    const inMemory = await app.executeScript((actionId) => {
      const action = brightloom.state.queue.find((item) => item.id === actionId);
      return action ? { action } : null;
    }, id);
    const action = inMemory ? inMemory.action : storedAction(app.profile, id);
    return action && wanted.includes(action.status) && action;
  }, { timeout, what: `action ${id} to become ${wanted.join(' or ')}` });
}

// The files under `root` whose bytes hold `text`, as UTF-8 or as UTF-16 (the engine keeps web
// storage values as UTF-16 in SQLite), relative to root.
function filesContaining(root, text) {
  const needles = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  const found = [];
  const visit = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(file);
      else if (entry.isFile()) {
        const bytes = fs.readFileSync(file);
        if (needles.some((needle) => bytes.includes(needle))) found.push(path.relative(root, file));
      }
    }
  };
  visit(root);
  return found;
}

// Waits for a finished download in the profile's download folder whose name matches `pattern`
// (the engine writes into a temporary name first) and resolves with its path.
async function waitForDownload(app, pattern, { timeout = 15000 } = {}) {
  const name = await waitFor(() => app.downloads().find((file) => pattern.test(file)),
    { timeout, what: `a download named like ${pattern}` });
  const file = path.join(app.profile.downloads, name);
  // The name appears when the engine renames the finished file; wait until its size settles too.
  let size = -1;
  await waitFor(() => {
    const now = fs.statSync(file).size;
    const settled = now > 0 && now === size;
    size = now;
    return settled;
  }, { timeout, interval: 200, what: `${name} to be written` });
  return file;
}

// Gives the file input of the Suite view these files, as choosing them in the file chooser does.
async function chooseFiles(app, files) {
  await showView(app, 'suite');
  const input = await app.find(hookSelector('import-file'));
  await input.sendKeys(files.join('\n'));
}

// Every key of the stored import contents (the queued imports' contents), in order, once the page's
// writes have ended.
async function storedContentKeys(app) {
  await app.whenWritten();
  return queryStore(app.profile, 'SELECT id FROM imports ORDER BY id').map((row) => row.id);
}

// The stored contents of queued imports (base64 texts, as the page hands them over; the host keeps
// the bytes) under these keys, in their order, once the page's writes have ended; null for a key
// that holds none. With `lengths`, only each content's base64 length comes back: an 8 MiB file's
// text need not be built.
async function storedImportContents(app, keys, { lengths = false } = {}) {
  await app.whenWritten();
  if (keys.length === 0) return [];
  const wanted = keys.map(sqlText).join(', ');
  const rows = queryStore(app.profile, lengths
    ? `SELECT id, length(content) AS bytes FROM imports WHERE id IN (${wanted})`
    : `SELECT id, hex(content) AS hex FROM imports WHERE id IN (${wanted})`);
  const found = new Map(rows.map((row) => [row.id, lengths ? Math.ceil(row.bytes / 3) * 4 : Buffer.from(row.hex, 'hex').toString('base64')]));
  return keys.map((key) => found.get(key) ?? null);
}

// Writes `actions` calendar events queued as a year of use leaves them, above every stored action:
// "<title> 0" is the newest, the last the oldest; action i has status statuses[i % length]. With
// `files`, the record's file list becomes that many entries. The rows are made by SQLite itself, a
// recursive query in one transaction, once the page's writes have ended; a reload then starts the
// page on them.
async function plantWorkspace(app, { actions = 0, files = 0, statuses = ['offline-queued', 'complete'], title = 'Action' } = {}) {
  await app.whenWritten();
  const statusOf = `CASE i % ${statuses.length} ${statuses.map((status, index) => `WHEN ${index} THEN ${sqlText(status)}`).join(' ')} END`;
  const statements = [];
  if (actions > 0) {
    statements.push(`WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${actions}),
  top(seq) AS (SELECT coalesce(max(seq), 0) FROM actions),
  planted AS (SELECT i, (SELECT seq FROM top) + ${actions} - i AS seq, ${statusOf} AS status FROM n),
  named AS (SELECT *, printf('calendar.create-%d-%x', 1765000000000 + seq * 60000, seq) AS id FROM planted)
INSERT INTO actions(id, seq, status, json)
SELECT id, seq, status, json_object('id', id, 'clientActionId', id || '-c', 'type', 'calendar.create',
  'payload', json_object('title', ${sqlText(title)} || ' ' || i), 'status', status,
  'createdAt', strftime('%Y-%m-%dT%H:%M:%fZ', (1765000000000 + seq * 60000) / 1000.0, 'unixepoch'), 'seq', seq)
FROM named ORDER BY seq;`);
  }
  if (files > 0) {
    statements.push(`UPDATE record SET json = json_set(json, '$.cache.files', json((
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ${files})
  SELECT json_group_array(json_object('name', 'File ' || i || '.odt', 'type', 'odt', 'size', '1 KB', 'modified', 'Planted'))
  FROM (SELECT i FROM n ORDER BY i))))
WHERE key = 'record';`);
  }
  if (statements.length > 0) changeStore(app.profile, statements.join('\n'));
}

module.exports = {
  showView, connectToService, signIn, queueDraft, queueRows, shownText, bannerTexts, waitForStatus, filesContaining, waitForDownload, chooseFiles,
  storedContentKeys, storedImportContents, plantWorkspace,
};
