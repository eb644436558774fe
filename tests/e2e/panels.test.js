'use strict';
// User stories about the module panels: importing files into Suite (the size limit, and a file
// larger than web storage holds), adding a calendar event through the engine's prompt, and the
// diagnostics export that lands in the download folder.
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { useStory, showView, queueDraft, bannerTexts, chooseFiles, waitForDownload, storedImportContents } = require('./support');

const STORY = { timeout: 180000 };

describe('Importing files on a train, without a network', STORY, () => {
  const story = useStory();
  let app;
  let folder;
  const file = (name) => path.join(folder, name);
  const notes = 'Agenda:\n1. Budget & hiring\n2. "Offsite" <venue>\n';

  before(async () => {
    folder = story.scratchFolder('brightloom-import-');
    fs.writeFileSync(file('notes.txt'), notes);
    fs.writeFileSync(file('Report.PDF'), '%PDF-1.4\n% a tiny stand-in\n');
    // One byte over the 8 MiB import limit; its contents are never read.
    fs.closeSync(fs.openSync(file('too-big.bin'), 'w'));
    fs.truncateSync(file('too-big.bin'), 8 * 1024 * 1024 + 1);
    // Under the limit, but its base64 text (about 6.3 million characters) is more than web storage
    // holds for the page (about 5.2 million): it is kept in the workspace database.
    fs.writeFileSync(file('archive.zip'), Buffer.alloc(4.5 * 1024 * 1024, 0x5a));
    app = await story.startApp({ online: false });
  });

  const importedNames = () => app.executeScript(() => ({
    files: brightloom.state.cache.files.map((entry) => entry.name),
    queued: brightloom.state.queue.filter((action) => action.type === 'files.import').map((action) => action.payload.name),
  }));

  it('refuses a file over 8 MiB with the size message and imports the other file chosen with it', async () => {
    await chooseFiles(app, [file('too-big.bin'), file('notes.txt')]);
    await app.waitFor(() => brightloom.state.queue.some((action) => action.payload.name === 'notes.txt')
      && document.querySelector('[data-import-file]').value === '', { what: 'notes.txt to be imported' });

    const message = 'too-big.bin is larger than the current 8 MB offline sync limit. Use online Files for larger transfers.';
    for (const banner of await bannerTexts(app)) assert.ok(banner.includes(message), `banner: ${banner}`);
    assert.deepEqual(await importedNames(), { files: ['notes.txt', 'Documents', 'Templates'], queued: ['notes.txt'] });
    const action = await app.executeScript(() => brightloom.state.queue[0]);
    assert.equal(action.status, 'offline-queued');
    assert.deepEqual(action.payload, { name: 'notes.txt', size: Buffer.byteLength(notes), type: 'text/plain', targetPath: '/' });
    const [content] = await storedImportContents(app, [action.contentKey]);
    assert.equal(content, Buffer.from(notes).toString('base64'));
    assert.match(await app.executeScript(() => document.querySelector('[data-file-list]').textContent), /notes\.txtfile - 1 KB - Imported locally/);
  });

  it('keeps a file larger than web storage could hold, beside a workspace record that stays small', async () => {
    await chooseFiles(app, [file('archive.zip'), file('Report.PDF')]);
    await app.waitFor(() => brightloom.state.queue.some((action) => action.payload.name === 'Report.PDF')
      && document.querySelector('[data-import-file]').value === '', { what: 'Report.PDF to be imported' });

    assert.deepEqual(await importedNames(), {
      files: ['Report.PDF', 'archive.zip', 'notes.txt', 'Documents', 'Templates'], queued: ['Report.PDF', 'archive.zip', 'notes.txt'],
    });
    assert.equal(await app.executeScript(() => brightloom.state.cache.files[0].type), 'document');
    const stored = await app.storedState();
    assert.deepEqual(stored.queue.map((action) => action.payload.name), ['Report.PDF', 'archive.zip', 'notes.txt'], 'what is stored is what is shown');
    assert.ok(JSON.stringify(stored).length < 20000, 'the record holds no file');
  });

  it('still has everything it saved after a restart, and can still save', async () => {
    const before = await app.storedState();
    app = await app.restart();

    const after = await app.storedState();
    assert.deepEqual(after.queue, before.queue);
    assert.deepEqual(after.cache.files, before.cache.files);

    const draft = await queueDraft(app, { subject: 'Room left for this' });
    assert.equal((await app.storedState()).queue[0].id, draft.id);
  });
});

