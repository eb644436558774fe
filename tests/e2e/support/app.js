'use strict';
// Starting the app for a story, in two ways:
//
// - startApp(): through WebKitWebDriver and the test build of the host, so the story can drive the
//   page (click, type, run scripts, answer prompts). Resolves once the page has finished start-up.
// - launchProduct(): the product executable on its own, for what only the real program shows
//   (its window on the display, its exit status, its standard error).
//
// Each start gets a profile: a temporary home with its own XDG_DATA_HOME (where the app keeps its
// website data and its workspace database, workspace.sqlite3), XDG_CONFIG_HOME and a download
// folder named in user-dirs.dirs. Passing the same profile to a second start is how a story tests
// what survives a restart; an App reads and plants the stored workspace through store.js.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { Session, WebDriverError, request, hookSelector } = require('./webdriver');
const { waitFor, within } = require('./wait');
const network = require('./network');
const keyring = require('./keyring');
const x11 = require('./x11');
const display = require('./display');
const store = require('./store');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD_DIR = process.env.BRIGHTLOOM_BUILD_DIR || path.join(ROOT, 'build');
const PRODUCT_BINARY = process.env.BRIGHTLOOM_BINARY || path.join(BUILD_DIR, 'host', 'brightloom-groupware');
const WEBDRIVER_BINARY = process.env.BRIGHTLOOM_WEBDRIVER_BINARY
  || path.join(BUILD_DIR, 'host', 'brightloom-groupware-webdriver');
const ARTIFACTS = path.join(ROOT, 'tests', 'e2e', 'artifacts');
// Where the release before the previous one kept the workspace, in web storage; the page moves it
// into the host's database.
const STORAGE_KEY = 'brightloom.groupware.desktop.v3';
const PAGE_URL = 'brightloom://localhost/';
const SESSION_START_LIMIT_MS = 60000;

// A fresh temporary home for one app: { root, home, dataHome, configHome, cacheHome, downloads,
// appDataDir, browserLog }. appDataDir is where the host is expected to keep the website data and
// the workspace database.
function makeProfile() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brightloom-e2e-'));
  const profile = {
    root,
    home: path.join(root, 'home'),
    dataHome: path.join(root, 'data'),
    configHome: path.join(root, 'config'),
    cacheHome: path.join(root, 'cache'),
    downloads: path.join(root, 'downloads'),
    fresh: true,
  };
  for (const dir of [profile.home, profile.dataHome, profile.configHome, profile.cacheHome, profile.downloads]) {
    fs.mkdirSync(dir, { recursive: true });
  }
  profile.appDataDir = path.join(profile.dataHome, keyring.APP_ID);
  // The engine saves downloads into the user's download folder, which GLib reads from here.
  fs.writeFileSync(path.join(profile.configHome, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${profile.downloads}"\n`);
  installRecordingBrowser(profile);
  return profile;
}

// The profile's default web browser only writes down the addresses it is asked to open, one a
// line, in profile.browserLog: stories see what the app hands to the desktop, and no real browser
// ever starts.
function installRecordingBrowser(profile) {
  profile.browserLog = path.join(profile.root, 'browser.log');
  const script = path.join(profile.root, 'browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${profile.browserLog}'\n`, { mode: 0o755 });
  const applications = path.join(profile.dataHome, 'applications');
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(path.join(applications, 'e2e-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recording browser', `Exec=${script} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', '',
  ].join('\n'));
  fs.writeFileSync(path.join(profile.configHome, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=e2e-browser.desktop', 'x-scheme-handler/https=e2e-browser.desktop', '',
  ].join('\n'));
}

// The addresses the app handed to the desktop's browser so far, in order.
function openedInBrowser(profile) {
  return fs.existsSync(profile.browserLog) ? fs.readFileSync(profile.browserLog, 'utf8').split('\n').filter(Boolean) : [];
}

// What was started on each profile, newest last, each as { end() }: a story's fixture ends them
// all through the profile, restarts included (story.js).
const started = new WeakMap();

function recordStart(profile, end) {
  if (!started.has(profile)) started.set(profile, []);
  started.get(profile).push({ end });
}

function startedOn(profile) {
  return [...(started.get(profile) || [])];
}

