"use strict";

// Search across the workspace: the words marked as the store's index matches them, the stand-in's
// index (which the page tests search), and the bar: its keys and focus, the hits grouped by kind,
// a search per pause in typing, and a hit opened where it lives.

const test = require("node:test");
const assert = require("node:assert/strict");
const { withPage, plantedActions, WorkspaceStoreStandIn } = require("./harness.js");

test("a hit's text marks the start of every word the query begins, folded as the index folds", async () => {
  const { markMatches, searchTokens, resultText } = await import("../../page/search-text.mjs");
  const cases = [
    // text, query, markup
    ["Besprechung morgen", "besprech", "<mark>Besprech</mark>ung morgen"],
    ["Café au lait", "CAFE", "<mark>Café</mark> au lait"],
    ["Cafe\u0301 noir", "café", "<mark>Cafe\u0301</mark> noir"],
    ["Zoë Müller", "zoe mull", "<mark>Zoë</mark> <mark>Müll</mark>er"],
    ["It's 5 o'clock", "o'clock", "It&#039;s 5 <mark>o</mark>&#039;<mark>clock</mark>"],
    ["(budget)—review", "budget", "(<mark>budget</mark>)—review"],
    ["Re: review", "re review", "<mark>Re</mark>: <mark>review</mark>"],
    ["Meeting", "eting", "Meeting"],
    ["a & b", "!! &", "a &amp; b"],
    ["<img src=x onerror=alert(1)>", "img", "&lt;<mark>img</mark> src=x onerror=alert(1)&gt;"],
    ['"><script>x</script>', "scr", "&quot;&gt;&lt;<mark>scr</mark>ipt&gt;x&lt;/<mark>scr</mark>ipt&gt;"],
  ];
  for (const [text, query, markup] of cases) assert.equal(markMatches(text, searchTokens(query)), markup, `${JSON.stringify(text)} for ${JSON.stringify(query)}`);

  // A match deep in an action's body is in view: its detail starts a little before it.
  const body = `${"Notes from the week, ".repeat(6)}and then the quarterly budget.`;
  const [title, detail] = resultText("actions", { type: "mail.draft.send", status: "offline-queued", payload: { subject: "Notes", body } }, searchTokens("budget"));
  assert.equal(title, "Notes");
  assert.match(detail, /^mail\.draft\.send · offline-queued — ….{10,60}quarterly budget\.$/);
});

const indexed = {
  cache: {
    mail: [
      { id: "m0", from: "Zoë Müller", subject: "Besprechung am Montag", preview: "Im Café um 10" },
      { id: "m1", from: "ops", subject: "It's 5 o'clock", preview: "tea" },
      "not an object",
      { id: "m3", subject: 42, preview: "the answer" },
    ],
    files: [{ name: "budget-2024.ods", type: "document" }],
    calendar: "not a list",
    contacts: [{ name: "Zoe Muller", email: "zoe@example.com" }],
  },
  actions: [
    { id: "a1", seq: 1, status: "complete", type: "mail.draft.send", payload: { subject: "Budget", body: "Besprechung folgt" } },
    { id: "a2", seq: 2, status: "offline-queued", type: "files.import", payload: { filename: "Café.txt", size: 12 } },
  ],
};

