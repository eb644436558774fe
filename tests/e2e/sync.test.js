'use strict';
// User stories about queued work reaching the service: a draft sent in a sync check and confirmed
// later, work queued without a network that leaves when the network comes back, and a sync check
// cut short because the app was closed or killed while the service was still answering.
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { useStory, waitFor, showView, queueDraft, queueRows, shownText, waitForStatus } = require('./support');

const STORY = { timeout: 180000 };

// Gone, or a zombie that its parent, the driver, has not reaped yet.
function processEnded(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return true;
  }
}

function rowAbout(rows, text) {
  return rows.find((row) => row.includes(text));
}

describe('A mail draft travels to the service and comes back confirmed', STORY, () => {
  const story = useStory();
  let service;
  let app;
  let token;
  let draft;
  let settingsUpdate;

  before(async () => {
    ({ service, app, token } = await story.startSignedIn());
    settingsUpdate = await app.executeScript(() => brightloom.state.queue.find((action) => action.type === 'settings.update'));
  });

  it('queues the draft, which the Sync view lists as waiting', async () => {
    draft = await queueDraft(app, { to: 'grace@fernhold.ph', subject: '  Quarterly numbers ', body: 'Numbers attached.\uE007  Talk soon ' });

    assert.deepEqual(draft.payload, { to: 'grace@fernhold.ph', subject: 'Quarterly numbers', body: 'Numbers attached.\n  Talk soon ' });
    assert.equal(draft.status, 'queued-awaiting-worker');
    await showView(app, 'dashboard');
    // The count comes from the store's answer once the draft is written.
    await waitFor(async () => (await shownText(app, 'queue-count')) === '2', { what: 'the counter to show 2 actions' });
    await showView(app, 'sync');
    assert.match(rowAbout(await queueRows(app), 'Quarterly numbers'), /Quarterly numbers - queued-awaiting-worker/);
  });

  it('sends every waiting action as one batch on "Run sync check", then reconciles', async () => {
    await showView(app, 'dashboard');
    await app.clickHook('sync-now');

    const batch = await service.waitForRequest('sync');
    assert.equal(batch.headers.authorization, `Bearer ${token}`);
    assert.equal(batch.headers['content-type'], 'application/json');
    assert.deepEqual(Object.keys(batch.body), ['clientBatchId', 'actions']);
    assert.match(batch.body.clientBatchId, /^desktop-\d{13,}-[0-9a-f]+$/);
    // Newest first, each entry exactly these three members.
    assert.deepEqual(batch.body.actions, [
      { clientActionId: draft.clientActionId, type: 'mail.draft.send', payload: draft.payload },
      { clientActionId: settingsUpdate.clientActionId, type: 'settings.update', payload: { offlineCache: true, autoSync: true, timeTheme: false, look: 'desktop' } },
    ]);
    for (const entry of batch.body.actions) assert.deepEqual(Object.keys(entry), ['clientActionId', 'type', 'payload']);
    assert.notEqual(draft.clientActionId, draft.id);

    const list = await service.waitForRequest('list');
    assert.equal(list.path, '/offline/sync/actions?limit=200');
    assert.equal(list.headers.authorization, `Bearer ${token}`);
    const sent = await waitForStatus(app, draft.id, 'pending_provider');
    assert.equal(sent.providerStatus, 'queued');
    assert.match(String(sent.serverActionId), /^srv-/);
    await showView(app, 'sync');
    assert.match(rowAbout(await queueRows(app), 'Quarterly numbers'), /pending_provider - provider: queued - next check .* - Accepted for the provider\./);
  });

  it('shows the draft complete once the provider has confirmed it and the status is refreshed', async () => {
    service.confirm(draft.clientActionId);
    const seen = service.requestsTo('list').length;
    await showView(app, 'settings');
    await app.clickHook('refresh-status');
    await service.waitForRequest('list', { count: seen + 1 });

    const confirmed = await waitForStatus(app, draft.id, 'complete');
    assert.equal(confirmed.providerStatus, 'delivered');
    await showView(app, 'sync');
    assert.match(rowAbout(await queueRows(app), 'Quarterly numbers'), /complete - provider: delivered - confirmed .* - Confirmed by provider\./);
    assert.equal(service.requestsTo('sync').length, 1, 'nothing was sent again');
  });

  it('removes the completed draft with "Clear completed" and keeps what is still pending', async () => {
    await app.clickHook('clear-queue');

    // The page no longer held the complete draft, which only the store kept: it goes there.
    await app.waitFor(() => document.querySelector('[data-queue-count]').textContent === '1', { what: 'the completed draft to go' });
    assert.deepEqual(await app.executeScript(() => brightloom.state.queue.map((action) => action.id)), [settingsUpdate.id]);
    const rows = await queueRows(app);
    assert.equal(rows.length, 1);
    assert.match(rows[0], /^Qsettings\.update/);
    assert.deepEqual((await app.storedState()).queue.map((action) => action.id), [settingsUpdate.id]);
  });
});

