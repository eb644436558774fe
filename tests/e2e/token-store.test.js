'use strict';
// User stories about the session token: the page keeps it in the desktop's secret store through
// the host's bridge, and nothing else can reach it that way. The run's keyring is a real
// gnome-keyring, so what the page stores is what `secret-tool` finds.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  startApp, removeProfile, readStoredToken, storeToken, clearStoredToken, countStoredItems,
} = require('./support');

const STORY = { timeout: 120000 };

// Runs a list of bridge messages in the page, in order and without waiting in between, and
// reports how each one settled. An answer of nothing (a store's success) is reported as
// { nothing: true }, which WebDriver would otherwise flatten into null or an empty object.
function postAll(app, messages) {
  return app.executeAsyncScript((list) => {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sessionToken;
    if (!handler) return list.map(() => ({ unavailable: true }));
    return Promise.all(list.map((message) => handler.postMessage(message).then(
      (value) => (value === undefined ? { nothing: true } : { value }),
      (error) => ({ error: String(error && error.message || error) }))));
  }, messages);
}

async function post(app, message) {
  return (await postAll(app, [message]))[0];
}

describe('The session token in the desktop\'s secret store', STORY, () => {
  let app;
  before(async () => { app = await startApp(); });
  after(async () => {
    await app.quit();
    removeProfile(app.profile);
    clearStoredToken();
  });

  it('is absent on a first run: loading it gives an empty string', async () => {
    assert.deepEqual(await post(app, { op: 'load' }), { value: '' });
    assert.equal(countStoredItems(), 0);
  });

  it('is kept as one item, exactly as given, however often the page stores it', async () => {
    const token = 'brt-Ünïcödé✓-0001';
    assert.deepEqual(await postAll(app, [{ op: 'store', token }, { op: 'store', token }]), [{ nothing: true }, { nothing: true }]);
    assert.equal(readStoredToken(), token);
    assert.equal(countStoredItems(), 1);
    assert.deepEqual(await post(app, { op: 'load' }), { value: token });
  });

  it('loads what was just stored, even when the load is sent before the store has answered', async () => {
    const answers = await postAll(app, [{ op: 'store', token: 'brt-second' }, { op: 'load' }]);
    assert.deepEqual(answers, [{ nothing: true }, { value: 'brt-second' }]);
  });

  it('is found when another program put it into the keyring', async () => {
    clearStoredToken();
    storeToken('brt-planted');
    assert.deepEqual(await post(app, { op: 'load' }), { value: 'brt-planted' });
  });

  it('is removed by storing an empty string, which also succeeds when nothing is stored', async () => {
    assert.deepEqual(await postAll(app, [{ op: 'store', token: '' }, { op: 'store', token: '' }]), [{ nothing: true }, { nothing: true }]);
    assert.equal(countStoredItems(), 0);
    assert.deepEqual(await post(app, { op: 'load' }), { value: '' });
  });

  it('can\'t be read or changed with any other message', async () => {
    storeToken('brt-kept');
    const refused = [
      { op: 'delete' },
      { op: 'store' },
      { op: 'store', token: 42 },
      { op: 'store', token: 'brt-stolen', extra: true },
      { op: 'load', extra: true },
      'load',
      null,
      ['load'],
    ];
    const answers = await postAll(app, refused);
    answers.forEach((answer, i) => {
      assert.ok(answer.error !== undefined, `${JSON.stringify(refused[i])} is refused, not answered with ${JSON.stringify(answer)}`);
    });
    assert.equal(readStoredToken(), 'brt-kept');
  });
});

// A session bus of its own with nothing on it that could be started: no Secret Service provider,
// as on a minimal desktop. Resolves with { address, stop() }.
async function startBareSessionBus() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brightloom-bus-'));
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(config, [
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"',
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">',
    '<busconfig>',
    '  <type>session</type>',
    `  <listen>unix:dir=${dir}</listen>`,
    '  <auth>EXTERNAL</auth>',
    '  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>',
    '</busconfig>', '',
  ].join('\n'));
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    daemon.once('error', reject);
    daemon.stdout.once('data', (chunk) => resolve(chunk.toString('utf8').trim()));
  });
  return {
    address,
    stop() {
      daemon.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('Without a reachable secret store', STORY, () => {
  let bus;
  before(async () => { bus = await startBareSessionBus(); });
  after(() => bus.stop());

  // No session bus at all, and a session bus on which no Secret Service provider runs.
  for (const [where, env] of [['with no session bus', () => ({ DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' })],
    ['on a session bus without a Secret Service provider', () => ({ DBUS_SESSION_BUS_ADDRESS: bus.address })]]) {
    it(`${where}, the page loads an empty token and storing one is refused with an error`, async () => {
      const app = await startApp({ env: env() });
      try {
        assert.deepEqual(await post(app, { op: 'load' }), { value: '' });
        const store = await post(app, { op: 'store', token: 'brt-nowhere' });
        assert.match(store.error ?? '', /^the session token could not be stored: \S/, `store: ${JSON.stringify(store)}`);
      } finally {
        await app.quit();
        removeProfile(app.profile);
      }
      assert.equal(readStoredToken(), '', 'nothing reached the keyring');
    });
  }
});
