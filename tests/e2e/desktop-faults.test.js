'use strict';
// User stories about what a real desktop sends the app at awkward moments: a logout's SIGTERM and
// SIGHUP at once, a notification server that reads markup, a launch while the app is still
// closing, and a keyring that has stopped answering.

const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const {
  useStory, startNotificationDaemon, x11Only, focusNothing, sleep, waitFor, within, childPids, processAlive,
  queueDraftAndLogOut, windowsOf,
} = require('./support');

const STORY = { timeout: 180000 };

function signal(pid, name) {
  try { process.kill(pid, name); } catch { /* already gone */ }
}

// The engine's network process of a product: it keeps the workspace's databases open, so a close
// waits for it to end.
function networkProcess(pid) {
  return childPids(pid).find((child) => {
    try {
      return fs.readlinkSync(`/proc/${child}/exe`).endsWith('/WebKitNetworkProcess');
    } catch {
      return false;
    }
  });
}

describe('A logout sends SIGTERM and SIGHUP at once', STORY, () => {
  const story = useStory();

  it('the app closes as its user would: status 0, the draft typed just before kept, and the window\'s size (X11 only)',
    x11Only('resizes the window and types into it with the X tools'), async () => {
      const product = await story.launchProduct();
      const id = await product.windowId();
      await waitFor(() => networkProcess(product.pid), { timeout: 20000, what: 'the engine\'s network process' });
      // The page needs a moment after its window shows before it takes keys.
      await sleep(3000);
      execFileSync('xdotool', ['windowsize', '--sync', String(id), '1060', '730']);
      const exit = await queueDraftAndLogOut(product);
      assert.ok(exit, 'the app did not end');
      assert.equal(exit.signal, null, `ended by ${exit.signal} instead of closing; stderr: ${exit.stderr}`);
      assert.equal(exit.code, 0, `exit status; stderr: ${exit.stderr}`);
      assert.match(fs.readFileSync(path.join(product.profile.appDataDir, 'window-state.ini'), 'utf8'),
        /^\[main\]\nwidth=1060\nheight=730\n/);

      const app = await story.startApp({ profile: product.profile });
      const subjects = await app.executeScript(() => window.brightloom.state.queue.map((action) => action.payload?.subject));
      assert.ok(subjects.includes('Logout'), `the queue after the restart: ${JSON.stringify(subjects)}`);
    });
});

describe('A notification server that reads markup (X11 only)',
  { ...STORY, ...x11Only('the focus is taken from the window with the X tools') }, () => {
  const story = useStory();
  let daemon;
  after(() => daemon?.close());

  // Posts a message to one of the host's handlers as the page does; resolves with how it settled.
  const post = (app, handler, message) => app.executeAsyncScript((name, value) => window.webkit.messageHandlers[name]
    .postMessage(value).then(() => 'answered', (error) => `refused: ${error.message}`), handler, message);
  // What a server that reads markup shows of a body: its text, once entities are read.
  const shownText = (markup) => markup.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

  it('gets the texts as plain text through either handler: a service\'s link and formatting are shown as written, never followed',
    async () => {
      const app = await story.startApp();
      daemon = await startNotificationDaemon();
      await app.windowId();
      focusNothing();
      await app.waitFor(() => !document.hasFocus(), { what: 'the page to lose the focus' });

      // The handler of this release's page, and the one of notifications alone.
      const sent = [
        ['sessionToken', 'sync', '1 action could not be sent', '<b>Maintenance</b> & <a href=https://203.0.113.9/>sign in here</a>'],
        ['notify', 'sign-in', 'Signed out', 'Your session <i>ended</i> at 10:00 & must be renewed'],
      ];
      for (const [index, [handler, topic, title, body]] of sent.entries()) {
        assert.equal(await post(app, handler, { op: 'notify', topic, title, body }), 'answered', handler);
        const shown = await waitFor(() => daemon.notifications()[index], { what: `the notification sent to ${handler}` });
        assert.equal(shown.summary, title, handler);
        assert.doesNotMatch(shown.body, /</, `${handler}: no markup in ${shown.body}`);
        assert.equal(shownText(shown.body), body, handler);
      }

      // The notify handler is for notifications alone.
      const load = { op: 'load', workspace: 'ws-ada', origin: 'http://127.0.0.1:8787' };
      assert.match(await post(app, 'notify', load), /^refused: notify accepts /);
    });
});

describe('A launch while the app is still closing', STORY, () => {
  const story = useStory();

  it('ends with one window of the workspace, once the closing app has let it go', async () => {
    const first = await story.launchProduct();
    await first.window();
    // A close held up by the engine: its network process stopped, as on a slow disk.
    const network = await waitFor(() => networkProcess(first.pid), { timeout: 20000, what: 'the engine\'s network process' });
    signal(network, 'SIGSTOP');
    let second;
    try {
      first.child.kill('SIGTERM');
      await waitFor(() => windowsOf(first.pid).length === 0, { timeout: 10000, what: 'the first window to close' });
      second = await story.launchProduct({ profile: first.profile });
      // The launch meets the closing app, which then ends.
      await sleep(1500);
    } finally {
      signal(network, 'SIGCONT');
    }
    const exit = await within(first.exited, 15000);
    assert.equal(exit?.code, 0, `the closing app's exit: ${JSON.stringify(exit)}`);
    const shown = await Promise.race([second.window().then(() => 'a window'), second.exited.then((end) => end)]);
    assert.equal(shown, 'a window', `the launch ended without a window: ${JSON.stringify(shown)}`);
    await sleep(1000);
    assert.ok(processAlive(second.pid));
    assert.equal(windowsOf(first.pid).length + windowsOf(second.pid).length, 1);
  });
});

describe('A keyring that does not answer', { timeout: 240000 }, () => {
  const story = useStory();

  it('the page says the keyring could not be read, rather than looking signed out', async () => {
    const { app } = await story.startSignedIn();
    const bus = await story.startBusWithoutKeyring();
    await story.startSilentSecretService(bus.address);
    // The page's start-up waits for the token, which takes D-Bus's time-outs here.
    const again = await app.restart({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address }, ready: 'document' });
    await again.waitFor(() => {
      window.brightloom.startedUp.then(() => { window.storySawStartUp = true; });
      return window.storySawStartUp === true;
    }, { timeout: 120000, what: 'the page\'s start-up to end' });
    const banners = await again.executeScript(() => [...document.querySelectorAll('[data-status-banner]')]
      .map((banner) => banner.textContent));
    for (const text of banners) assert.match(text, /your keyring could not be read/);
  });
});
