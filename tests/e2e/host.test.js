'use strict';
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).
// User stories about the desktop host itself: its window, its exit, the content it serves to the
// page and where it keeps the page's data. Page behaviour has stories of its own.

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const {
  useStory, windowInfo, windowsOf, windowTitle, screenSize, waitFor, within, x11Only, waylandOnly,
  findWindows, hideWindow, focusedWindow, iconSizes, startDragSource, dragBetween, sleep, ROOT, recordStored, storeFile,
} = require('./support');

const PAGE = path.join(ROOT, 'page');
const TITLE = 'Brightloom Groupware';
const STORY = { timeout: 120000 };

// A file of page/ as the build compiles it in: with the project's version in place.
function pageFile(name) {
  const { version } = require('../../package.json');
  return fs.readFileSync(path.join(PAGE, name), 'utf8').replaceAll('@BRIGHTLOOM_VERSION@', version);
}

function isRunning(product) {
  return product.child.exitCode === null && product.child.signalCode === null;
}

describe('The user starts Brightloom Groupware', STORY, () => {
  const story = useStory();
  let product;
  let shown; // the X window id, or the compositor's record of the window
  before(async () => {
    product = await story.launchProduct();
    shown = await product.window();
  });

  it('sees one window titled "Brightloom Groupware" with an inner area of 1280 × 840, centred on the screen (X11 only)',
    x11Only('the compositor decides where a window goes on Wayland; its position and size are read from X'), () => {
      assert.deepEqual(windowsOf(product.pid), [shown], 'exactly one window');
      const window = windowInfo(shown);
      const screen = screenSize();
      assert.equal(window.title, TITLE);
      assert.deepEqual([window.width, window.height], [1280, 840]);
      assert.ok(Math.abs(window.x + window.width / 2 - screen.width / 2) <= 1, `centred across: x = ${window.x}`);
      assert.ok(Math.abs(window.y + window.height / 2 - screen.height / 2) <= 1, `centred down: y = ${window.y}`);
    });

  it('has a window that tells the window manager its minimum of 960 × 680 and sets no maximum (X11 only)',
    x11Only('reads WM_NORMAL_HINTS'), () => {
      const window = windowInfo(shown);
      assert.deepEqual(window.minSize, { width: 960, height: 680 });
      assert.equal(window.maxSize, null);
    });

  it('sees one window titled "Brightloom Groupware", 1280 wide, its title bar drawn above an inner area of 840 (Wayland only)',
    waylandOnly('reads the compositor\'s scene graph'), () => {
      assert.deepEqual(windowsOf(product.pid), [shown], 'exactly one window');
      assert.equal(shown.title, TITLE);
      // The frame is the window without its shadow: the title bar the toolkit draws, then the page.
      const titleBar = shown.frame.height - 840;
      assert.equal(shown.frame.width, 1280);
      assert.ok(titleBar > 0 && titleBar <= 64, `a title bar of ${titleBar} pixels above 840`);
    });

  it('shows the app\'s icon on the window as one 256 × 256 picture, the largest X11 can carry (X11 only)',
    x11Only('window icons are X properties; on Wayland the shell takes the launcher entry\'s'), () => {
      assert.deepEqual(iconSizes(shown), [{ width: 256, height: 256 }]);
    });

  it('closes the window and the app ends at once with status 0, without asking anything and without a word on its output', async () => {
    // Start-up has run its course once the page has saved the workspace in the host's database.
    await waitFor(() => recordStored(product.profile), { timeout: 30000, what: 'the page to save the workspace' });
    const exit = await product.close();
    assert.deepEqual([exit.code, exit.signal], [0, null], `stderr: ${exit.stderr}`);
    assert.equal(exit.stderr, '', 'nothing on standard error');
    assert.equal(exit.stdout, '', 'nothing on standard output');
  });
});