test("the stand-in's index finds what the host's does, a window at a time, and refuses what it refuses", async () => {
  const store = new WorkspaceStoreStandIn();
  store.plant({ record: { schemaVersion: 1, cache: indexed.cache }, actions: indexed.actions });
  const search = async (query, offset = "0", limit = "100") => JSON.parse(await store.postMessage({ op: "search", query, offset, limit }));
  const hits = (answer) => answer.rows.map((row) => `${row.kind}/${row.place}`);

  const cases = [
    // query, hits in the answer's order
    ["besprech", ["mail/0", "actions/1"]],
    ["zoe mull", ["mail/0", "contacts/0"]],
    ["CAFE", ["mail/0", "actions/2"]],
    ["o'clo", ["mail/1"]],
    ["5'clock", []],
    ["besp'am", []],
    ["budget", ["files/0", "actions/1"]],
    ["budget besprech", ["actions/1"]],
    ["mail draft", ["actions/1"]],
    ["answer", ["mail/3"]],
    ["42", []],
    ["object", []],
    ["12", []],
    ["!! —", []],
    ["", []],
  ];
  for (const [query, expected] of cases) assert.deepEqual(hits(await search(query)), expected, JSON.stringify(query));

  const windowed = await search("budget", "1", "1");
  assert.deepEqual(windowed, {
    counts: { mail: 0, files: 1, rooms: 0, calendar: 0, contacts: 0, actions: 1 },
    indexing: false,
    rows: [{ kind: "actions", place: 1, item: indexed.actions[0] }],
  });
  assert.deepEqual((await search("zoe"))?.rows[1].item, indexed.cache.contacts[0], "a hit carries its item");
  store.indexing = true;
  assert.equal((await search("zoe")).indexing, true);

  assert.equal((await search("ab".repeat(512))).rows.length, 0, "a query of 1 KiB is taken");
  await assert.rejects(search("é".repeat(513)), /^Error: the query was refused: it is longer than 1 KiB$/);
  for (const [offset, limit] of [["01", "10"], ["0", "0"], ["0", "1001"], ["-1", "10"]]) {
    await assert.rejects(search("zoe", offset, limit), /refused the message's shape/, `offset ${offset}, limit ${limit}`);
  }
  await assert.rejects(store.postMessage({ op: "search", query: "zoe" }), /refused the message's shape/);

  const positions = [["a2", 0], ["a1", 1], ["none", null]];
  for (const [id, index] of positions) assert.deepEqual(JSON.parse(await store.postMessage({ op: "position", id })), { index }, id);
});

// The bar's parts, its keys, and the search messages the page sends the store (by query, as sent
// and as answered).
function searchBar(page) {
  const { document, window } = page;
  const field = document.querySelector("[data-search-field]");
  const list = document.querySelector("[data-search-list]");
  const sent = [];
  const answered = [];
  const postMessage = page.store.postMessage.bind(page.store);
  page.store.postMessage = (message) => {
    const answer = postMessage(message);
    if (message.op === "search") {
      sent.push(message.query);
      answer.then(() => answered.push(message.query), () => {});
    }
    return answer;
  };
  const bar = {
    field,
    list,
    sent,
    get open() {
      return !document.querySelector("[data-search-bar]").hidden;
    },
    status: () => document.querySelector("[data-search-status]").textContent,
    chips: () => Array.from(document.querySelectorAll("[data-search-groups] button"), (chip) => chip.textContent),
    rows: () =>
      Array.from(list.querySelectorAll("[data-list-row]"), (row) => ({
        title: row.querySelector("strong").textContent,
        kind: row.querySelector(".search-kind")?.textContent,
      })),
    press(target, key, modifiers = {}) {
      const event = new window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...modifiers });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    },
    type(text) {
      field.value = text;
      field.dispatchEvent(new window.Event("input", { bubbles: true }));
    },
    // Waits until the store has answered a search for `text` after the `before`th answer, and the
    // bar says `said`.
    async answered(text, said, before = 0) {
      await page.until(() => answered.slice(before).includes(text) && bar.status() === said, `the answer for ${JSON.stringify(text)} (${bar.status()})`);
      await page.settle();
    },
    // Types `text` and waits for its answer.
    async search(text, said) {
      const before = answered.length;
      bar.type(text);
      await bar.answered(text, said, before);
    },
  };
  return bar;
}

