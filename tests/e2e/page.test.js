'use strict';
// User stories about the workspace page in the real engine: which view it opens on, what a first
// start shows, how it follows the connection, and what of the workspace survives a restart.
//
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');

const { useStory, PAGE_URL } = require('./support');

const STORY = { timeout: 180000 };
const OFFLINE_NOTE = 'Offline: Mail, Files, Suite, Chat/Meet, Calendar, Contacts, and server-side settings cannot refresh. Actions stay on this device until Brightloom is reachable.';

// What the user sees of the routing: the views on screen, the route controls drawn as marked, the
// address's fragment and whether the workspace has the focus.
function routing(app) {
  return app.executeScript(() => ({
    shown: [...document.querySelectorAll('[data-view]')]
      .filter((view) => getComputedStyle(view).display !== 'none').map((view) => view.dataset.view),
    marked: [...document.querySelectorAll('[data-route].is-active')].map((control) => control.textContent.trim()),
    markedInTopNav: document.querySelectorAll('nav [data-route].is-active').length,
    fragment: location.hash,
    workspaceFocused: document.activeElement === document.querySelector('main'),
  }));
}

// The text of every element with this hook, shown or not, in page order.
function hookTexts(app, hook) {
  return app.executeScript((name) => [...document.querySelectorAll(`[data-${name}]`)].map((element) => element.textContent), hook);
}

// The rows of one of the six lists, as text.
function listRows(app, hook) {
  return app.executeScript((name) => [...document.querySelector(`[data-${name}]`).children].map((row) => row.textContent), hook);
}

// Starts the page afresh on an address with this fragment, as a reload does: the page reads its
// fragment once, at start-up. Resolves once the new page has finished starting.
async function startOnFragment(app, fragment) {
  await app.navigate(`${PAGE_URL}${fragment}`);
  await app.executeScript(() => { window.startedEarlier = true; });
  await app.reload();
  assert.equal(await app.executeScript(() => window.startedEarlier === true), false, 'the page started again');
}

describe('The workspace opens on a view', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp(); });

  it('without a fragment: the dashboard, "#dashboard" in the address, "Workspace" and "Overview" marked, the workspace focused', async () => {
    assert.deepEqual(await routing(app), {
      shown: ['dashboard'], marked: ['Workspace', 'Overview'], markedInTopNav: 1, fragment: '#dashboard', workspaceFocused: true,
    });
    assert.ok(await (await app.hook('view', 'dashboard')).isDisplayed());
  });

  it('on "#sync": the sync view, with "Sync queue" marked and no top navigation button', async () => {
    await startOnFragment(app, '#sync');
    assert.deepEqual(await routing(app), {
      shown: ['sync'], marked: ['Sync queue'], markedInTopNav: 0, fragment: '#sync', workspaceFocused: true,
    });
  });

  it('on a fragment that names no view exactly: the dashboard', async () => {
    // The URL parser percent-encodes the quotes and angle brackets; the apostrophe stays as it is.
    for (const fragment of ['#nope', '#Sync', "#sync'", '#sync"><img src=x onerror=alert(1)>']) {
      await startOnFragment(app, fragment);
      const seen = await routing(app);
      assert.deepEqual(seen, {
        shown: ['dashboard'], marked: ['Workspace', 'Overview'], markedInTopNav: 1, fragment: '#dashboard', workspaceFocused: true,
      }, `started on ${fragment}`);
      assert.equal(await app.executeScript(() => document.querySelector('img[src="x"]')), null, `${fragment} added no markup`);
    }
  });
});

describe('A first start without a connection', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp({ online: false }); });

  it('shows a fresh workspace: no account, nothing checked yet, the local queue only and nothing queued', async () => {
    // Read as text content: WebDriver's element text counts a text cut with an ellipsis as hidden.
    assert.deepEqual(await hookTexts(app, 'account-name'), ['Brightloom account']);
    assert.deepEqual(await hookTexts(app, 'account-email'), ['Not connected']);
    assert.equal(await app.hookText('avatar'), 'NC', 'the initials of "Not connected"');
    assert.equal(await app.hookText('sync-state'), 'Offline - local queue only');
    assert.deepEqual(await hookTexts(app, 'status-banner'), ['Not checked yet', 'Not checked yet']);
    assert.deepEqual(await hookTexts(app, 'connectivity-note'), [OFFLINE_NOTE, OFFLINE_NOTE]);
    // One sample message, two sample folders, one room, one event and one contact.
    assert.equal(await app.hookText('cache-count'), '6');
    assert.equal(await app.hookText('queue-count'), '0');

    await app.clickHook('route', 'sync');
    assert.equal(await app.hookText('queue-list'), 'No queued actions.');
    await (await app.find('header [data-route="settings"]')).click();
    assert.equal(await (await app.find('[data-view="settings"] [data-status-banner]')).text(), 'Not checked yet');
  });

  it('follows the connection as it comes and goes; coming online starts a sync check, which wants a sign-in', async () => {
    await app.setOnline(true);
    await app.waitFor(() => document.querySelector('[data-sync-state]').textContent === 'Online - replay workers ready',
      { what: 'the pill to say the app is online' });
    const notes = await hookTexts(app, 'connectivity-note');
    assert.equal(notes.length, 2);
    for (const note of notes) assert.match(note, /^Online: .*Queued server-side settings, mail drafts, staged files, chat messages, calendar events, and contacts can replay through the Brightloom API\.$/);
    // "Sync when online" is checked on a fresh workspace, so the online event started a sync check.
    await app.waitFor(() => document.querySelectorAll('[data-status-banner] em').length === 2, { what: 'the sync check to report' });
    assert.deepEqual(await hookTexts(app, 'status-banner'), Array(2).fill('Not checked yetSign in to Brightloom Groupware before syncing queued work.'));
    assert.deepEqual(await hookTexts(app, 'queue-list'), ['No queued actions.'], 'the check changed nothing in the queue');

    await app.setOnline(false);
    await app.waitFor(() => document.querySelector('[data-sync-state]').textContent === 'Offline - local queue only',
      { what: 'the pill to say the app is offline' });
    assert.deepEqual(await hookTexts(app, 'connectivity-note'), [OFFLINE_NOTE, OFFLINE_NOTE]);
  });
});