describe('Work queued without a network leaves when the network comes back', STORY, () => {
  const story = useStory();
  let service;
  let app;
  before(async () => {
    // Signed in on an earlier day; today the app starts with no network.
    ({ service, app } = await story.startSignedIn());
    app = await app.restart({ online: false });
  });

  it('keeps a draft "offline-queued", and a sync check sends nothing while offline', async () => {
    assert.equal(await app.hookText('sync-state'), 'Offline - local queue only');
    const draft = await queueDraft(app, { subject: 'Written on the train' });
    assert.equal(draft.status, 'offline-queued');

    await showView(app, 'dashboard');
    await app.clickHook('sync-now');
    await app.waitFor(() => brightloom.state.queue.every((action) => action.status === 'offline-queued' && action.checkedAt),
      { what: 'every action to be marked offline-queued' });
    assert.equal(service.requestsTo('sync').length, 0);
  });

  it('sends the queue as soon as the machine is online, with "Sync when online" on', async () => {
    const queued = await app.executeScript(() => brightloom.state.queue.map((action) => action.clientActionId));
    await app.setOnline(true);

    const batch = await service.waitForRequest('sync');
    assert.deepEqual(batch.body.actions.map((action) => action.clientActionId), queued);
    const draft = await app.executeScript(() => brightloom.state.queue.find((action) => action.type === 'mail.draft.send'));
    await waitForStatus(app, draft.id, 'pending_provider');
    // The pill says how far the check got until it has ended, reconciliation included.
    await app.waitFor(() => document.querySelector('[data-sync-state]').textContent === 'Online - replay workers ready',
      { what: 'the check to end' });
  });
});

// The app process ends while the service is still working on the batch. Closing the window and
// killing the process take different roads through the engine, so both are tried.
const endings = [
  { how: 'its window is closed', end: (app) => app.closeWindow() },
  { how: 'it is killed', end: async (app) => process.kill(app.pid, 'SIGKILL') },
];

for (const { how, end } of endings) {
  describe(`An app that ends during a sync request because ${how}`, STORY, () => {
    const story = useStory();
    let service;
    let app;
    let draft;
    before(async () => {
      ({ service, app } = await story.startSignedIn());
    });

    it('leaves the batch\'s actions "syncing" in storage', async () => {
      draft = await queueDraft(app, { subject: 'Sent as the lid closed' });
      // The service takes the batch and never answers.
      service.answerNext('sync', { delay: new Promise(() => {}) });
      await showView(app, 'dashboard');
      await app.clickHook('sync-now');
      await service.waitForRequest('sync');
      const stored = await app.storedState();
      assert.equal(stored.queue.find((action) => action.id === draft.id).status, 'syncing');

      const pid = app.pid;
      await end(app);
      await waitFor(() => processEnded(pid), { timeout: 30000, what: 'the app process to end' });
    });

    it('still shows them "syncing" at the next start, and the next sync check sends them again with the same identity', async () => {
      const firstBatch = service.requestsTo('sync')[0].body;
      app = await app.restart();

      const stored = await app.storedState();
      const syncing = stored.queue.filter((action) => action.status === 'syncing').map((action) => action.clientActionId);
      assert.deepEqual(syncing, firstBatch.actions.map((action) => action.clientActionId));
      assert.ok(syncing.includes(draft.clientActionId));

      await app.clickHook('sync-now');
      const again = await service.waitForRequest('sync', { count: 2 });
      assert.deepEqual(again.body.actions, firstBatch.actions);
      assert.notEqual(again.body.clientBatchId, firstBatch.clientBatchId);
      await waitForStatus(app, draft.id, 'pending_provider');
    });
  });
}
