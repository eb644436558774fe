"use strict";

// The workspace database: how an earlier version's record is merged in, what is set aside instead
// of overwritten, what a newer version's workspace is spared, and which values from the service are
// kept, and how.

const test = require("node:test");
const assert = require("node:assert/strict");
const { IDBFactory } = require("fake-indexeddb");
const { openPage, withPage, plantDatabase, workspaceEntries } = require("./harness.js");

const at = "2024-05-01T08:00:00.000Z";

function draft(id, members = {}) {
  return { id, clientActionId: `c-${id}`, type: "mail.draft.send", payload: { subject: id }, status: "offline-queued", ...members };
}

test("mergeLegacyRecord lays an earlier version's record over the stored workspace", async () => {
  const { mergeLegacyRecord } = await import("../../page/record.mjs");
  const stored = {
    record: { schemaVersion: 1, settings: { autoSync: false }, activeStage: "3", kept: true },
    queue: [draft("s2", { seq: 2 }), draft("s1", { seq: 1 })],
    seq: 2,
  };
  const cases = [
    { name: "nothing in web storage", legacy: null, queue: ["s2:2", "s1:1"], changed: false },
    {
      name: "its actions go above the stored ones, newest first",
      legacy: { queue: [draft("w2"), draft("w1")] },
      queue: ["w2:4", "w1:3", "s2:2", "s1:1"],
      record: { schemaVersion: 1, settings: { autoSync: false }, activeStage: "3", kept: true },
    },
    {
      name: "an action in both keeps the web-storage copy, once",
      legacy: { queue: [draft("s1", { status: "complete" })] },
      queue: ["s1:3", "s2:2"],
      statuses: ["complete", "offline-queued"],
    },
    {
      name: "its other members replace the stored ones; the token is never taken",
      legacy: { settings: { timeTheme: false }, session: { offlineToken: "leaked", lastError: "old" } },
      queue: ["s2:2", "s1:1"],
      record: { schemaVersion: 1, settings: { timeTheme: false }, activeStage: "3", kept: true, session: { lastError: "old", services: {}, mailAccounts: [] } },
    },
    {
      name: "an inline import content moves out, named by its action",
      legacy: { queue: [{ ...draft("imp"), type: "files.import", payload: { name: "a.txt", contentBase64: "YQ==" } }] },
      queue: ["imp:3", "s2:2", "s1:1"],
      contents: [["imp", "YQ=="]],
      moved: { payload: { name: "a.txt" }, contentKey: "imp" },
    },
    { name: "a text that does not parse is set aside whole", legacy: '{"queue": [', queue: ["s2:2", "s1:1"], asides: [["web-storage", true]] },
    {
      name: "a queue that is no list is set aside with the record; the other members are merged",
      legacy: { activeStage: "2", queue: { a: draft("a") } },
      queue: ["s2:2", "s1:1"],
      asides: [["web-storage", false]],
      record: { schemaVersion: 1, settings: { autoSync: false }, activeStage: "2", kept: true },
    },
    {
      name: "entries that are no action, and a second copy of an id, are set aside; the rest are merged",
      legacy: { queue: [draft("w1"), null, { id: "" }, draft("w1", { status: "later" }), 7] },
      queue: ["w1:3", "s2:2", "s1:1"],
      asides: [["web-storage/queue", false]],
      asideValue: [null, { id: "" }, draft("w1", { status: "later" }), 7],
    },
  ];
  for (const { name, legacy, queue, changed = true, record, statuses, contents = [], moved, asides = [], asideValue } of cases) {
    const text = legacy === null ? null : typeof legacy === "string" ? legacy : JSON.stringify(legacy);
    const merged = mergeLegacyRecord(structuredClone(stored), text, at);
    assert.deepEqual(merged.queue.map((action) => `${action.id}:${action.seq}`), queue, name);
    assert.equal(merged.changed, changed, name);
    assert.equal(merged.seq, Math.max(...merged.queue.map((action) => action.seq)), name);
    if (record) assert.deepEqual(merged.record, record, name);
    if (statuses) assert.deepEqual(merged.queue.map((action) => action.status), statuses, name);
    assert.deepEqual(merged.contents, contents, name);
    if (moved) assert.deepEqual({ payload: merged.queue[0].payload, contentKey: merged.queue[0].contentKey }, moved, name);
    assert.deepEqual(
      merged.setAside.map((aside) => [aside.key.replace(`/${at}`, "").replace("aside/", "").replace(`${at}/`, ""), aside.value.unparsed === true]),
      asides,
      name,
    );
    if (asideValue) assert.deepEqual(merged.setAside[0].value, asideValue, name);
  }
});

