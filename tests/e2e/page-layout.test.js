'use strict';
// User stories about the look of the workspace in the real engine: how the layout follows the
// window's width, the day and night looks by the local hour, and texts too long for their place.
// Along the way the stories picture every width in both looks into tests/e2e/artifacts/ (not kept
// in the repository) for a person to look at.
//
// The page picks its look from the local hour, so each story starts the app in a time zone where
// it is midday or late evening right now.

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');

const {
  useStory, setViewport, openFrame, closeFrame, readLayout, saveFullPage, saveFrame, pngSize, startLivedIn, TALL_PICTURES_ENV,
} = require('./support');

const STORY = { timeout: 300000 };
const VIEWS = ['mail', 'suite', 'chat', 'calendar', 'contacts', 'sync', 'settings'];
const LONG_NAME = 'Augusta Ada King, Countess of Lovelace and Honorary Member of the Analytical Society';
const LONG_FILE = 'Quarterly planning for the analytical engine workshop, second revision with every reviewer\'s comments.odt';

// A lived-in workspace, so the pictures show every kind of row: a long account name, a status
// banner with an error, a long file name and queued actions in several states.
function livedIn(stored) {
  const queued = (type, payload, extra) => ({
    id: `${type}-1765000000000-a1`, clientActionId: `${type}-1765000000000-b2`, type, payload, createdAt: '2026-03-14T08:00:00.000Z', ...extra,
  });
  return {
    ...stored,
    account: { ...stored.account, name: LONG_NAME, email: 'augusta.ada.king-noel@analytical-engine.example.org' },
    session: { ...stored.session, lastCheckedAt: '2026-03-14T09:26:53.589Z', lastError: 'Brightloom request failed with 503.' },
    cache: {
      ...stored.cache,
      files: [
        { id: 'file-e2e', name: LONG_FILE, type: 'document', size: '48 KB', modified: 'Imported locally' },
        ...stored.cache.files,
      ],
    },
    queue: [
      queued('mail.draft.send', { to: 'grace@example.com', subject: 'Quarterly report', body: 'Numbers attached.' }, {
        status: 'pending_provider', providerStatus: 'waiting_for_mailbox', providerNextRunAt: '2026-03-14T10:00:00.000Z',
      }),
      queued('calendar.create', { title: 'Design review' }, {
        status: 'complete', providerStatus: 'confirmed', providerConfirmedAt: '2026-03-14T09:20:00.000Z', result: { message: 'Event created' },
      }),
      queued('files.refresh', { source: 'desktop-ui' }, { status: 'sync-failed', error: 'Brightloom request failed with 503.' }),
    ],
  };
}

// In the page: the look as the engine computed it. Colours are the engine's rgb() texts.
function readLook() {
  const shell = document.querySelector('[data-shell]');
  const tile = document.querySelector('[data-app-grid] [data-route]');
  const onlineLink = document.querySelector('aside a[href$="/portal/#contacts"]');
  const icon = document.querySelector('[data-file-list] [aria-hidden="true"]');
  const letter = document.createRange();
  letter.selectNodeContents(icon);
  const [iconBox, letterBox] = [icon.getBoundingClientRect(), letter.getBoundingClientRect()];
  const style = (element) => getComputedStyle(element);
  return {
    night: shell.classList.contains('is-night'),
    headingInk: style(document.querySelector('[data-view="dashboard"] h2')).color,
    tileBackground: style(tile).backgroundColor,
    onlineLink: { border: style(onlineLink).borderTopColor, background: style(onlineLink).backgroundColor },
    iconLetter: {
      color: style(icon).color,
      offCentre: [
        Math.abs((letterBox.left + letterBox.right) / 2 - (iconBox.left + iconBox.right) / 2),
        Math.abs((letterBox.top + letterBox.bottom) / 2 - (iconBox.top + iconBox.bottom) / 2),
      ],
    },
  };
}

// The look, read while the Suite view shows its file rows.
async function lookOf(app) {
  await app.clickHook('route', 'suite');
  const look = await app.executeScript(readLook);
  await (await app.find('nav [data-route="dashboard"]')).click();
  return look;
}

function assertLetterCentred(look) {
  assert.equal(look.iconLetter.color, 'rgb(255, 255, 255)', 'the list icon\'s letter is white');
  for (const off of look.iconLetter.offCentre) assert.ok(off <= 1.5, `the letter sits in the middle of its square (off by ${off}px)`);
}

