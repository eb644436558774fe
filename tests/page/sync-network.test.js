"use strict";

// The sync engine on a network that misbehaves: deadlines, one check at a time, bounded batches,
// retry with backoff, and the user's own Retry and Discard of a stuck action.

const test = require("node:test");
const assert = require("node:assert/strict");
const { withPage } = require("./harness.js");
const { servicePage, batchPath } = require("./service.js");

const nowText = "2024-05-01T08:00:00.000Z";
const timeoutMessage = /^Brightloom did not answer in time \(nothing within [12] s\)/;

function action(key, status = "queued-awaiting-worker", members = {}) {
  return { id: `id-${key}`, clientActionId: key, type: "mail.draft.send", payload: { subject: key }, status, createdAt: nowText, ...members };
}

const pathOf = (request) => new URL(request.url).pathname;
const batches = (page) => page.requests.filter((request) => request.method === "POST" && pathOf(request) === batchPath).map((request) => request.body.actions.map((entry) => entry.clientActionId));
const statuses = (page) => Object.fromEntries(page.wholeQueue().map((item) => [item.clientActionId, item.status]));

// Deadlines a test can wait out: an answer within 300 ms, and a second at most for any upload.
const quickDeadline = { answerMs: 300, uploadBytesPerSecond: 1024 * 1024 * 1024 };
// Every request the page's modules make, with the quick deadline.
const quickRequests = { fetchJson: (real) => (path, options = {}) => real(path, { deadline: quickDeadline, ...options }) };

const pending = (request) => ({ body: { results: request.body.actions.map((entry) => ({ clientActionId: entry.clientActionId, status: "pending_provider" })) } });

// A signed-in page whose service answers batches with `batch` (by default: every action
// "pending_provider") once the start-up has ended; the page's requests have the quick deadline.
async function networkPage(t, { queue, batch = pending, status, autoSync = true, imports } = {}) {
  const page = await servicePage(t, { now: nowText, queue, stored: { settings: { autoSync } }, batch, status, replace: quickRequests });
  if (imports) page.store.plant({ imports });
  t.after(() => page.exports.cancelRetry());
  return page;
}

const never = () => new Promise(() => {});

test("a request's deadline allows for its upload", async (t) => {
  const page = await withPage(t, { online: false });
  for (const [body, ms] of [
    [undefined, 30_000],
    ["", 30_000],
    ["x", 31_000],
    ["x".repeat(256 * 1024), 31_000],
    ["x".repeat(256 * 1024 + 1), 32_000],
    ["é".repeat(128 * 1024 + 1), 32_000],
  ]) {
    assert.equal(page.run(`deadlineFor(${JSON.stringify(body)})`), ms, `${body?.length} characters`);
  }
});

test("a service that never answers: each request ends at its deadline with a plain message", async (t) => {
  await t.test("a batch: its actions are sent again, under the same identity, by the next check", async (t) => {
    let hang = true;
    const page = await networkPage(t, { queue: [action("a")], autoSync: false, batch: (request) => (hang ? never() : { body: { results: [{ clientActionId: request.body.actions[0].clientActionId, status: "synced" }] } }) });
    await page.exports.runSyncCheck();
    assert.equal(statuses(page).a, "sync-failed");
    assert.match(page.wholeQueue()[0].error, timeoutMessage);
    assert.match(page.state.session.lastError, timeoutMessage);
    hang = false;
    await page.exports.runSyncCheck();
    assert.deepEqual(batches(page), [["a"], ["a"]]);
    assert.equal(statuses(page).a, "complete");
  });

  await t.test("a sign-in: the form is given back", async (t) => {
    const page = await withPage(t, { service: never, replace: quickRequests });
    const form = page.document.querySelector("[data-offline-login-form]");
    form.elements.namedItem("loginEmail").value = "ada@fernhold.ph";
    form.elements.namedItem("loginPassword").value = "pw";
    const button = Array.from(form.elements).find((element) => element.type === "submit");
    form.requestSubmit();
    await page.until(() => button.disabled, "the sign-in to start");
    await page.until(() => !button.disabled, "the sign-in to end");
    assert.notEqual(button.textContent, "Connecting...");
    assert.match(page.state.session.lastError, timeoutMessage);
    assert.equal(form.elements.namedItem("loginPassword").value, "pw");
  });

  await t.test("a status refresh", async (t) => {
    const page = await networkPage(t, { queue: [], status: never });
    await page.exports.refreshOfflineStatus();
    assert.match(page.state.session.lastError, timeoutMessage);
    assert.equal(page.state.session.offlineToken, "tok");
  });
});

