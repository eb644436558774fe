'use strict';
// User stories about where the workspace is kept: in the host's SQLite database in the app's data
// folder, where a change counts once it is committed. A disk that fills up, the two places earlier
// releases kept it (web storage, then the engine's IndexedDB) moved in, records that cannot be read,
// service answers built to break the writes, a long queue, and the app ended right after a change.
// The database is read and planted beside the app with the sqlite3 program (support/store.js).
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const {
  useStory, waitFor, processAlive, queueDraftAndLogOut, queueDraft, queueRows, showView, signIn, bannerTexts,
  storedContentKeys, storedImportContents, plantWorkspace, queryStore, changeStore, recordStored, storedWorkspace, sqlText,
} = require('./support');

const STORY = { timeout: 240000 };
// Where the previous release kept the workspace: one IndexedDB database of the page's origin.
const PREVIOUS_DATABASE = 'brightloom.groupware';

// A draft with a body of `size` characters, queued through the form as the user does.
async function queueLongDraft(app, subject, size) {
  await showView(app, 'mail');
  await app.executeScript((text, length) => {
    const form = document.querySelector('[data-draft-form]');
    form.elements.namedItem('subject').value = text;
    form.elements.namedItem('body').value = 'ü'.repeat(length);
  }, subject, size);
  await app.submitForm('draft-form');
}

// The texts of what the database keeps set aside (its "aside/" entries), once the page's writes
// have ended: the text a record that could not be parsed was kept as, else the set-aside value
// written out as JSON.
async function storedAsideTexts(app) {
  await app.whenWritten();
  return queryStore(app.profile, "SELECT json FROM record WHERE key GLOB 'aside/*' ORDER BY key").map((row) => {
    const entry = JSON.parse(row.json);
    const value = entry?.value ?? entry;
    return typeof value?.text === 'string' ? value.text : JSON.stringify(value) ?? '';
  });
}

// How many actions the database holds, and how many of them are complete.
function storedCount(profile) {
  return queryStore(profile, 'SELECT count(*) AS total, sum(status = \'complete\') AS complete FROM actions')[0];
}