test("an earlier version's record is merged once, and its key goes only after the merge is on disk", async (t) => {
  const databases = new IDBFactory();
  await plantDatabase(databases, workspaceEntries({ account: { name: "Ada" }, queue: [draft("s1")] }));
  const legacy = { activeStage: "2", queue: [draft("w1", { payload: { subject: "Grüße aus Köln 🌍" } })] };

  const refused = await withPage(t, { online: false, databases, legacy, maxValue: 10 });
  assert.equal(refused.legacy(), JSON.stringify(legacy), "kept while the merge is not on disk");
  assert.deepEqual((await refused.stored()).queue.map((action) => action.id), ["s1"]);
  await refused.close();

  const page = await withPage(t, { online: false, databases, legacy });
  assert.equal(page.legacy(), null);
  const stored = await page.stored();
  assert.deepEqual(stored.queue.map((action) => [action.id, action.payload.subject]), [["w1", "Grüße aus Köln 🌍"], ["s1", "s1"]]);
  assert.deepEqual([stored.account.name, stored.activeStage], ["Ada", "2"]);
  assert.deepEqual(page.state.queue.map((action) => action.id), ["w1", "s1"]);
});

test("what the database holds in a shape this version cannot read is set aside, never overwritten, and hides nothing else", async (t) => {
  const cases = [
    {
      name: "a record that is no record",
      workspace: { record: "{truncated" },
      queue: { a: { ...draft("a"), seq: 1 } },
      asides: ["aside/record/"],
      shown: ["a"],
    },
    {
      name: "a record without its format",
      workspace: { record: { activeStage: "2" } },
      queue: {},
      asides: ["aside/record/"],
      shown: [],
    },
    {
      name: "queued entries that are no action, or stored under another id",
      workspace: { record: { schemaVersion: 1 } },
      queue: { a: { ...draft("a"), seq: 2 }, b: "not an action", c: { ...draft("x"), seq: 1 } },
      asides: ["aside/queue/b/", "aside/queue/c/"],
      shown: ["a"],
    },
  ];
  for (const { name, workspace, queue, asides, shown } of cases) {
    await t.test(name, async (t) => {
      const databases = new IDBFactory();
      await plantDatabase(databases, { workspace, queue, imports: { a: "YQ==", b: "Yg==", x: "eA==", stray: "cw==" } });
      const page = await withPage(t, { online: false, databases });
      assert.deepEqual(page.state.queue.map((action) => action.id), shown);
      const entries = await page.entries("workspace");
      const kept = [...entries].filter(([key]) => key.startsWith("aside/"));
      assert.deepEqual(kept.map(([key]) => key.replace(/[^/]*$/, "")), asides);
      for (const [key, entry] of kept) {
        const source = key.startsWith("aside/record/") ? workspace.record : queue[key.split("/")[2]];
        assert.deepEqual(entry.value, source, "kept as it was");
      }
      assert.deepEqual([...(await page.entries("queue")).keys()], shown, "moved out of the queue");
      assert.equal(entries.get("record").schemaVersion, 1, "the workspace is written anew beside them");
      for (const banner of page.document.querySelectorAll("[data-status-banner]")) {
        assert.match(banner.textContent, new RegExp(`set aside and kept, not overwritten: ${kept[0][0]}`));
      }
      // Contents an action or something set aside names stay; only the stray one goes.
      const contents = [...(await page.contents()).keys()].sort();
      for (const key of shown) assert.ok(contents.includes(key));
      assert.equal(contents.includes("stray"), false);
      page.click("[data-export-state]");
    });
  }
});

test("while something set aside could not be read at all, no import content is removed", async (t) => {
  const databases = new IDBFactory();
  await plantDatabase(databases, { imports: { "files.import-1-a": "YQ==" } });
  const page = await withPage(t, { online: false, databases, legacy: '{"queue":[{"id":"files.imp' });
  await page.window.brightloom.whenWritten();
  assert.deepEqual([...(await page.contents()).keys()], ["files.import-1-a"]);
});

