'use strict';
// User stories about where the workspace is kept: in the engine's IndexedDB, where a change counts
// once it is on disk. A disk that fills up, a record an earlier version left in web storage (with
// an import inline), records that cannot be read, and service answers built to break the writes.
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { useStory, waitFor, queueDraft, showView, signIn, bannerTexts, storedContentKeys, storedImportContents } = require('./support');

const STORY = { timeout: 240000 };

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

// The texts of what the workspace database keeps set aside (its "aside/" entries), as the page
// reads them back: the text a record that could not be parsed was kept as, else the set-aside value
// written out as JSON.
function storedAsideTexts(app) {
  return app.executeAsyncScript(async () => {
    await brightloom.whenWritten();
    const database = await new Promise((resolve, reject) => {
      const request = indexedDB.open('brightloom.groupware');
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const range = IDBKeyRange.bound('aside/', 'aside/\uffff');
    const request = database.transaction('workspace').objectStore('workspace').getAll(range);
    const entries = await new Promise((resolve, reject) => {
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    database.close();
    return entries.map((entry) => {
      const value = entry?.value ?? entry;
      if (typeof value?.text === 'string') return value.text;
      try {
        return JSON.stringify(value) ?? '';
      } catch {
        return '';
      }
    });
  });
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
      for (const text of await bannerTexts(app)) assert.match(text, /“Too long for a full disk” was not kept: .*disk is full/);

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

describe('The record an earlier version kept in web storage', STORY, () => {
  const story = useStory();
  let app;

  it('is merged with its inline import into the database, and its key removed', async () => {
    app = await story.startApp({ online: false });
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
      const content = Buffer.from('minutes').toString('base64');
      const record = {
        activeStage: '2',
        queue: [
          { id: 'files.import-2-a', clientActionId: 'c', type: 'files.import', status: 'offline-queued', createdAt: '2026-01-01T08:00:00.000Z',
            payload: { name: 'minutes.txt', size: 7, type: 'text/plain', targetPath: '/' }, contentKey: 'files.import-2-a' },
        ],
      };
      // The content waits in the database, as the import stored it; only the record is broken.
      await app.executeAsyncScript(async (key, value) => {
        const database = await new Promise((resolve) => { const request = indexedDB.open('brightloom.groupware'); request.onsuccess = () => resolve(request.result); });
        const transaction = database.transaction('imports', 'readwrite');
        transaction.objectStore('imports').put(value, key);
        await new Promise((resolve) => { transaction.oncomplete = resolve; });
        database.close();
      }, 'files.import-2-a', content);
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

describe('A long queue (X11 and Wayland alike)', STORY, () => {
  const story = useStory();

  it('is drawn from its newest actions, read whole behind them, and kept whole with what was queued meanwhile across a restart', async () => {
    let app = await story.startApp({ online: false });
    const count = 3000;
    // Actions as the page stores them, each with text outside Latin-1, the newest with the highest seq.
    await app.executeAsyncScript(async (total) => {
      const database = await new Promise((resolve) => { const request = indexedDB.open('brightloom.groupware'); request.onsuccess = () => resolve(request.result); });
      const transaction = database.transaction('queue', 'readwrite');
      for (let i = 0; i < total; i += 1) {
        const id = `mail.draft.send-${1765000000000 + i}-a`;
        transaction.objectStore('queue').put({ id, clientActionId: `${id}c`, type: 'mail.draft.send', status: 'offline-queued', seq: i + 1,
          createdAt: new Date(1765000000000 + i * 60000).toISOString(), payload: { to: '', subject: `Grüße ${i} 🌍`, body: '€' } }, id);
      }
      await new Promise((resolve) => { transaction.oncomplete = resolve; });
      database.close();
    }, count);
    await app.reload();
    const first = await app.executeScript(() => brightloom.state.queue[0].payload.subject);
    assert.equal(first, `Grüße ${count - 1} 🌍`, 'the newest first');
    const queued = await queueDraft(app, { subject: 'Während des Lesens ✏️' });
    await app.waitFor((total) => brightloom.state.queue.length === total + 1 && !document.querySelector('[data-queue-reading]'), { args: [count], what: 'the whole queue' });
    assert.equal(await app.executeScript(() => document.querySelector('[data-queue-count]').textContent), String(count + 1));

    app = await app.restart({ online: false });
    await app.waitFor((total) => brightloom.state.queue.length === total + 1, { args: [count], what: 'the whole queue after the restart' });
    const kept = await app.executeScript(() => [brightloom.state.queue[0].id, brightloom.state.queue[1].payload.subject, brightloom.state.queue.at(-1).payload.subject]);
    assert.deepEqual(kept, [queued.id, `Grüße ${count - 1} 🌍`, 'Grüße 0 🌍']);
    assert.equal((await app.storedState()).queue.length, count + 1);
  });
});
