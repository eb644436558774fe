'use strict';
// Finding one action among thousands, offline: Ctrl+F from another view, a word typed without its
// accent, the third hit opened with the keyboard, and the action is shown in the Sync view,
// scrolled to and focused; a screen reader hears the results list by its name and how many it
// holds. Keys go through the display server, as a user's do.
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');

const { useStory, plantWorkspace, pressKeysOn, accessibleEnv, accessibleNodes } = require('./support');

const STORY = { timeout: 600000 };
const COUNT = 5000;

// In the page: the search's status line and its drawn rows, once every drawn row has been read.
function searchShown() {
  const rows = [...document.querySelectorAll('[data-search-list] > [data-list-row]')];
  if (rows.length < 3 || rows.some((row) => row.textContent.includes('Reading…'))) return null;
  return {
    status: document.querySelector('[data-search-status]').textContent,
    groups: document.querySelector('[data-search-groups]').textContent.replace(/\s+/g, ' ').trim(),
    third: {
      title: rows[2].querySelector('strong').textContent,
      marked: [...rows[2].querySelectorAll('mark')].map((mark) => mark.textContent),
      position: rows[2].getAttribute('aria-posinset'),
    },
  };
}

// In the page: the focused row of the Sync view's list, once it is drawn read.
function focusedQueueRow() {
  const row = document.activeElement;
  const view = document.querySelector('[data-view].is-active').dataset.view;
  if (view !== 'sync' || !row?.matches('[data-queue-list] > [data-list-row]') || row.textContent.includes('Reading…')) return null;
  const box = row.getBoundingClientRect();
  const list = row.parentElement.getBoundingClientRect();
  return {
    position: row.getAttribute('aria-posinset'),
    detail: row.querySelector('strong + span').textContent,
    inView: box.top >= list.top - 1 && box.bottom <= list.bottom + 1,
    barHidden: document.querySelector('[data-search-bar]').hidden,
  };
}

describe('Search in a long workspace', STORY, () => {
  const story = useStory();
  let app;
  before(async () => {
    app = await story.startApp({ online: false, env: accessibleEnv() });
    // Every other action complete; the newest is "Entwurfsprüfung 0".
    await plantWorkspace(app, { actions: COUNT, title: 'Entwurfsprüfung' });
    await app.refresh();
    await app.waitForStartup(undefined, 180000);
  });

  it('Ctrl+F, a word without its accent, the third hit opened where it lives', async () => {
    await pressKeysOn(app.pid, 'ctrl+3');
    await app.waitFor(() => document.querySelector('[data-view].is-active').dataset.view === 'suite', { what: 'the Suite view' });
    await pressKeysOn(app.pid, 'ctrl+f');
    await app.waitFor(() => document.activeElement?.matches('[data-search-field]'), { what: 'the search field to have the focus' });
    await pressKeysOn(app.pid, ...'entwurfsprufung');
    const shown = await app.waitFor(searchShown, { timeout: 30000, what: 'the results to be drawn' });
    assert.deepEqual(shown, {
      status: `${COUNT} results`,
      groups: `Sync queue ${COUNT}`,
      third: { title: 'Entwurfsprüfung 2', marked: ['Entwurfsprüfung'], position: '3' },
    });
    await app.saveScreenshot('search-results');

    const nodes = await accessibleNodes(app, (tree) => tree.some((node) => node.role === 'list' && node.name === 'Search results'));
    assert.ok(nodes.some((node) => node.role === 'list item' && node.position === `3 of ${COUNT}`), 'a hit says where it stands');
    assert.ok(nodes.some((node) => `${node.name} ${node.text}`.includes(`${COUNT} results`)), 'the count reaches the screen reader');

    await pressKeysOn(app.pid, 'Down', 'Down', 'Down', 'Return');
    const opened = await app.waitFor(focusedQueueRow, { timeout: 30000, what: 'the action\'s row to have the focus in the Sync view' });
    assert.equal(opened.position, '3');
    assert.match(opened.detail, /^Entwurfsprüfung 2 - /);
    assert.deepEqual([opened.inView, opened.barHidden], [true, true]);
  });

  it('Escape closes the search and gives the focus back where it was', async () => {
    await pressKeysOn(app.pid, 'ctrl+f');
    await app.waitFor(() => document.activeElement?.matches('[data-search-field]'), { what: 'the search field to have the focus' });
    await pressKeysOn(app.pid, 'Escape');
    const back = await app.waitFor(focusedQueueRow, { what: 'the focus back on the row' });
    assert.equal(back.position, '3');
  });
});
