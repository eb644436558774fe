"use strict";

// The host's workspace store: how what earlier versions kept (the engine's IndexedDB, web storage
// before it) moves in, what is set aside instead of overwritten, what a newer version's workspace is
// spared, what a failed write leaves to the next one, and which values from the service are kept,
// and how.

const test = require("node:test");
const assert = require("node:assert/strict");
const { IDBFactory } = require("fake-indexeddb");
const { openPage, withPage, databaseNames, databasesLeft, plantDatabase, workspaceEntries, WorkspaceStoreStandIn } = require("./harness.js");

const at = "2024-05-01T08:00:00.000Z";

function draft(id, members = {}) {
  return { id, clientActionId: `c-${id}`, type: "mail.draft.send", payload: { subject: id }, status: "offline-queued", ...members };
}

const unsavedNotice = /The latest changes are not saved on this device yet/;
const banner = (page) => page.document.querySelector("[data-status-banner]").textContent;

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
  const store = new WorkspaceStoreStandIn();

  const refused = await withPage(t, { online: false, databases, store, legacy, maxValue: 10 });
  assert.equal(refused.legacy(), JSON.stringify(legacy), "kept while the merge is not on disk");
  assert.equal(await refused.stored(), null, "nothing reached the store");
  assert.deepEqual(await databaseNames(databases), ["brightloom.groupware"], "nor did the earlier database go");
  await refused.close();

  // The next start, on the same store and the same earlier places.
  const page = await withPage(t, { online: false, databases, store, legacy });
  assert.equal(page.legacy(), null);
  const stored = await page.stored();
  assert.deepEqual(stored.queue.map((action) => [action.id, action.payload.subject]), [["w1", "Grüße aus Köln 🌍"], ["s1", "s1"]]);
  assert.deepEqual([stored.account.name, stored.activeStage], ["Ada", "2"]);
  assert.deepEqual(page.state.queue.map((action) => action.id), ["w1", "s1"]);
  assert.deepEqual(await databasesLeft(databases), []);
});

test("a move-in whose commit failed goes with the next write, and only then do the earlier places go, for good", async (t) => {
  const databases = new IDBFactory();
  await plantDatabase(databases, workspaceEntries({ account: { name: "Ada" }, queue: [draft("d1")] }));
  const legacy = { activeStage: "2", queue: [draft("w1"), draft("w0", { status: "complete" })] };
  const store = new WorkspaceStoreStandIn();
  // The disk is full from before the start-up's first write.
  const page = await openPage({ online: false, databases, store, legacy, startUp: false });
  t.after(() => page.close());
  page.disk.full = true;
  await page.window.brightloom.startedUp;
  await page.window.brightloom.whenWritten();
  assert.deepEqual(page.transactions.map((entry) => entry.completed), [false], "the move-in's commit failed");
  assert.equal(store.workspace(), null, "nothing of it is stored");
  assert.equal(page.legacy(), JSON.stringify(legacy), "the key stays");
  assert.deepEqual(await databaseNames(databases), ["brightloom.groupware"], "the database stays");
  assert.match(banner(page), unsavedNotice);
  assert.deepEqual(page.state.queue.map((action) => action.id), ["w1", "d1"], "shown meanwhile");

  // A later write that has nothing of the move-in's own carries it.
  page.disk.full = false;
  page.click('[data-stage="3"]');
  const stored = await page.stored();
  assert.deepEqual(stored.queue.map((action) => action.id), ["w1", "w0", "d1"]);
  assert.deepEqual([stored.account.name, stored.activeStage], ["Ada", "3"]);
  assert.equal(page.legacy(), null, "the key goes once the move-in is on disk");
  assert.deepEqual(await databasesLeft(databases), []);
  assert.doesNotMatch(banner(page), unsavedNotice);

  // What the user then removes does not come back: the next start finds no earlier place.
  await page.exports.clearCompleted();
  const legacyLeft = page.legacy();
  await page.close();
  // The store's journal goes on from the first page's commits.
  const before = store.journal.length;
  const next = await withPage(t, { online: false, databases, store, legacy: legacyLeft ?? undefined });
  assert.deepEqual((await next.stored()).queue.map((action) => action.id), ["w1", "d1"]);
  assert.ok(
    next.transactions.slice(before).every(({ change }) => change.asides === undefined && (change.puts ?? []).length === 0),
    "nothing moved in again",
  );
});

// The disk refuses the next commit only, as a disk that was full for a moment.
function refuseNextCommit(page) {
  let refusals = 1;
  Object.defineProperty(page.disk, "full", { configurable: true, get: () => refusals-- > 0 });
}

function chooseFiles(page, files) {
  const input = page.document.querySelector("[data-import-file]");
  Object.defineProperty(input, "files", { configurable: true, value: files });
  return input;
}