// Two processes on one workspace would each write the whole record back and drop what the other
// queued, so the workspace is only ever open in one.
describe('A second launch on the same workspace', STORY, () => {
  const story = useStory();
  const launch = (options) => story.launchProduct(options);

  it('brings the running window back to the front and ends at once with status 0 (X11 only)',
    x11Only('hides the window and reads the focus with the X tools'), async () => {
    const first = await launch();
    const firstWindow = await first.windowId();
    hideWindow(firstWindow);
    assert.deepEqual(findWindows(first.pid), [], 'the window is off the screen');

    const second = await launch({ profile: first.profile });
    const exit = await within(second.exited, 20000);
    assert.ok(exit, 'the second launch ended by itself');
    assert.deepEqual([exit.code, exit.signal], [0, null], `stderr: ${exit.stderr}`);
    await waitFor(() => findWindows(first.pid)[0] === firstWindow, { what: 'the running window to be shown again' });
    await waitFor(() => focusedWindow() === firstWindow, { what: 'the running window to get the focus' });
    assert.ok(isRunning(first), 'the first app keeps running');
    assert.equal((await first.close()).code, 0);
    });

  it('without a session bus, is kept off the workspace with a plain message, until the running app is closed', async () => {
    const env = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };
    const first = await launch({ env });
    await first.window();

    const second = await launch({ profile: first.profile, env });
    const exit = await within(second.exited, 20000);
    assert.ok(exit, 'the second launch ended by itself');
    assert.equal(exit.code, 75, `stderr: ${exit.stderr}`);
    assert.ok(exit.stderr.includes(`Brightloom Groupware is already running with the workspace in ${first.profile.appDataDir}.`),
      exit.stderr);
    assert.equal(windowsOf(second.pid).length, 0);
    assert.equal(windowsOf(first.pid).length, 1);

    assert.equal((await first.close()).code, 0);
    const third = await launch({ profile: first.profile, env });
    await third.window();
    assert.equal((await third.close()).code, 0, 'the workspace is free again once the first app has ended');
  });

  it('on another workspace (another XDG_DATA_HOME) runs side by side with the first', async () => {
    const first = await launch();
    const second = await launch();
    const secondWindow = await second.window();
    await first.window();
    assert.equal(windowTitle(secondWindow), TITLE);
    assert.ok(isRunning(first) && isRunning(second), 'both keep running: no hand-over between workspaces');

    const firstExit = await first.close();
    assert.equal(firstExit.code, 0);
    assert.ok(isRunning(second), 'closing the first window leaves the second app running');
    assert.equal((await second.close()).code, 0);
  });
});

