'use strict';
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).
// User stories about what keeps a session token and the workspace to themselves: each token belongs
// to one workspace and one service in the keyring; the page uses no answer that a redirect or
// another address gave; the service on this machine is never reached through a proxy; the product
// opens no inspector; web content runs inside bubblewrap; and the data folder is the user's alone.

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const {
  useStory, waitFor, storedItems, storeToken, clearStoredToken, readStoredToken, showView, connectToService, signIn,
  queueDraft, bannerTexts,
} = require('./support');

const STORY = { timeout: 180000 };
const REDIRECTED = 'The Brightloom service answered with a redirect to another address.';

const bearers = (service) => service.requests.map((request) => request.headers.authorization).filter(Boolean);

describe('Two workspaces on one keyring', STORY, () => {
  const story = useStory();
  let ada;
  let bob;
  let first;
  let second;
  let adaToken;

  before(async () => {
    first = await story.startService();
    second = await story.startService();
    // Both started before Ada signs in: the first start of a story's profile empties the run's keyring.
    ada = await story.startApp();
    bob = await story.startApp();
    adaToken = await connectToService(ada, first);
  });

  it('a workspace that never signed in sends no token, not even after a restart', async () => {
    await showView(bob, 'settings');
    await bob.fillForm('settings-form', { apiBase: second.url, autoSync: false });
    await bob.submitForm('settings-form');
    await bob.waitFor((base) => brightloom.state.account.apiBase === base, { args: [second.url], what: 'Bob\'s API base to be saved' });
    bob = await bob.restart();
    assert.equal(await bob.executeScript(() => brightloom.state.session.offlineToken), '');
    assert.deepEqual(bearers(second), [], 'Ada\'s token never reached the other service');
    const items = storedItems();
    assert.deepEqual(items.map((item) => item.attributes.origin), [first.url], 'one item, Ada\'s, for the service that issued it');
    assert.equal(items[0].attributes.workspace, await ada.executeScript(() => brightloom.state.workspaceId));
  });

  it('one workspace losing its session leaves the other signed in', async () => {
    await showView(bob, 'settings');
    await signIn(bob, { email: 'bob@fernhold.ph', password: 'correct horse' });
    const bobToken = await bob.executeScript(() => brightloom.state.session.offlineToken);
    await waitFor(() => storedItems().some((item) => item.secret === bobToken), { what: 'Bob\'s token in the keyring' });
    assert.notEqual(bobToken, adaToken);
    second.revokeTokens();
    await showView(bob, 'settings');
    await bob.clickHook('refresh-status');
    await waitFor(() => storedItems().length === 1, { what: 'Bob\'s item to go' });
    assert.deepEqual(storedItems().map((item) => item.secret), [adaToken]);

    const seen = first.requestsTo('status').length;
    ada = await ada.restart();
    const refresh = await first.waitForRequest('status', { count: seen + 1 });
    assert.equal(refresh.headers.authorization, `Bearer ${adaToken}`);
    assert.equal(await ada.executeScript(() => brightloom.state.session.offlineToken), adaToken);
    assert.deepEqual(bearers(second).filter((bearer) => bearer === `Bearer ${adaToken}`), []);
  });
});