// Writes the workspace as the previous release left it in the page origin's IndexedDB: database
// version 2 with its stores `workspace` (the record under "record", what was set aside under
// "aside/..."), `queue` (actions by id, with the index "seq") and `imports` (base64 contents by
// key). Each member is a list of [key, value] entries.
function plantPreviousRelease(app, { workspace = [], queue = [], imports = [] }) {
  return app.executeAsyncScript(async (name, entries) => {
    const database = await new Promise((resolve, reject) => {
      const request = indexedDB.open(name, 2);
      request.onupgradeneeded = () => {
        for (const store of ['workspace', 'queue', 'imports']) request.result.createObjectStore(store);
        request.transaction.objectStore('queue').createIndex('seq', 'seq');
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const transaction = database.transaction(['workspace', 'queue', 'imports'], 'readwrite');
    for (const [store, pairs] of Object.entries(entries)) {
      for (const [key, value] of pairs) transaction.objectStore(store).put(value, key);
    }
    await new Promise((resolve, reject) => {
      transaction.oncomplete = resolve;
      transaction.onabort = () => reject(transaction.error);
    });
    database.close();
  }, PREVIOUS_DATABASE, { workspace, queue, imports });
}

// Whether the previous release's IndexedDB database is still there. Looking makes none: an open
// that would have to create it is aborted.
function previousReleaseKept(app) {
  return app.executeAsyncScript((name) => new Promise((resolve, reject) => {
    const request = indexedDB.open(name);
    let missing = false;
    request.onupgradeneeded = () => {
      missing = true;
      request.transaction.abort();
    };
    request.onsuccess = () => {
      request.result.close();
      resolve(true);
    };
    request.onerror = (event) => {
      event.preventDefault();
      if (missing) resolve(false);
      else reject(request.error);
    };
  }), PREVIOUS_DATABASE);
}

// Each stored import's content as bytes, by key, and whether the database holds it as a blob.
function storedImportBytes(profile) {
  return new Map(queryStore(profile, 'SELECT id, typeof(content) AS kind, hex(content) AS hex FROM imports')
    .map((row) => [row.id, { kind: row.kind, bytes: Buffer.from(row.hex, 'hex') }]));
}

describe('A disk that fills up (X11 and Wayland alike)', STORY, () => {
  const story = useStory();
  let profile;
  let app;
  let filler;

  before(async () => {
    profile = story.makeProfile();
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=48m', 'tmpfs', profile.dataHome]);
    filler = path.join(profile.dataHome, 'filler');
    app = await story.startApp({ profile, online: false });
  });

  it('takes back a new draft it cannot keep, says so, keeps trying with the rest, and loses nothing that was kept', async () => {
    try {
      const kept = await queueDraft(app, { subject: 'Kept before the disk filled' });
      await app.executeAsyncScript(() => brightloom.whenWritten());
      // Fill the disk to the last block.
      try {
        execFileSync('dd', ['if=/dev/zero', `of=${filler}`, 'bs=1M'], { stdio: 'ignore' });
      } catch {
        // dd ends with "No space left on device", which is the point.
      }

      await queueLongDraft(app, 'Too long for a full disk', 2_000_000);
      await app.waitFor(() => brightloom.state.queue.length === 1 && !brightloom.state.queue.some((action) => action.payload.subject === 'Too long for a full disk'),
        { timeout: 30000, what: 'the draft to be taken back' });
      // SQLite names the cause ("database or disk is full"), so the banners give the full disk's advice.
      for (const text of await bannerTexts(app)) assert.match(text, /“Too long for a full disk” was not kept: there is no room left on this device/);

      // A change that cannot be taken back, larger than what the engine's files hold free: a year
      // of calendar events arriving with a stage switch.
      await app.executeScript(() => {
        brightloom.state.cache.calendar = Array.from({ length: 6000 }, (_, i) => ({ id: `event-${i}`, title: `Entwurfsprüfung ${i} ✏️`, when: 'Pending date', detail: 'ü'.repeat(1000) }));
        document.querySelector('[data-stage="3"]').click();
      });
      await app.waitFor(() => Array.from(document.querySelectorAll('[data-status-banner] em')).some((line) => /not saved on this device yet/.test(line.textContent)),
        { timeout: 30000, what: 'the banners to say the stage waits to be saved' });

      fs.rmSync(filler);
      await app.waitFor(() => !Array.from(document.querySelectorAll('[data-status-banner] em')).some((line) => /not saved on this device yet/.test(line.textContent)),
        { timeout: 30000, what: 'the retry to write the stage once there is room' });

      app = await app.restart({ online: false });
      const stored = await app.storedState();
      assert.deepEqual(stored.queue.map((action) => action.id), [kept.id]);
      assert.equal(stored.activeStage, '3');
      assert.equal(stored.cache.calendar.length, 6000);
    } finally {
      await app.quit();
      // Lazily: the engine's processes may still hold files there for a moment.
      execFileSync('umount', ['-l', profile.dataHome]);
    }
  });
});

describe('Moving in from where earlier releases kept the workspace', STORY, () => {
  const story = useStory();
  let app;
  before(async () => {
    app = await story.startApp({ online: false });
  });

  it('the record the release before last kept in web storage moves in with its inline import, and its key is removed', async () => {
    const device = (await app.storedState()).device.id;
    const content = Buffer.from('Grüße aus Köln 🌍\n').toString('base64');
    const landed = {
      account: { name: 'Grace Hopper', email: '', apiBase: 'https://cloud.fernhold.ph' },
      device: { id: device },
      settings: { offlineCache: true, autoSync: false, timeTheme: true },
      activeStage: '2',
      queue: [
        { id: 'files.import-1-a', clientActionId: 'files.import-1-b', type: 'files.import', status: 'offline-queued', createdAt: '2026-01-01T08:00:00.000Z',
          payload: { name: 'gruss.txt', size: 20, type: 'text/plain', targetPath: '/', contentBase64: content } },
        { id: 'mail.draft.send-1-c', clientActionId: 'mail.draft.send-1-d', type: 'mail.draft.send', status: 'offline-queued', createdAt: '2026-01-01T07:00:00.000Z',
          payload: { to: '', subject: 'Grüße 🌍', body: '€' } },
      ],
    };
    await app.writeLegacyState(JSON.stringify(landed));
    await app.reload();

    assert.equal(await app.legacyState(), null, 'the key is removed');
    const stored = await app.storedState();
    assert.deepEqual(stored.queue.map((action) => [action.id, action.payload.subject ?? action.payload.name, action.contentKey]),
      [['files.import-1-a', 'gruss.txt', 'files.import-1-a'], ['mail.draft.send-1-c', 'Grüße 🌍', undefined]]);
    assert.equal(stored.queue[0].payload.contentBase64, undefined);
    assert.deepEqual([stored.account.name, stored.activeStage, stored.settings.autoSync], ['Grace Hopper', '2', false]);
    assert.deepEqual(await storedContentKeys(app), ['files.import-1-a']);
    const [read] = await storedImportContents(app, ['files.import-1-a']);
    assert.equal(read, content);
  });

  it('the previous release\'s IndexedDB workspace and a web-storage record move in together: actions by id, contents as bytes, both earlier places gone', async () => {
    const { queue: before, ...record } = await app.storedState();
    // Random bytes, every value among them: a content changed on the way shows.
    const bytes = { plan: crypto.randomBytes(3000), notes: Buffer.from('Protokoll: Grüße 🌍\n') };
    const previous = [
      // The previous release's own: an import waiting with its content, a draft it sent and saw
      // confirmed, and one a refused batch left failed.
      { id: 'files.import-3-a', clientActionId: 'files.import-3-a-c', type: 'files.import', status: 'offline-queued', createdAt: '2026-02-01T09:00:00.000Z',
        payload: { name: 'plan.bin', size: bytes.plan.length, type: 'application/octet-stream', targetPath: '/' }, contentKey: 'files.import-3-a', seq: 7 },
      { id: 'mail.draft.send-3-b', clientActionId: 'mail.draft.send-3-b-c', type: 'mail.draft.send', status: 'complete', createdAt: '2026-02-01T08:00:00.000Z',
        payload: { to: 'grace@fernhold.ph', subject: 'Bestätigt ✓', body: '' }, providerStatus: 'delivered', seq: 6 },
      { id: 'calendar.create-3-c', clientActionId: 'calendar.create-3-c-c', type: 'calendar.create', status: 'sync-failed', createdAt: '2026-02-01T07:00:00.000Z',
        payload: { title: 'Klausur 📅' }, error: 'This batch was refused.', seq: 5 },
    ];
    const aside = ['aside/record/2026-01-15T10:00:00.000Z',
      { reason: 'The stored workspace record has a shape this version cannot read.', setAsideAt: '2026-01-15T10:00:00.000Z', value: { text: '{"activeStage":', unparsed: true } }];
    await plantPreviousRelease(app, {
      workspace: [['record', { ...record, activeStage: '3' }], aside],
      queue: previous.map((action) => [action.id, action]),
      imports: [['files.import-3-a', bytes.plan.toString('base64')]],
    });
    // And the release before it left a record in web storage, with an import inline.
    const fromWebStorage = [
      { id: 'files.import-3-d', clientActionId: 'files.import-3-d-c', type: 'files.import', status: 'offline-queued', createdAt: '2026-01-01T08:00:00.000Z',
        payload: { name: 'protokoll.txt', size: bytes.notes.length, type: 'text/plain', targetPath: '/', contentBase64: bytes.notes.toString('base64') } },
    ];
    await app.writeLegacyState(JSON.stringify({ account: { ...record.account, name: 'Katherine Johnson' }, queue: fromWebStorage }));
    await app.reload();
    await app.whenWritten();

    // Both earlier places are gone once the move-in has committed.
    assert.equal(await app.legacyState(), null, 'the web-storage key is removed');
    await waitFor(async () => !(await previousReleaseKept(app)), { what: 'the previous release\'s database to be removed' });

    // Every action is in the database under its id, as it was, above every action stored before it.
    const moved = [...previous, ...fromWebStorage].map((action) => action.id);
    const stored = await app.storedState();
    const at = new Map(stored.queue.map((action, index) => [action.id, index]));
    for (const action of previous) {
      assert.deepEqual({ ...stored.queue[at.get(action.id)], seq: undefined }, { ...action, seq: undefined }, `${action.id} as it was`);
    }
    const importedInline = stored.queue[at.get('files.import-3-d')];
    assert.deepEqual(importedInline.payload, { name: 'protokoll.txt', size: bytes.notes.length, type: 'text/plain', targetPath: '/' });
    assert.equal(importedInline.contentKey, 'files.import-3-d');
    assert.ok(moved.every((id) => before.every((action) => at.get(id) < at.get(action.id))), 'above what was stored');
    assert.ok(at.get('files.import-3-a') < at.get('mail.draft.send-3-b') && at.get('mail.draft.send-3-b') < at.get('calendar.create-3-c'),
      'in the order they had');

    // The contents are bytes in the database, each byte as it was imported.
    const contents = storedImportBytes(app.profile);
    for (const [key, expected] of [['files.import-3-a', bytes.plan], ['files.import-3-d', bytes.notes]]) {
      assert.equal(contents.get(key)?.kind, 'blob', `${key} is kept as bytes`);
      assert.ok(contents.get(key).bytes.equals(expected), `${key} holds the imported bytes`);
    }
    // The record is the previous release's with the web storage's members laid over it, and what
    // that release had set aside is still kept, unchanged.
    assert.deepEqual([stored.activeStage, stored.account.name, stored.device.id], ['3', 'Katherine Johnson', record.device.id]);
    const [kept] = queryStore(app.profile, `SELECT json FROM record WHERE key = ${sqlText(aside[0])}`);
    assert.deepEqual(JSON.parse(kept.json), aside[1]);

    // The page holds what it works on: the complete action only in the store.
    const inMemory = await app.executeScript(() => brightloom.state.queue.map((action) => action.id));
    assert.ok(!inMemory.includes('mail.draft.send-3-b') && inMemory.includes('calendar.create-3-c'), JSON.stringify(inMemory));

    // A restart finds it all there and moves nothing in twice.
    const counts = storedCount(app.profile);
    app = await app.restart({ online: false });
    assert.deepEqual(storedCount(app.profile), counts);
    assert.equal(await app.hookText('queue-count'), String(counts.total));
    assert.equal(await previousReleaseKept(app), false);
  });
});

describe('Records that cannot be read', STORY, () => {
  const story = useStory();
  let app;

  for (const [what, broken] of [
    ['a truncated record', (text) => text.slice(0, Math.floor(text.length / 2))],
    ['a record whose queue is not a list', (text) => JSON.stringify({ ...JSON.parse(text), queue: { [JSON.parse(text).queue[0].id]: JSON.parse(text).queue[0] } })],
  ]) {
    it(`${what} is set aside, named, and its actions and import contents are still there after a restart`, async () => {
      app = await story.startApp({ online: false });
      const record = {
        activeStage: '2',
        queue: [
          { id: 'files.import-2-a', clientActionId: 'c', type: 'files.import', status: 'offline-queued', createdAt: '2026-01-01T08:00:00.000Z',
            payload: { name: 'minutes.txt', size: 7, type: 'text/plain', targetPath: '/' }, contentKey: 'files.import-2-a' },
        ],
      };
      // The content waits in the database, as the import stored it; only the record is broken.
      await app.whenWritten();
      changeStore(app.profile, `INSERT INTO imports(id, content) VALUES ('files.import-2-a', X'${Buffer.from('minutes').toString('hex')}')`);
      const text = broken(JSON.stringify(record));
      await app.writeLegacyState(text);
      await app.reload();

      const banners = await bannerTexts(app);
      for (const banner of banners) assert.match(banner, /set aside and kept, not overwritten: aside\/web-storage\//);
      app = await app.restart({ online: false });
      assert.deepEqual(await storedContentKeys(app), ['files.import-2-a'], 'the content is kept');
      const asides = await storedAsideTexts(app);
      assert.ok(asides.includes(text), 'the record is kept as it was');
    });
  }
});

describe('Sign-in answers built to break the writes', STORY, () => {
  const story = useStory();

  for (const [what, services] of [
    ['nesting 60,000 levels', `${'{"a":'.repeat(60000)}1${'}'.repeat(60000)}`],
    ['of 5 MB', JSON.stringify({ blob: 'z'.repeat(5 * 1024 * 1024) })],
  ]) {
    it(`one ${what} leaves later changes kept over a restart`, async () => {
      const { service, app } = await story.startSignedIn();
      service.answerNext('login', { raw: `{"offlineToken":"tok-deep","user":{"name":"Ada"},"services":${services}}` });
      await signIn(app, { email: 'ada@fernhold.ph', password: 'correct horse' });
      const drafts = [await queueDraft(app, { subject: 'First after' }), await queueDraft(app, { subject: 'Second after' })];
      const restarted = await app.restart({ online: false });
      const ids = (await restarted.storedState()).queue.map((action) => action.id);
      for (const draft of drafts) assert.ok(ids.includes(draft.id), `${draft.payload.subject} is kept`);
      await waitFor(async () => (await bannerTexts(restarted)).every((text) => !/not saved|not kept/.test(text)), { what: 'no storage notice' });
    });
  }
});

// The number the counters show for the queue, once it is `count`: it comes from the store's answer
// to the write that changed it.
function queueCountShown(app, count, timeout = 10000) {
  return app.waitFor((expected) => document.querySelector('[data-queue-count]').textContent === expected,
    { args: [String(count)], timeout, what: `the queue count to read ${count}` });
}

describe('A long queue (X11 and Wayland alike)', STORY, () => {
  const story = useStory();

  it('is drawn from its newest action, and kept whole with a draft queued after it across a restart', async () => {
    let app = await story.startApp({ online: false });
    const count = 3000;
    // Text outside Latin-1 in every action: it goes through the sqlite3 program, the host and the page.
    await plantWorkspace(app, { actions: count, statuses: ['offline-queued'], title: 'Grüße 🌍' });
    await app.reload();
    await showView(app, 'sync');
    const [first] = await queueRows(app);
    assert.match(first, /^Qcalendar\.createGrüße 🌍 0 - offline-queued - /, 'the newest first');
    await queueCountShown(app, count);

    const queued = await queueDraft(app, { subject: 'Danach ✏️' });
    await queueCountShown(app, count + 1);

    app = await app.restart({ online: false });
    const stored = await app.storedState();
    assert.equal(stored.queue.length, count + 1);
    assert.deepEqual([stored.queue[0].id, stored.queue[1].payload.title, stored.queue.at(-1).payload.title], [queued.id, 'Grüße 🌍 0', `Grüße 🌍 ${count - 1}`]);
    // Every action is unfinished, so the page holds them all; the list reads the store's windows.
    assert.equal(await app.executeScript(() => brightloom.state.queue.length), count + 1);
    const end = await app.executeAsyncScript((offset) => brightloom.readStoredQueue(offset, 10), count - 1);
    assert.deepEqual(end.map((action) => action.payload.title), [`Grüße 🌍 ${count - 2}`, `Grüße 🌍 ${count - 1}`]);
    await showView(app, 'sync');
    assert.match((await queueRows(app))[0], /^Qmail\.draft\.sendDanach ✏️ - /);
  });

  it('cleared of 20,000 complete actions, with a draft queued during the clear and the window closed right after, keeps only the unfinished ones', async () => {
    let app = await story.startApp({ online: false });
    await plantWorkspace(app, { actions: 20000, statuses: ['complete'], title: 'Erledigt' });
    await plantWorkspace(app, { actions: 3, statuses: ['offline-queued'], title: 'Wartet' });
    const waiting = (await app.storedState()).queue.slice(0, 3).map((action) => action.id);
    await app.reload();
    await showView(app, 'sync');
    await queueCountShown(app, 20003);

    await app.clickHook('clear-queue');
    // Queued at once, through the draft form, while the clear is on its way to the host.
    const draft = await app.executeScript(() => {
      const form = document.querySelector('[data-draft-form]');
      form.elements.namedItem('subject').value = 'Während des Aufräumens ✏️';
      form.requestSubmit();
      return brightloom.state.queue[0];
    });
    assert.equal(draft.payload.subject, 'Während des Aufräumens ✏️');
    const { pid } = app;
    await app.closeWindow();
    await waitFor(() => !processAlive(pid), { timeout: 30000, what: 'the app to end once its window is closed' });

    app = await app.restart({ online: false });
    assert.deepEqual(storedCount(app.profile), { total: 4, complete: 0 });
    assert.deepEqual((await app.storedState()).queue.map((action) => action.id), [draft.id, ...waiting]);
    await showView(app, 'sync');
    assert.equal((await queueRows(app)).length, 4);
    assert.equal(await app.executeScript(() => document.querySelector('[data-queue-count]').textContent), '4');
  });
});

describe('A logout 50 ms after a change', STORY, () => {
  const story = useStory();

  it('ends with status 0 on SIGTERM and SIGHUP at once, and the draft is in the database and shown after a restart', async () => {
    const product = await story.launchProduct({ online: false });
    await product.window();
    // The page has started once its first write, the new workspace's record, is committed.
    await waitFor(() => recordStored(product.profile), { timeout: 30000, what: 'the first start to store the workspace' });
    const exit = await queueDraftAndLogOut(product);
    assert.ok(exit, 'the app did not end');
    assert.equal(exit.signal, null, `ended by ${exit.signal} instead of closing; stderr: ${exit.stderr}`);
    assert.equal(exit.code, 0, `exit status; stderr: ${exit.stderr}`);

    // Committed before the app ended: the file holds it with no app running.
    const stored = storedWorkspace(product.profile);
    const draft = stored.queue.find((action) => action.payload?.subject === 'Logout');
    assert.ok(draft, `the stored queue: ${JSON.stringify(stored.queue.map((action) => action.payload))}`);

    const app = await story.startApp({ profile: product.profile, online: false });
    assert.equal(await app.executeScript(() => brightloom.state.queue[0]?.id), draft.id);
    await showView(app, 'sync');
    assert.match((await queueRows(app))[0], /^Qmail\.draft\.sendLogout - /);
  });
});