describe('Started where there is no display', STORY, () => {
  const story = useStory();

  it('writes the toolkit failure to standard error and exits with status 101', async () => {
    const product = await story.launchProduct({ env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
    const exit = await product.exited;
    assert.equal(exit.code, 101, `stderr: ${exit.stderr}`);
    assert.match(exit.stderr, /Failed to initialize gtk backend!: \S/);
  });
});

describe('The page in the window', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp(); });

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
        surface: window.brightloom && {
          startedUp: typeof window.brightloom.startedUp?.then,
          whenWritten: typeof window.brightloom.whenWritten,
          readStoredQueue: typeof window.brightloom.readStoredQueue,
          routeTo: typeof window.brightloom.routeTo,
          cancelRetry: typeof window.brightloom.cancelRetry,
          state: typeof window.brightloom.state,
        },
      };
    }, { what: 'every image of the page to finish loading' });

    assert.match(page.url, /^brightloom:\/\/localhost\//);
    assert.ok(page.sheetRules > 0, 'the style sheet was parsed');
    assert.equal(page.shownViews.length, 1, `views shown: ${page.shownViews}`);
    assert.deepEqual(page.surface, {
      startedUp: 'function', whenWritten: 'function', readStoredQueue: 'function', routeTo: 'function', cancelRetry: 'function', state: 'object',
    }, 'the page script set up its surface');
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
      { url: '/%6Dain.mjs', file: 'main.mjs', type: 'text/javascript' },
      { url: '/MAIN.MJS', file: 'index.html', type: 'text/html' },
      { url: '/missing.svg', file: 'index.html', type: 'image/svg+xml' },
      { url: '/assets/support_tile.svg', file: 'assets/support_tile.svg', type: 'image/svg+xml' },
      { url: '/main.mjs', method: 'POST', body: 'ignored', file: 'main.mjs', type: 'text/javascript' },
      // A HEAD answer has the same status and headers; the engine may drop its body.
      { url: '/styles.css', method: 'HEAD', type: 'text/css' },
    ];
    const answers = await app.executeAsyncScript(async (list) => Promise.all(list.map(async (c) => {
      try {
        const response = await fetch(c.url, { method: c.method || 'GET', body: c.body });
        return {
          status: response.status,
          type: response.headers.get('Content-Type'),
          origin: response.headers.get('Access-Control-Allow-Origin'),
          policy: response.headers.get('Content-Security-Policy'),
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
      assert.equal(answer.origin, 'brightloom://localhost', `${label}: Access-Control-Allow-Origin`);
      assert.match(answer.policy, /^default-src 'none'; script-src 'self';/, `${label}: Content-Security-Policy`);
      if (c.file) assert.ok(answer.body === pageFile(c.file), `${label}: the body is page/${c.file} (is the build older than page/?)`);
    });
  });

  it('runs only its own files: an injected script, event handler, style attribute or eval does nothing, and it reaches only HTTPS and loopback', async () => {
    // A loopback service, as the local test service is, that the page may reach.
    const service = http.createServer((request, response) => {
      response.writeHead(200, { 'Access-Control-Allow-Origin': 'brightloom://localhost', 'Content-Type': 'application/json' });
      response.end('{}');
    });
    await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
    try {
      const seen = await app.executeAsyncScript(async (port) => {
        const violations = [];
        const onViolation = (event) => violations.push(`${event.effectiveDirective} ${event.blockedURI}`);
        document.addEventListener('securitypolicyviolation', onViolation);
        window.injected = [];
        // What a text that reached markup unescaped would bring along.
        const holder = document.createElement('div');
        holder.innerHTML = '<img src="./assets/email_tile.svg" onload="injected.push(\'handler\')">'
          + '<p data-e2e-styled style="color: rgb(1, 2, 3)">styled</p>'
          + '<a data-e2e-link href="javascript:injected.push(\'link\')">link</a>';
        document.body.append(holder);
        const script = document.createElement('script');
        script.textContent = 'injected.push("script")';
        document.body.append(script);
        holder.querySelector('[data-e2e-link]').click();
        let evaluated;
        try {
          evaluated = eval('"eval ran"');
        } catch (error) {
          evaluated = error.name;
        }
        const reach = async (url) => fetch(url).then((response) => response.status, (error) => error.name);
        const fetched = {
          loopback: await reach(`http://127.0.0.1:${port}/offline/status`),
          localhost: await reach(`http://localhost:${port}/offline/status`),
          plainHttp: await reach('http://203.0.113.7:8080/offline/status'),
        };
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 100)));
        const color = getComputedStyle(holder.querySelector('[data-e2e-styled]')).color;
        holder.remove();
        document.removeEventListener('securitypolicyviolation', onViolation);
        return { injected: window.injected, evaluated, color, fetched, violations };
      }, service.address().port);

      assert.deepEqual(seen.injected, [], 'no injected script ran');
      assert.equal(seen.evaluated, 'EvalError');
      assert.notEqual(seen.color, 'rgb(1, 2, 3)', 'the style attribute was not applied');
      assert.deepEqual(seen.fetched, { loopback: 200, localhost: 200, plainHttp: 'TypeError' });
      for (const directive of ['script-src-elem inline', 'script-src-attr inline', 'style-src-attr inline', 'script-src eval',
        'connect-src http://203.0.113.7:8080/offline/status']) {
        assert.ok(seen.violations.includes(directive), `${directive} among ${seen.violations}`);
      }
    } finally {
      service.close();
    }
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
    await (await app.find('nav [data-route="suite"]')).click();
    await app.executeScript(() => {
      window.buttonsSeen = [];
      for (const type of ['mousedown', 'mouseup']) addEventListener(type, (event) => window.buttonsSeen.push(`${type} ${event.button}`), true);
    });
    const shownView = () => app.executeScript(() => document.querySelector('[data-view].is-active').dataset.view);
    await app.clickMouse(8);
    await app.waitFor(() => location.hash === '#mail', { what: 'the address to step back to #mail' });
    assert.equal(await shownView(), 'suite');
    await app.clickMouse(9);
    await app.waitFor(() => location.hash === '#suite', { what: 'the address to step forward to #suite' });
    assert.equal(await shownView(), 'suite');
    assert.deepEqual(await app.executeScript(() => window.buttonsSeen), ['mousedown 3', 'mouseup 3', 'mousedown 4', 'mouseup 4']);
  });

  it('takes files dropped on the window without showing them to the page, and lets a dragged text through to the page', async () => {
    const file = path.join(app.profile.root, 'dropped.txt');
    fs.writeFileSync(file, 'dropped on the window\n');
    const cases = [
      { offer: ['file', file], page: [], what: 'a file' },
      { offer: ['text', 'Words dragged from an editor'], page: ['dragenter text/plain', 'drop text/plain'], what: 'a text' },
    ];
    // The page accepts every drag it is shown, so only the host can keep one from it.
    await app.executeScript(() => {
      const note = (event) => {
        const types = [...event.dataTransfer.types].filter((type) => type === 'text/plain' || type === 'Files');
        window.dragsSeen.push(`${event.type} ${types.join(',')}`);
        event.preventDefault();
      };
      addEventListener('dragenter', note, true);
      addEventListener('drop', note, true);
      addEventListener('dragover', (event) => event.preventDefault(), true);
    });
    for (const c of cases) {
      await app.executeScript(() => { window.dragsSeen = []; });
      const source = await startDragSource(...c.offer);
      try {
        await dragBetween(source.pid, app.pid);
        const ended = await source.ended;
        assert.doesNotMatch(ended, /drag-failed/, `${c.what}: the drop was taken (the drag source says: ${ended.trim()})`);
        const seen = await app.executeScript(() => [...new Set(window.dragsSeen)]);
        assert.deepEqual(seen, c.page, `${c.what}: what the page saw`);
      } finally {
        source.stop();
      }
    }
    assert.equal(await app.executeScript(() => location.origin), 'brightloom://localhost', 'the page stayed');
  });

  it('hands links to the online apps to the desktop\'s browser and opens no window of its own', async () => {
    await (await app.find('a[data-side-link][href$="/mail/"]')).click();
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
    assert.equal(app.windowCount(), 1, 'still one window');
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

    await app.pressKeys('ctrl+plus', 'ctrl+equal', 'ctrl+minus', 'ctrl+0');
    // The page receives the keys, so they did reach the window; nothing turns them into zoom.
    const keys = await app.waitFor(() => window.keysSeen.length >= 4 && window.keysSeen, { what: 'the key presses to reach the page' });
    assert.deepEqual(keys, ['+', '=', '-', '0']);
    assert.deepEqual(await view(), before);
    assert.equal(before.ratio, 1);
    assert.equal(before.scale, 1);
  });
});