test("a failed write: a later write stores what it was to store, and never what it took back", async (t) => {
  await t.test("Clear completed handed over while a new action's write fails", async (t) => {
    const page = await withPage(t, { online: false, stored: { queue: [draft("done", { status: "complete" }), draft("kept")] } });
    await page.settle();
    const release = await page.holdWrites();
    page.run(`queueAction("mail.draft.send", { subject: "Long letter" })`);
    refuseNextCommit(page);
    const cleared = page.exports.clearCompleted();
    release();
    assert.equal(await cleared, true, "the clear is on disk");
    await page.settle();
    assert.deepEqual((await page.stored()).queue.map((action) => action.id), ["kept"], "neither the new action nor the complete one");
    assert.deepEqual(page.state.queue.map((action) => action.id), ["kept"]);
    assert.match(banner(page), /“Long letter” was not kept: there is no room left on this device/);
    assert.doesNotMatch(banner(page), unsavedNotice, "nothing waits to be written");
  });

  await t.test("an import whose action changed before its write failed", async (t) => {
    const page = await withPage(t, { online: false });
    const release = await page.holdWrites();
    const input = chooseFiles(page, [new page.window.File(["Minutes:\n"], "minutes.txt", { type: "text/plain" })]);
    const importing = page.exports.importFiles({ currentTarget: input });
    await page.until(() => page.state.queue.length === 1, "the import to be queued");
    const id = page.state.queue[0].id;
    refuseNextCommit(page);
    // A sync check takes it before the write of its content has ended.
    page.run(`state.queue = state.queue.map((action) => ({ ...action, status: "syncing" })); commit()`);
    release();
    await importing;
    await page.settle();
    const withContent = page.transactions.filter(({ change }) => change.contents !== undefined);
    assert.deepEqual(withContent.map((entry) => entry.completed), [false, true], "refused with its action, then stored by a later write");
    assert.deepEqual((await page.stored()).queue.map((action) => [action.id, action.status]), [[id, "syncing"]]);
    assert.deepEqual([...(await page.contents())], [[id, "TWludXRlczoK"]]);
    assert.doesNotMatch(banner(page), /was not kept/, "nothing was taken back");
    assert.doesNotMatch(banner(page), unsavedNotice);
  });

  await t.test("two record writes failed in a row", async (t) => {
    const page = await withPage(t, { online: false });
    const first = (await page.stored()).activeStage;
    const release = await page.holdWrites();
    page.click('[data-stage="2"]');
    page.click('[data-stage="3"]');
    page.disk.full = true;
    release();
    await page.settle();
    assert.deepEqual(page.transactions.slice(-2).map(({ change, completed }) => [change.record?.activeStage, completed]), [["2", false], ["3", false]]);
    assert.equal((await page.stored()).activeStage, first, "neither is stored");
    assert.match(banner(page), unsavedNotice, "the notice stays while neither is stored");
    // Back to the record of the first that failed: what the disk holds is neither.
    page.disk.full = false;
    page.click('[data-stage="2"]');
    await page.settle();
    assert.equal((await page.stored()).activeStage, "2", "the newest record is stored");
    assert.doesNotMatch(banner(page), unsavedNotice, "the notice goes once it is");
  });
});