// In the page: how a text that is too long for its place is cut.
function readCut(selector) {
  const text = document.querySelector(selector);
  const holder = text.closest('button, [data-file-list] > *');
  const [box, holderBox] = [text.getBoundingClientRect(), holder.getBoundingClientRect()];
  return {
    overflow: getComputedStyle(text).textOverflow,
    cut: text.scrollWidth > text.clientWidth,
    inside: box.left >= holderBox.left && box.right <= holderBox.right,
    holderInsideTopbar: holder.closest('header') ? holderBox.right <= holder.closest('header').getBoundingClientRect().right : true,
  };
}

// Pictures the page in its own window at its current width, and every view at 1400 pixels.
async function pictureWindow(app, name) {
  const file = await saveFullPage(app, name);
  assert.equal(pngSize(file).width, await app.executeScript(() => innerWidth));
  return file;
}

async function pictureViews(app, look) {
  for (const view of VIEWS) {
    await app.clickHook('route', view);
    await pictureWindow(app, `page-${look}-1400-${view}`);
  }
  await (await app.find('nav [data-route="dashboard"]')).click();
}

// The tiles' rows: how many tiles share each top edge.
function tilesPerRow(app, frameId = null) {
  return app.executeScript((id) => {
    const doc = id ? document.getElementById(id).contentDocument : document;
    const rows = new Map();
    for (const tile of doc.querySelectorAll('[data-app-grid] [data-route]')) {
      const top = Math.round(tile.getBoundingClientRect().top);
      rows.set(top, (rows.get(top) || 0) + 1);
    }
    return [...rows.values()];
  }, frameId);
}

describe('The workspace by day, at every width', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await startLivedIn(story, 12, livedIn, TALL_PICTURES_ENV); });

  it('at 1400 pixels at midday: the day look, five tiles in a row, long names cut with an ellipsis', async () => {
    await setViewport(app, 1400, 840);
    const look = await lookOf(app);
    assert.equal(look.night, false);
    assert.equal(look.headingInk, 'rgb(17, 24, 39)', 'day ink');
    assert.equal(look.tileBackground, 'rgb(255, 255, 255)', 'day panels');
    assert.deepEqual(look.onlineLink, { border: 'rgba(0, 0, 0, 0)', background: 'rgba(0, 0, 0, 0)' }, 'a side link at rest shows no box');
    assertLetterCentred(look);
    assert.deepEqual(await tilesPerRow(app), [5]);

    assert.deepEqual(await app.executeScript(readCut, '[data-account-name]'),
      { overflow: 'ellipsis', cut: true, inside: true, holderInsideTopbar: true }, 'the account name');
    assert.deepEqual(await app.executeScript(readCut, '[data-account-email]'),
      { overflow: 'ellipsis', cut: true, inside: true, holderInsideTopbar: true }, 'the account e-mail');
    await app.clickHook('route', 'suite');
    assert.deepEqual(await app.executeScript(readCut, '[data-file-list] strong'),
      { overflow: 'ellipsis', cut: true, inside: true, holderInsideTopbar: true }, 'the file row\'s title');
    await (await app.find('nav [data-route="dashboard"]')).click();

    const fold = await app.saveScreenshot('page-day-1400-first-view');
    assert.deepEqual(pngSize(fold), { width: 1400, height: 840 });
    await pictureWindow(app, 'page-day-1400');
    await pictureViews(app, 'day');
  });

  it('at 1181 pixels five tiles share a row; at 1180 three do, and the account strip takes a row of its own', async () => {
    await setViewport(app, 1181);
    let layout = await readLayout(app);
    assert.deepEqual([layout.columns.appGrid, layout.columns.topbar], [5, 3]);
    assert.deepEqual(await tilesPerRow(app), [5]);
    assert.ok(layout.boxes.accountStrip.top < layout.boxes.topnav.bottom, 'the account strip sits beside the navigation');
    await pictureWindow(app, 'page-day-1181');

    await setViewport(app, 1180);
    layout = await readLayout(app);
    assert.deepEqual([layout.columns.appGrid, layout.columns.topbar], [3, 2]);
    assert.deepEqual(await tilesPerRow(app), [3, 2]);
    const { topbar, brand, topnav, accountStrip, accountButton } = layout.boxes;
    assert.ok(accountStrip.top >= Math.max(brand.bottom, topnav.bottom), 'the account strip is below the brand and the navigation');
    // Across the whole bar, inside its 16px padding, with the pill and the account button pushed apart.
    assert.deepEqual([accountStrip.left, accountStrip.right], [topbar.left + 17, topbar.right - 17]);
    assert.equal(layout.accountStripJustify, 'space-between');
    assert.equal(accountButton.right, accountStrip.right);
    await pictureWindow(app, 'page-day-1180');
  });

  it('at 920 pixels the sidebar sits between the top bar and the workspace in two columns, "Open online" across both', async () => {
    await setViewport(app, 1280);
    const wider = await openFrame(app, { width: 921 });
    assert.equal((await readLayout(app, wider)).columns.shell, 2, 'at 921 pixels the sidebar is still beside the workspace');
    await closeFrame(app, wider);

    const frame = await openFrame(app, { width: 920 });
    const layout = await readLayout(app, frame);
    assert.equal(layout.viewport, 920);
    assert.deepEqual(layout.columns, { shell: 1, topbar: 1, topnav: 0, sidebar: 2, appGrid: 3, hero: 1, viewBody: null });
    const { topbar, sidebar, workspace, sideSections: [stages, status, online] } = layout.boxes;
    assert.ok(topbar.bottom <= sidebar.top && sidebar.bottom <= workspace.top, 'top bar, sidebar, workspace, one below the other');
    assert.equal(stages.top, status.top, 'the stage card and the Status section side by side');
    assert.ok(stages.right < status.left);
    assert.ok(online.top >= Math.max(stages.bottom, status.bottom), '"Open online" below them');
    assert.deepEqual([online.left, online.right], [sidebar.left, sidebar.right], '"Open online" spans both columns');
    await saveFrame(app, frame, 'page-day-920');
    await closeFrame(app, frame);
  });

  it('at 620 pixels the six top navigation buttons form two rows of three, and everything else one column', async () => {
    const wider = await openFrame(app, { width: 621 });
    assert.equal((await readLayout(app, wider)).columns.topnav, 0, 'at 621 pixels the navigation is still a row');
    await closeFrame(app, wider);

    const frame = await openFrame(app, { width: 620 });
    const layout = await readLayout(app, frame);
    assert.equal(layout.viewport, 620);
    assert.deepEqual(layout.columns, { shell: 1, topbar: 1, topnav: 3, sidebar: 1, appGrid: 1, hero: 1, viewBody: null });
    assert.equal(layout.shellPadding, '8px');
    const buttons = layout.boxes.navButtons;
    assert.deepEqual(buttons.map((button) => button.text), ['Workspace', 'Mail', 'Suite', 'Chat/Meet', 'Calendar', 'Contacts']);
    const rows = [buttons.slice(0, 3), buttons.slice(3)];
    for (const row of rows) {
      assert.ok(row.every((button) => button.top === row[0].top), `${row.map((b) => b.text)} share a row`);
      assert.ok(row.every((button) => Math.abs(button.width - row[0].width) <= 1), 'of equal widths');
      assert.deepEqual([row[0].left, row[2].right], [layout.boxes.topnav.left, layout.boxes.topnav.right], 'across the whole bar');
    }
    assert.ok(rows[1][0].top > rows[0][0].bottom - 1, 'the second row below the first');
    await saveFrame(app, frame, 'page-day-620');
    await closeFrame(app, frame);
  });
});

