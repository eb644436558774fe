'use strict';
// A workspace after months of use: 20,000 queued actions and 20,000 files. The lists draw only
// what is in view, yet the user scrolls to the oldest action, moves through the whole queue by
// keyboard, opens the last file from its row, and a screen reader hears each row's place in the
// whole list.
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');

const { useStory, showView, plantWorkspace, pressKey, focusedControl, accessibleEnv, accessibleNodes, waitFor } = require('./support');

const STORY = { timeout: 900000 };
const COUNT = 20000;

// In the page: the drawn rows of a list, as { title, position } from its top.
function drawnRows(selector) {
  return [...document.querySelectorAll(`${selector} > [data-list-row]`)].map((row) => ({
    title: row.querySelector('strong').textContent,
    detail: row.querySelector('strong + span').textContent,
    position: row.getAttribute('aria-posinset'),
    size: row.getAttribute('aria-setsize'),
  }));
}

// In the page: the list scrolled to its end, as the scroll bar's thumb dragged down does.
function scrollToEnd(selector) {
  const list = document.querySelector(selector);
  list.scrollTop = list.scrollHeight;
}

describe('A long queue on screen', STORY, () => {
  const story = useStory();
  let app;
  before(async () => {
    app = await story.startApp({ online: false, env: accessibleEnv() });
    // Every other action complete, the newest queued; the file list in the record.
    await plantWorkspace(app, { actions: COUNT, files: COUNT });
    // Start-up reads the planted record and the unfinished half of the queue: longer than a fresh
    // workspace on a busy machine.
    await app.refresh();
    await app.waitForStartup(undefined, 180000);
    await app.waitFor((count) => document.querySelector('[data-queue-count]').textContent === count,
      { args: [String(COUNT)], timeout: 180000, what: 'the whole queue to be counted' });
  });

  it('the Sync view shows the newest actions at once, and its end shows the oldest', async () => {
    await showView(app, 'sync');
    // The rows come from the store a window at a time; a row being read says so.
    const top = await waitFor(async () => {
      const rows = await app.executeScript(drawnRows, '[data-queue-list]');
      return rows.length > 0 && !rows.some((row) => row.detail === 'Reading…') && rows;
    }, { what: 'the rows in view to be read' });
    assert.ok(top.length > 0 && top.length < 100, `only the rows in view are drawn (${top.length})`);
    assert.deepEqual(top[0], { title: 'calendar.create', detail: top[0].detail, position: '1', size: String(COUNT) });
    assert.match(top[0].detail, /^Action 0 - offline-queued - /);
    assert.equal(await app.executeScript(() => document.querySelector('[data-queue-count]').textContent), String(COUNT));

    await app.executeScript(scrollToEnd, '[data-queue-list]');
    const end = await app.waitFor((selector) => {
      const rows = [...document.querySelectorAll(`${selector} > [data-list-row]`)];
      const last = rows.at(-1);
      // Drawn and inside the list's visible box.
      const box = document.querySelector(selector).getBoundingClientRect();
      const shown = last && last.getBoundingClientRect().bottom <= box.bottom + 1 && last.getBoundingClientRect().top >= box.top;
      // The list reads its rows from the store a window at a time; a row being read says so.
      const detail = last?.querySelector('strong + span').textContent;
      return shown && detail !== 'Reading…' && { position: last.getAttribute('aria-posinset'), detail };
    }, { args: ['[data-queue-list]'], what: 'the last row to be drawn in view' });
    assert.equal(end.position, String(COUNT));
    assert.match(end.detail, new RegExp(`^Action ${COUNT - 1} - complete - `), 'the end shows the oldest action');
  });

  it('the keyboard moves through the whole queue, and a screen reader hears the row\'s place', async () => {
    await showView(app, 'sync');
    await app.executeScript(() => document.querySelector('[data-queue-list] [data-list-row][tabindex="0"]').focus());
    await pressKey(app, 'Home');
    assert.match((await app.executeScript(focusedControl)).name, /^Q? ?calendar\.create ?Action 0 - /);
    await pressKey(app, 'End');
    const last = await app.executeScript(() => document.activeElement.getAttribute('aria-posinset'));
    assert.equal(last, String(COUNT), 'End goes to the last action of all');
    await pressKey(app, 'ArrowUp');
    assert.equal(await app.executeScript(() => document.activeElement.getAttribute('aria-posinset')), String(COUNT - 1));

    const nodes = await accessibleNodes(app, (tree) => tree.some((node) => node.position === `${COUNT - 1} of ${COUNT}`));
    const list = nodes.find((node) => node.role === 'list' && node.name === 'Queued actions');
    assert.ok(list, 'the queue is a list named "Queued actions"');
    assert.ok(nodes.some((node) => node.role === 'list item' && node.position === `${COUNT} of ${COUNT}`), 'the last row says it is the last of all');
  });

  it('a file row\'s button works at the end of a long file list', async () => {
    await showView(app, 'suite');
    await app.executeScript(scrollToEnd, '[data-file-list]');
    const button = await app.waitFor(() => {
      const rows = [...document.querySelectorAll('[data-file-list] > [data-list-row]')];
      const last = rows.at(-1);
      return last?.getAttribute('aria-posinset') === last?.getAttribute('aria-setsize') && last.querySelector('[data-queue-action]').dataset.queueAction;
    }, { what: 'the last file row to be drawn' });
    assert.equal(button, `open.File ${COUNT - 1}.odt`);
    await (await app.find(`[data-file-list] [data-queue-action="open.File ${COUNT - 1}.odt"]`)).click();
    await app.waitFor((type) => brightloom.state.queue[0]?.type === type, { args: [button], what: 'the file\'s action to be queued' });
    // The count comes from the store's answer once the action is written.
    await app.waitFor((count) => document.querySelector('[data-queue-count]').textContent === count,
      { args: [String(COUNT + 1)], what: 'the queue count to take in the new action' });
  });
});
