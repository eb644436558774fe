"use strict";

// Imported files keep their content in the workspace store beside their actions: what is stored
// where, what a sync batch sends, what start-up moves in from earlier versions and tidies after a
// kill, what a refusal takes back, and what the diagnostics export carries.

const test = require("node:test");
const assert = require("node:assert/strict");
const { IDBFactory } = require("fake-indexeddb");
const { withPage, databasesLeft, WorkspaceStoreStandIn } = require("./harness.js");

const nowText = "2024-05-01T08:00:00.000Z";
const batchPath = "/offline/sync/actions";

// A service that accepts every batch ("synced") and answers everything else with an empty answer.
function acceptingService(request) {
  if (request.method === "POST" && new URL(request.url).pathname === batchPath) {
    return { body: { results: request.body.actions.map((action) => ({ clientActionId: action.clientActionId, status: "synced" })) } };
  }
  return { body: {} };
}

function batchesSent(page) {
  return page.requests.filter((request) => request.method === "POST" && new URL(request.url).pathname === batchPath).map((request) => request.body.actions);
}

function chooseFiles(page, files) {
  const input = page.document.querySelector("[data-import-file]");
  Object.defineProperty(input, "files", { configurable: true, value: files });
  return input;
}

// Writes entries into the database where the version before kept imported contents.
function plantOldContents(factory, entries) {
  return new Promise((resolve, reject) => {
    const request = factory.open("brightloom.groupware.imports", 1);
    request.onupgradeneeded = () => request.result.createObjectStore("contents");
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const database = request.result;
      const transaction = database.transaction("contents", "readwrite");
      for (const [key, value] of Object.entries(entries)) transaction.objectStore("contents").put(value, key);
      transaction.oncomplete = () => {
        database.close();
        resolve();
      };
    };
  });
}

const importPayload = { name: "minutes.txt", size: 9, type: "text/plain", targetPath: "/" };

function importAction(key, status, members = {}) {
  return { id: key, clientActionId: `c-${key}`, type: "files.import", payload: { ...importPayload }, status, createdAt: nowText, contentKey: key, ...members };
}

test("an import is stored without its content, which is sent inline in the batch, in the same shape as ever", async (t) => {
  // The sync check that the import starts is held back until the stored form has been looked at.
  const page = await withPage(t, { online: true, token: "tok", now: nowText, service: acceptingService, replace: { runSyncCheck: () => () => {} } });
  const { File } = page.window;
  await page.exports.importFiles({ currentTarget: chooseFiles(page, [new File(["Minutes:\n"], "minutes.txt", { type: "text/plain" })]) });

  const [action] = page.wholeQueue();
  assert.deepEqual((await page.stored()).queue, [action]);
  assert.deepEqual(action.payload, importPayload);
  assert.deepEqual([...(await page.contents())], [[action.id, "TWludXRlczoK"]]);

  await page.exports.runSyncCheck();
  const [batch] = batchesSent(page);
  assert.equal(
    JSON.stringify(batch),
    JSON.stringify([{ clientActionId: action.clientActionId, type: "files.import", payload: { ...importPayload, contentBase64: "TWludXRlczoK" } }]),
  );
  assert.equal(page.wholeQueue()[0].status, "complete");
  assert.equal(page.wholeQueue()[0].payload.contentBase64, undefined, "the content went into the request only");
});

