'use strict';
// Looking at the page's layout the way the engine laid it out: grid tracks and boxes read from the
// DOM, at a chosen viewport width, and pictures of it.
//
// The window can't be made narrower than 960 pixels, so narrower layouts are looked at in a frame:
// the page itself, loaded from its own origin into an iframe of that width laid over the app's
// page. The frame's media queries see the frame's width, and its copy of the page starts up like
// the real one (it shares the app's web storage, so it shows the same workspace).

const fs = require('node:fs');
const path = require('node:path');

const { waitFor } = require('./wait');
const { PAGE_URL, ROOT } = require('./app');

const ARTIFACTS = path.join(ROOT, 'tests', 'e2e', 'artifacts');

// Gives the page a viewport of exactly width × height CSS pixels. Without a window manager the
// window's size is its viewport's, but any difference (decorations, a scroll bar that takes room)
// is measured and made up for once.
async function setViewport(app, width, height = 840) {
  let innerW;
  let innerH;
  const reached = async () => {
    [innerW, innerH] = await app.executeScript(() => [innerWidth, innerHeight]);
    return innerW === width && innerH === height;
  };
  // The window is resized asynchronously: the viewport is only compared once the window is done.
  await app.setWindowRect({ width, height });
  const settled = await waitFor(reached, { timeout: 10000, what: 'the viewport' }).catch(() => false);
  if (!settled) {
    // The window has the size asked for, but its viewport is smaller: make up the difference.
    const rect = await app.windowRect();
    if (rect.width !== width || rect.height !== height) {
      throw new Error(`the window did not take the size ${width} × ${height} (it is ${rect.width} × ${rect.height})`);
    }
    await app.setWindowRect({ width: rect.width + width - innerW, height: rect.height + height - innerH });
    await waitFor(reached, { what: `a ${width} × ${height} viewport` })
      .catch((error) => { throw new Error(`${error.message}: have ${innerW} × ${innerH}`); });
  }
  await nextFrames(app);
}

// Resolves once the page has drawn two more frames, so that a picture taken now shows the page as
// it is laid out now and not as it was before a resize.
function nextFrames(app) {
  return app.executeAsyncScript(() => new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));
  }));
}

// Waits until every image of the page (and of the frames on it) has been decoded.
function imagesLoaded(app) {
  return app.waitFor(() => [document, ...[...document.querySelectorAll('iframe')].map((frame) => frame.contentDocument)]
    .every((doc) => doc && [...doc.images].every((image) => image.complete && image.naturalWidth > 0)),
  { what: 'the images to be decoded' });
}

// Opens the page in a frame `width` pixels wide, starting on `route`, and waits for its start-up
// to finish (it shows the route and has focused its workspace). Resolves with the frame's id.
async function openFrame(app, { width, height = 840, route = 'dashboard' }) {
  const id = `layout-frame-${width}-${route}`;
  await app.executeScript((frameId, url, w, h) => {
    document.getElementById(frameId)?.remove();
    const frame = document.createElement('iframe');
    frame.id = frameId;
    frame.title = frameId;
    frame.src = url;
    frame.style.cssText = `position: absolute; left: 0; top: 0; z-index: 2147483647; border: 0; width: ${w}px; height: ${h}px;`;
    document.body.append(frame);
  }, id, `${PAGE_URL}?frame=${width}#${route}`, width, height);
  await app.waitFor((frameId, name) => {
    const doc = document.getElementById(frameId)?.contentDocument;
    return doc && doc.readyState === 'complete' && doc.location.protocol === 'brightloom:'
      && doc.activeElement?.localName === 'main'
      && doc.querySelector('[data-view].is-active')?.dataset.view === name;
  }, { args: [id, route], timeout: 30000, what: `the page in a ${width}px frame to start up on ${route}` });
  return id;
}

function closeFrame(app, id) {
  return app.executeScript((frameId) => document.getElementById(frameId)?.remove(), id);
}

// In the page: the layout of the page in the frame `frameId`, or of the app's page itself when
// frameId is null. Column counts come from the computed grid-template-columns (one entry per
// track; 0 where the element is not a grid); boxes are rounded viewport rectangles.
function readLayoutInPage(frameId) {
  const win = frameId ? document.getElementById(frameId).contentWindow : window;
  const doc = win.document;
  const tracks = (element) => {
    const value = win.getComputedStyle(element).gridTemplateColumns;
    if (!value || value === 'none') return 0;
    // Count the top-level entries: "minmax(280px, 0.85fr) 320px" has two.
    let depth = 0;
    let count = 0;
    let inEntry = false;
    for (const character of value) {
      if (character === '(') depth += 1;
      if (character === ')') depth -= 1;
      if (character === ' ' && depth === 0) inEntry = false;
      else if (!inEntry) {
        inEntry = true;
        count += 1;
      }
    }
    return count;
  };
  const box = (element) => {
    const r = element.getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom), width: Math.round(r.width), height: Math.round(r.height) };
  };
  const shell = doc.querySelector('[data-shell]');
  const header = doc.querySelector('header');
  const nav = header.querySelector('nav');
  const aside = doc.querySelector('aside');
  const main = doc.querySelector('main');
  const accountStrip = doc.querySelector('[data-sync-state]').parentElement;
  const view = doc.querySelector('[data-view].is-active');
  return {
    viewport: win.innerWidth,
    columns: {
      shell: tracks(shell),
      topbar: tracks(header),
      topnav: tracks(nav),
      sidebar: tracks(aside),
      appGrid: tracks(doc.querySelector('[data-app-grid]')),
      hero: tracks(doc.querySelector('[data-status-banner]').closest('[data-view] > div')),
      viewBody: view.dataset.view === 'dashboard' ? null : tracks(view.children[1]),
    },
    boxes: {
      topbar: box(header),
      brand: box(header.querySelector('a')),
      topnav: box(nav),
      navButtons: [...nav.querySelectorAll('[data-route]')].map((button) => ({ text: button.textContent, ...box(button) })),
      accountStrip: box(accountStrip),
      accountButton: box(accountStrip.querySelector('[data-route]')),
      sidebar: box(aside),
      sideSections: [...aside.children].map(box),
      workspace: box(main),
    },
    shellPadding: win.getComputedStyle(shell).paddingLeft,
    accountStripJustify: win.getComputedStyle(accountStrip).justifyContent,
  };
}