test("a timeout, no connection and a refusal are told apart", async (t) => {
  let answer;
  const page = await networkPage(t, { queue: [], status: () => answer() });
  for (const [name, given, expected] of [
    ["timeout", never, { message: timeoutMessage, kind: "timeout" }],
    ["no connection", () => { throw new TypeError("Load failed"); }, { message: /^Brightloom could not be reached \(Load failed\)/, kind: "network" }],
    ["refusal", () => ({ status: 503, body: { error: "Down for maintenance" } }), { message: /^Down for maintenance$/, kind: "refused", status: 503 }],
  ]) {
    answer = given;
    await assert.rejects(page.exports.fetchJson("/offline/status", { deadline: quickDeadline }), (error) => {
      assert.match(error.message, expected.message, name);
      assert.equal(error.kind, expected.kind, name);
      assert.equal(error.status, expected.status, name);
      return true;
    });
  }
});

test("one check at a time: callers join the running check, and one follow-up sends what was queued meanwhile", async (t) => {
  for (const { name, queueMeanwhile, followUp } of [
    { name: "nothing queued meanwhile", queueMeanwhile: false, followUp: [] },
    { name: "a draft queued meanwhile", queueMeanwhile: true, followUp: [["late"]] },
  ]) {
    await t.test(name, async (t) => {
      const answers = [];
      const page = await networkPage(t, {
        queue: [action("a"), action("b")],
        batch: (request) => new Promise((resolve) => answers.push(() => resolve({ body: { results: request.body.actions.map((entry) => ({ clientActionId: entry.clientActionId, status: "synced" })) } }))),
      });
      const first = page.exports.runSyncCheck();
      await page.until(() => answers.length === 1, "the first batch");
      if (queueMeanwhile) page.exports.queueAction("mail.draft.send", { subject: "late" }, { clientActionId: "late" });
      const joined = Array.from({ length: 4 }, () => page.exports.runSyncCheck());
      assert.ok(joined.every((promise) => promise === first), "every caller gets the running check's promise");
      answers.shift()();
      await page.until(() => answers.length > 0 || !page.run("sync.running"), "the follow-up or the end");
      while (answers.length > 0) {
        answers.shift()();
        await page.until(() => answers.length > 0 || !page.run("sync.running"), "the end");
      }
      await first;
      assert.deepEqual(batches(page), [["a", "b"], ...followUp]);
    });
  }
});

test("a failed batch fails only its own actions", async () => {
  const { failSyncing } = await import("../../page/queue-rules.mjs");
  const queue = [action("mine", "syncing"), action("other", "syncing"), action("queued")];
  const failed = failSyncing(queue, [{ id: "id-mine" }], "Refused");
  assert.deepEqual(failed.map((item) => [item.status, item.error]), [["sync-failed", "Refused"], ["syncing", undefined], ["queued-awaiting-worker", undefined]]);
});

