'use strict';
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).
// What the workspace stories do over and over, done the way a user does it: connect the app to the
// test service through Settings, queue a mail draft, read the Sync view and the status banners.
// Also a few checks that look past the page: where a secret may have ended up on disk, what the
// engine saved into the download folder, and what the workspace database holds.

const fs = require('node:fs');
const path = require('node:path');

const { hookSelector } = require('./webdriver');
const { waitFor } = require('./wait');
const { readStoredToken } = require('./keyring');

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
// of an empty queue has none).
async function queueRows(app) {
  return app.executeScript(() => [...document.querySelector('[data-queue-list]').children]
    .filter((row) => row.querySelector('strong')).map((row) => row.textContent));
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
// or a list of them), and resolves with the action. The action comes back wrapped from the page:
// the WebDriver client takes any result object with an `error` member for a failed command.
async function waitForStatus(app, id, expected, { timeout = 15000 } = {}) {
  const wanted = [].concat(expected);
  const found = await app.waitFor((actionId, statuses) => {
    const action = brightloom.state.queue.find((item) => item.id === actionId);
    return action && statuses.includes(action.status) && { action };
  }, { args: [id, wanted], timeout, what: `action ${id} to become ${wanted.join(' or ')}` });
  return found.action;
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

// Every key of the imports store (the queued imports' contents), read beside the page.
function storedContentKeys(app) {
  return app.executeAsyncScript(async () => {
    const database = await new Promise((resolve, reject) => {
      const request = indexedDB.open('brightloom.groupware');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const request = database.transaction('imports').objectStore('imports').getAllKeys();
    const keys = await new Promise((resolve) => { request.onsuccess = () => resolve(request.result); });
    database.close();
    return keys;
  });
}

// The stored contents of queued imports (base64 texts) under these keys, in their order, read
// beside the page as the next read of the page's own would find them; null for a key that holds
// none. With `lengths`, only each content's length comes back: an 8 MiB file's text need not travel
// through the WebDriver session.
function storedImportContents(app, keys, { lengths = false } = {}) {
  return app.executeAsyncScript(async (wanted, onlyLengths) => {
    const database = await new Promise((resolve, reject) => {
      const request = indexedDB.open('brightloom.groupware');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const store = database.transaction('imports').objectStore('imports');
    const contents = await Promise.all(wanted.map((key) => new Promise((resolve, reject) => {
      const request = store.get(key);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    })));
    database.close();
    return contents.map((content) => (onlyLengths ? content?.length : content) ?? null);
  }, keys, lengths);
}

// Writes `actions` queued actions (newest first: "Action 0" is the newest, the last the oldest) and
// `files` file entries into the stored workspace, beside what is there, as a year of use leaves
// them; a reload then starts the page on them.
function plantWorkspace(app, { actions = 0, files = 0 } = {}) {
  return app.executeAsyncScript(async (actionCount, fileCount) => {
    const database = await new Promise((resolve, reject) => {
      const request = indexedDB.open('brightloom.groupware');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const transaction = database.transaction(['workspace', 'queue'], 'readwrite');
    const queue = transaction.objectStore('queue');
    for (let i = 0; i < actionCount; i += 1) {
      const id = `calendar.create-${1765000000000 - i}-${i.toString(16)}`;
      queue.put({
        id, clientActionId: `${id}-c`, type: 'calendar.create', payload: { title: `Action ${i}` },
        status: i % 2 ? 'complete' : 'offline-queued', createdAt: new Date(1765000000000 - i * 60000).toISOString(), seq: actionCount - i,
      }, id);
    }
    if (fileCount > 0) {
      const workspace = transaction.objectStore('workspace');
      const request = workspace.get('record');
      request.onsuccess = () => {
        const record = request.result;
        record.cache.files = Array.from({ length: fileCount }, (_, i) => ({ name: `File ${i}.odt`, type: 'odt', size: '1 KB', modified: 'Planted' }));
        workspace.put(record, 'record');
      };
    }
    await new Promise((resolve, reject) => {
      transaction.oncomplete = resolve;
      transaction.onabort = () => reject(transaction.error);
    });
    database.close();
  }, actions, files);
}

module.exports = {
  showView, connectToService, signIn, queueDraft, queueRows, shownText, bannerTexts, waitForStatus, filesContaining, waitForDownload, chooseFiles,
  storedContentKeys, storedImportContents, plantWorkspace,
};