test("a newer version's workspace is shown and never written", async (t) => {
  const databases = new IDBFactory();
  const entries = workspaceEntries({ account: { name: "Ada" }, queue: [draft("a")] });
  entries.workspace.record.schemaVersion = 2;
  await plantDatabase(databases, { ...entries, imports: { stray: "cw==" } });
  const page = await withPage(t, { online: false, databases, legacy: { queue: [draft("w")] } });
  assert.equal(page.text("[data-account-name]"), "Ada");
  page.document.querySelector("[data-draft-form]").requestSubmit();
  page.click('[data-stage="2"]');
  assert.deepEqual(page.transactions, [], "nothing written");
  assert.deepEqual([...(await page.contents()).keys()], ["stray"], "nothing swept");
  assert.ok(page.legacy(), "nothing merged");
  for (const banner of page.document.querySelectorAll("[data-status-banner]")) {
    assert.match(banner.textContent, /saved by a newer version of Brightloom Groupware\. This version shows it but keeps none of your changes/);
  }
});

test("values from the service are kept bounded, flat, and as if absent when too deep or too long", async () => {
  const record = await import("../../page/record.mjs");
  const long = "x".repeat(4097);
  const cases = [
    ["serviceScalar", "text", "text"],
    ["serviceScalar", long, undefined],
    ["serviceScalar", { a: 1 }, undefined],
    ["serviceObject", { mail: true, plan: "pro", quota: 5 }, { mail: true, plan: "pro", quota: 5 }],
    ["serviceObject", { list: [1, "a", { deep: 1 }, [2]], flat: { a: 1, deep: { b: 2 } } }, { list: [1, "a"], flat: { a: 1 } }],
    ["serviceObject", { note: long, kept: "yes" }, { kept: "yes" }],
    ["serviceObject", Object.fromEntries(Array.from({ length: 20 }, (_, i) => [`k${i}`, "y".repeat(4000)])), undefined],
    ["serviceObject", ["not", "an object"], undefined],
    ["serviceRecords", [{ email: "a@x", deep: { no: 1 } }, "b@x", [1]], [{ email: "a@x" }, "b@x"]],
    ["serviceRecords", { not: "a list" }, undefined],
  ];
  for (const [name, value, expected] of cases) {
    assert.deepEqual(record[name](value), expected, `${name}(${JSON.stringify(value).slice(0, 60)})`);
  }
});

test("an answer nesting deep or weighing megabytes leaves every later change written", async (t) => {
  const deep = `${'{"a":'.repeat(60_000)}1${"}".repeat(60_000)}`;
  const heavy = JSON.stringify({ blob: "z".repeat(5_000_000), more: Array.from({ length: 2000 }, (_, i) => ({ [`k${i}`]: "v".repeat(3000) })) });
  for (const [what, services] of [
    ["60,000 levels", deep],
    ["5 MB", heavy],
  ]) {
    await t.test(what, async (t) => {
      const body = `{"offlineToken":"tok","user":{"name":"Ada"},"services":${services},"mailAccounts":[${services}],"device":{"id":${services}}}`;
      const page = await withPage(t, { online: true, service: () => ({ body }) });
      const form = page.document.querySelector("[data-offline-login-form]");
      form.elements.namedItem("loginEmail").value = "ada@fernhold.ph";
      form.elements.namedItem("loginPassword").value = "pw";
      form.requestSubmit();
      await page.until(() => page.value("state.session.offlineToken") !== "", "the sign-in");
      assert.equal(page.state.account.name, "Ada", "the rest of the answer is kept");
      page.run(`queueAction("mail.draft.send", { subject: "After" })`);
      page.run(`queueAction("chat.message.send", { message: "Also after" })`);
      const stored = await page.stored();
      assert.deepEqual(stored.queue.map((action) => action.type), ["chat.message.send", "mail.draft.send"]);
      assert.ok(JSON.stringify(stored).length < 100_000);
      assert.equal(page.document.querySelectorAll("[data-status-banner] em").length, 0, "no notice");
    });
  }
});

test("a workspace of the first database version is upgraded in place: every entry kept, the queue read newest first through its new index", async (t) => {
  const databases = new IDBFactory();
  const queue = [draft("b", { seq: 2 }), draft("a", { seq: 1, type: "files.import", contentKey: "a" })];
  await plantDatabase(databases, { ...workspaceEntries({ account: { name: "Ada" }, queue }), imports: { a: "YQ==" } });
  const page = await withPage(t, { online: false, databases });
  assert.deepEqual(page.state.queue.map((action) => action.id), ["b", "a"]);
  assert.equal(page.text("[data-account-name]"), "Ada");
  await page.close();
  const opened = await new Promise((resolve) => (databases.open("brightloom.groupware").onsuccess = (event) => resolve(event.target.result)));
  const transaction = opened.transaction(["queue", "imports"]);
  const newest = transaction.objectStore("queue").index("seq").openCursor(null, "prev");
  const content = transaction.objectStore("imports").get("a");
  await new Promise((resolve) => (transaction.oncomplete = resolve));
  opened.close();
  assert.equal(opened.version, 2);
  assert.deepEqual([newest.result.primaryKey, content.result], ["b", "YQ=="]);
});

