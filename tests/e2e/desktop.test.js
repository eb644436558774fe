'use strict';
// User stories about the app at home on the desktop: it follows the desktop's dark style, tells
// the user through the desktop's notifications what failed while they were elsewhere, answers
// the keyboard, and comes back at the size it was left. The desktop's services are stand-ins on
// the sandbox's bus (support/desktop-services.js).

// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const {
  useStory, setColorScheme, setPortalVersion, resetPortal, startNotificationDaemon, queueDraft, x11Only, focusWindow,
  focusNothing, sleep, pressKeysOn, within, windowInfo, waylandOnly, toplevels, screenSize,
} = require('./support');

const STORY = { timeout: 120000 };

const isNight = () => document.querySelector('[data-shell]').classList.contains('is-night');
const isDay = () => !document.querySelector('[data-shell]').classList.contains('is-night');

describe('The desktop switches between its light and dark style', STORY, () => {
  const story = useStory();
  let app;
  before(async () => {
    resetPortal();
    app = await story.startApp({ online: false, env: { TZ: 'Etc/GMT-12' } });
  });
  after(() => resetPortal());

  it('a new workspace follows the desktop within a second, either way, whatever the hour', async () => {
    assert.equal(await app.executeScript(() => brightloom.state.settings.look), 'desktop');
    assert.equal(await app.executeScript(isDay), true, 'no preference shows the day look');
    setColorScheme(1);
    await app.waitFor(isNight, { timeout: 1000, what: 'the night look after the desktop turned dark' });
    assert.equal(await app.executeScript(() => matchMedia('(prefers-color-scheme: dark)').matches), true);
    setColorScheme(2);
    await app.waitFor(isDay, { timeout: 1000, what: 'the day look after the desktop turned light' });
  });

  it('starts dark on a dark desktop, asking a portal that knows ReadOne', async () => {
    setPortalVersion(2);
    setColorScheme(1);
    app = await app.restart();
    assert.equal(await app.executeScript(isNight), true);
  });

  it('keeps the look the user chose, whatever the desktop does', async () => {
    await app.clickHook('route', 'settings');
    await app.fillForm('settings-form', { look: 'day' });
    await app.submitForm('settings-form');
    await app.waitFor(isDay, { what: 'the day look chosen' });
    setColorScheme(0);
    setColorScheme(1);
    await app.waitFor(() => matchMedia('(prefers-color-scheme: dark)').matches, { what: 'the engine to see the dark desktop' });
    assert.equal(await app.executeScript(isDay), true);
  });
});

describe('A sync check fails while the user works in another window (X11 only)',
  { ...STORY, ...x11Only('the focus is taken away and given with the X tools') }, () => {
  const story = useStory();
  let app;
  let service;
  let daemon;
  let window;
  // Presses the page's "Run sync check" control from the page, whatever view is shown. The check
  // runs on beside the story, which waits for what it looks for and for the check's end: the
  // check's last draw takes the sync pill back from "Sending n of m".
  const runSyncCheck = () => app.executeScript(() => document.querySelector('[data-sync-now]').click());

  before(async () => {
    ({ app, service } = await story.startSignedIn());
    // What the service takes is done at once. Saving the settings to connect queued an action; it
    // goes now, so each check below sends only the drafts.
    service.onAction(() => true, { status: 'synced' });
    await runSyncCheck();
    await app.waitFor(() => brightloom.state.queue.every((action) => action.status === 'complete' || action.status === 'synced')
      && !document.querySelector('[data-sync-state]').textContent.startsWith('Sending'), { what: 'the settings action sent' });
    daemon = await startNotificationDaemon();
    window = await app.windowId();
  });
  after(() => daemon.close());

  const failingCheck = async (expectedFailures) => {
    service.answerNext('sync', { status: 503, body: { error: 'Brightloom is down for maintenance.' } });
    await runSyncCheck();
    await app.waitFor((count) => brightloom.state.queue.filter((action) => action.status === 'sync-failed').length === count
      && !document.querySelector('[data-sync-state]').textContent.startsWith('Sending'),
      { args: [expectedFailures], what: `${expectedFailures} failed actions` });
    // The 503 scheduled a retry two seconds on, as the check ended, which would send the story's
    // next drafts before its next failing check does; the story runs each check itself.
    await app.executeScript(() => brightloom.cancelRetry());
  };

  it('tells nothing while the window has the focus', async () => {
    focusWindow(window);
    await app.waitFor(() => document.hasFocus(), { what: 'the page to have the focus' });
    await queueDraft(app, { subject: 'First' });
    await failingCheck(1);
    await sleep(500);
    assert.deepEqual(daemon.notifications(), []);
  });

  it('shows one notification for the whole check once the user is elsewhere, and a later check that sends everything withdraws it', async () => {
    await queueDraft(app, { subject: 'Second' });
    await queueDraft(app, { subject: 'Third' });
    focusNothing();
    await app.waitFor(() => !document.hasFocus(), { what: 'the page to lose the focus' });
    await failingCheck(3);
    const [shown] = await waitForNotifications(daemon, 1);
    assert.equal(shown.summary, '3 actions could not be sent');
    assert.equal(shown.body, 'Brightloom is down for maintenance.');
    await sleep(500);
    assert.equal(daemon.notifications().length, 1, 'one notification for the check, not one per action');

    await runSyncCheck();
    await app.waitFor(() => brightloom.state.queue.every((action) => action.status === 'complete')
      && !document.querySelector('[data-sync-state]').textContent.startsWith('Sending'), { what: 'the actions sent' });
    await waitForValue(() => daemon.closed(), (closed) => closed.includes(1), 'the notification withdrawn');
  });

  it('brings the window back on the Sync view when the user clicks the notification', async () => {
    await queueDraft(app, { subject: 'Fourth' });
    await app.executeScript(() => brightloom.routeTo('dashboard'));
    await failingCheck(1);
    const shown = await waitForNotifications(daemon, 2);
    assert.equal(shown[1].summary, '1 action could not be sent');
    daemon.invoke(2);
    await app.waitFor(() => document.querySelector('[data-view="sync"]').classList.contains('is-active'),
      { what: 'the Sync view after the click' });
  });
});

