'use strict';
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).
// User stories about the session: signing in through Settings, staying signed in across restarts
// with the token in the desktop's keyring and nowhere else, losing the session when the service
// refuses the token, and a script that tries to send the window, token bridge and all, to another site.

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');

const {
  useStory, readStoredToken, clearStoredToken, waitFor,
  showView, connectToService, signIn, shownText, bannerTexts, filesContaining,
} = require('./support');

const STORY = { timeout: 180000 };
const EXPIRED = 'Your Brightloom session has expired. Sign in again.';

function bearerOf(request) {
  return request.headers.authorization;
}

describe('A user signs in once and stays signed in', STORY, () => {
  const story = useStory();
  let service;
  let app;
  let profile;
  let token;
  let deviceId;

  before(async () => {
    service = await story.startService();
    app = await story.startApp();
    profile = app.profile;
  });

  it('signs in through Settings: the token is in the keyring, and not in web storage', async () => {
    token = await connectToService(app, service, { email: 'ada@fernhold.ph', password: 'correct horse' });

    const login = service.requestsTo('login').at(-1);
    assert.equal(login.body.email, 'ada@fernhold.ph');
    assert.equal(login.body.password, 'correct horse');
    assert.equal(login.headers.origin, 'brightloom://localhost');
    assert.equal(readStoredToken(), token);
    assert.equal(await shownText(app, 'account-email'), 'ada@fernhold.ph');
    assert.equal(await shownText(app, 'account-name'), 'Ada Lovelace');

    const storage = await app.executeScript(() => Object.entries(localStorage));
    for (const [key, value] of storage) assert.ok(!value.includes(token), `web storage item ${key} holds no token`);
    const stored = await app.storedState();
    assert.ok(stored, 'the workspace is stored');
    assert.equal('offlineToken' in stored.session, false);
    assert.ok(!JSON.stringify(stored).includes(token), 'the stored workspace holds no token');
    deviceId = stored.device.id;
  });

  it('leaves no trace of the token anywhere in its folders once closed', async () => {
    assert.ok(token, 'signed in by the story before');
    await app.quit();
    assert.deepEqual(filesContaining(profile.root, token), []);
    // The same search does find what the app did store, the device identifier in the workspace database.
    assert.ok(filesContaining(profile.dataHome, deviceId).length > 0, 'the search reaches the stored workspace');
  });

  it('is signed in again at the next start, and the status is refreshed with the stored token', async () => {
    const seen = service.requestsTo('status').length;
    app = await story.startApp({ profile });

    const refresh = await service.waitForRequest('status', { count: seen + 1 });
    assert.equal(bearerOf(refresh), `Bearer ${token}`);
    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), token);
    assert.equal(await shownText(app, 'account-email'), 'ada@fernhold.ph');
    assert.doesNotMatch((await bannerTexts(app))[0], /Not checked yet/);
  });

  it('keeps the window, and with it the token, on the app when a script sends the window to another site', async () => {
    const visits = [];
    const site = http.createServer((request, response) => {
      visits.push(request.url);
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><title>Somewhere else</title>');
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    const address = `http://127.0.0.1:${site.address().port}/sign-in`;
    try {
      await app.executeScript(() => { window.e2eSameDocument = true; });
      await app.executeScript((url) => { location.href = url; }, address);
      await waitFor(() => app.openedInBrowser().includes(address), { what: 'the other site to be handed to the browser' });
      assert.deepEqual(visits, [], 'the app itself never loaded the other site');
    } finally {
      site.close();
    }
    assert.equal(await app.executeScript(() => window.e2eSameDocument === true && brightloom.state.session.offlineToken), token);
    const loaded = await app.executeAsyncScript(() => window.webkit.messageHandlers.sessionToken.postMessage({ op: 'load', workspace: brightloom.state.workspaceId, origin: brightloom.state.session.tokenOrigin }));
    assert.equal(loaded, token, 'the bridge still answers the app page');
    assert.equal(readStoredToken(), token, 'the keyring item is unchanged');
  });

  it('is signed out when the service refuses the token, and the keyring item goes too', async () => {
    service.revokeTokens();
    await showView(app, 'settings');
    await app.clickHook('refresh-status');

    await app.waitFor((message) => document.querySelector('[data-status-banner]').textContent.includes(message),
      { args: [EXPIRED], what: 'the banner to say the session expired' });
    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), '');
    await waitFor(() => readStoredToken() === '', { what: 'the keyring item to be removed' });
  });

  it('starts signed out after that, without asking the service anything', async () => {
    const seen = service.requests.length;
    app = await app.restart();

    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), '');
    assert.equal(service.requests.length, seen, 'no request at start-up');
    await showView(app, 'settings');
    await app.clickHook('refresh-status');
    await app.waitFor(() => document.querySelector('[data-status-banner]').textContent.includes('Sign in to Brightloom Groupware first.'),
      { what: 'the banner to ask for a sign-in' });
    assert.equal(service.requests.length, seen, 'still no request');
  });
});