test("an earlier version's import moves into the store with its action, and is sent as it was queued", async (t) => {
  const inline = { id: "files.import-1-a", clientActionId: "files.import-1-b", type: "files.import", payload: { ...importPayload, contentBase64: "TWludXRlczoK" }, status: "offline-queued", createdAt: nowText };
  const moved = { ...inline, payload: importPayload, contentKey: inline.id, seq: 1 };
  for (const { kept, store, oldContents, legacy, stored, contents, legacyLeft } of [
    { kept: "inline in web storage", legacy: { queue: [inline] }, stored: [moved], contents: [[inline.id, "TWludXRlczoK"]], legacyLeft: false },
    {
      kept: "in a database of its own",
      oldContents: { [inline.id]: "TWludXRlczoK", orphan: "b3JwaGFu" },
      legacy: { queue: [{ ...inline, payload: importPayload, contentKey: inline.id }] },
      stored: [moved],
      contents: [[inline.id, "TWludXRlczoK"]],
      legacyLeft: false,
    },
    // Without the host's store nothing is written: the page works from memory and the key stays.
    { kept: "inline, in a window without the host's store", store: false, legacy: { queue: [inline] }, stored: null, contents: [], legacyLeft: true },
  ]) {
    await t.test(kept, async (t) => {
      const factory = new IDBFactory();
      if (oldContents) await plantOldContents(factory, oldContents);
      const page = await withPage(t, { online: true, token: "tok", databases: factory, store, legacy, service: acceptingService });
      assert.deepEqual((await page.stored())?.queue ?? null, stored);
      assert.deepEqual([...(await page.contents())], contents);
      assert.equal(page.legacy() !== null, legacyLeft);
      assert.deepEqual(await databasesLeft(factory), [], "the old store of contents is gone, and none was made by looking");

      await page.run("runSyncCheck()");
      assert.equal(
        JSON.stringify(batchesSent(page)),
        JSON.stringify([[{ clientActionId: inline.clientActionId, type: "files.import", payload: inline.payload }]]),
        "sent exactly as it was queued",
      );
    });
  }
});

test("start-up removes contents a kill left behind, and marks imports whose content is gone failed, never sending them", async (t) => {
  const store = new WorkspaceStoreStandIn();
  // "kept" is whole; "orphan" was committed but its action never saved; "lost" and "done" were
  // saved but their contents are gone ("done" is complete and needs it no more).
  store.plant({ imports: { kept: "a2VwdA==", orphan: "b3JwaGFu" } });
  const queue = [importAction("lost", "offline-queued"), importAction("kept", "sync-failed"), importAction("done", "complete")];
  const page = await withPage(t, { online: true, token: "tok", now: nowText, store, stored: { queue }, service: acceptingService });

  const message = "minutes.txt is no longer stored on this device, so it was not sent. Import the file again.";
  await page.until(() => page.wholeQueue()[0].status === "sync-failed", "start-up to tidy the contents");
  assert.match(page.text("[data-queue-list]"), /Import the file again\./, "the failure is shown");
  assert.deepEqual([...(await page.contents()).keys()], ["kept"]);
  assert.deepEqual(page.wholeQueue().map((action) => [action.id, action.status, action.error]), [
    ["lost", "sync-failed", message],
    ["kept", "sync-failed", undefined],
    ["done", "complete", undefined],
  ]);
  assert.deepEqual((await page.stored()).queue, page.wholeQueue());

  await page.run("runSyncCheck()");
  assert.deepEqual(batchesSent(page).map((batch) => batch.map((action) => [action.clientActionId, action.payload.contentBase64])), [[["c-kept", "a2VwdA=="]]]);
  assert.deepEqual(page.wholeQueue().map((action) => [action.id, action.status, action.error]), [
    ["lost", "sync-failed", message],
    ["kept", "complete", ""],
    ["done", "complete", undefined],
  ]);

  page.click("[data-clear-queue]");
  await page.until(() => page.wholeQueue().length === 1);
  const left = await page.contents();
  assert.deepEqual([...left.keys()], [], "clearing deleted the content of the import it removed");
  assert.deepEqual((await page.stored()).queue.map((action) => action.id), ["lost"]);

  // With only the lost import left, a sync check has nothing it may send: no empty batch goes out.
  await page.run("runSyncCheck()");
  assert.equal(batchesSent(page).length, 1, "no second batch");
  assert.deepEqual(page.wholeQueue().map((action) => [action.id, action.status, action.error]), [["lost", "sync-failed", message]]);
});