async function waitForNotifications(daemon, count) {
  return waitForValue(() => daemon.notifications(), (shown) => shown.length >= count, `${count} notifications`);
}

async function waitForValue(read, done, what) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const value = read();
    if (done(value)) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(value)})`);
    await sleep(100);
  }
}

describe('The user drives the workspace from the keyboard', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp(); });

  const shown = () => document.querySelector('[data-view].is-active').dataset.view;
  const press = async (...chords) => pressKeysOn(app.pid, ...chords);

  it('Ctrl+1 to Ctrl+8 show the eight views in order, Ctrl+, Settings, Ctrl+N a new draft', async () => {
    const views = ['dashboard', 'mail', 'suite', 'chat', 'calendar', 'contacts', 'sync', 'settings'];
    for (const [index, view] of views.entries()) {
      await press(`ctrl+${index + 1}`);
      await app.waitFor((name) => document.querySelector('[data-view].is-active').dataset.view === name,
        { args: [view], what: `the ${view} view after Ctrl+${index + 1}` });
    }
    await press('ctrl+1', 'ctrl+comma');
    await app.waitFor(() => document.querySelector('[data-view].is-active').dataset.view === 'settings', { what: 'Settings' });
    await press('ctrl+n');
    await app.waitFor(() => document.activeElement === document.querySelector('[data-draft-form] [name="subject"]'),
      { what: 'the draft subject to have the focus' });
    assert.equal(await app.executeScript(shown), 'mail');
  });

  it('F5 runs a sync check except inside a text field, where Ctrl+R still does', async () => {
    // Signed out, a check says so in the banners: a sign of whether one ran.
    const error = () => brightloom.state.session.lastError;
    await press('F5');
    await sleep(500);
    assert.equal(await app.executeScript(error), '', 'F5 typed into the subject field');
    await press('ctrl+r');
    await app.waitFor(() => brightloom.state.session.lastError !== '', { what: 'the sync check of Ctrl+R' });
    await app.executeScript(() => { brightloom.state.session.lastError = ''; document.body.focus(); document.activeElement.blur(); });
    await press('F5');
    await app.waitFor(() => brightloom.state.session.lastError !== '', { what: 'the sync check of F5' });
  });

  it('Ctrl+? shows the shortcuts in a dialog that takes the focus, and Escape closes it', async () => {
    await press('ctrl+shift+slash');
    await app.waitFor(() => document.querySelector('[data-shortcuts-dialog]').open, { what: 'the shortcuts dialog' });
    assert.deepEqual(await app.executeScript(() => {
      const dialog = document.querySelector('[data-shortcuts-dialog]');
      return { inside: dialog.contains(document.activeElement), name: document.getElementById(dialog.getAttribute('aria-labelledby')).textContent };
    }), { inside: true, name: 'Keyboard shortcuts' });
    await press('Escape');
    await app.waitFor(() => !document.querySelector('[data-shortcuts-dialog]').open, { what: 'the dialog closed' });
    await press('F1');
    await app.waitFor(() => document.querySelector('[data-shortcuts-dialog]').open, { what: 'the dialog after F1' });
    await press('Escape');
  });

  it('Ctrl+Q closes the window and the app ends with status 0', async () => {
    const product = await story.launchProduct();
    await product.window();
    await sleep(1500);
    await pressKeysOn(product.pid, 'ctrl+q');
    const exit = await within(product.exited, 10000, null);
    assert.ok(exit, 'the app ended');
    assert.equal(exit.code, 0);
  });
});

describe('The window comes back as the user left it', STORY, () => {
  const story = useStory();
  const stateFile = (profile) => path.join(profile.appDataDir, 'window-state.ini');
  const keep = (profile, text) => {
    fs.mkdirSync(profile.appDataDir, { recursive: true });
    fs.writeFileSync(stateFile(profile), text);
  };
  // A product whose window the user has resized to width × height.
  const resizedProduct = async (width, height) => {
    const product = await story.launchProduct();
    const id = await product.windowId();
    await sleep(1000);
    execFileSync('xdotool', ['windowsize', '--sync', String(id), String(width), String(height)]);
    return product;
  };

  it('resized, closed and started again, it opens at its last size, kept in a file of the user\'s alone (X11 only)',
    x11Only('resizes the window with the X tools'), async () => {
      const first = await resizedProduct(1100, 760);
      const exit = await first.close();
      assert.equal(exit.code, 0);
      const kept = stateFile(first.profile);
      assert.equal(fs.statSync(kept).mode & 0o777, 0o600);
      assert.match(fs.readFileSync(kept, 'utf8'), /^\[main\]\nwidth=1100\nheight=760\nmaximized=false\n/);

      const again = await story.launchProduct({ profile: first.profile });
      const { width, height } = windowInfo(await again.windowId());
      assert.deepEqual({ width, height }, { width: 1100, height: 760 });
    });

  it('ended by SIGTERM, as a session logout does, it keeps its size the same way (X11 only)',
    x11Only('resizes the window with the X tools'), async () => {
      const product = await resizedProduct(1040, 720);
      const exit = await product.kill('SIGTERM');
      assert.equal(exit.code, 0);
      assert.match(fs.readFileSync(stateFile(product.profile), 'utf8'), /^\[main\]\nwidth=1040\nheight=720\nmaximized=false\n/);
    });

  it('a size kept from a larger screen is cut to this one, and one below the minimum opens at the minimum (X11 only)',
    x11Only('reads the window size from X'), async () => {
      const screen = screenSize();
      for (const [kept, expected] of [
        [{ width: 3000, height: 2000 }, screen],
        [{ width: 500, height: 300 }, { width: 960, height: 680 }],
      ]) {
        const profile = story.makeProfile();
        keep(profile, `[main]\nwidth=${kept.width}\nheight=${kept.height}\nmaximized=false\n`);
        const product = await story.launchProduct({ profile });
        const { width, height } = windowInfo(await product.windowId());
        assert.deepEqual({ width, height }, expected, `kept ${kept.width} × ${kept.height}`);
        await product.close();
      }
    });

  it('kept maximized, it opens maximized, and stays so when closed again (Wayland only)',
    waylandOnly('the compositor maximizes; X11 here has no window manager to do it'), async () => {
      const profile = story.makeProfile();
      keep(profile, '[main]\nwidth=1100\nheight=760\nmaximized=true\n');
      const product = await story.launchProduct({ profile });
      // A maximized window is opaque nowhere the scene graph says, so its whole surface is read.
      await waitForValue(() => toplevels().find((view) => view.pid === product.pid),
        (view) => view && view.surface.width === screenSize().width && view.surface.height === screenSize().height,
        'the window to cover the output');
      // It has the keyboard: Ctrl+Q closes it the way the user would, and the state is kept again.
      await sleep(1000);
      execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+q']);
      const exit = await within(product.exited, 10000, null);
      assert.equal(exit?.code, 0);
      assert.match(fs.readFileSync(stateFile(profile), 'utf8'), /width=1100\nheight=760\nmaximized=true/);
    });
});