describe('A user points the app at another service', STORY, () => {
  const story = useStory();
  let first;
  let second;
  let app;

  before(async () => {
    first = await story.startService();
    second = await story.startService();
    app = await story.startApp();
  });

  it('is signed out here and in the keyring, and the other service never sees the token', async () => {
    const token = await connectToService(app, first);
    await app.fillForm('settings-form', { apiBase: second.url });
    await app.submitForm('settings-form');
    await app.waitFor((base) => brightloom.state.account.apiBase === base, { args: [second.url], what: 'the new API base to be saved' });

    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), '');
    await waitFor(() => readStoredToken() === '', { what: 'the keyring item to be removed' });
    await app.waitFor((origin) => document.querySelector('[data-status-banner]').textContent.includes(`another service (${origin})`),
      { args: [second.url], what: 'the banner to ask for a sign-in to the new service' });
    // Saving with "Sync when online" on started a sync check; signed out, it sent nothing anywhere.
    assert.deepEqual(second.requests, []);

    await signIn(app, { email: 'ada@fernhold.ph', password: 'correct horse' });
    const login = second.requestsTo('login').at(-1);
    assert.equal(login.headers.authorization, undefined, 'the old token did not go along');
    assert.ok(second.requests.every((request) => request.headers.authorization !== `Bearer ${token}`), 'nor did it go later');
    const fresh = await app.executeScript(() => brightloom.state.session.offlineToken);
    assert.ok(fresh && fresh !== token, 'signed in to the new service');
    await waitFor(() => readStoredToken() === fresh, { what: 'the new token to reach the keyring' });
  });

  it('refuses an address that would carry the password in the clear, next to the field, and keeps the saved one', async () => {
    await app.fillForm('settings-form', { apiBase: 'http://203.0.113.7:8080' });
    await app.submitForm('settings-form');
    const note = await app.waitFor(() => document.querySelector('[data-field-message="apiBase"]')?.textContent,
      { what: 'the message under the API base field' });
    assert.match(note, /^Use an address starting with https:\/\/\./);
    assert.equal((await app.storedState()).account.apiBase, second.url);
    assert.equal(await app.executeScript(() => document.querySelector('[data-settings-form] [name="apiBase"]').value),
      'http://203.0.113.7:8080', 'what was typed stays to be corrected');
  });
});

describe('A desktop without a keyring', STORY, () => {
  const story = useStory();
  let service;
  let app;

  before(async () => {
    clearStoredToken();
    const bus = await story.startBusWithoutKeyring();
    service = await story.startService();
    app = await story.startApp({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  });

  it('signs in for this run, and the banners say why it will not last and what to do', async () => {
    await showView(app, 'settings');
    await app.fillForm('settings-form', { apiBase: service.url });
    await app.submitForm('settings-form');
    await app.waitFor((base) => brightloom.state.account.apiBase === base, { args: [service.url], what: 'the API base to be saved' });
    await signIn(app, { email: 'ada@fernhold.ph', password: 'correct horse' });

    assert.ok(await app.executeScript(() => brightloom.state.session.offlineToken), 'signed in for this run');
    await app.waitFor(() => [...document.querySelectorAll('[data-status-banner]')]
      .every((banner) => banner.textContent.includes('no keyring could keep your session')),
    { what: 'both banners to tell that the sign-in lasts only until the app closes' });
    const [banner] = await bannerTexts(app);
    assert.match(banner, /signed in only until the app closes/);
    assert.match(banner, /GNOME Keyring or KeePassXC/);
    assert.equal(readStoredToken(), '', 'nothing reached the run\'s keyring either');
  });

  it('starts signed out the next time, as the banner said', async () => {
    const seen = service.requests.length;
    app = await app.restart();
    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), '');
    assert.equal(service.requests.length, seen, 'no request at start-up');
    for (const text of await bannerTexts(app)) assert.doesNotMatch(text, /keyring/);
  });
});