function removeProfile(profile) {
  // The engine's helper processes may still be flushing caches for a moment after the app ends.
  fs.rmSync(profile.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

function profileEnv(profile, extra = {}) {
  return {
    ...process.env,
    HOME: profile.home,
    XDG_DATA_HOME: profile.dataHome,
    XDG_CONFIG_HOME: profile.configHome,
    XDG_CACHE_HOME: profile.cacheHome,
    ...extra,
  };
}

// A profile that was used before keeps its stored token; a fresh one starts with none, so a token
// left in the run's keyring by an earlier story cannot leak into this one.
function prepareStart(profile, { token, online }) {
  if (token !== undefined) {
    if (token) keyring.storeToken(token);
    else keyring.clearStoredToken();
  } else if (profile.fresh && network.inSandbox()) {
    keyring.clearStoredToken();
  }
  profile.fresh = false;
  if (network.inSandbox()) network.setOnline(online);
  else if (!online) throw new Error('offline stories need the e2e sandbox (scripts/test e2e)');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return false;
  }
}

function childPids(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).flatMap((task) =>
      fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
  } catch {
    return [];
  }
}

function descendantPids(pid) {
  return childPids(pid).flatMap((child) => [child, ...descendantPids(child)]);
}

// Waits until every process in `pids` has ended, killing what is left after `timeout`.
async function reap(pids, timeout) {
  const gone = await waitFor(() => pids.every((pid) => !processAlive(pid)), { timeout, what: 'the processes to end' })
    .catch(() => false);
  if (gone) return;
  for (const pid of pids) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  await waitFor(() => pids.every((pid) => !processAlive(pid)), { timeout: 5000, what: 'killed processes to end' }).catch(() => {});
}

// Keeps the last part of a process's output, to explain a failure.
function captureOutput(child) {
  const output = { text: '' };
  const keep = (chunk) => {
    output.text = (output.text + chunk.toString('utf8')).slice(-20000);
  };
  child.stdout?.on('data', keep);
  child.stderr?.on('data', keep);
  return output;
}

