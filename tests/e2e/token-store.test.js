'use strict';
// User stories about the session token: the page keeps it in the desktop's secret store through
// the host's bridge, and nothing else can reach it that way. The run's keyring is a real
// gnome-keyring, so what the page stores is what `secret-tool` finds.

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const {
  useStory, readStoredToken, storeToken, clearStoredToken, countStoredItems, storedItems,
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

const ADA = { workspace: 'ws-ada', origin: 'http://127.0.0.1:8787' };
const load = (owner = ADA, extra = {}) => ({ op: 'load', ...owner, ...extra });
const store = (token, owner = ADA) => ({ op: 'store', ...owner, token });

describe('The session token in the desktop\'s secret store', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp(); });

  it('is absent on a first run: loading it gives an empty string', async () => {
    assert.deepEqual(await post(app, load()), { value: '' });
    assert.equal(countStoredItems(), 0);
  });

  it('is kept as one item per workspace and service, exactly as given, however often the page stores it', async () => {
    const token = 'brt-Ünïcödé✓-0001';
    assert.deepEqual(await postAll(app, [store(token), store(token)]), [{ nothing: true }, { nothing: true }]);
    assert.deepEqual(storedItems().map((item) => [item.secret, item.attributes]),
      [[token, { application: 'ph.fernhold.groupware', workspace: ADA.workspace, origin: ADA.origin }]]);
    assert.deepEqual(await post(app, load()), { value: token });
  });

  it('loads what was just stored, even when the load is sent before the store has answered', async () => {
    const answers = await postAll(app, [store('brt-second'), load()]);
    assert.deepEqual(answers, [{ nothing: true }, { value: 'brt-second' }]);
  });

  it('is never read or removed by another workspace, nor for another service', async () => {
    for (const other of [{ ...ADA, workspace: 'ws-bob' }, { ...ADA, origin: 'http://127.0.0.1:9999' }]) {
      assert.deepEqual(await postAll(app, [load(other), store('', other), load()]), [{ value: '' }, { nothing: true }, { value: 'brt-second' }]);
    }
  });

  it('is taken over from the item of an earlier version only when asked, and then only once', async () => {
    clearStoredToken();
    storeToken('brt-earlier');
    assert.deepEqual(await post(app, load()), { value: '' });
    assert.deepEqual(await post(app, load(ADA, { adopt: 'earlier-item' })), { value: 'brt-earlier' });
    assert.deepEqual(storedItems().map((item) => item.attributes.workspace), [ADA.workspace], 'stored again as Ada\'s, the earlier item gone');
    assert.deepEqual(await post(app, load({ ...ADA, workspace: 'ws-bob' }, { adopt: 'earlier-item' })), { value: '' });
  });

  it('is removed by storing an empty string, which also succeeds when nothing is stored', async () => {
    assert.deepEqual(await postAll(app, [store(''), store('')]), [{ nothing: true }, { nothing: true }]);
    assert.equal(countStoredItems(), 0);
    assert.deepEqual(await post(app, load()), { value: '' });
  });

  it('can\'t be read or changed with any other message', async () => {
    await post(app, store('brt-kept'));
    const refused = [
      { op: 'delete', ...ADA },
      { op: 'load' },
      { op: 'store', token: 'brt-stolen' },
      { op: 'store', ...ADA },
      { op: 'store', ...ADA, token: 42 },
      { op: 'store', ...ADA, token: 'brt-stolen', extra: true },
      { op: 'load', ...ADA, extra: true },
      { op: 'load', ...ADA, adopt: true },
      { op: 'store', workspace: 'ws-ada', origin: 'http://127.0.0.1:8787/path', token: 'brt-stolen' },
      { op: 'store', workspace: 'x'.repeat(65), origin: ADA.origin, token: 'brt-stolen' },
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
      assert.deepEqual(await post(app, load()), { value: '' });
      const stored = await post(app, store('brt-nowhere'));
      assert.match(stored.error ?? '', /^the session token could not be stored: \S/, `store: ${JSON.stringify(stored)}`);
      await app.quit();
      assert.equal(readStoredToken(), '', 'nothing reached the keyring');
    });
  }
});
