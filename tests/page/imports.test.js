"use strict";

// Imported files keep their content in IndexedDB beside the workspace record: what is stored where,
// what a sync batch sends, what start-up tidies after a kill, what a refusal takes back, and what the
// diagnostics export carries.

const test = require("node:test");
const assert = require("node:assert/strict");
const { IDBFactory } = require("fake-indexeddb");
const { withPage } = require("./harness.js");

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

// Writes entries straight into a factory's store of contents, as an earlier run of the page left them.
function plantContents(factory, entries) {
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
  const page = await withPage(t, { online: true, token: "tok", now: nowText, service: acceptingService });
  // The sync check that the import starts is held back until the stored form has been looked at.
  const runSyncCheck = page.window.runSyncCheck;
  page.window.runSyncCheck = () => {};
  const { File } = page.window;
  await page.window.importFiles({ currentTarget: chooseFiles(page, [new File(["Minutes:\n"], "minutes.txt", { type: "text/plain" })]) });

  const [action] = page.state.queue;
  assert.deepEqual(page.stored().queue, [action]);
  assert.deepEqual(action.payload, importPayload);
  assert.deepEqual([...(await page.contents())], [[action.id, "TWludXRlczoK"]]);

  page.window.runSyncCheck = runSyncCheck;
  await page.window.runSyncCheck();
  const [batch] = batchesSent(page);
  assert.equal(
    JSON.stringify(batch),
    JSON.stringify([{ clientActionId: action.clientActionId, type: "files.import", payload: { ...importPayload, contentBase64: "TWludXRlczoK" } }]),
  );
  assert.equal(page.state.queue[0].status, "complete");
  assert.equal(page.state.queue[0].payload.contentBase64, undefined, "the content went into the request only");
});