describe('A workspace of an earlier version, which kept one token for the whole desktop account', STORY, () => {
  const story = useStory();

  // The record as an earlier version left it: no workspace identifier, and the origin that issued
  // the token only when that version recorded it.
  async function startEarlier(service, session) {
    const app = await story.startApp();
    const stored = await app.storedState();
    delete stored.workspaceId;
    await app.writeStoredState({ ...stored, account: { ...stored.account, apiBase: service.url }, session: { ...stored.session, ...session } });
    clearStoredToken();
    storeToken('brt-earlier');
    service.acceptToken('brt-earlier');
    await app.reload();
    return app;
  }

  it('keeps its session when its record names the service that issued the token', async () => {
    const service = await story.startService();
    const app = await startEarlier(service, { tokenOrigin: service.url });
    const status = await service.waitForRequest('status');
    assert.equal(status.headers.authorization, 'Bearer brt-earlier');
    const workspace = await app.executeScript(() => brightloom.state.workspaceId);
    assert.match(workspace, /^ws-/);
    await waitFor(() => storedItems().length === 1 && storedItems()[0].attributes.workspace === workspace,
      { what: 'the token to be kept as this workspace\'s' });
    assert.deepEqual(storedItems()[0], { secret: 'brt-earlier', attributes: { application: 'ph.fernhold.groupware', workspace, origin: service.url } });
  });

  it('signs in once more when its record does not say who issued the token, and leaves that token alone', async () => {
    const service = await story.startService();
    const app = await startEarlier(service, { tokenOrigin: undefined });
    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), '');
    assert.deepEqual(service.requests, []);
    assert.deepEqual(storedItems().map((item) => [item.secret, item.attributes.workspace]), [['brt-earlier', undefined]]);
  });
});

describe('A service that redirects elsewhere', STORY, () => {
  const story = useStory();
  let service;
  let elsewhere;
  let app;

  before(async () => {
    service = await story.startService();
    elsewhere = await story.startService();
    app = await story.startApp();
  });

  const redirectTo = (endpoint) => service.answerNext(endpoint, { redirect: `${elsewhere.url}/offline/${endpoint}` });
  const bannerSaysRedirected = () => app.waitFor((text) => document.querySelector('[data-status-banner]').textContent.includes(text),
    { args: [REDIRECTED], what: 'the banner to say the service redirected' });

  it('a redirected sign-in sends the password nowhere else and signs nobody in', async () => {
    await showView(app, 'settings');
    await app.fillForm('settings-form', { apiBase: service.url, autoSync: false });
    await app.submitForm('settings-form');
    await app.waitFor((base) => brightloom.state.account.apiBase === base, { args: [service.url], what: 'the API base to be saved' });
    redirectTo('login');
    await signIn(app, { email: 'ada@fernhold.ph', password: 'correct horse' });
    await bannerSaysRedirected();
    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), '');
    assert.equal(readStoredToken(), '');
  });

  it('a redirected status refresh or sync batch sends nothing elsewhere and adopts no token', async () => {
    await signIn(app, { email: 'ada@fernhold.ph', password: 'correct horse' });
    const token = await app.executeScript(() => brightloom.state.session.offlineToken);
    assert.ok(token, 'signed in');

    redirectTo('status');
    await showView(app, 'settings');
    await app.clickHook('refresh-status');
    await bannerSaysRedirected();

    await queueDraft(app, { to: 'grace@fernhold.ph', subject: 'Figures', body: 'The draft body' });
    redirectTo('sync');
    await showView(app, 'dashboard');
    await app.clickHook('sync-now');
    await app.waitFor(() => brightloom.state.queue[0].status === 'sync-failed', { what: 'the batch to fail' });
    await bannerSaysRedirected();

    assert.deepEqual(elsewhere.requests, [], 'nothing reached the other address');
    assert.equal(await app.executeScript(() => brightloom.state.session.offlineToken), token, 'the token held stays');
    await waitFor(() => readStoredToken() === token, { what: 'the keyring to keep the same token' });
    assert.ok((await bannerTexts(app))[0].includes('check the API base URL in Settings'));
  });
});

