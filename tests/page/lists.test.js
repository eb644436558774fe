"use strict";

// The lists that grow with use draw only the rows in view. jsdom lays nothing out, so a list's
// own height reads 0 and the window's height (768 px) bounds what is drawn; the tests scroll by
// setting the list's offset and sending its scroll event, as the engine does.

const test = require("node:test");
const assert = require("node:assert/strict");
const { withPage, plantedActions } = require("./harness.js");

test("the window of rows to draw for a scroll offset, and where the keys move", async () => {
  const { listWindow, movedRow } = await import("../../page/list-window.mjs");
  const windows = [
    // count, offset, viewport, pitch, margin → first, last
    [[0, 0, 600, 60, 8], [0, 0], "an empty list"],
    [[5, 0, 600, 60, 8], [0, 5], "a list shorter than its view"],
    [[1000, 0, 600, 60, 8], [0, 19], "the top: 11 rows in view and the margin below"],
    [[1000, 6000, 600, 60, 8], [92, 119], "row 100 at the top: the margin either side"],
    [[1000, 6030, 600, 60, 8], [92, 119], "half a row further: the same rows"],
    [[1000, 1e9, 600, 60, 8], [981, 1000], "an offset past the end (the list got shorter): the last rows"],
    [[1000, -50, 600, 60, 8], [0, 19], "an overscroll above the top"],
    [[1000, 0, 0, 60, 8], [0, 9], "a hidden list: one row and the margin"],
    [[100000, 99990 * 62, 620, 62, 8], [99981, 100000], "the bottom of a year of work"],
    [[10, 0, 600, 0, 8], [0, 0], "no pitch yet"],
  ];
  for (const [[count, offset, viewport, pitch, margin], [first, last], what] of windows) {
    assert.deepEqual(listWindow({ count, offset, viewport, pitch, margin }), { first, last }, what);
  }

  const moves = [
    // index, key, count, rows in a page → row
    [5, "ArrowDown", 100, 10, 6],
    [99, "ArrowDown", 100, 10, 99],
    [0, "ArrowUp", 100, 10, 0],
    [5, "PageDown", 100, 10, 15],
    [95, "PageDown", 100, 10, 99],
    [5, "PageUp", 100, 10, 0],
    [50, "PageUp", 100, 0, 49],
    [50, "Home", 100, 10, 0],
    [50, "End", 100, 10, 99],
    [50, "a", 100, 10, null],
    [0, "ArrowDown", 0, 10, null],
  ];
  for (const [index, key, count, pageRows, expected] of moves) {
    assert.equal(movedRow(index, key, count, pageRows), expected, `${key} from ${index} of ${count}`);
  }
});

function drawnRows(page) {
  return Array.from(page.document.querySelectorAll("[data-queue-list] > .list-item"), (row) => ({
    title: row.querySelector("strong + span").textContent.split(" - ")[0],
    position: Number(row.getAttribute("aria-posinset")),
    size: Number(row.getAttribute("aria-setsize")),
    role: row.getAttribute("role"),
  }));
}

// The queue list's rows come from the store: drawn as being read first, then as read.
async function rowsRead(page) {
  await page.settle();
  assert.doesNotMatch(page.text("[data-queue-list]"), /Reading…/, "every row in view was read");
}

function scrollTo(page, offset) {
  const list = page.document.querySelector("[data-queue-list]");
  list.scrollTop = offset;
  list.dispatchEvent(new page.window.Event("scroll"));
}