test("batches are cut by count and by bytes, in order, and a large action goes alone", async () => {
  const { cutBatches, syncLimits } = await import("../../page/queue-rules.mjs");
  const limits = (actions, bytes) => ({ batchActions: actions, batchBytes: bytes });
  const small = (n) => Array.from({ length: n }, (_, i) => action(`s${i}`));
  const sized = (key, chars) => action(key, "queued-awaiting-worker", { payload: { body: "x".repeat(chars) } });
  const stored = (key, size) => ({ ...action(key), type: "files.import", payload: { name: key, size }, contentKey: key });
  const cases = [
    { name: "by count", queue: small(450), limits: limits(200, Infinity), sizes: [200, 200, 50] },
    { name: "exactly the count", queue: small(400), limits: limits(200, Infinity), sizes: [200, 200] },
    { name: "by bytes", queue: [sized("a", 600), sized("b", 600), sized("c", 600)], limits: limits(200, 1500), sizes: [2, 1] },
    { name: "one larger than the limit goes alone", queue: [sized("a", 100), sized("big", 5000), sized("c", 100)], limits: limits(200, 1000), sizes: [1, 1, 1] },
    { name: "a stored import counts as its base64 content", queue: [stored("f1", 600), stored("f2", 600), action("d")], limits: limits(200, 1200), sizes: [1, 2] },
    { name: "nothing", queue: [], limits: limits(200, 100), sizes: [] },
  ];
  for (const { name, queue, limits: given, sizes } of cases) {
    const cut = cutBatches(queue, given).map((batch) => batch.map((item) => item.clientActionId));
    assert.deepEqual(cut.map((batch) => batch.length), sizes, name);
    assert.deepEqual(cut.flat(), queue.map((item) => item.clientActionId), `${name}: in order`);
  }
  assert.deepEqual([syncLimits.batchActions, syncLimits.batchBytes], [200, 16 * 1024 * 1024]);
});

test("which failure ends a check, halves its batch, or fails only the batch", async () => {
  const { batchOutcome } = await import("../../page/queue-rules.mjs");
  const cases = [
    [{ kind: "timeout" }, "retry"],
    [{ kind: "network" }, "retry"],
    [{ status: 408 }, "retry"],
    [{ status: 429 }, "retry"],
    [{ status: 503 }, "retry"],
    [{ status: 413 }, "halve"],
    [{ status: 401 }, "signed-out"],
    [{ status: 400 }, "refused"],
    [{ status: 403 }, "refused"],
    [{ status: 422 }, "refused"],
    [{ status: 500 }, "refused"],
    [{ status: 502 }, "refused"],
    [{ status: 200 }, "refused"],
    [{}, "refused"],
  ];
  for (const [error, outcome] of cases) assert.equal(batchOutcome(error), outcome, JSON.stringify(error));
});

test("a check goes batch by batch, each answer saved before the next batch goes", async (t) => {
  const cases = [
    {
      name: "a refused batch fails only its actions; the check goes on",
      answers: { 2: { status: 500, body: { error: "Bad batch" } } },
      batches: [["e", "d"], ["c", "b"], ["a"]],
      statuses: { e: "pending_provider", d: "pending_provider", c: "sync-failed", b: "sync-failed", a: "pending_provider" },
      lastError: "Bad batch",
    },
    {
      name: "a 413 halves the batch",
      answers: { 1: { status: 413, body: {} }, 2: { status: 413, body: {} } },
      batches: [["e", "d"], ["e"], ["d"], ["c", "b"], ["a"]],
      statuses: { e: "sync-failed", d: "pending_provider", c: "pending_provider", b: "pending_provider", a: "pending_provider" },
      lastError: "Brightloom request failed with 413.",
    },
    {
      name: "a 503 ends the check and leaves the rest as it was",
      answers: { 2: { status: 503, body: {} } },
      batches: [["e", "d"], ["c", "b"]],
      statuses: { e: "pending_provider", d: "pending_provider", c: "sync-failed", b: "sync-failed", a: "queued-awaiting-worker" },
      lastError: "Brightloom request failed with 503.",
    },
    {
      name: "a 401 ends the check and keeps the session",
      answers: { 1: { status: 401, body: { error: "Expired" } } },
      batches: [["e", "d"]],
      statuses: { e: "sync-failed", d: "sync-failed", c: "queued-awaiting-worker", b: "queued-awaiting-worker", a: "queued-awaiting-worker" },
      lastError: "Expired",
    },
  ];
  for (const { name, answers, batches: expected, statuses: after, lastError } of cases) {
    await t.test(name, async (t) => {
      let count = 0;
      const seen = [];
      let page;
      page = await networkPage(t, {
        autoSync: false,
        queue: ["a", "b", "c", "d", "e"].map((key) => action(key)).reverse(),
        batch: async (request) => {
          count += 1;
          // What is on disk and on the pill when a batch goes.
          const stored = await page.stored();
          seen.push({ pill: page.text("[data-sync-state]"), stored: Object.fromEntries(stored.queue.map((item) => [item.clientActionId, item.status])) });
          return answers[count] ?? { body: { results: request.body.actions.map((entry) => ({ clientActionId: entry.clientActionId, status: "pending_provider" })) } };
        },
      });
      await page.exports.runSyncCheck({ limits: { ...page.exports.syncLimits, batchActions: 2 } });
      assert.deepEqual(batches(page), expected);
      assert.deepEqual(statuses(page), after);
      assert.equal(page.state.session.lastError, lastError);
      assert.equal(page.state.session.offlineToken, "tok");
      assert.deepEqual((await page.stored()).queue, page.wholeQueue());
      if (expected.length > 1) {
        assert.equal(seen[1].stored.e, after.e === "sync-failed" && expected[1][0] === "e" ? "syncing" : after.e, "the first answer was on disk when the next batch went");
      }
      assert.equal(seen[0].pill, "Sending 2 of 5");
      assert.equal(page.text("[data-sync-state]"), "Online - replay workers ready");
    });
  }
});