// A listener that records every connection and answers none: a proxy that must see nothing.
async function startRecordingListener() {
  const connections = [];
  const server = net.createServer((socket) => {
    connections.push(socket.remoteAddress);
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { connections, port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

describe('A proxy in the environment', STORY, () => {
  const story = useStory();

  // WebKitWebDriver itself would send its own connection to the app through the proxy, so the app
  // signs in under the driver first and then starts on its own with the proxy set: its status
  // refresh at start-up carries the token.
  it('never carries requests to the service on this machine', async () => {
    const proxy = await startRecordingListener();
    try {
      const { service, app, token } = await story.startSignedIn();
      await app.quit();
      const seen = service.requestsTo('status').length;
      const proxyUrl = `http://127.0.0.1:${proxy.port}`;
      const product = await story.launchProduct({ profile: app.profile, env: { http_proxy: proxyUrl, https_proxy: proxyUrl } });
      const refresh = await service.waitForRequest('status', { count: seen + 1 });
      assert.equal(refresh.headers.authorization, `Bearer ${token}`, 'the request went straight to the service');
      assert.deepEqual(proxy.connections, [], 'the proxy saw nothing');
      await product.close();
    } finally {
      await proxy.close();
    }
  });
});

function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function descendants(pid) {
  const children = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(fs.readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      if (parent === pid) children.push(Number(entry));
    } catch { /* gone meanwhile */ }
  }
  return children.flatMap((child) => [child, ...descendants(child)]);
}

const exeOf = (pid) => { try { return fs.readlinkSync(`/proc/${pid}/exe`); } catch { return ''; } };
const parentOf = (pid) => Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]);

describe('The product on its own', STORY, () => {
  const story = useStory();

  it('opens no inspector when the environment asks for one, and says it ignored the variables', async () => {
    const port = 9339;
    const product = await story.launchProduct({
      env: { WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port}`, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port + 1}` },
    });
    await product.window();
    await waitFor(() => descendants(product.pid).some((pid) => exeOf(pid).endsWith('WebKitWebProcess')), { what: 'the web process' });
    assert.match(product.stderrSoFar(), /ignoring WEBKIT_INSPECTOR_HTTP_SERVER, WEBKIT_INSPECTOR_SERVER: the web inspector is not available/);
    assert.equal(await listening(port), false, 'nothing listens on the inspector port');
    assert.equal(await listening(port + 1), false);
  });

  it('runs its web content inside bubblewrap', async () => {
    const product = await story.launchProduct();
    await product.window();
    const web = await waitFor(() => descendants(product.pid).find((pid) => exeOf(pid).endsWith('WebKitWebProcess')),
      { what: 'the web process' });
    const chain = [];
    for (let pid = parentOf(web); pid !== product.pid && pid > 1; pid = parentOf(pid)) chain.push(exeOf(pid));
    assert.ok(chain.length > 0 && chain.every((exe) => exe === '/usr/bin/bwrap'), `the web process's parents: ${chain.join(', ')}`);
    // Inside, the home folder is not there to read.
    const home = product.profile.home;
    const rootOfWeb = `/proc/${web}/root`;
    assert.equal(fs.existsSync(path.join(rootOfWeb, home)), false, `${home} is not in the web process's view`);
  });

  it('keeps its data folder to the user: a looser one is made private at start, once, and stays so', async () => {
    const profile = story.makeProfile();
    const folder = profile.appDataDir;
    fs.mkdirSync(path.join(folder, 'storage'), { recursive: true, mode: 0o755 });
    fs.chmodSync(folder, 0o755);
    fs.writeFileSync(path.join(folder, 'cookies'), '', { mode: 0o644 });
    let product = await story.launchProduct({ profile });
    await product.window();
    assert.match(product.stderrSoFar(), /made 3 entries of .* readable by you alone/);
    await product.close();

    const modes = [];
    const walk = (entry) => {
      const info = fs.lstatSync(entry);
      if (!info.isSymbolicLink()) modes.push([path.relative(folder, entry) || '.', info.mode & 0o777]);
      if (info.isDirectory()) for (const name of fs.readdirSync(entry)) walk(path.join(entry, name));
    };
    walk(folder);
    assert.ok(modes.length > 3, 'the engine wrote its data there');
    const loose = modes.filter(([, mode]) => (mode & 0o077) !== 0);
    assert.deepEqual(loose, [], 'everything, including what the engine made, is the user\'s alone');

    product = await story.launchProduct({ profile });
    await product.window();
    assert.doesNotMatch(product.stderrSoFar(), /readable by you alone/, 'nothing to say the second time');
  });
});