test("a long queue draws the rows in view, each naming its place in the whole list", async (t) => {
  const page = await withPage(t, { online: false, stored: { queue: plantedActions(100000) } });
  page.click('button[data-route="sync"]');
  await rowsRead(page);
  const list = page.document.querySelector("[data-queue-list]");
  assert.equal(list.getAttribute("role"), "list");
  assert.equal(list.getAttribute("aria-label"), "Queued actions");
  assert.equal(page.text("[data-queue-count]"), "100000", "the counter counts every action");

  const top = drawnRows(page);
  assert.ok(top.length > 10 && top.length < 40, `only the rows in view and a margin are drawn (${top.length})`);
  assert.deepEqual(top.slice(0, 2), [
    { title: "action 0", position: 1, size: 100000, role: "listitem" },
    { title: "action 1", position: 2, size: 100000, role: "listitem" },
  ]);
  assert.ok(top.every((row, i) => row.position === i + 1 && row.title === `action ${i}`), "in the queue's order, with no gap");
  assert.equal(list.children.length, top.length, "the list's children are its drawn rows alone");
  const pitch = page.value("assumedRowPitch");
  assert.equal(parseFloat(list.lastElementChild.style.marginBottom), (100000 - top.length) * pitch + 8, "the margin below stands for the rest");

  scrollTo(page, 100000 * pitch);
  await rowsRead(page);
  const bottom = drawnRows(page);
  assert.deepEqual(bottom.at(-1), { title: "action 99999", position: 100000, size: 100000, role: "listitem" }, "the end shows the oldest action");
  assert.equal(parseFloat(list.firstElementChild.style.marginTop), bottom[0].position * pitch - pitch, "the margin above stands for the rows above");
  assert.equal(parseFloat(list.lastElementChild.style.marginBottom), 8);

  scrollTo(page, 5000 * pitch);
  await rowsRead(page);
  assert.ok(drawnRows(page).some((row) => row.position === 5001 && row.title === "action 5000"), "the middle shows its own rows");

  // The row markup is the row function's, only placed in the list.
  const row = list.querySelector('[aria-posinset="5001"]').outerHTML.replace(/ role="listitem" aria-setsize="\d+" aria-posinset="\d+" data-list-row="\d+" tabindex="-?\d"/, "");
  assert.equal(row, page.value(`queueRow(state.queue.find((action) => action.id === "a5000"))`));

  page.run(`clearCompleted()`);
  await rowsRead(page);
  assert.equal(page.text("[data-queue-count]"), "50000");
  assert.ok(drawnRows(page).every((each) => each.size === 50000), "every drawn row knows the new size");
  page.run(`state.queue = []; commit();`);
  await page.settle();
  assert.equal(list.innerHTML, '<div class="empty">No queued actions.</div>');
  assert.equal(list.getAttribute("role"), null, "a note alone is no list");
});

test("a change to one action rewrites at most its row", async (t) => {
  const page = await withPage(t, { online: false, stored: { queue: plantedActions(20000) } });
  page.click('button[data-route="sync"]');
  await rowsRead(page);
  const list = page.document.querySelector("[data-queue-list]");
  const records = [];
  const observer = new page.window.MutationObserver((batch) => records.push(...batch));
  observer.observe(list, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["aria-posinset", "aria-setsize", "class"] });
  const rowsChanged = () => {
    observer.takeRecords().forEach((record) => records.push(record));
    const rows = records.flatMap((record) => [...record.addedNodes]).filter((node) => node.classList?.contains("list-item")).length;
    records.length = 0;
    return rows;
  };

  // Memory holds the actions that are not complete: its nth is "action 2n", at place 2n + 1.
  const cases = [
    ["a redraw with nothing changed", "render()", 0],
    ["a change to a drawn action", `state.queue[3] = { ...state.queue[3], status: "pending_provider" }; commit();`, 1],
    ["a change to an action out of view", `state.queue[7500] = { ...state.queue[7500], status: "pending_provider" }; commit();`, 0],
    [
      "a sync answer for 200 actions, 5 of them in view",
      `state.queue = applyBatchAnswer(state.queue, { results: state.queue.slice(4, 9).concat(state.queue.slice(5000, 5195))
        .map((action) => ({ clientActionId: actionKey(action), id: "srv", status: "pending_provider" })) }, "2026-03-14T09:00:00.000Z"); commit();`,
      5,
    ],
  ];
  for (const [what, change, expected] of cases) {
    page.run(change);
    // Nor does reading the rows again once the store has the change.
    await page.settle();
    assert.equal(rowsChanged(), expected, what);
  }
  assert.equal(page.text("[data-queue-count]"), "20000");
  observer.disconnect();
});

