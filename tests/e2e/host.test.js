'use strict';
// User stories about the desktop host itself: its window, its exit, the content it serves to the
// page and where it keeps the page's data. Page behaviour has stories of its own.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const {
  startApp, launchProduct, removeProfile, windowInfo, iconSizes, screenSize, pressKeys, clickMouse, findWindows, waitFor, ROOT,
} = require('./support');

const DIST = path.join(ROOT, 'dist');
const TITLE = 'Brightloom Groupware';
const STORY = { timeout: 120000 };

function distFile(name) {
  return fs.readFileSync(path.join(DIST, name), 'utf8');
}

function isRunning(product) {
  return product.child.exitCode === null && product.child.signalCode === null;
}

describe('The user starts Brightloom Groupware', STORY, () => {
  let product;
  let windowId;
  before(async () => {
    product = await launchProduct();
    windowId = await product.windowId();
  });
  after(async () => {
    await product.kill();
    removeProfile(product.profile);
  });

  it('sees one window titled "Brightloom Groupware" with an inner area of 1280 × 840, centred on the screen', () => {
    assert.deepEqual(findWindows(product.pid), [windowId], 'exactly one window');
    const window = windowInfo(windowId);
    const screen = screenSize();
    assert.equal(window.title, TITLE);
    assert.deepEqual([window.width, window.height], [1280, 840]);
    assert.ok(Math.abs(window.x + window.width / 2 - screen.width / 2) <= 1, `centred across: x = ${window.x}`);
    assert.ok(Math.abs(window.y + window.height / 2 - screen.height / 2) <= 1, `centred down: y = ${window.y}`);
  });

  it('has a window that tells the window manager its minimum of 960 × 680 and sets no maximum', () => {
    const window = windowInfo(windowId);
    assert.deepEqual(window.minSize, { width: 960, height: 680 });
    assert.equal(window.maxSize, null);
  });

  it('shows the app\'s icon on the window as one 256 × 256 picture, the largest X11 can carry', () => {
    assert.deepEqual(iconSizes(windowId), [{ width: 256, height: 256 }]);
  });

  it('closes the window and the app ends at once with status 0, without asking anything', async () => {
    const exit = await product.close();
    assert.deepEqual([exit.code, exit.signal], [0, null], `stderr: ${exit.stderr}`);
  });
});

describe('A second launch while the first one runs', STORY, () => {
  const launched = [];
  after(async () => {
    for (const product of launched) {
      await product.kill();
      removeProfile(product.profile);
    }
  });

  it('starts an independent second process with its own window, which outlives the first', async () => {
    const first = await launchProduct();
    launched.push(first);
    const firstWindow = await first.windowId();
    const second = await launchProduct({ profile: first.profile });
    launched.push(second);
    const secondWindow = await second.windowId();

    assert.notEqual(second.pid, first.pid);
    assert.notEqual(secondWindow, firstWindow);
    assert.equal(windowInfo(secondWindow).title, TITLE);
    assert.ok(isRunning(first) && isRunning(second), 'both keep running: no single-instance hand-over');

    const firstExit = await first.close();
    assert.equal(firstExit.code, 0);
    assert.ok(isRunning(second), 'closing the first window leaves the second app running');
    assert.equal((await second.close()).code, 0);
  });
});