describe('The workspace at night', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await startLivedIn(story, 22, livedIn, TALL_PICTURES_ENV); });

  it('at 22:00 takes its night look, at every width', async () => {
    await setViewport(app, 1400, 840);
    const look = await lookOf(app);
    assert.equal(look.night, true);
    assert.equal(look.headingInk, 'rgb(248, 250, 252)', 'night ink');
    assert.equal(look.tileBackground, 'rgb(16, 25, 36)', 'night panels');
    assert.deepEqual(look.onlineLink, { border: 'rgba(0, 0, 0, 0)', background: 'rgba(0, 0, 0, 0)' });
    assertLetterCentred(look);

    await app.saveScreenshot('page-night-1400-first-view');
    await pictureWindow(app, 'page-night-1400');
    await pictureViews(app, 'night');
    for (const width of [1181, 1180]) {
      await setViewport(app, width);
      await pictureWindow(app, `page-night-${width}`);
    }
    await setViewport(app, 1280);
    for (const width of [920, 620]) {
      const frame = await openFrame(app, { width });
      assert.equal(await app.executeScript((id) => document.getElementById(id).contentDocument
        .querySelector('[data-shell]').classList.contains('is-night'), frame), true, `the ${width}px page is in its night look too`);
      await saveFrame(app, frame, `page-night-${width}`);
      await closeFrame(app, frame);
    }
  });

  it('keeps the day look at night once the look "Day" is chosen and saved', async () => {
    await app.clickHook('route', 'settings');
    await app.fillForm('settings-form', { look: 'day' });
    await app.submitForm('settings-form');
    await app.waitFor(() => !document.querySelector('[data-shell]').classList.contains('is-night'), { what: 'the day look' });
    const look = await lookOf(app);
    assert.equal(look.headingInk, 'rgb(17, 24, 39)');
    assert.equal(look.tileBackground, 'rgb(255, 255, 255)');
  });
});