test("a long queue is drawn with its newest actions first, then completed in one commit; nothing that needs it whole runs before", async (t) => {
  const databases = new IDBFactory();
  const queue = Array.from({ length: 250 }, (_, index) => draft(`d${249 - index}`, { seq: 250 - index, status: index % 2 ? "complete" : "offline-queued" }));
  const entries = workspaceEntries({ queue });
  entries.queue.set("broken", { id: "other", seq: 3 });
  await plantDatabase(databases, { ...entries, imports: { [queue[200].id]: "YQ==", stray: "cw==" } });
  queue[200].type = "files.import";
  queue[200].contentKey = queue[200].id;
  await plantDatabase(databases, { queue: new Map([[queue[200].id, queue[200]]]) });

  // The rest of the queue is read when the test lets it; each drawing is recorded.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const drawn = [];
  const page = await openPage({
    online: false,
    databases,
    startUp: false,
    replace: {
      completeQueue: (completeQueue) => () => held.then(() => completeQueue()),
      render: (render) => () => {
        render();
        drawn.push([page.value("state.queue.length"), page.text("[data-queue-count]"), page.document.querySelector("[data-queue-reading]")?.textContent]);
      },
    },
  });
  t.after(() => page.close());
  await page.until(() => page.document.activeElement === page.document.querySelector("[data-workspace]"), "the start-up chain");

  assert.deepEqual(drawn[0], [100, "…", "Reading older actions…"], "the first drawing: the newest, and that the rest is still read");
  assert.deepEqual(page.state.queue.slice(0, 2).map((action) => action.id), ["d249", "d248"]);
  // While the rest is read: a new action is written on its own; clearing and a sync check wait.
  page.run(`queueAction("mail.draft.send", { subject: "Grüße 🌍" })`);
  const cleared = page.exports.clearCompleted();
  const synced = page.exports.runSyncCheck();
  await page.window.brightloom.whenWritten();
  assert.deepEqual(page.transactions.map((transaction) => transaction.writes.map(([op, store]) => `${op} ${store}`)).flat().filter((write) => write.includes("queue")), ["put queue"]);
  assert.ok(page.state.queue.every((action) => action.status !== "offline"), "no sync check ran");
  assert.equal((await page.stored()).queue.length, 252);

  release();
  assert.equal(await cleared, true);
  await synced;
  const whole = page.state.queue;
  assert.equal(whole[0].payload.subject, "Grüße 🌍");
  assert.equal(whole.length, 126, "every action read, the complete ones cleared after it");
  assert.deepEqual(whole.slice(1).map((action) => action.seq), queue.filter((action) => action.status !== "complete").map((action) => action.seq));
  assert.ok(drawn.some(([length, count, reading]) => length === 251 && count === "251" && reading === undefined), "drawn whole once read");
  assert.deepEqual(new Set(drawn.map(([length]) => length)), new Set([100, 101, 251, 126]), "no drawing of a half-read queue");
  const stored = await page.stored();
  assert.deepEqual(stored.queue.map((action) => action.id), whole.map((action) => action.id));
  assert.ok([...(await page.entries("workspace")).keys()].some((key) => key.startsWith("aside/queue/broken/")), "the unreadable entry set aside");
  // The stray content goes once the queue was read whole; the import's stays.
  await page.until(() => page.transactions.some((transaction) => transaction.writes.some(([op, store, key]) => op === "delete" && store === "imports" && key === "stray")));
  assert.deepEqual([...(await page.contents()).keys()], [queue[200].id]);
});