describe('The workspace survives a restart', STORY, () => {
  const story = useStory();
  let app;
  let deviceId;

  it('keeps the stored stage, lists, queue and settings, fills in what the record lacks and keeps what it does not know', async () => {
    app = await story.startApp({ online: false });
    const stored = await app.storedState();
    deviceId = stored.device.id;
    assert.match(deviceId, /^brlm-/, 'the first start stored a device identity');
    await app.writeStoredState({
      ...stored,
      activeStage: '3',
      session: { ...stored.session, offlineToken: 'token-planted-in-the-record' },
      settings: { autoSync: false },
      // No rooms, calendar or contacts: those come back with their samples. An emptied list stays empty.
      cache: {
        mail: [{ id: 'mail-e2e', from: 'Grace Hopper', subject: 'Compiler notes', preview: 'See the attached draft.' }],
        files: [],
      },
      queue: [{
        id: 'mail.draft.send-1765000000000-9f3a', clientActionId: 'mail.draft.send-1765000000000-77c1', type: 'mail.draft.send',
        payload: { to: 'grace@example.com', subject: 'Quarterly report', body: 'Numbers attached.' },
        status: 'offline-queued', createdAt: '2025-12-06T05:46:40.000Z',
      }],
      e2eNote: { writtenBy: 'an older or newer build', keep: true },
    });

    app = await app.restart();

    assert.equal(await app.hookText('stage-label'), '3.0');
    assert.deepEqual(await app.executeScript(() => [...document.querySelectorAll('[data-stage].is-active')].map((b) => b.textContent)), ['3.0']);
    assert.equal(await (await app.find('[data-stage-copy] h3')).text(), 'Desktop 3.x: provider-confirmed Groupware');
    assert.equal(await app.hookText('queue-count'), '1');
    assert.equal(await app.hookText('cache-count'), '4', 'one message, no files, and the sample room, event and contact');
    assert.deepEqual(await listRows(app, 'mail-list'), ['MCompiler notesGrace Hopper - See the attached draft.']);
    assert.deepEqual(await listRows(app, 'file-list'), []);
    assert.deepEqual(await listRows(app, 'room-list'), ['RBrightloom team chatChat history is cached locally; calls open through Brightloom Chat/Meet.Open']);
    const [queueRow] = await listRows(app, 'queue-list');
    assert.match(queueRow, /^Qmail\.draft\.sendQuarterly report - offline-queued - /);

    await app.clickHook('route', 'settings');
    const checked = {};
    for (const option of ['offlineCache', 'autoSync']) {
      checked[option] = await (await app.find(`[data-settings-form] [name="${option}"]`)).property('checked');
    }
    assert.deepEqual(checked, { offlineCache: true, autoSync: false });
    // A workspace from before the look was a choice keeps the time-aware look it had.
    assert.equal(await (await app.find('[data-settings-form] [name="look"]')).property('value'), 'time');

    // Only the desktop's secret store holds a session token; one found in the stored record is dropped.
    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), '');
    const saved = await app.storedState();
    assert.equal(saved.device.id, deviceId, 'the device keeps its identity');
    assert.deepEqual(saved.e2eNote, { writtenBy: 'an older or newer build', keep: true });
    assert.deepEqual(saved.settings, { offlineCache: true, autoSync: false, timeTheme: true, look: 'time' });
    assert.deepEqual(saved.cache.files, []);
    assert.equal('offlineToken' in saved.session, false);
  });

  it('keeps an action queued a moment before the app was killed', async () => {
    await app.clickHook('route', 'suite');
    await app.clickHook('queue-action', 'files.refresh');
    await app.waitFor(() => brightloom.state.queue.length === 2, { what: 'the file index refresh to be queued' });
    // Kept once its transaction has ended: on a loaded machine that can be after the first look.
    await app.executeAsyncScript(() => brightloom.whenWritten());
    process.kill(app.pid, 'SIGKILL');

    app = await app.restart();
    assert.deepEqual(await app.executeScript(() => brightloom.state.queue.map((action) => action.type)), ['files.refresh', 'mail.draft.send']);
    assert.equal(await app.hookText('queue-count'), '2');
    assert.equal((await app.storedState()).device.id, deviceId);
  });
});
