'use strict';
// User stories about imported files, whose contents wait in the workspace database beside their
// actions until a sync check sends them: a file of the full 8 MiB limit imported offline, kept over
// a restart and sent intact, and the app killed around an import.
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { useStory, waitFor, chooseFiles, storedContentKeys, storedImportContents, changeStore } = require('./support');

const STORY = { timeout: 240000 };
const LIMIT = 8 * 1024 * 1024;

const queuedImport = () => brightloom.state.queue.find((action) => action.type === 'files.import');


// The length of each stored content's base64 text, by key, read from the workspace database.
function contentLengths(app, keys) {
  return storedImportContents(app, keys, { lengths: true });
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
    assert.equal(await app.executeScript(() => brightloom.state.session.lastError), '');
    const stored = await app.storedState();
    assert.deepEqual(stored.queue.find((action) => action.id === queued.id), queued);
    assert.ok(JSON.stringify(stored).length < 20000, `the stored record holds ${JSON.stringify(stored).length} characters`);
    assert.deepEqual(await contentLengths(app, [queued.id]), [Math.ceil(LIMIT / 3) * 4]);

    // Closed the ordinary way (the WebDriver session ends), then started on the same profile.
    app = await app.restart({ online: false });
    assert.deepEqual(await app.executeScript(queuedImport), queued);
    assert.deepEqual(await storedContentKeys(app), [queued.id]);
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

    const status = await app.waitFor((id) => brightloom.state.queue.find((action) => action.id === id)?.status !== 'syncing'
      && brightloom.state.queue.find((action) => action.id === id).status, { args: [queued.id], what: 'the answer to be applied' });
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

  it('leaves no content behind that no action refers to: start-up removes it', async () => {
    const storedBefore = await app.storedState();
    // What an earlier version killed between its two writes left: a content without its action.
    changeStore(app.profile, `INSERT INTO imports(id, content) VALUES ('files.import-0-orphan', X'${Buffer.from('orphan').toString('hex')}')`);
    process.kill(app.pid, 'SIGKILL');

    app = await app.restart();
    assert.deepEqual((await app.storedState()).queue, storedBefore.queue);
    await waitFor(async () => (await storedContentKeys(app)).length === 0, { what: 'the content nothing refers to to be removed' });
  });

  it('right after the import: after a restart the file is still queued with its content', async () => {
    await chooseFiles(app, [file]);
    const queued = await app.waitFor(queuedImport, { timeout: 30000, what: 'the file to be queued' });
    // The import ends when its one transaction does; a kill before that may take back the whole
    // import (never half of it), which the story above covers. On a loaded machine the 3 MiB write
    // can outlast the first look at the queue.
    await app.executeAsyncScript(() => brightloom.whenWritten());
    process.kill(app.pid, 'SIGKILL');

    app = await app.restart();
    assert.deepEqual(await app.executeScript(() => brightloom.state.queue), [queued]);
    assert.deepEqual(await contentLengths(app, [queued.id]), [Math.ceil((3 * 1024 * 1024) / 3) * 4]);
    assert.equal(await app.executeScript(() => brightloom.state.queue[0].status), 'offline-queued', 'not marked failed');
  });
});