test("the retry wait: backoff with full jitter between 2 s and 5 min, never before Retry-After", async () => {
  const { retryDelayMs } = await import("../../page/queue-rules.mjs");
  const cases = [
    [0, 0, 0, 2_000],
    [0, 0.99, 0, 2_000],
    [1, 0.99, 0, 3_960],
    [1, 0, 0, 2_000],
    [3, 0.5, 0, 8_000],
    [7, 0.999, 0, 255_744],
    [8, 0.999, 0, 299_700],
    [30, 0.5, 0, 150_000],
    [500, 1, 0, 300_000],
    [0, 0, 40_000, 40_000],
    [8, 0.999, 600_000, 600_000],
    [0, 0, 10 ** 12, 24 * 60 * 60_000],
  ];
  for (const [attempt, random, asked, ms] of cases) {
    assert.equal(retryDelayMs(attempt, random, asked), ms, `attempt ${attempt}, random ${random}, asked ${asked}`);
  }
});

test("the wait a refusal asks for: Retry-After in seconds or as a date", async (t) => {
  const page = await withPage(t, { online: false });
  const at = Date.parse("2024-05-01T08:00:00Z");
  for (const [value, ms] of [
    ["40", 40_000],
    [" 0 ", 0],
    ["Wed, 01 May 2024 08:01:30 GMT", 90_000],
    ["Wed, 01 May 2024 07:00:00 GMT", 0],
    ["-5", 0],
    ["soon", 0],
    [null, 0],
  ]) {
    assert.equal(page.run(`retryAfterMs(${JSON.stringify(value)}, ${at})`), ms, String(value));
  }
});