function exitOf(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
    else child.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

// In the page: has start-up finished? The start-up chain ends by drawing the page and showing the
// initial route, which focuses the workspace (the page's one <main>). The page's surface,
// window.brightloom, is there once its script has run.
function startupFinished() {
  // The page shows its first view before the keyring and the service answer; its start-up has
  // ended once the surface's startedUp has settled.
  const page = window.brightloom;
  if (page && !window.startedUpSeen) page.startedUp.then(() => { window.startedUpSeen = true; });
  return document.readyState === 'complete'
    && typeof page === 'object' && page !== null
    && document.activeElement !== null && document.activeElement.tagName === 'MAIN'
    && window.startedUpSeen === true;
}

function documentLoaded() {
  return document.readyState === 'complete' && location.href.startsWith('brightloom:');
}

class App extends Session {
  // Use startApp() rather than this.
  constructor(session, { driver, driverOutput, profile, options }) {
    super(session.baseUrl, session.id, session.capabilities);
    this.driver = driver;
    this.driverOutput = driverOutput;
    this.profile = profile;
    this.options = options;
  }

  // The host process that WebKitWebDriver started for this session.
  get pid() {
    if (!this.browserPid) {
      this.browserPid = childPids(this.driver.pid).find((pid) => {
        try {
          return fs.readlinkSync(`/proc/${pid}/exe`) === fs.realpathSync(WEBDRIVER_BINARY);
        } catch {
          return false;
        }
      }) || childPids(this.driver.pid)[0];
    }
    return this.browserPid;
  }

  // The app's X window (X11 only).
  async windowId() {
    return waitFor(() => x11.findWindows(this.pid)[0], { what: 'the app window on the display' });
  }

  // What works on either display server (display.js): the number of the app's windows, a mouse
  // click and key presses over its window, and closing it as its user would.
  windowCount() {
    return display.windowsOf(this.pid).length;
  }

  clickMouse(button) {
    return display.clickMouseOn(this.pid, button);
  }

  pressKeys(...chords) {
    return display.pressKeysOn(this.pid, ...chords);
  }

  closeWindow() {
    return display.closeWindowOf(this.pid);
  }

  // Polls a function in the page until it returns something truthy, and returns that.
  waitFor(script, { timeout = 10000, what = 'the page', args = [] } = {}) {
    return waitFor(() => this.executeScript(script, ...args), { timeout, what });
  }

  waitForStartup(ready = this.options.ready, timeout = 30000) {
    if (ready === 'none') return Promise.resolve(true);
    const probe = ready === 'document' ? documentLoaded : typeof ready === 'function' ? ready : startupFinished;
    return this.waitFor(probe, { timeout, what: `the page to finish start-up (${probe.name || 'custom check'})` });
  }

  // Resolves once every write the page has handed to the host so far has ended (at once when the
  // page has no surface: it has not started, or is not ours).
  whenWritten() {
    return this.executeAsyncScript(async () => {
      if (window.brightloom) await window.brightloom.whenWritten();
    });
  }

  // The workspace as stored in the host's database, once the page's writes have ended: the record
  // with its queue, newest first (null when nothing is stored). See store.js.
  async storedState() {
    await this.whenWritten();
    return store.storedWorkspace(this.profile);
  }

  // Replaces the stored workspace (a record with its queue, newest first) in the database, once the
  // page's writes have ended; reload() then starts the page on it.
  async writeStoredState(value) {
    await this.whenWritten();
    store.replaceStoredWorkspace(this.profile, value);
  }

  // What an earlier version left in web storage (null when nothing), and a way to plant it.
  legacyState() {
    return this.executeScript((key) => localStorage.getItem(key), STORAGE_KEY);
  }

  writeLegacyState(text) {
    return this.executeScript((key, value) => localStorage.setItem(key, value), STORAGE_KEY, text);
  }

  // Reloads the page (same fragment) and waits for its start-up to finish again.
  async reload() {
    await this.refresh();
    await this.waitForStartup();
  }

  // Clicks the element with this hook: clickHook('route', 'settings'), clickHook('sync-now').
  async clickHook(name, value) {
    await (await this.hook(name, value)).click();
  }

  async hookText(name, value) {
    return (await this.hook(name, value)).text();
  }

  // Types into the fields of the form with this hook, by field name; check boxes take booleans,
  // lists the value of the option to pick:
  // fillForm('offline-login-form', { loginEmail: 'ada@fernhold.ph', loginPassword: 'pw' }).
  async fillForm(formHook, values) {
    for (const [name, value] of Object.entries(values)) {
      const field = await this.find(`${hookSelector(formHook)} [name="${name}"]`);
      if ((await field.property('localName')) === 'select') {
        await (await this.find(`${hookSelector(formHook)} [name="${name}"] option[value="${value}"]`)).click();
      } else if (typeof value === 'boolean') {
        if ((await field.property('checked')) !== value) await field.click();
      } else {
        await field.clear();
        if (value !== '') await field.sendKeys(value);
      }
    }
  }

  // Presses the form's submit button, as the user would.
  async submitForm(formHook) {
    await (await this.find(`${hookSelector(formHook)} [type="submit"]`)).click();
  }

  // Takes the namespace online or offline and waits until the page has noticed.
  async setOnline(online) {
    network.setOnline(online);
    await this.waitFor((expected) => navigator.onLine === expected,
      { args: [online], what: `navigator.onLine to become ${online}` });
  }

  // File names in the profile's download folder.
  downloads() {
    return fs.readdirSync(this.profile.downloads);
  }

  // Addresses the app handed to the desktop's browser.
  openedInBrowser() {
    return openedInBrowser(this.profile);
  }

  async saveScreenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name.replace(/[^\w.-]+/g, '-')}.png`);
    fs.writeFileSync(file, await this.screenshot());
    return file;
  }

  // Ends the session and makes sure the app, the engine's helper processes and the driver are gone.
  async quit() {
    if (this.quitting) return this.quitting;
    this.quitting = (async () => {
      const app = this.pid ? [this.pid, ...descendantPids(this.pid)] : [];
      try {
        await within(this.delete(), 10000);
      } catch {
        // The app may already be gone; the processes are dealt with below either way.
      }
      await reap(app, 10000);
      if (this.driver.exitCode === null && this.driver.signalCode === null) {
        this.driver.kill('SIGTERM');
        const stopped = await within(exitOf(this.driver), 5000);
        if (!stopped) this.driver.kill('SIGKILL');
      }
    })();
    return this.quitting;
  }

  // Quits and starts again on the same profile (same website data, same keyring).
  async restart(options = {}) {
    await this.quit();
    return startApp({ ...this.options, ...options, profile: this.profile });
  }
}

// Starts the app under WebKitWebDriver and resolves with an App (a WebDriver session with extras).
// Options:
//   profile   reuse a profile (from makeProfile() or an earlier app.profile) to test a restart
//   dataHome, home   override single folders of the profile
//   env       extra environment for the driver and so for the app
//   online    network state for the start (default true)
//   token     plant this session token in the keyring first ('' removes it); by default a fresh
//             profile starts with none and a reused one keeps what is there
//   ready     'startup' (default: the page's start-up chain has ended), 'document' (the document
//             has loaded), 'none', or a function run in the page until it returns true
//   capabilities   extra W3C capabilities
async function startApp(options = {}) {
  const { online = true, token, env = {}, capabilities = {} } = options;
  const profile = options.profile || makeProfile();
  if (options.dataHome) profile.dataHome = options.dataHome;
  if (options.dataHome) profile.appDataDir = path.join(options.dataHome, keyring.APP_ID);
  if (options.home) profile.home = options.home;
  if (!fs.existsSync(WEBDRIVER_BINARY)) throw new Error(`no test build of the host at ${WEBDRIVER_BINARY}: build first (scripts/test builds it)`);
  prepareStart(profile, { token, online });

  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: profileEnv(profile, env), stdio: ['ignore', 'pipe', 'pipe'],
  });
  const driverOutput = captureOutput(driver);
  const baseUrl = `http://127.0.0.1:${port}`;
  try {
    await waitFor(async () => (await request(baseUrl, 'GET', '/status')).ready,
      { timeout: 10000, interval: 50, what: 'WebKitWebDriver to listen' });
    // The driver waits for ever for a browser that never connects (one that ended at start-up, say),
    // so the wait is bounded here and what the driver and the app wrote is told.
    const session = await within(Session.create(baseUrl, {
      'webkitgtk:browserOptions': { binary: WEBDRIVER_BINARY, args: ['--automation'] },
      ...capabilities,
    }), SESSION_START_LIMIT_MS);
    if (!session) throw new Error(`WebKitWebDriver started no session within ${SESSION_START_LIMIT_MS / 1000} s`);
    const app = new App(session, { driver, driverOutput, profile, options: { ...options, profile: undefined, token: undefined } });
    recordStart(profile, () => app.quit());
    try {
      await app.waitForStartup(options.ready);
    } catch (error) {
      const shot = await app.saveScreenshot(`startup-failure-${Date.now()}`).catch(() => null);
      if (shot) error.message += `\nWhat the window showed: ${shot}`;
      await app.quit();
      throw error;
    }
    return app;
  } catch (error) {
    if (driver.exitCode === null) {
      // What the driver launched goes with it.
      for (const pid of descendantPids(driver.pid)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      driver.kill('SIGKILL');
    }
    error.message += `\nWebKitWebDriver output:\n${driverOutput.text}`;
    throw error;
  }
}

// Starts the product executable directly. Options: profile, env (extra variables; a variable set
// to undefined is removed, e.g. { DISPLAY: undefined }), online, token (as for startApp).
// Resolves with { child, pid, profile, exited (a promise of { code, signal, stdout, stderr }), stderrSoFar(),
// windowId() (X11 only), window() (the X window id or the compositor's record of it), close(),
// kill() }.
async function launchProduct(options = {}) {
  const { online = true, token } = options;
  if (!fs.existsSync(PRODUCT_BINARY)) throw new Error(`no build of the host at ${PRODUCT_BINARY}: build first`);
  const profile = options.profile || makeProfile();
  prepareStart(profile, { token, online });
  const env = profileEnv(profile, options.env);
  for (const [name, value] of Object.entries(options.env || {})) if (value === undefined) delete env[name];
  const child = spawn(PRODUCT_BINARY, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const stdout = [];
  const stderr = [];
  child.stdout.on('data', (chunk) => stdout.push(chunk));
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const exited = exitOf(child).then((status) => ({
    ...status,
    stdout: Buffer.concat(stdout).toString('utf8'),
    stderr: Buffer.concat(stderr).toString('utf8'),
  }));
  const product = {
    child,
    pid: child.pid,
    profile,
    exited,
    // What the process wrote to standard error so far.
    stderrSoFar: () => Buffer.concat(stderr).toString('utf8'),
    windowId: () => waitFor(() => x11.findWindows(child.pid)[0], { timeout: 20000, what: 'the app window on the display' }),
    window: () => display.waitForWindow(child.pid),
    // Like the user clicking the window's close button; resolves with the exit.
    async close() {
      await display.closeWindowOf(child.pid);
      const exit = await within(exited, 20000);
      if (!exit) throw new Error('the app did not exit within 20 s of being asked to close its window');
      return exit;
    },
    kill(signal = 'SIGKILL') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      return exited;
    },
  };
  recordStart(profile, () => product.kill());
  return product;
}

module.exports = {
  startApp, launchProduct, makeProfile, removeProfile, startedOn, openedInBrowser, App, WebDriverError, childPids, processAlive,
  ROOT, PRODUCT_BINARY, WEBDRIVER_BINARY, STORAGE_KEY, PAGE_URL,
};