test("a value JSON cannot write, which the previous release kept, is set aside with every member, and the page starts", async (t) => {
  // The engine's IndexedDB kept structured clones: a BigInt among them.
  for (const { name, workspace, prefix, value, account } of [
    {
      name: "in a queued action",
      workspace: { account: { name: "Ada" }, queue: [draft("ok", { seq: 2 }), draft("big", { seq: 1, attempts: 12345678901234567890n })] },
      prefix: "aside/queue/big/",
      value: { ...draft("big", { seq: 1 }), attempts: "12345678901234567890" },
      account: "Ada",
    },
    {
      name: "in the record",
      workspace: { account: { name: "Ada" }, quota: 98765432109876543210n, queue: [draft("ok", { seq: 1 })] },
      prefix: "aside/record/",
      value: { schemaVersion: 1, account: { name: "Ada" }, quota: "98765432109876543210" },
      account: "Brightloom account",
    },
  ]) {
    await t.test(name, async (t) => {
      const databases = new IDBFactory();
      await plantDatabase(databases, workspaceEntries(workspace));
      const page = await withPage(t, { online: false, databases });
      assert.deepEqual(page.errors, []);
      assert.equal(page.text("[data-account-name]"), account, "drawn");
      assert.deepEqual(page.state.queue.map((action) => action.id), ["ok"]);
      const asides = [...(await page.entries("workspace"))].filter(([key]) => key.startsWith(prefix));
      assert.equal(asides.length, 1);
      const [[key, entry]] = asides;
      assert.deepEqual(JSON.parse(entry.value.text), value, "every member, the BigInt as its digits");
      assert.ok(banner(page).includes(`set aside and kept, not overwritten: ${key}`));
      assert.deepEqual((await page.stored()).queue.map((action) => action.id), ["ok"]);
    });
  }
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

test("what the previous release set aside moves in as it was kept, whatever its shape", async (t) => {
  const databases = new IDBFactory();
  const asides = { "aside/record/2024-04-01T00:00:00.000Z": { reason: "unreadable", setAsideAt: "2024-04-01T00:00:00.000Z", value: "{trunc" }, "aside/queue/b/2024-04-02T00:00:00.000Z": "not an entry" };
  await plantDatabase(databases, { workspace: { record: { schemaVersion: 1, account: { name: "Ada" } }, ...asides }, queue: { a: { ...draft("a"), seq: 1 } } });
  const page = await withPage(t, { online: false, databases });
  const entries = await page.entries("workspace");
  assert.deepEqual(entries.get("aside/record/2024-04-01T00:00:00.000Z"), asides["aside/record/2024-04-01T00:00:00.000Z"]);
  assert.deepEqual(entries.get("aside/queue/b/2024-04-02T00:00:00.000Z"), { value: "not an entry" }, "a value that is no entry is kept inside one");
  assert.deepEqual((await page.stored()).queue.map((action) => action.id), ["a"], "and the rest moved in with them");
  assert.deepEqual(await databasesLeft(databases), []);
});

test("what the store would refuse of a move-in is set aside, and the rest moves in; a move-in the store refuses stays where it was", async (t) => {
  const databases = new IDBFactory();
  await plantDatabase(databases, { queue: { a: { ...draft("a"), seq: 1 } }, imports: { a: "not base64!", "": "YQ==" } });
  const page = await withPage(t, { online: false, databases });
  assert.deepEqual((await page.stored()).queue.map((action) => action.id), ["a"]);
  assert.deepEqual([...(await page.entries("workspace")).keys()].filter((key) => key.startsWith("aside/import/")).length, 2, "both contents are kept aside");
  assert.deepEqual(await databasesLeft(databases), []);

  // A store that refuses what moved in: the earlier places keep it, and later changes are kept.
  const refusing = new WorkspaceStoreStandIn();
  const commit = refusing.on_commit.bind(refusing);
  refusing.on_commit = (message) => {
    if (JSON.parse(message.change).puts?.some((action) => action.id === "c")) throw new Error("the change was refused: its puts are not all actions");
    return commit(message);
  };
  const earlier = new IDBFactory();
  await plantDatabase(earlier, { queue: { b: { ...draft("b"), seq: 2 }, c: { ...draft("c"), status: "complete", seq: 1 } } });
  const refused = await withPage(t, { online: false, databases: earlier, store: refusing });
  refused.run(`state.activeStage = "3"; commit()`);
  await refused.window.brightloom.whenWritten();
  assert.match(refused.text("[data-status-banner]"), /could not be moved into the workspace \(the change was refused/);
  assert.equal((await refused.stored())?.activeStage, "3", "later changes are kept");
  assert.deepEqual(await databasesLeft(earlier), ["brightloom.groupware"], "the earlier database stays for the next start");
});

test("while something set aside could not be read at all, no import content is removed", async (t) => {
  const databases = new IDBFactory();
  await plantDatabase(databases, { imports: { "files.import-1-a": "YQ==" } });
  const page = await withPage(t, { online: false, databases, legacy: '{"queue":[{"id":"files.imp' });
  await page.window.brightloom.whenWritten();
  assert.deepEqual([...(await page.contents()).keys()], ["files.import-1-a"]);
});

test("a newer version's workspace is shown and never written", async (t) => {
  for (const [name, plant] of [
    ["a record of a newer format", (store) => store.plant({ record: { schemaVersion: 2, account: { name: "Ada" } }, actions: [{ ...draft("a"), seq: 1 }], imports: { stray: "cw==" } })],
    [
      "a store the host keeps read-only",
      (store) => {
        store.plant({ record: { schemaVersion: 1, account: { name: "Ada" } }, actions: [{ ...draft("a"), seq: 1 }], imports: { stray: "cw==" } });
        store.readOnly = true;
      },
    ],
  ]) {
    await t.test(name, async (t) => {
      const store = new WorkspaceStoreStandIn();
      plant(store);
      const databases = new IDBFactory();
      await plantDatabase(databases, workspaceEntries({ queue: [draft("d")] }));
      const page = await withPage(t, { online: false, store, databases, legacy: { queue: [draft("w")] } });
      assert.equal(page.text("[data-account-name]"), "Ada");
      assert.deepEqual(page.state.queue.map((action) => action.id), ["a"], "nothing moved in");
      page.document.querySelector("[data-draft-form]").requestSubmit();
      page.click('[data-stage="2"]');
      await page.settle();
      assert.deepEqual(page.transactions, [], "nothing written");
      assert.deepEqual([...(await page.contents()).keys()], ["stray"], "nothing swept");
      assert.ok(page.legacy(), "the key stays");
      assert.deepEqual(await databaseNames(databases), ["brightloom.groupware"], "the earlier database stays");
      for (const banner of page.document.querySelectorAll("[data-status-banner]")) {
        assert.match(banner.textContent, /saved by a newer version of Brightloom Groupware\. This version shows it but keeps none of your changes/);
      }
    });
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

test("the previous release's database moves in whole, above what the store holds, and goes once that is on disk", async (t) => {
  const databases = new IDBFactory();
  const queue = [draft("b", { seq: 2 }), draft("a", { seq: 1, type: "files.import", contentKey: "a" })];
  await plantDatabase(databases, { ...workspaceEntries({ account: { name: "Ada" }, queue }), imports: { a: "YQ==" } });
  const store = new WorkspaceStoreStandIn();
  store.plant({ actions: [draft("s", { seq: 5, status: "complete" })] });
  const page = await withPage(t, { online: false, databases, store });
  assert.deepEqual(page.state.queue.map((action) => action.id), ["b", "a"]);
  assert.equal(page.text("[data-account-name]"), "Ada");
  const stored = await page.stored();
  assert.deepEqual(stored.queue.map((action) => [action.id, action.seq]), [["b", 7], ["a", 6], ["s", 5]], "newest first, above the stored one");
  assert.equal(stored.account.name, "Ada");
  assert.deepEqual([...(await page.contents())], [["a", "YQ=="]]);
  assert.deepEqual(await databasesLeft(databases), []);
});

test("an action discarded while the list's rows are read stays discarded", async (t) => {
  // The oldest action failed; it stands in the list's second window of rows, read when in view.
  const queue = Array.from({ length: 150 }, (_, index) => draft(`d${149 - index}`, { seq: 150 - index, status: index === 149 ? "sync-failed" : "offline-queued" }));
  const page = await withPage(t, { online: false, stored: { queue } });
  page.click('button[data-route="sync"]');
  await page.settle();
  const list = page.document.querySelector("[data-queue-list]");
  const titles = () => Array.from(list.querySelectorAll(".list-item strong + span"), (line) => line.textContent.split(" - ")[0]);
  // The list asks for the rows while the store is busy; the discard comes after the ask, so the
  // rows answered first are those from before it.
  const release = await page.holdWrites();
  list.scrollTop = 150 * page.value("assumedRowPitch");
  list.dispatchEvent(new page.window.Event("scroll"));
  page.exports.discardAction("d0");
  release();
  await page.settle();
  assert.equal(page.text("[data-queue-count]"), "149");
  assert.equal(titles().at(-1), "d1", "the list's last row is the oldest one left");
  assert.ok(!titles().includes("d0"), "not back in the list");
  assert.ok(!page.state.queue.some((action) => action.id === "d0"), "not back in memory");
  assert.ok(!(await page.stored()).queue.some((action) => action.id === "d0"), "not back on disk");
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

test("Clear completed removes every complete action the store holds, with its content, in one commit that names none of them", async (t) => {
  // Memory holds none of the complete ones: they were stored complete.
  const kept = (index) => index > 100 || index === 7;
  const queue = Array.from({ length: 300 }, (_, index) => {
    const id = `a${String(index).padStart(3, "0")}`;
    return index === 20
      ? { ...draft(id), type: "files.import", contentKey: id, status: "complete" }
      : draft(id, { status: kept(index) ? "offline-queued" : "complete" });
  }).reverse();
  const store = new WorkspaceStoreStandIn();
  store.plant({ imports: { a020: "YQ==" } });
  const page = await withPage(t, { online: false, store, stored: { queue } });
  await page.settle();
  page.transactions.length = 0;
  assert.equal(await page.exports.clearCompleted(), true);
  assert.deepEqual(page.transactions.map(({ change, completed }) => ({ change, completed })), [{ change: { clearCompleted: true }, completed: true }]);
  const left = queue.filter((action) => action.status !== "complete").map((action) => action.id);
  assert.deepEqual((await page.stored()).queue.map((action) => action.id), left);
  assert.deepEqual([...(await page.contents()).keys()], []);
  await page.settle();
  assert.equal(page.text("[data-queue-count]"), String(left.length));
});
