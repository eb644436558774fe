"use strict";
// Batch answers that say too little: a 200 whose body settles none of the batch, or only part of
// it. Nothing may stay "syncing" without a way back, and nothing is lost or sent under a new identity.

const test = require("node:test");
const assert = require("node:assert/strict");
const { servicePage } = require("./service.js");

function draft(key) {
  return { id: `id-${key}`, clientActionId: key, type: "mail.draft.send", payload: { subject: key }, status: "queued-awaiting-worker", createdAt: "2024-05-01T08:00:00.000Z" };
}

// A signed-in page of two drafts whose service answers the first batch with `first` and every later
// one by naming each action it was sent as synced; `batches` records what each batch carried.
async function pageAnswering(t, first, { autoSync = true } = {}) {
  const batches = [];
  const page = await servicePage(t, {
    online: true,
    stored: { settings: { autoSync } },
    queue: [draft("a"), draft("b")],
    batch: (request) => {
      batches.push(request.body.actions.map((action) => action.clientActionId));
      if (batches.length === 1) return { body: first };
      return { body: { results: request.body.actions.map((action) => ({ clientActionId: action.clientActionId, status: "synced" })) } };
    },
  });
  return { page, batches };
}

const statuses = (page) => page.wholeQueue().map((action) => [action.clientActionId, action.status]);

test("an answer without a list of results is a refused batch: it fails its actions, says so, and they go again as they were", async (t) => {
  for (const [what, body, message] of [
    ["an empty answer", {}, "Brightloom answered the sync request without its results."],
    ["results that are not a list", { results: "a" }, "Brightloom answered the sync request with results that are not a list."],
    ["null", null, "Brightloom answered the sync request without its results."],
  ]) {
    await t.test(what, async (t) => {
      const { page, batches } = await pageAnswering(t, body);
      await page.exports.runSyncCheck();
      assert.deepEqual(statuses(page), [["a", "sync-failed"], ["b", "sync-failed"]], "nothing is left syncing");
      assert.equal(page.state.session.lastError, message);
      assert.equal(page.text("[data-status-banner] em"), message);
      assert.deepEqual((await page.stored()).queue.map((action) => action.status), ["sync-failed", "sync-failed"], "as stored");

      await page.exports.runSyncCheck();
      assert.deepEqual(batches, [["a", "b"], ["a", "b"]], "sent again under the same identities");
      assert.deepEqual(statuses(page), [["a", "complete"], ["b", "complete"]]);
    });
  }
});

test("an action a list of results leaves out is sent again: by the retry with Sync when online on, else by the next check", async (t) => {
  for (const autoSync of [true, false]) {
    await t.test(`Sync when online ${autoSync ? "on" : "off"}`, async (t) => {
      const { page, batches } = await pageAnswering(t, { results: [{ clientActionId: "a", status: "synced" }] }, { autoSync });
      await page.exports.runSyncCheck();
      assert.deepEqual(statuses(page), [["a", "complete"], ["b", "syncing"]]);
      assert.equal(page.value("sync.retryTimer !== null"), autoSync, "a retry is planned only with Sync when online");
      // The next check now, rather than after the retry's wait (it takes the retry's place).
      await page.exports.runSyncCheck();
      assert.deepEqual(batches, [["a", "b"], ["b"]]);
      assert.deepEqual(statuses(page), [["a", "complete"], ["b", "complete"]]);
      assert.equal(page.value("sync.retryTimer"), null, "nothing left to retry");
    });
  }
});