test("Ctrl+F opens the bar from anywhere, Down and Up move between the field and the hits, Escape gives the focus back", async (t) => {
  const page = await withPage(t, { online: false, stored: { cache: indexed.cache } });
  const { document } = page;
  const bar = searchBar(page);
  page.run(`routeTo("mail")`);
  const subject = document.querySelector('[data-draft-form] [name="subject"]');
  subject.focus();

  assert.equal(bar.press(subject, "f", { ctrlKey: true }), true, "Ctrl+F acts in a text field");
  assert.equal(bar.open, true);
  assert.equal(document.activeElement, bar.field);
  await bar.search("zoe", "2 results");

  assert.equal(bar.press(bar.field, "ArrowDown"), true);
  assert.equal(document.activeElement.dataset.listRow, "0", "Down moves to the first hit");
  assert.equal(bar.press(document.activeElement, "ArrowDown"), true);
  assert.equal(document.activeElement.dataset.listRow, "1", "the hits are a list like the others");
  bar.press(document.activeElement, "ArrowUp");
  assert.equal(bar.press(document.activeElement, "ArrowUp"), true);
  assert.equal(document.activeElement, bar.field, "Up on the first hit goes back to the field");

  bar.press(bar.field, "ArrowDown");
  bar.press(document.activeElement, "f", { ctrlKey: true });
  assert.equal(document.activeElement, bar.field, "Ctrl+F again brings the focus back to the field");
  assert.deepEqual([bar.field.selectionStart, bar.field.selectionEnd], [0, 3], "with its text selected to be typed over");

  bar.press(bar.field, "ArrowDown");
  assert.equal(bar.press(document.activeElement, "Escape"), true);
  assert.equal(bar.open, false, "Escape in the hits closes the bar");
  assert.equal(document.activeElement, subject, "and the focus is back where it was");

  page.click("[data-open-search]");
  assert.equal(bar.open, true, "the top bar's button opens it too");
  assert.equal(bar.field.value, "zoe", "with the text left from before");
  bar.press(bar.field, "Escape");
  assert.equal(bar.open, false);
});

test("hits are grouped by kind with their counts, newest first, read a window at a time and marked safely", async (t) => {
  const hostile = "<img src=x onerror=alert(1)> review";
  const cache = {
    mail: [
      { id: "m0", from: "Ada", subject: "Budget review", preview: "numbers" },
      { id: "m1", from: "Ada", subject: "Hello", preview: "nothing here" },
      { id: "m2", from: "Bo", subject: "Design review notes", preview: "see below" },
    ],
    calendar: [{ id: "c0", title: "Quarterly review", when: "Friday", detail: "room 2" }],
    contacts: [{ id: "p0", name: hostile, email: "x@example.com" }],
  };
  const queue = plantedActions(137).map((action) => ({ ...action, payload: { subject: `Review ${action.id}` } }));
  const page = await withPage(t, { online: false, stored: { cache, queue } });
  const { document } = page;
  const bar = searchBar(page);
  const sent = bar.sent;
  page.run(`openSearchBar()`);

  await bar.search("review", "141 results");
  assert.deepEqual(bar.chips(), ["Mail 2", "Calendar 1", "Contacts 1", "Sync queue 137"]);
  assert.equal(bar.list.getAttribute("aria-label"), "Search results");
  assert.deepEqual(bar.rows().slice(0, 6), [
    { title: "Budget review", kind: "Mail" },
    { title: "Design review notes", kind: "Mail" },
    { title: "Quarterly review", kind: "Event" },
    { title: hostile, kind: "Contact" },
    { title: "Review a0", kind: "Action" },
    { title: "Review a1", kind: "Action" },
  ]);
  assert.equal(bar.list.querySelector("[data-list-row]").getAttribute("aria-setsize"), "141");
  assert.equal(bar.list.querySelector("img"), null, "service text is never markup");
  assert.equal(bar.list.querySelector('[data-list-row="3"] strong').innerHTML, "&lt;img src=x onerror=alert(1)&gt; <mark>review</mark>");
  assert.equal(bar.list.querySelector('[data-list-row="4"] strong').innerHTML, "<mark>Review</mark> a0");

  // The Sync queue's chip moves to its first hit; End to the last, read from the store when drawn.
  document.querySelector('[data-search-group="4"]').click();
  assert.equal(document.activeElement.dataset.listRow, "4");
  bar.press(document.activeElement, "End");
  await page.settle();
  assert.equal(document.activeElement.getAttribute("aria-posinset"), "141");
  assert.equal(document.activeElement.querySelector("strong").textContent, "Review a136", "the oldest action is last");
  assert.doesNotMatch(bar.list.textContent, /Reading…/);

  await bar.search("cafe", "No results for “cafe”");
  assert.deepEqual([bar.chips(), bar.list.children.length], [[], 0]);

  page.store.indexing = true;
  await bar.search("quarterly", "1 result. Search is still indexing your workspace; some results may be missing.");

  const asked = sent.length;
  bar.type("   ");
  assert.equal(bar.status(), "", "an empty field shows nothing");
  assert.deepEqual([bar.chips(), bar.list.children.length], [[], 0]);
  await new Promise((resolve) => setTimeout(resolve, 2 * page.value("searchDelayMs")));
  assert.equal(sent.length, asked, "and asks nothing");
});