test("the keyboard moves through the whole list, and the focus stays on its action across redraws", async (t) => {
  const page = await withPage(t, { online: false, stored: { queue: plantedActions(1000) } });
  const doc = page.document;
  page.click('button[data-route="sync"]');
  await rowsRead(page);
  const list = doc.querySelector("[data-queue-list]");
  const focused = () => {
    const row = doc.activeElement.closest?.("[data-list-row]");
    return row ? { title: row.querySelector("strong + span").textContent.split(" - ")[0], position: Number(row.getAttribute("aria-posinset")) } : null;
  };
  const press = (key) => doc.activeElement.dispatchEvent(new page.window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  const tabStops = () => Array.from(list.querySelectorAll("[data-list-row]")).filter((row) => row.tabIndex === 0).length;

  assert.equal(tabStops(), 1, "the list is one Tab stop");
  list.querySelector('[aria-posinset="3"]').focus();
  assert.deepEqual(focused(), { title: "action 2", position: 3 });

  // A key may move to rows not read yet: the focus stays on the row it moved to while it is read.
  const keys = [
    ["ArrowDown", { title: "action 3", position: 4 }],
    ["End", { title: "action 999", position: 1000 }],
    ["ArrowUp", { title: "action 998", position: 999 }],
    ["Home", { title: "action 0", position: 1 }],
    ["PageDown", null],
  ];
  for (const [key, expected] of keys) {
    press(key);
    await rowsRead(page);
    const now = focused();
    if (expected) assert.deepEqual(now, expected, key);
    else assert.ok(now.position > 2, `${key} moves a page down (${now.position})`);
    assert.equal(tabStops(), 1, `${key}: still one Tab stop`);
  }
  press("End");
  assert.ok(list.scrollTop > 0, "the list scrolled to the end");

  press("Home");
  press("ArrowDown");
  press("ArrowDown");
  await rowsRead(page);
  assert.deepEqual(focused(), { title: "action 2", position: 3 });
  const redraws = [
    ["an action queued above it", `queueAction("contacts.create", { name: "Grace" })`, { title: "action 2", position: 4 }],
    ["its own action changed", `state.queue = state.queue.map((action) => action.id === "a2" ? { ...action, status: "pending_provider" } : action); commit();`, { title: "action 2", position: 4 }],
    ["a redraw", "render()", { title: "action 2", position: 4 }],
    ["its action taken out", `state.queue = state.queue.filter((action) => action.id !== "a2"); commit();`, { title: "action 3", position: 4 }],
  ];
  for (const [what, change, expected] of redraws) {
    page.run(change);
    await rowsRead(page);
    assert.deepEqual(focused(), expected, what);
  }
});

test("a Clear completed that outlasts a frame says so until it ends", async (t) => {
  const page = await withPage(t, { online: false, stored: { queue: plantedActions(100) } });
  page.click('button[data-route="sync"]');
  await rowsRead(page);
  // The disk stays busy with another write until the test lets it end.
  const finishWrite = await page.holdWrites();
  const button = page.document.querySelector("[data-clear-queue]");
  try {
    button.click();
    await new Promise((resolve) => setTimeout(resolve, 40));
    assert.equal(button.textContent, "Clearing…");
    assert.equal(button.disabled, true);
    assert.equal(page.document.querySelector("[data-queue-list]").getAttribute("aria-busy"), "true");
  } finally {
    finishWrite();
  }
  await page.until(() => button.textContent === "Clear completed", "the button to say it is done");
  assert.equal(button.disabled, false);
  assert.equal(page.document.querySelector("[data-queue-list]").getAttribute("aria-busy"), null);
  await rowsRead(page);
  assert.equal(page.text("[data-queue-count]"), "50", "the list shows what is left");
  assert.ok(drawnRows(page).every((row) => row.size === 50 && row.title === `action ${2 * (row.position - 1)}`), "the complete rows are gone");
});

test("a row's button keeps the focus when rows are added above its row", async (t) => {
  const page = await withPage(t, { online: false });
  const doc = page.document;
  page.click('button[data-route="suite"]');
  page.run(`state.cache.files = Array.from({ length: 300 }, (_, i) => ({ name: "file " + i, type: "odt", size: "1 KB", modified: "today" })); render();`);
  doc.querySelector('[data-file-list] [data-queue-action="open.file 2"]').focus();
  page.run(`state.cache.files.unshift({ name: "new file", type: "odt", size: "1 KB", modified: "today" }); commit();`);
  assert.equal(doc.activeElement.dataset.queueAction, "open.file 2");
  assert.equal(doc.activeElement.closest("[data-list-row]").getAttribute("aria-posinset"), "4");
  page.document.activeElement.dispatchEvent(new page.window.KeyboardEvent("keydown", { key: "End", bubbles: true, cancelable: true }));
  assert.equal(doc.activeElement.dataset.queueAction, "open.file 299", "End on a row's button goes to the last row's button");
  assert.equal(doc.querySelectorAll('[data-file-list] [tabindex="0"]').length, 0, "the buttons are the Tab stops, not the rows");
  doc.activeElement.click();
  assert.equal(page.wholeQueue()[0].type, "open.file 299", "the button acts for its row");
});
