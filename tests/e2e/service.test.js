'use strict';
// The test service is what the page stories talk to instead of the real service, so it has to
// speak the protocol faithfully: these checks keep it honest. They run in-process, without the app.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { startService, PAGE_ORIGIN } = require('./support');

async function call(service, method, path, { token, body, headers = {} } = {}) {
  const response = await fetch(service.url + path, {
    method,
    headers: {
      Origin: PAGE_ORIGIN,
      'Content-Type': 'application/json',
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: response.status, headers: response.headers, text, json };
}

function signIn(service) {
  return call(service, 'POST', '/offline/auth/login', {
    body: { email: 'ada@fernhold.ph', password: 'pw', deviceId: 'brlm-1', deviceName: 'Laptop', devicePublicKey: '{}', platform: 'Linux x86_64', appVersion: '3.3.0' },
  });
}

describe('the test service', () => {
  let service;
  before(async () => { service = await startService(); });
  after(() => service.close());

  it('admits exactly the page origin, with the Authorization and Content-Type headers, on every answer', async () => {
    const preflight = await call(service, 'OPTIONS', '/offline/sync/actions', {
      headers: { 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization,content-type' },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-origin'), 'brightloom://localhost');
    assert.match(preflight.headers.get('access-control-allow-headers'), /Authorization/);
    assert.match(preflight.headers.get('access-control-allow-headers'), /Content-Type/);

    for (const [method, path] of [['GET', '/offline/status'], ['POST', '/offline/sync/actions'], ['GET', '/nowhere']]) {
      const answer = await call(service, method, path, { body: method === 'POST' ? {} : undefined });
      assert.ok(answer.status >= 400, `${method} ${path} without a token is refused`);
      assert.equal(answer.headers.get('access-control-allow-origin'), 'brightloom://localhost', `${method} ${path}`);
    }
  });

  it('signs in anyone, then wants the issued bearer token for status and sync', async () => {
    const login = await signIn(service);
    assert.equal(login.status, 200);
    const token = login.json.offlineToken;
    assert.ok(token);
    assert.equal(login.json.account.fernholdEmail, 'ada@fernhold.ph');
    assert.deepEqual(login.json.device, { id: login.json.device.id, deviceName: 'Laptop', platform: 'Linux x86_64', appVersion: '3.3.0' });

    assert.equal((await call(service, 'GET', '/offline/status', { token })).status, 200);
    const refused = await call(service, 'GET', '/offline/status', { token: 'forged' });
    assert.equal(refused.status, 401);
    assert.ok(refused.json.error);

    const recorded = service.requestsTo('login').at(-1);
    assert.equal(recorded.body.deviceId, 'brlm-1');
    assert.equal(recorded.headers.origin, 'brightloom://localhost');
  });

  it('answers a batch per action, reports them in the list, and later confirmations as synced', async () => {
    const { json: { offlineToken: token } } = await signIn(service);
    service.onAction('contacts.create', { status: 'skipped' });
    service.onAction('calendar.create', { status: undefined, error: 'Calendar provider refused.' });
    service.onAction('chat.message.send', null);
    const batch = await call(service, 'POST', '/offline/sync/actions', {
      token,
      body: {
        clientBatchId: 'desktop-1-a',
        actions: [
          { clientActionId: 'mail.draft.send-1-a', type: 'mail.draft.send', payload: {} },
          { clientActionId: 'contacts.create-1-b', type: 'contacts.create', payload: {} },
          { clientActionId: 'calendar.create-1-c', type: 'calendar.create', payload: {} },
          { clientActionId: 'chat.message.send-1-d', type: 'chat.message.send', payload: {} },
        ],
      },
    });
    assert.equal(batch.status, 200);
    assert.ok(batch.json.serverTime);
    const byId = Object.fromEntries(batch.json.results.map((result) => [result.clientActionId, result]));
    assert.deepEqual(Object.keys(byId), ['mail.draft.send-1-a', 'contacts.create-1-b', 'calendar.create-1-c']);
    assert.equal(byId['mail.draft.send-1-a'].status, 'pending_provider');
    assert.equal(byId['contacts.create-1-b'].status, 'skipped');
    assert.equal('status' in byId['calendar.create-1-c'], false);
    assert.equal(byId['calendar.create-1-c'].error, 'Calendar provider refused.');

    service.confirm('mail.draft.send');
    const list = await call(service, 'GET', '/offline/sync/actions?limit=200', { token });
    const mail = list.json.actions.find((result) => result.clientActionId === 'mail.draft.send-1-a');
    assert.equal(mail.status, 'synced');
    assert.ok(mail.providerConfirmedAt);
    assert.equal(mail.id, byId['mail.draft.send-1-a'].id);
  });

  it('plays scripted answers once, in order: JSON, raw text, delayed', async () => {
    service.answerNext('login', { status: 403, body: { error: 'Account locked.' } })
      .answerNext('login', { status: 502, raw: '<html>Bad gateway</html>' });
    const locked = await signIn(service);
    assert.deepEqual([locked.status, locked.json], [403, { error: 'Account locked.' }]);
    const gateway = await signIn(service);
    assert.deepEqual([gateway.status, gateway.text], [502, '<html>Bad gateway</html>']);
    assert.equal(gateway.headers.get('access-control-allow-origin'), 'brightloom://localhost');
    assert.equal((await signIn(service)).status, 200, 'then the default answer again');

    let release;
    let answered = false;
    service.answerNext('status', { delay: new Promise((resolve) => { release = resolve; }), status: 500, body: {} });
    const seen = service.requestsTo('status').length;
    const pending = call(service, 'GET', '/offline/status').then((answer) => { answered = true; return answer; });
    await service.waitForRequest('status', { count: seen + 1 });
    assert.equal(answered, false, 'held until released');
    release();
    assert.equal((await pending).status, 500);
  });
});