test("an action discarded while the rest of a long queue is read stays discarded", async (t) => {
  const databases = new IDBFactory();
  const queue = Array.from({ length: 150 }, (_, index) => draft(`d${149 - index}`, { seq: 150 - index, status: index === 0 ? "sync-failed" : "offline-queued" }));
  await plantDatabase(databases, workspaceEntries({ queue }));
  // The user discards the failed action just after the read of the rest began: the read sees it,
  // the deletion ends after it.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  const page = await openPage({
    online: false,
    databases,
    startUp: false,
    replace: {
      completeQueue: (completeQueue) => () =>
        held.then(() => {
          const whole = completeQueue();
          page.exports.discardAction("d149");
          return whole;
        }),
    },
  });
  t.after(() => page.close());
  await page.until(() => page.document.activeElement === page.document.querySelector("[data-workspace]"), "the start-up chain");
  release();
  assert.equal(await page.exports.wholeQueue(), true);
  await page.window.brightloom.whenWritten();
  assert.equal(page.state.queue.length, 149);
  assert.ok(!page.state.queue.some((action) => action.id === "d149"), "not back in memory");
  assert.ok(!(await page.stored()).queue.some((action) => action.id === "d149"), "not back on disk");
});

test("after any run of changes the stored queue is the queue in memory", async (t) => {
  // Changes anywhere in the queue, in place and by a new list, a few at a time between writes,
  // in an order fixed by the seed.
  const page = await withPage(t, { online: false });
  page.run(`(() => {
    let seed = 7;
    const next = (n) => (seed = (seed * 1103515245 + 12345) % 2147483648) % n;
    const draft = (n) => ({ id: "r" + n, clientActionId: "c" + n, type: "mail.draft.send", payload: {}, status: "offline-queued", seq: n });
    let made = 0;
    window.changeAtRandom = () => {
      const at = next(state.queue.length + 1);
      switch (next(5)) {
        case 0: state.queue.unshift(draft(made++)); break;
        case 1: state.queue = [...state.queue.slice(0, at), draft(made++), ...state.queue.slice(at)]; break;
        case 2: if (state.queue.length > 0) state.queue = state.queue.filter((_, index) => index !== at % state.queue.length); break;
        case 3: if (state.queue.length > 0) state.queue[at % state.queue.length] = { ...state.queue[at % state.queue.length], status: "sync-failed" }; break;
        default: state.queue = state.queue.slice(1).concat(state.queue.slice(0, 1));
      }
    };
  })()`);
  for (let round = 0; round < 60; round += 1) {
    for (let change = 0; change <= round % 3; change += 1) page.run("changeAtRandom()");
    page.run("commit()");
    const stored = await page.stored();
    const ids = (queue) => queue.map((action) => `${action.id}:${action.status}`).sort();
    assert.deepEqual(ids(stored.queue), ids(page.state.queue), `after round ${round}`);
  }
});

test("clearing many completed actions deletes runs of ids, or empties the store and writes the kept ones again, and keeps exactly those", async (t) => {
  const cases = [
    {
      name: "more stay than go: one range per run of ids without a kept one",
      kept: (index) => index > 100 || index === 7,
      writes: [["delete", "queue", ["a000", "a006"]], ["delete", "queue", ["a008", "a100"]]],
    },
    {
      name: "more go than stay: the kept ones written again after the store is emptied",
      kept: (index) => [7, 150, 151, 299].includes(index),
      writes: [["clear", "queue"], ...["a299", "a151", "a150", "a007"].map((id) => ["put", "queue", id])],
    },
  ];
  for (const { name, kept, writes } of cases) {
    await t.test(name, async (t) => {
      // Ids in the store's order, an import among the complete ones.
      const queue = Array.from({ length: 300 }, (_, index) => {
        const id = `a${String(index).padStart(3, "0")}`;
        return index === 20
          ? { ...draft(id), type: "files.import", contentKey: id, status: "complete" }
          : draft(id, { status: kept(index) ? "offline-queued" : "complete" });
      }).reverse();
      const databases = new IDBFactory();
      await plantDatabase(databases, { ...workspaceEntries({ queue }), imports: { a020: "YQ==" } });
      const page = await withPage(t, { online: false, databases });
      // The start-up's sweep of import contents has looked and found nothing to remove.
      await page.until(() => page.transactions.some((transaction) => transaction.completed && transaction.writes.length === 0), "the sweep");
      await page.window.brightloom.whenWritten();
      page.transactions.length = 0;
      assert.equal(await page.exports.clearCompleted(), true);
      assert.equal(page.transactions.length, 1, "one transaction");
      const done = page.transactions[0].writes.map(([op, store, key]) => [op, store, ...(key === undefined ? [] : [typeof key === "string" ? key : [key.lower, key.upper]])]);
      assert.deepEqual(done, [...writes, ["delete", "imports", "a020"]]);
      assert.deepEqual((await page.stored()).queue.map((action) => action.id), queue.filter((action) => action.status !== "complete").map((action) => action.id));
      assert.deepEqual([...(await page.contents()).keys()], []);
    });
  }
});