test("a record from before keeps its inline content working, and moves it to IndexedDB when there is one", async (t) => {
  const inline = { id: "files.import-1-a", clientActionId: "files.import-1-b", type: "files.import", payload: { ...importPayload, contentBase64: "TWludXRlczoK" }, status: "offline-queued", createdAt: nowText };
  for (const { engine, contents, stored } of [
    {
      engine: "with IndexedDB",
      contents: undefined,
      stored: { ...inline, payload: importPayload, contentKey: inline.id },
    },
    { engine: "without IndexedDB", contents: false, stored: inline },
  ]) {
    await t.test(engine, async (t) => {
      const page = await withPage(t, { online: true, token: "tok", contents, stored: { queue: [inline] }, service: acceptingService });
      // Start-up moves the content beside the record without holding the page up.
      if (contents !== false) await page.until(() => page.stored().queue[0].contentKey, "the content to move");
      assert.deepEqual(page.stored().queue, [stored]);
      assert.deepEqual([...(await page.contents())], contents === false ? [] : [[inline.id, "TWludXRlczoK"]]);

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
  const contents = new IDBFactory();
  // "kept" is whole; "orphan" was committed but its action never saved; "lost" and "done" were
  // saved but their contents are gone ("done" is complete and needs it no more).
  await plantContents(contents, { kept: "a2VwdA==", orphan: "b3JwaGFu" });
  const queue = [importAction("lost", "offline-queued"), importAction("kept", "sync-failed"), importAction("done", "complete")];
  const page = await withPage(t, { online: true, token: "tok", now: nowText, contents, stored: { queue }, service: acceptingService });

  const message = "minutes.txt is no longer stored on this device, so it was not sent. Import the file again.";
  await page.until(() => page.state.queue[0].status === "sync-failed", "start-up to tidy the contents");
  assert.match(page.text("[data-queue-list]"), /Import the file again\./, "the failure is shown");
  assert.deepEqual([...(await page.contents()).keys()], ["kept"]);
  assert.deepEqual(page.state.queue.map((action) => [action.id, action.status, action.error]), [
    ["lost", "sync-failed", message],
    ["kept", "sync-failed", undefined],
    ["done", "complete", undefined],
  ]);
  assert.deepEqual(page.stored().queue, page.state.queue);

  await page.run("runSyncCheck()");
  assert.deepEqual(batchesSent(page).map((batch) => batch.map((action) => [action.clientActionId, action.payload.contentBase64])), [[["c-kept", "a2VwdA=="]]]);
  assert.deepEqual(page.state.queue.map((action) => [action.id, action.status, action.error]), [
    ["lost", "sync-failed", message],
    ["kept", "complete", ""],
    ["done", "complete", undefined],
  ]);

  page.click("[data-clear-queue]");
  await page.until(() => page.state.queue.length === 1);
  const left = await page.contents();
  assert.deepEqual([...left.keys()], [], "clearing deleted the content of the import it removed");
  assert.deepEqual(page.stored().queue.map((action) => action.id), ["lost"]);

  // With only the lost import left, a sync check has nothing it may send: no empty batch goes out.
  await page.run("runSyncCheck()");
  assert.equal(batchesSent(page).length, 1, "no second batch");
  assert.deepEqual(page.state.queue.map((action) => [action.id, action.status, action.error]), [["lost", "sync-failed", message]]);
});

test("an import that IndexedDB refuses is taken back with a clear message, and nothing else is lost", async (t) => {
  for (const { engine, options, message, kept } of [
    {
      engine: "its quota is used up",
      options: { contentQuota: 100 },
      message: "scan.pdf could not be kept on this device because its storage for imported files is full. Run a sync check and clear completed actions to make room, or use online Files for this file.",
      kept: ["last.txt", "first.txt"],
    },
    {
      engine: "the engine has none",
      options: { contents: false },
      message: "last.txt could not be kept on this device: its storage for imported files refused it (This engine offers no IndexedDB.).",
      kept: [],
    },
  ]) {
    await t.test(engine, async (t) => {
      const page = await withPage(t, { online: false, ...options });
      page.run(`queueAction("mail.draft.send", { to: "", subject: "Kept", body: "" })`);
      const filesBefore = page.state.cache.files;
      const { File } = page.window;
      const input = chooseFiles(page, [new File(["first"], "first.txt"), new File([new Uint8Array(600)], "scan.pdf"), new File(["last"], "last.txt")]);
      await page.window.importFiles({ currentTarget: input });

      assert.equal(page.state.session.lastError, message);
      for (const banner of page.document.querySelectorAll("[data-status-banner]")) assert.equal(banner.querySelector("em").textContent, message);
      assert.deepEqual(page.state.queue.map((action) => action.payload.name ?? action.payload.subject), [...kept, "Kept"]);
      assert.deepEqual(page.state.cache.files.map((file) => file.name), [...kept, ...filesBefore.map((file) => file.name)]);
      assert.deepEqual(page.stored().queue, page.state.queue);
      const contents = await page.contents();
      assert.deepEqual([...contents.keys()].sort(), page.state.queue.filter((action) => action.contentKey).map((action) => action.contentKey).sort());
      assert.deepEqual(page.errors, []);
    });
  }
});

test("the diagnostics export carries each queued import's size in bytes in place of its content", async (t) => {
  for (const { form, planted, queue, size } of [
    { form: "content in IndexedDB", planted: { stored: "QUJD".repeat(512) }, queue: [importAction("stored", "offline-queued", { payload: { ...importPayload, size: 1536 } })], size: 1536 },
    // Without IndexedDB an older record keeps its content inline; "QUJDRA==" is four bytes.
    { form: "content inline", planted: null, queue: [importAction("inline", "complete", { payload: { ...importPayload, contentBase64: "QUJDRA==" }, contentKey: undefined })], size: 4 },
  ]) {
    await t.test(form, async (t) => {
      const contents = planted ? new IDBFactory() : false;
      if (planted) await plantContents(contents, planted);
      const page = await withPage(t, { contents, stored: { queue } });
      const { window } = page;
      const blobs = [];
      window.URL.createObjectURL = (blob) => (blobs.push(blob), "blob:https://localhost/export");
      window.URL.revokeObjectURL = () => {};
      window.HTMLAnchorElement.prototype.click = () => {};
      page.click("[data-export-state]");
      const reader = new window.FileReader();
      const text = await new Promise((resolve) => {
        reader.onload = () => resolve(reader.result);
        reader.readAsText(blobs[0]);
      });
      const report = JSON.parse(text);

      const state = page.state;
      delete state.session.offlineToken;
      delete state.workspaceId;
      const [action] = state.queue;
      assert.deepEqual(report.state.queue, [{ ...action, payload: { ...action.payload, contentBase64: size } }]);
      assert.deepEqual(Object.keys(report.state.queue[0].payload), ["name", "size", "type", "targetPath", "contentBase64"]);
      assert.deepEqual({ ...report.state, queue: state.queue }, state, "everything else as it is");
      assert.doesNotMatch(text, /QUJD/);
    });
  }
});