function readLayout(app, frameId = null) {
  return app.executeScript(readLayoutInPage, frameId);
}

function artifactFile(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, `${name.replace(/[^\w.-]+/g, '-')}.png`);
}

// Pictures the whole page, top to bottom, at the viewport width it has now: the window is made as
// tall as the page (the page's height can depend on the viewport's, so this settles in a few
// steps), pictured, and given its height back. Resolves with the file's path under artifacts/.
// Pictures of whole pages are taller than the screen. Without hardware acceleration (the host's
// choice on a machine without a GPU render node, as in the sandbox) the engine never answers
// WebDriver's request for a picture of more than about 1.6 million pixels, although the page goes
// on working; apps that take such pictures are started with this environment, which asks the
// engine for its compositing, and the host then leaves the engine's default alone.
const TALL_PICTURES_ENV = { WEBKIT_FORCE_COMPOSITING_MODE: '1' };

async function saveFullPage(app, name) {
  const [width, height] = await app.executeScript(() => [innerWidth, innerHeight]);
  let tall = height;
  for (let step = 0; step < 4; step += 1) {
    const needed = await app.executeScript(() => document.documentElement.scrollHeight);
    if (needed <= tall) break;
    tall = needed;
    await setViewport(app, width, tall);
  }
  await imagesLoaded(app);
  await nextFrames(app);
  const file = artifactFile(name);
  fs.writeFileSync(file, await app.screenshot());
  await setViewport(app, width, height);
  return file;
}

// Pictures the whole page in a frame: the frame is made as tall as its page, the window tall
// enough to hold it, and only the frame's area is kept.
async function saveFrame(app, frameId, name) {
  const [width, height] = await app.executeScript(() => [innerWidth, innerHeight]);
  let tall = 0;
  for (let step = 0; step < 4; step += 1) {
    const needed = await app.executeScript((id) => document.getElementById(id).contentDocument.documentElement.scrollHeight, frameId);
    if (needed <= tall) break;
    tall = needed;
    await app.executeScript((id, h) => { document.getElementById(id).style.height = `${h}px`; }, frameId, tall);
    if (tall > height) await setViewport(app, width, tall);
  }
  await imagesLoaded(app);
  await nextFrames(app);
  const frame = await app.find(`#${frameId}`);
  const shot = await app.command('GET', `/element/${frame.id}/screenshot`);
  const file = artifactFile(name);
  fs.writeFileSync(file, Buffer.from(shot, 'base64'));
  await setViewport(app, width, height);
  return file;
}

// The PNG's width and height, read from its header.
function pngSize(file) {
  const header = Buffer.alloc(24);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, header, 0, 24, 0);
  } finally {
    fs.closeSync(fd);
  }
  return { width: header.readUInt32BE(16), height: header.readUInt32BE(20) };
}

// The time zone (one of the fixed-offset Etc/GMT zones) in which the local hour is `hour` right
// now: the page decides day or night from the local hour, so a story picks the hour by the zone
// it starts the app in. The Etc names count the other way round: Etc/GMT-2 is two hours ahead.
function timeZoneWithLocalHour(hour, now = new Date()) {
  let offset = (((hour - now.getUTCHours()) % 24) + 24) % 24;
  if (offset > 14) offset -= 24;
  if (offset === 0) return 'Etc/GMT';
  return offset > 0 ? `Etc/GMT-${offset}` : `Etc/GMT+${-offset}`;
}

// Starts the app offline at the given local hour (day or night look, the workspace's look set to
// "Time of day") with the stored record that `livedIn(stored)` makes from the fresh one, so a story
// sees a workspace that has been used. `env` adds to the app's environment.
async function startLivedIn(story, hour, livedIn, env = {}) {
  const app = await story.startApp({ online: false, env: { TZ: timeZoneWithLocalHour(hour), ...env } });
  const stored = livedIn(await app.storedState());
  await app.writeStoredState({ ...stored, settings: { ...stored.settings, look: 'time' } });
  await app.reload();
  return app;
}

module.exports = {
  setViewport, openFrame, closeFrame, readLayout, saveFullPage, saveFrame, pngSize, timeZoneWithLocalHour, startLivedIn, TALL_PICTURES_ENV, ARTIFACTS,
};