describe('The workspace window stays on the workspace', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp(); });

  // A mark on the document tells whether the page was replaced since.
  const markPage = () => app.executeScript(() => { window.e2eSameDocument = true; });
  const stillThePage = () => app.executeScript(() => window.e2eSameDocument === true && location.origin === 'brightloom://localhost');
  const sendWindowTo = (url) => app.executeScript((address) => { location.href = address; }, url);

  it('hands a web address the window is sent to (by script or by a link without a target) to the browser, and keeps the page', async () => {
    await markPage();
    await sendWindowTo('https://cloud.fernhold.ph/somewhere');
    await waitFor(() => app.openedInBrowser().includes('https://cloud.fernhold.ph/somewhere'), { what: 'the browser to be asked' });
    await app.executeScript(() => {
      const link = document.createElement('a');
      link.href = 'http://127.0.0.1:8080/login';
      link.textContent = 'a link without a target';
      document.body.append(link);
      link.click();
      link.remove();
    });
    await waitFor(() => app.openedInBrowser().includes('http://127.0.0.1:8080/login'), { what: 'the browser to be asked again' });
    assert.ok(await stillThePage(), 'the workspace page is still the one shown');
    assert.equal(app.windowCount(), 1, 'still one window');
  });

  it('opens nothing for any other address, here or in the browser', async () => {
    await markPage();
    const asked = app.openedInBrowser().length;
    for (const url of ['about:blank', 'brightloom://other/', 'file:///etc/hostname', 'data:text/html,<title>elsewhere</title>']) {
      await sendWindowTo(url);
      await sleep(500);
      assert.ok(await stillThePage(), `the page stays after being sent to ${url}`);
    }
    assert.equal(app.openedInBrowser().length, asked, 'nothing went to the browser');
  });

  it('keeps answering the page on the token bridge after a load of the window that never shows a page', async () => {
    await markPage();
    // A blob the engine can't show starts a load of the window that ends without replacing the page.
    await sendWindowTo(await app.executeScript(() => URL.createObjectURL(new Blob(['not a page'], { type: 'application/octet-stream' }))));
    const answers = [];
    for (let i = 0; i < 4; i += 1) {
      await sleep(400);
      answers.push(await app.executeAsyncScript(() => window.webkit.messageHandlers.sessionToken.postMessage({ op: 'load', workspace: brightloom.state.workspaceId, origin: 'https://cloud.fernhold.ph' })
        .then((value) => ({ value }), (error) => ({ error: String(error?.message || error) }))));
    }
    assert.deepEqual(answers, Array(4).fill({ value: '' }));
    assert.ok(await stillThePage());
  });
});