test("an import the disk refuses is taken back with a clear message, and nothing else is lost", async (t) => {
  const page = await withPage(t, { online: false, maxValue: 2500 });
  page.run(`queueAction("mail.draft.send", { to: "", subject: "Kept", body: "" })`);
  const filesBefore = page.state.cache.files;
  const { File } = page.window;
  const input = chooseFiles(page, [new File(["first"], "first.txt"), new File([new Uint8Array(3000)], "scan.pdf"), new File(["last"], "last.txt")]);
  await page.exports.importFiles({ currentTarget: input });

  const message =
    "scan.pdf was not kept: there is no room left on this device to store it. Free some disk space, or run a sync check and clear completed actions, then try again.";
  for (const banner of page.document.querySelectorAll("[data-status-banner]")) assert.equal(banner.querySelector("em").textContent, message);
  assert.deepEqual(page.wholeQueue().map((action) => action.payload.name ?? action.payload.subject), ["last.txt", "first.txt", "Kept"]);
  assert.deepEqual(page.state.cache.files.map((file) => file.name), ["last.txt", "first.txt", ...filesBefore.map((file) => file.name)]);
  assert.deepEqual((await page.stored()).queue, page.wholeQueue());
  const contents = await page.contents();
  assert.deepEqual([...contents.keys()].sort(), page.wholeQueue().filter((action) => action.contentKey).map((action) => action.contentKey).sort());
  assert.deepEqual(page.errors, []);
});

test("without the host's store an import is kept in memory, sent inline, and the banners say nothing is kept", async (t) => {
  const page = await withPage(t, { online: true, token: "tok", store: false, service: acceptingService });
  const { File } = page.window;
  await page.exports.importFiles({ currentTarget: chooseFiles(page, [new File(["Minutes:\n"], "minutes.txt", { type: "text/plain" })]) });
  await page.until(() => batchesSent(page).length === 1, "the sync check after the import");
  assert.equal(batchesSent(page)[0][0].payload.contentBase64, "TWludXRlczoK");
  await page.until(() => page.wholeQueue()[0].status === "complete", "the sync check to end");
  assert.match(page.text("[data-status-banner]"), /could not be opened on this device \(this window has no workspace store\), so nothing you change is kept/);
});

test("the diagnostics export carries each queued import's size in bytes in place of its content", async (t) => {
  // What a window without the host's store downloads.
  const download = async (page) => {
    const { window } = page;
    const blobs = [];
    window.URL.createObjectURL = (blob) => (blobs.push(blob), "blob:https://localhost/export");
    window.URL.revokeObjectURL = () => {};
    window.HTMLAnchorElement.prototype.click = () => {};
    page.click("[data-export-state]");
    const reader = new window.FileReader();
    return new Promise((resolve) => {
      reader.onload = () => resolve(reader.result);
      reader.readAsText(blobs[0]);
    });
  };
  // What the host writes beside the store.
  const written = async (page) => {
    page.click("[data-export-state]");
    await page.until(() => page.store.exported !== undefined, "the export");
    return JSON.stringify(page.store.exported);
  };
  const stored = importAction("stored", "offline-queued", { payload: { ...importPayload, size: 1536 } });
  // An earlier record without a store keeps its content inline; "QUJDRA==" is four bytes.
  const inline = importAction("inline", "complete", { payload: { ...importPayload, contentBase64: "QUJDRA==" }, contentKey: undefined });
  for (const { form, options, exported, queue } of [
    {
      form: "content in the store",
      options: () => {
        const store = new WorkspaceStoreStandIn();
        store.plant({ imports: { stored: "QUJD".repeat(512) } });
        return { store, stored: { queue: [stored] } };
      },
      exported: written,
      queue: [{ ...stored, seq: 1, contentBytes: 1536 }],
    },
    {
      form: "content inline",
      options: () => ({ store: false, legacy: { queue: [inline] } }),
      exported: download,
      queue: [JSON.parse(JSON.stringify({ ...inline, payload: { ...inline.payload, contentBase64: 4 } }))],
    },
  ]) {
    await t.test(form, async (t) => {
      const page = await withPage(t, options());
      const text = await exported(page);
      const report = JSON.parse(text);

      const state = page.state;
      delete state.session.offlineToken;
      delete state.workspaceId;
      assert.deepEqual(report.state.queue, queue);
      assert.deepEqual({ ...report.state, queue: [] }, { ...state, queue: [] }, "everything else as it is");
      assert.doesNotMatch(text, /QUJD/);
    });
  }
});