describe('Started where there is no display', STORY, () => {
  it('writes the toolkit failure to standard error and exits with status 101', async () => {
    const product = await launchProduct({ env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
    try {
      const exit = await product.exited;
      assert.equal(exit.code, 101, `stderr: ${exit.stderr}`);
      assert.match(exit.stderr, /Failed to initialize gtk backend!: \S/);
    } finally {
      await product.kill();
      removeProfile(product.profile);
    }
  });
});

describe('The page in the window', STORY, () => {
  let app;
  before(async () => { app = await startApp(); });
  after(async () => {
    await app.quit();
    removeProfile(app.profile);
  });

  it('comes with its style sheet, script and images, all served by the app', async () => {
    const page = await app.waitFor(() => {
      const images = [...document.images];
      if (images.length === 0 || !images.every((image) => image.complete)) return null;
      const sheet = [...document.styleSheets].find((s) => s.href && s.href.endsWith('/styles.css'));
      return {
        url: location.href,
        sheetRules: sheet ? sheet.cssRules.length : 0,
        // Only the stylesheet hides the inactive views: exactly one shown means it applies.
        shownViews: [...document.querySelectorAll('[data-view]')]
          .filter((view) => getComputedStyle(view).display !== 'none').map((view) => view.dataset.view),
        images: images.map((image) => ({ src: image.src, width: image.naturalWidth })),
        scriptRan: typeof state === 'object' && typeof render === 'function',
      };
    }, { what: 'every image of the page to finish loading' });

    assert.match(page.url, /^brightloom:\/\/localhost\//);
    assert.ok(page.sheetRules > 0, 'the style sheet was parsed');
    assert.equal(page.shownViews.length, 1, `views shown: ${page.shownViews}`);
    assert.ok(page.scriptRan, 'the page script defined its globals');
    for (const image of page.images) {
      assert.match(image.src, /^brightloom:\/\/localhost\/assets\/[\w-]+\.svg$/);
      assert.ok(image.width > 0, `${image.src} was decoded`);
    }
  });

  it('answers the page\'s requests from the compiled-in files, and with the page itself for anything else', async () => {
    const cases = [
      { url: 'brightloom://localhost', file: 'index.html', type: 'text/html' },
      { url: 'brightloom://localhost/', file: 'index.html', type: 'text/html' },
      { url: '/styles.css?v=2#top', file: 'styles.css', type: 'text/css' },
      { url: '/assets/', file: 'index.html', type: 'text/html' },
      { url: '/index', file: 'index.html', type: 'text/html' },
      { url: '/%61pp.js', file: 'app.js', type: 'text/javascript' },
      { url: '/APP.JS', file: 'index.html', type: 'text/html' },
      { url: '/missing.svg', file: 'index.html', type: 'image/svg+xml' },
      { url: '/assets/support_tile.svg', file: 'assets/support_tile.svg', type: 'image/svg+xml' },
      { url: '/app.js', method: 'POST', body: 'ignored', file: 'app.js', type: 'text/javascript' },
      // A HEAD answer has the same status and headers; the engine may drop its body.
      { url: '/styles.css', method: 'HEAD', type: 'text/css' },
      // Another host is another origin, so its Access-Control-Allow-Origin stays hidden from fetch.
      { url: 'brightloom://other/', file: 'index.html', type: 'text/html', crossOrigin: true },
    ];
    const answers = await app.executeAsyncScript(async (list) => Promise.all(list.map(async (c) => {
      try {
        const response = await fetch(c.url, { method: c.method || 'GET', body: c.body });
        return {
          status: response.status,
          type: response.headers.get('Content-Type'),
          origin: response.headers.get('Access-Control-Allow-Origin'),
          body: await response.text(),
        };
      } catch (error) {
        return { error: String(error) };
      }
    })), cases);

    cases.forEach((c, i) => {
      const answer = answers[i];
      const label = `${c.method || 'GET'} ${c.url}`;
      assert.equal(answer.error, undefined, `${label}: ${answer.error}`);
      assert.equal(answer.status, 200, label);
      assert.equal(answer.type, c.type, `${label}: Content-Type`);
      if (!c.crossOrigin) assert.equal(answer.origin, 'brightloom://localhost', `${label}: Access-Control-Allow-Origin`);
      if (c.file) assert.ok(answer.body === distFile(c.file), `${label}: the body is dist/${c.file} (is the build older than dist/?)`);
    });
  });

  it('follows the brand link to #dashboard without loading the page again', async () => {
    await app.clickHook('route', 'mail');
    await app.executeScript(() => { window.sameDocument = true; });
    await (await app.find('a[data-route="dashboard"]')).click();
    await app.waitFor(() => location.hash === '#dashboard', { what: 'the #dashboard fragment' });
    assert.equal(await app.executeScript(() => window.sameDocument), true, 'the page was not reloaded');
  });

  it('steps back and forward through earlier views\' addresses with the mouse\'s side buttons, leaving the view shown', async () => {
    await app.clickHook('route', 'mail');
    await (await app.find('.topnav [data-route="suite"]')).click();
    await app.executeScript(() => {
      window.buttonsSeen = [];
      for (const type of ['mousedown', 'mouseup']) addEventListener(type, (event) => window.buttonsSeen.push(`${type} ${event.button}`), true);
    });
    const shownView = () => app.executeScript(() => document.querySelector('[data-view].is-active').dataset.view);
    const windowId = await app.windowId();

    clickMouse(windowId, 8);
    await app.waitFor(() => location.hash === '#mail', { what: 'the address to step back to #mail' });
    assert.equal(await shownView(), 'suite');
    clickMouse(windowId, 9);
    await app.waitFor(() => location.hash === '#suite', { what: 'the address to step forward to #suite' });
    assert.equal(await shownView(), 'suite');
    assert.deepEqual(await app.executeScript(() => window.buttonsSeen), ['mousedown 3', 'mouseup 3', 'mousedown 4', 'mouseup 4']);
  });

  it('hands links to the online apps to the desktop\'s browser and opens no window of its own', async () => {
    await (await app.find('a.side-link[href$="/mail/"]')).click();
    await waitFor(() => app.openedInBrowser().length === 1, { what: 'the browser to be asked' });
    assert.deepEqual(app.openedInBrowser(), ['https://cloud.fernhold.ph/mail/']);

    // The guest link opens through window.open(…, "noopener,noreferrer"); only web addresses leave.
    await app.clickHook('route', 'chat');
    for (const link of ['file:///etc/hostname', '  https://cloud.fernhold.ph/meet/guest/e2e  ']) {
      const field = await app.hook('guest-link-input');
      await field.clear();
      await field.sendKeys(link);
      await app.clickHook('open-guest-link');
    }
    await waitFor(() => app.openedInBrowser().length === 2, { what: 'the browser to be asked again' });
    assert.deepEqual(app.openedInBrowser(), ['https://cloud.fernhold.ph/mail/', 'https://cloud.fernhold.ph/meet/guest/e2e']);
    assert.equal(findWindows(app.pid).length, 1, 'still one window');
    assert.equal(await app.executeScript(() => location.origin), 'brightloom://localhost');
  });

  it('can\'t be made smaller than 960 × 680, and can be made larger', async () => {
    const inner = () => app.executeScript(() => [innerWidth, innerHeight]);
    assert.deepEqual(await inner(), [1280, 840]);

    await app.setWindowRect({ width: 400, height: 300 });
    await waitFor(async () => (await inner())[0] === 960, { what: 'the window to settle at its minimum' });
    assert.deepEqual(await inner(), [960, 680]);

    await app.setWindowRect({ width: 1800, height: 1000 });
    await waitFor(async () => (await inner())[0] === 1800, { what: 'the window to grow' });
    assert.deepEqual(await inner(), [1800, 1000]);

    await app.setWindowRect({ width: 1280, height: 840 });
    await waitFor(async () => (await inner())[0] === 1280, { what: 'the window to return to 1280 × 840' });
  });

  it('keeps its zoom when the user presses the usual zoom shortcuts', async () => {
    const view = () => app.executeScript(() => ({
      ratio: devicePixelRatio, scale: visualViewport.scale, width: innerWidth, height: innerHeight,
    }));
    const before = await view();
    await app.executeScript(() => {
      window.keysSeen = [];
      addEventListener('keydown', (event) => {
        if (event.ctrlKey && !['Control', 'Shift', 'Alt', 'Meta'].includes(event.key)) window.keysSeen.push(event.key);
      });
    });

    pressKeys(await app.windowId(), 'ctrl+plus', 'ctrl+equal', 'ctrl+minus', 'ctrl+0');
    // The page receives the keys, so they did reach the window; nothing turns them into zoom.
    const keys = await app.waitFor(() => window.keysSeen.length >= 4 && window.keysSeen, { what: 'the key presses to reach the page' });
    assert.deepEqual(keys, ['+', '=', '-', '0']);
    assert.deepEqual(await view(), before);
    assert.equal(before.ratio, 1);
    assert.equal(before.scale, 1);
  });
});

describe('Website data', STORY, () => {
  let app;
  let site;
  before(async () => {
    // A plain web site on loopback that sets a cookie, to see where the engine keeps cookies.
    site = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html', 'Set-Cookie': 'e2e-visit=remembered; Max-Age=3600; Path=/' });
      response.end('<!doctype html><title>Cookie jar</title>');
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  });
  after(async () => {
    await app?.quit();
    if (app) removeProfile(app.profile);
    site.close();
  });

  it('survives a restart, in the app\'s folder under XDG_DATA_HOME, cookies in its text file', async () => {
    app = await startApp();
    const { profile } = app;
    assert.ok(fs.statSync(profile.appDataDir).isDirectory(), `${profile.appDataDir} was created`);
    const device = (await app.storedState()).device.id;
    assert.match(device, /^brlm-/);
    await app.executeScript(() => localStorage.setItem('e2e-note', 'kept across restarts'));
    await app.navigate(`http://127.0.0.1:${site.address().port}/`);
    assert.equal(await app.title(), 'Cookie jar');

    await app.quit();
    assert.ok(fs.readdirSync(profile.appDataDir, { recursive: true }).some((name) => /localstorage/i.test(name)),
      'the engine keeps local storage in the folder');
    const cookies = fs.readFileSync(path.join(profile.appDataDir, 'cookies'), 'utf8');
    assert.match(cookies, /e2e-visit\tremembered/);
    assert.ok(!fs.existsSync(path.join(profile.home, '.local', 'share', 'ph.fernhold.groupware')), 'nothing under HOME/.local/share');

    app = await startApp({ profile });
    assert.equal(await app.executeScript(() => localStorage.getItem('e2e-note')), 'kept across restarts');
    assert.equal((await app.storedState()).device.id, device, 'the device keeps its identity');
  });
});