describe('Website data', STORY, () => {
  const story = useStory();
  let app;

  it('survives a restart, in the app\'s folder under XDG_DATA_HOME: the workspace database, web storage, cookies in its text file', async () => {
    app = await story.startApp();
    const { profile } = app;
    assert.ok(fs.statSync(profile.appDataDir).isDirectory(), `${profile.appDataDir} was created`);
    const device = (await app.storedState()).device.id;
    assert.match(device, /^brlm-/);
    await app.executeScript(() => localStorage.setItem('e2e-note', 'kept across restarts'));
    // The window never shows another site, so the cookie is put into the engine's store directly.
    await app.command('POST', '/cookie', { cookie: { name: 'e2e-visit', value: 'remembered', expiry: Math.floor(Date.now() / 1000) + 3600 } });

    await app.quit();
    assert.ok(fs.statSync(storeFile(profile)).isFile(), 'the workspace database is in the folder');
    assert.ok(fs.readdirSync(profile.appDataDir, { recursive: true }).some((name) => /localstorage/i.test(name)),
      'the engine keeps web storage in the folder');
    const cookies = fs.readFileSync(path.join(profile.appDataDir, 'cookies'), 'utf8');
    assert.match(cookies, /e2e-visit\tremembered/);
    assert.ok(!fs.existsSync(path.join(profile.home, '.local', 'share', 'ph.fernhold.groupware')), 'nothing under HOME/.local/share');

    app = await story.startApp({ profile });
    assert.equal(await app.executeScript(() => localStorage.getItem('e2e-note')), 'kept across restarts');
    assert.equal((await app.storedState()).device.id, device, 'the device keeps its identity');
  });
});
