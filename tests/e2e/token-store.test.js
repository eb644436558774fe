'use strict';
// User stories about the session token: the page keeps it in the desktop's secret store through
// the host's bridge, and nothing else can reach it that way. The run's keyring is a real
// gnome-keyring, so what the page stores is what `secret-tool` finds.

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const {
  useStory, readStoredToken, storeToken, clearStoredToken, countStoredItems,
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
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp(); });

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

describe('Without a reachable secret store', STORY, () => {
  const story = useStory();
  let bus;
  // A session bus of its own with nothing on it that could be started: no Secret Service
  // provider, as on a minimal desktop.
  before(async () => { bus = await story.startBusWithoutKeyring(); });

  // No session bus at all, and a session bus on which no Secret Service provider runs.
  for (const [where, env] of [['with no session bus', () => ({ DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' })],
    ['on a session bus without a Secret Service provider', () => ({ DBUS_SESSION_BUS_ADDRESS: bus.address })]]) {
    it(`${where}, the page loads an empty token and storing one is refused with an error`, async () => {
      const app = await story.startApp({ env: env() });
      assert.deepEqual(await post(app, { op: 'load' }), { value: '' });
      const store = await post(app, { op: 'store', token: 'brt-nowhere' });
      assert.match(store.error ?? '', /^the session token could not be stored: \S/, `store: ${JSON.stringify(store)}`);
      await app.quit();
      assert.equal(readStoredToken(), '', 'nothing reached the keyring');
    });
  }
});