test("a search waits for a pause in typing, and an answer for an older text is dropped", async (t) => {
  const cache = { contacts: [{ id: "p0", name: "Buddy Holly" }, { id: "p1", name: "Budgie" }], mail: [{ id: "m0", from: "Ada", subject: "The budget", preview: "" }] };
  const page = await withPage(t, { online: false, stored: { cache } });
  const bar = searchBar(page);
  const sent = bar.sent;
  page.run(`openSearchBar()`);

  for (const text of ["b", "bu", "bud"]) bar.type(text);
  await bar.answered("bud", "3 results");
  assert.deepEqual(sent, ["bud"], "three keys, one search");

  // The answer for "budg" is held until the one for "budget" is shown.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const postMessage = page.store.postMessage;
  page.store.postMessage = (message) => {
    const answer = postMessage(message);
    return message.query === "budg" ? held.then(() => answer) : answer;
  };
  bar.type("budg");
  await page.until(() => sent.includes("budg"), "the search for budg");
  await bar.search("budget", "1 result");
  release();
  await page.settle();
  await new Promise((resolve) => setTimeout(resolve, 10));
  assert.equal(bar.status(), "1 result");
  assert.deepEqual(bar.rows(), [{ title: "The budget", kind: "Mail" }]);
});

test("a hit opens where it lives: its view, its list scrolled to its row, the row focused", async (t) => {
  const mail = Array.from({ length: 60 }, (_, i) => ({ id: `m${i}`, from: "Ada", subject: i === 40 ? "Besprechung am Montag" : `Mail ${i}`, preview: "" }));
  // Without ids: found by what they hold.
  const files = Array.from({ length: 30 }, (_, i) => ({ name: i === 20 ? "budget-2024.ods" : `file ${i}.odt`, type: "document" }));
  const contacts = [{ id: "p0", name: "Zoë Müller", email: "zoe@example.com" }];
  const page = await withPage(t, { online: false, stored: { cache: { mail, files, contacts }, queue: plantedActions(1000) } });
  const { document } = page;
  const bar = searchBar(page);
  const shown = () => document.querySelector("[data-view].is-active").dataset.view;
  const focused = () => {
    const row = document.activeElement.closest("[data-list-row]");
    return { list: row?.parentElement.hasAttribute("data-search-list") ? "search" : row?.parentElement.getAttribute("aria-label"), position: row?.getAttribute("aria-posinset"), text: row?.querySelector("strong").textContent };
  };

  page.run(`openSearchBar()`);
  await bar.search("besprech", "1 result");
  assert.equal(bar.press(bar.field, "Enter"), true, "Enter in the field opens the first hit");
  await page.settle();
  assert.equal(bar.open, false, "the bar closes");
  assert.equal(shown(), "mail");
  assert.deepEqual(focused(), { list: "Inbox preview", position: "41", text: "Besprechung am Montag" });

  // A file added since the search moves the hit down a row: it is found by what it holds.
  page.run(`openSearchBar()`);
  await bar.search("budget", "1 result");
  page.run(`state.cache.files.unshift({ name: "new.odt", type: "document" }); commit();`);
  bar.press(bar.field, "ArrowDown");
  assert.equal(bar.press(document.activeElement, "Enter"), true, "Enter on a hit opens it");
  await page.settle();
  assert.equal(shown(), "suite");
  assert.deepEqual(focused(), { list: "Local workspace files", position: "22", text: "budget-2024.ods" });

  page.run(`openSearchBar()`);
  await bar.search("zoe mull", "1 result");
  bar.list.querySelector("[data-list-row] span").click();
  await page.settle();
  assert.equal(shown(), "contacts");
  assert.deepEqual(focused(), { list: "Contacts", position: "1", text: "Zoë Müller" });

  // An action's row is asked of the store; it is read when drawn, and keeps the focus once read.
  page.run(`openSearchBar()`);
  await bar.search("action 750", "1 result");
  bar.press(bar.field, "Enter");
  await page.until(() => shown() === "sync", "the Sync view");
  await page.settle();
  assert.doesNotMatch(document.querySelector("[data-queue-list]").textContent, /Reading…/);
  assert.deepEqual(focused(), { list: "Queued actions", position: "751", text: "files.refresh" });
  assert.match(document.activeElement.textContent, /action 750/);
});