describe('Adding a calendar event', STORY, () => {
  const story = useStory();
  let app;
  before(async () => {
    app = await story.startApp();
    await showView(app, 'calendar');
  });

  const calendar = () => app.executeScript(() => ({
    titles: [...document.querySelectorAll('[data-calendar-list] strong')].map((title) => title.textContent),
    entries: brightloom.state.cache.calendar,
    queue: brightloom.state.queue,
  }));

  it('asks for the title and adds the event as typed, queued for the calendar', async () => {
    await app.clickHook('add-event');
    assert.equal(await app.alertText(), 'Event title');
    await app.sendAlertText(' Team offsite ');
    await app.acceptAlert();

    const { titles, entries, queue } = await app.waitFor(() => brightloom.state.queue.length === 1 && {
      titles: [...document.querySelectorAll('[data-calendar-list] strong')].map((title) => title.textContent),
      entries: brightloom.state.cache.calendar,
      queue: brightloom.state.queue,
    }, { what: 'the event to be queued' });
    assert.deepEqual(titles, [' Team offsite ', 'Brightloom sync review']);
    assert.deepEqual(entries[0], {
      id: entries[0].id, title: ' Team offsite ', when: 'Pending date', detail: 'Created locally and queued for calendar sync.',
    });
    assert.match(entries[0].id, /^event-\d{13,}$/);
    assert.equal(queue[0].type, 'calendar.create');
    assert.deepEqual(queue[0].payload, entries[0]);
  });

  for (const { answer, respond } of [
    { answer: 'cancelled', respond: () => app.dismissAlert() },
    { answer: 'left empty', respond: async () => { await app.sendAlertText(''); await app.acceptAlert(); } },
  ]) {
    it(`changes nothing when the prompt is ${answer}`, async () => {
      const before = await calendar();
      await app.clickHook('add-event');
      assert.equal(await app.alertText(), 'Event title');
      await respond();
      assert.deepEqual(await calendar(), before);
    });
  }
});

describe('Exporting diagnostics while signed in', STORY, () => {
  const story = useStory();
  let service;
  let app;
  let token;
  before(async () => {
    ({ service, app, token } = await story.startSignedIn());
  });

  it('saves a JSON file named by the time into the download folder, without the session token', async () => {
    const started = Date.now();
    await showView(app, 'settings');
    await app.clickHook('export-state');

    const file = await waitForDownload(app, /^brightloom-groupware-diagnostics-\d+\.json$/);
    const time = Number(/(\d+)\.json$/.exec(file)[1]);
    assert.ok(time >= started && time <= Date.now(), `file time ${time}`);
    const text = fs.readFileSync(file, 'utf8');
    assert.ok(!text.includes(token), 'the token is not in the file');

    const report = JSON.parse(text);
    assert.equal(text, JSON.stringify(report, null, 2), 'two-space indentation, no newline at the end');
    // What could not be read is listed beside the state, here nothing; no storage problem is named.
    assert.deepEqual(Object.keys(report), ['generatedAt', 'userAgent', 'online', 'state', 'setAside']);
    assert.deepEqual(report.setAside, []);
    assert.equal('workspaceId' in report.state, false, 'the key to the keyring item stays out');
    assert.equal(new Date(report.generatedAt).getTime(), time);
    assert.equal(report.online, true);
    assert.equal(report.userAgent, await app.executeScript(() => navigator.userAgent));
    assert.deepEqual(Object.keys(report.state.session).sort(), ['lastCheckedAt', 'lastError', 'mailAccounts', 'services', 'tokenOrigin']);
    assert.equal(report.state.session.tokenOrigin, service.url, 'the origin that issued the token, never the token');
    assert.deepEqual(report.state.account, { name: 'Ada Lovelace', email: 'ada@fernhold.ph', apiBase: service.url });
    assert.equal(report.state.device.id, (await app.storedState()).device.id);
    assert.deepEqual(report.state.queue.map((action) => action.type), ['settings.update']);
  });
});