test("a check that ended for a retryable reason schedules one retry, which the user can run at once", async (t) => {
  await t.test("a 503 with Retry-After: the banner says when, and the retry sends the rest", async (t) => {
    let refusals = 2;
    const page = await networkPage(t, {
      queue: [action("a")],
      batch: (request) =>
        refusals-- > 0
          ? { status: 503, headers: { "Retry-After": "40" }, body: { error: "Down for maintenance" } }
          : { body: { results: request.body.actions.map((entry) => ({ clientActionId: entry.clientActionId, status: "synced" })) } },
    });
    await page.exports.runSyncCheck();
    assert.equal(page.run("sync.retryAt - Date.now()"), 40_000);
    assert.match(page.text("[data-status-banner]"), /Down for maintenance.*Trying again in 40 s\. Run sync check to try now\./);
    // A second failure replaces the schedule: never two timers. Its limits let no wait be longer
    // than none, so its retry is due at once whatever the service asked for.
    await page.exports.runSyncCheck({ limits: { ...page.exports.syncLimits, retryLongestMs: 0 } });
    assert.equal(page.run("sync.retryAttempt"), 2);
    await page.until(() => statuses(page).a === "complete" && !page.run("sync.running"), "the retry");
    await page.exports.runSyncCheck();
    assert.equal(page.run("sync.retryAttempt"), 0, "a successful batch resets the backoff");
    assert.equal(page.run("sync.retryTimer"), null);
    assert.doesNotMatch(page.text("[data-status-banner]"), /Trying again/);
  });

  await t.test("the timer runs the check by itself", async (t) => {
    let refusals = 1;
    const page = await networkPage(t, {
      queue: [action("a")],
      batch: (request) => (refusals-- > 0 ? { status: 429, body: {} } : { body: { results: [{ clientActionId: request.body.actions[0].clientActionId, status: "synced" }] } }),
    });
    await page.exports.runSyncCheck({ limits: { ...page.exports.syncLimits, retryMinMs: 20 } });
    await page.until(() => statuses(page).a === "complete" && !page.run("sync.running"), "the scheduled retry");
    assert.deepEqual(batches(page), [["a"], ["a"]]);
  });

  // The batch never answers (its deadline passes) or is refused for good; `offlineAfter` takes
  // the page offline once the check has ended.
  const refused = () => ({ status: 400, body: {} });
  for (const { name, autoSync, batch, offlineAfter, scheduledByCheck, scheduled } of [
    { name: "sync when online off", autoSync: false, batch: never, offlineAfter: false, scheduledByCheck: false, scheduled: false },
    { name: "going offline cancels it", autoSync: true, batch: never, offlineAfter: true, scheduledByCheck: true, scheduled: false },
    { name: "a refusal that is not retryable", autoSync: true, batch: refused, offlineAfter: false, scheduledByCheck: false, scheduled: false },
    { name: "a timeout", autoSync: true, batch: never, offlineAfter: false, scheduledByCheck: true, scheduled: true },
  ]) {
    await t.test(name, async (t) => {
      const page = await networkPage(t, { queue: [action("a")], autoSync, batch });
      await page.exports.runSyncCheck();
      assert.equal(page.run("sync.retryTimer") !== null, scheduledByCheck, "when the check has ended");
      if (offlineAfter) page.setOnline(false);
      assert.equal(page.run("sync.retryTimer") !== null, scheduled);
      assert.equal(/Trying again/.test(page.text("[data-status-banner]")), scheduled, "the banner says so only while a retry is due");
    });
  }
});

test("a stuck action: Retry sends just it, Discard removes it after a confirmation naming it", async (t) => {
  const failed = (key, members) => action(key, "sync-failed", { error: "Refused", ...members });
  const queue = [action("waiting"), failed("stuck"), { ...failed("file"), type: "files.import", payload: { name: "minutes.txt", size: 9 }, contentKey: "id-file" }];
  const page = await networkPage(t, { queue, imports: { "id-file": "TWludXRlczoK" } });
  const rows = () => Array.from(page.document.querySelectorAll("[data-queue-list] .list-item"));
  await page.settle();
  assert.deepEqual(
    rows().map((row) => Array.from(row.querySelectorAll("button"), (button) => button.getAttribute("aria-label"))),
    [[], ["Retry “stuck”", "Discard “stuck”"], ["Retry “minutes.txt”", "Discard “minutes.txt”"]],
  );

  rows()[1].querySelector("[data-retry-action]").click();
  await page.until(() => statuses(page).stuck === "pending_provider" && !page.run("sync.running"), "the retry");
  assert.deepEqual(batches(page), [["stuck"]]);
  assert.equal(statuses(page).waiting, "queued-awaiting-worker");
  await page.settle();

  const dialog = page.document.querySelector("[data-discard-dialog]");
  rows()[2].querySelector("[data-discard-action]").click();
  assert.ok(dialog.open);
  assert.equal(page.text("[data-discard-text]"), "“minutes.txt” may not have reached Brightloom. Discarded, it is not sent again, and it cannot be brought back. The imported file's copy on this device is removed too.");
  page.click("[data-discard-cancel]");
  assert.ok(!dialog.open);
  assert.equal(page.wholeQueue().length, 3);

  rows()[2].querySelector("[data-discard-action]").click();
  page.transactions.length = 0;
  page.click("[data-discard-confirm]");
  assert.deepEqual([...(await page.contents()).keys()], [], "its content went with it");
  assert.deepEqual(page.wholeQueue().map((item) => item.clientActionId), ["waiting", "stuck"]);
  assert.deepEqual(page.transactions.map((entry) => entry.change), [{ deletes: ["id-file"] }], "in one commit");
  assert.deepEqual(batches(page), [["stuck"]]);
});
