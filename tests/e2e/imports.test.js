'use strict';
// User stories about imported files, whose contents wait in the engine's IndexedDB beside the
// workspace record until a sync check sends them: a file of the full 8 MiB limit imported offline,
// kept over a restart and sent intact, and the app killed between storing a file's content and
// saving the action that refers to it.
// Functions handed to executeScript run in the page, where the page script's globals live.
/* global state, storedContentKeys, readImportContents */

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { useStory, waitFor, chooseFiles } = require('./support');

const STORY = { timeout: 240000 };
const LIMIT = 8 * 1024 * 1024;

const queuedImport = () => state.queue.find((action) => action.type === 'files.import');

// The length of each stored content, by key, read through the page's own functions.
function contentLengths(app, keys) {
  return app.executeAsyncScript((wanted) => readImportContents(wanted)
    .then((contents) => wanted.map((key) => contents.get(key)?.length ?? null)), keys);
}

describe('A file of the full 8 MiB limit imported on a train', STORY, () => {
  const story = useStory();
  let service;
  let app;
  let file;
  let queued;
  // Random bytes: any change on the way, in any place, shows.
  const bytes = crypto.randomBytes(LIMIT);

  before(async () => {
    file = path.join(story.scratchFolder('brightloom-imports-'), 'Site survey.odt');
    fs.writeFileSync(file, bytes);
    ({ service, app } = await story.startSignedIn());
    await app.setOnline(false);
  });

  it('is kept on the device beside a small workspace record, also after the app is closed and started again', async () => {
    await chooseFiles(app, [file]);
    queued = await app.waitFor(queuedImport, { timeout: 30000, what: 'the file to be queued' });
    assert.equal(queued.status, 'offline-queued');
    assert.deepEqual(queued.payload, { name: 'Site survey.odt', size: LIMIT, type: queued.payload.type, targetPath: '/' });
    assert.equal(queued.contentKey, queued.id);
    assert.equal(await app.executeScript(() => state.session.lastError), '');
    const stored = await app.storedState();
    assert.deepEqual(stored.queue.find((action) => action.id === queued.id), queued);
    assert.ok(JSON.stringify(stored).length < 20000, `the stored record holds ${JSON.stringify(stored).length} characters`);
    assert.deepEqual(await contentLengths(app, [queued.id]), [Math.ceil(LIMIT / 3) * 4]);

    // Closed the ordinary way (the WebDriver session ends), then started on the same profile.
    app = await app.restart({ online: false });
    assert.deepEqual(await app.executeScript(queuedImport), queued);
    assert.deepEqual(await app.executeAsyncScript(() => storedContentKeys()), [queued.id]);
  });

  it('reaches the service intact, in the same request shape as ever, once the machine is online', async () => {
    const batches = service.requestsTo('sync').length;
    await app.setOnline(true); // "Sync when online" is on: coming online starts a sync check
    const request = await service.waitForRequest('sync', { count: batches + 1, timeout: 30000 });

    const sent = request.body.actions.find((action) => action.type === 'files.import');
    assert.equal(sent.clientActionId, queued.clientActionId);
    assert.deepEqual(Object.keys(sent), ['clientActionId', 'type', 'payload']);
    assert.deepEqual(Object.keys(sent.payload), ['name', 'size', 'type', 'targetPath', 'contentBase64']);
    assert.deepEqual({ ...sent.payload, contentBase64: undefined }, { ...queued.payload, contentBase64: undefined });
    assert.ok(Buffer.from(sent.payload.contentBase64, 'base64').equals(bytes), 'every byte of the file arrived');

    const status = await app.waitFor((id) => state.queue.find((action) => action.id === id)?.status !== 'syncing'
      && state.queue.find((action) => action.id === id).status, { args: [queued.id], what: 'the answer to be applied' });
    assert.equal(status, 'pending_provider');
  });
});

describe('The app killed while it imports a file', STORY, () => {
  const story = useStory();
  let app;
  let file;

  before(async () => {
    file = path.join(story.scratchFolder('brightloom-imports-'), 'budget.xlsx');
    fs.writeFileSync(file, crypto.randomBytes(3 * 1024 * 1024));
    app = await story.startApp({ online: false });
  });

  it('between storing the content and saving its action: after a restart neither half is left', async () => {
    const storedBefore = await app.storedState();
    // The save that would store the queued action never comes, as if the process died just before.
    await app.executeScript(() => {
      window.saveState = () => {};
    });
    await chooseFiles(app, [file]);
    const queued = await app.waitFor(queuedImport, { timeout: 30000, what: 'the file to be queued in memory' });
    assert.deepEqual(await app.executeAsyncScript(() => storedContentKeys()), [queued.id], 'the content is committed');
    process.kill(app.pid, 'SIGKILL');

    app = await app.restart();
    const stored = await app.storedState();
    assert.deepEqual(stored.queue, storedBefore.queue);
    assert.deepEqual(stored.cache.files, storedBefore.cache.files, 'no file listed without its action');
    // Start-up removes it beside its other work, without holding the page up.
    await waitFor(async () => (await app.executeAsyncScript(() => storedContentKeys())).length === 0,
      { what: 'the content nothing refers to to be removed' });
  });

  it('right after the import: after a restart the file is still queued with its content', async () => {
    await chooseFiles(app, [file]);
    const queued = await app.waitFor(queuedImport, { timeout: 30000, what: 'the file to be queued' });
    process.kill(app.pid, 'SIGKILL');

    app = await app.restart();
    assert.deepEqual(await app.executeScript(() => state.queue), [queued]);
    assert.deepEqual(await contentLengths(app, [queued.id]), [Math.ceil((3 * 1024 * 1024) / 3) * 4]);
    assert.equal(await app.executeScript(() => state.queue[0].status), 'offline-queued', 'not marked failed');
  });
});
