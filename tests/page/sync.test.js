"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { withPage } = require("./harness.js");
const { servicePage, reconcilePath } = require("./service.js");

const nowText = "2024-05-01T08:00:00.000Z";

function action(key, status, members = {}) {
  return { id: `id-${key}`, clientActionId: key, type: "mail.draft.send", payload: { subject: key }, status, createdAt: nowText, ...members };
}

const syncPage = (t, options) => servicePage(t, { now: nowText, ...options });

const sent = (page) => page.requests.map((request) => `${request.method} ${new URL(request.url).pathname}${new URL(request.url).search}`);

test("a sync check while offline marks the queue, leaving complete actions as they were, and sends nothing", async (t) => {
  const queue = [action("a", "complete"), action("b", "pending_provider"), action("c", "sync-failed"), action("d", "queued-awaiting-worker")];
  const page = await syncPage(t, { queue, online: false });
  page.setNow("2024-05-01T09:00:00.000Z");
  await page.exports.runSyncCheck();
  assert.deepEqual(
    page.wholeQueue().map((item) => [item.status, item.checkedAt]),
    [
      ["complete", queue[0].checkedAt],
      ["offline-queued", "2024-05-01T09:00:00.000Z"],
      ["offline-queued", "2024-05-01T09:00:00.000Z"],
      ["offline-queued", "2024-05-01T09:00:00.000Z"],
    ],
  );
  assert.deepEqual((await page.stored()).queue, page.wholeQueue());
  assert.deepEqual(sent(page), []);
});

test("a sync check while signed out asks for a sign-in and changes no action", async (t) => {
  const queue = [action("a", "queued-awaiting-worker")];
  const page = await syncPage(t, { queue, token: "" });
  await page.exports.runSyncCheck();
  assert.equal(page.state.session.lastError, "Sign in to Brightloom Groupware before syncing queued work.");
  assert.deepEqual(page.wholeQueue(), queue);
  assert.deepEqual(sent(page), []);
});

test("a sync check with nothing to send refreshes the status and reconciles", async (t) => {
  const page = await syncPage(t, { queue: [action("a", "complete"), action("b", "synced")] });
  await page.exports.runSyncCheck();
  assert.deepEqual(sent(page), ["GET /offline/status", `GET ${reconcilePath}`]);
});

test("a sync check sends every replayable action as one batch", async (t) => {
  const queue = [
    action("new", "offline-queued"),
    action("done", "complete"),
    action("synced", "synced"),
    action("pending", "pending_provider"),
    { id: "old-id", type: "files.refresh", status: "sync-failed" },
    action("stuck", "syncing", { payload: null }),
  ];
  const page = await syncPage(t, { queue, batch: () => ({ body: { results: [] } }) });
  await page.exports.runSyncCheck();
  const batch = page.requests.find((request) => request.method === "POST").body;
  assert.match(batch.clientBatchId, /^desktop-1714550400000-[0-9a-f]+$/);
  assert.deepEqual(batch.actions, [
    { clientActionId: "new", type: "mail.draft.send", payload: { subject: "new" } },
    { clientActionId: "pending", type: "mail.draft.send", payload: { subject: "pending" } },
    { clientActionId: "old-id", type: "files.refresh", payload: {} },
    { clientActionId: "stuck", type: "mail.draft.send", payload: {} },
  ]);
  // The answer named none of them: they stay "syncing" for the next check, which sends them again.
  assert.deepEqual(
    page.wholeQueue().map((item) => item.status),
    ["syncing", "complete", "synced", "syncing", "syncing", "syncing"],
  );
  assert.equal(page.state.session.lastError, "");
  assert.equal(page.state.session.lastCheckedAt, nowText);
  await page.exports.runSyncCheck();
  assert.equal(page.requests.filter((request) => request.method === "POST")[1].body.actions.length, 4);
});

test("a batch answer is written onto the matching actions", async (t) => {
  const cases = [
    { result: { status: "synced" }, expect: { status: "complete", result: {}, error: "", syncedAt: "2024-05-01T07:59:00Z" } },
    { result: { status: "skipped" }, expect: { status: "complete" } },
    { result: { status: "pending_provider" }, expect: { status: "pending_provider" } },
    { result: { status: "retry" }, expect: { status: "retry" } },
    { result: { status: "" }, expect: { status: "sync-failed" } },
    { result: {}, expect: { status: "sync-failed" } },
    // The store keeps a status as text.
    { result: { status: 7 }, expect: { status: "7" } },
    { result: { status: "synced", error: "", providerLastError: "Bounced" }, expect: { error: "Bounced" } },
    { result: { status: "synced", error: "Refused", providerLastError: "Bounced" }, expect: { error: "Refused" } },
    {
      result: {
        id: 9,
        status: "pending_provider",
        providerStatus: "queued",
        providerAttemptCount: 2,
        providerNextRunAt: "2024-05-01T09:00:00Z",
        result: { message: "Accepted" },
      },
      expect: {
        serverActionId: 9,
        providerStatus: "queued",
        providerAttemptCount: 2,
        providerNextRunAt: "2024-05-01T09:00:00Z",
        result: { message: "Accepted" },
      },
    },
  ];
  // Members that the result lacks are removed from the action, whatever it held before.
  const earlier = { serverActionId: 1, providerStatus: "old", providerConfirmedAt: "2024-04-01T00:00:00Z", error: "old" };
  const queue = cases.map((_, index) => action(`k${index}`, "queued-awaiting-worker", earlier));
  const results = cases.map(({ result }, index) => ({ clientActionId: `k${index}`, ...result }));
  const page = await syncPage(t, { queue, batch: () => ({ body: { results, serverTime: "2024-05-01T07:59:00Z" } }) });
  await page.exports.runSyncCheck();

  // Memory no longer holds the actions that became complete: the store does.
  await page.window.brightloom.whenWritten();
  const after = page.wholeQueue();
  cases.forEach(({ result, expect }, index) => {
    const item = after[index];
    const expected = {
      ...action(`k${index}`, "", {}),
      seq: queue[index].seq,
      checkedAt: nowText,
      status: undefined,
      serverActionId: undefined,
      providerStatus: undefined,
      providerAttemptCount: undefined,
      providerNextRunAt: undefined,
      providerConfirmedAt: undefined,
      syncedAt: "2024-05-01T07:59:00Z",
      result: {},
      error: "",
      ...expect,
    };
    if (!("status" in expect)) expected.status = item.status;
    assert.deepEqual(item, JSON.parse(JSON.stringify(expected)), JSON.stringify(result));
  });
});

test("matching a batch answer", async (t) => {
  const queue = [action("a", "queued-awaiting-worker"), { id: "legacy", type: "x", status: "offline-queued" }, action("c", "sync-failed")];
  const results = [
    { clientActionId: "a", status: "retry" },
    { clientActionId: "legacy", status: "synced" },
    { clientActionId: "a", status: "pending_provider" },
    { clientActionId: "unknown", status: "synced" },
  ];
  const page = await syncPage(t, { queue, batch: () => ({ body: { results } }) });
  await page.exports.runSyncCheck();
  const [a, legacy, c] = page.wholeQueue();
  assert.equal(a.status, "pending_provider", "the later of two results counts");
  assert.equal(a.syncedAt, nowText, "without a server time, the time of the answer");
  assert.equal(legacy.status, "complete", "an action without clientActionId is matched by its id");
  assert.equal(c.status, "syncing", "an action the answer leaves out stays syncing");
  assert.equal(page.wholeQueue().length, 3);
});

test("a failed batch marks what is still syncing and keeps the session", async (t) => {
  const cases = [
    { name: "answered 401", batch: () => ({ status: 401, body: { error: "Token expired" } }), message: "Token expired" },
    {
      name: "no answer",
      batch: () => { throw new TypeError("Load failed"); },
      message: "Brightloom could not be reached (Load failed). Check your connection, or the API base URL in Settings.",
    },
    {
      name: "results that are not a list",
      batch: () => ({ body: { results: { a: { status: "synced" } } } }),
      message: "Brightloom answered the sync request with results that are not a list.",
    },
  ];
  for (const { name, batch, message } of cases) {
    await t.test(name, async (t) => {
      const queue = [action("a", "offline-queued"), action("b", "complete")];
      const page = await syncPage(t, { queue, batch });
      await page.exports.runSyncCheck();
      const [a, b] = page.wholeQueue();
      assert.deepEqual([a.status, a.error], ["sync-failed", message]);
      assert.deepEqual([b.status, b.error], ["complete", undefined]);
      assert.equal(page.state.session.lastError, message);
      assert.equal(page.state.session.offlineToken, "tok");
      assert.deepEqual(page.bridgeCalls.filter((call) => call.op === "store"), []);
      assert.deepEqual((await page.stored()).queue, page.wholeQueue());
      assert.equal(page.document.querySelector("[data-status-banner] em").textContent, message);
    });
  }
});

test("actions queued while a batch is under way survive its answer", async (t) => {
  let answer;
  const page = await syncPage(t, {
    queue: [action("a", "offline-queued")],
    batch: () => new Promise((resolve) => (answer = resolve)),
  });
  const check = page.exports.runSyncCheck();
  await page.until(() => answer, "the batch request");
  page.exports.queueAction("chat.message.send", { room: "r", message: "m" });
  answer({ body: { results: [{ clientActionId: "a", status: "synced" }] } });
  await check;
  assert.deepEqual(
    page.wholeQueue().map((item) => [item.type, item.status]),
    [
      ["chat.message.send", "queued-awaiting-worker"],
      ["mail.draft.send", "complete"],
    ],
  );
});

test("reconciliation takes news of status, provider status and error only", async (t) => {
  const settled = { status: "pending_provider", providerStatus: "queued", error: "", syncedAt: "2024-04-30T00:00:00Z", providerAttemptCount: 1 };
  const cases = [
    {
      name: "only the attempt count and times moved",
      item: settled,
      result: { status: "pending_provider", providerStatus: "queued", providerAttemptCount: 5, providerNextRunAt: "2024-05-02T00:00:00Z", id: 3 },
      expect: settled,
    },
    {
      name: "the provider confirmed",
      item: settled,
      result: { status: "synced", providerStatus: "delivered", providerConfirmedAt: "2024-05-01T07:00:00Z" },
      serverTime: "2024-05-01T07:30:00Z",
      expect: { status: "complete", providerStatus: "delivered", providerConfirmedAt: "2024-05-01T07:00:00Z", syncedAt: "2024-05-01T07:00:00Z", error: "", result: {} },
    },
    {
      name: "the provider's error changed; the server time dates it",
      item: settled,
      result: { status: "pending_provider", providerStatus: "queued", providerLastError: "Mailbox full" },
      serverTime: "2024-05-01T07:30:00Z",
      expect: { status: "pending_provider", providerStatus: "queued", error: "Mailbox full", syncedAt: "2024-05-01T07:30:00Z", result: {} },
    },
    {
      name: "a first match without an error member is news",
      item: { status: "pending_provider", providerStatus: "queued", syncedAt: "2024-04-30T00:00:00Z" },
      result: { status: "pending_provider", providerStatus: "queued" },
      expect: { status: "pending_provider", providerStatus: "queued", error: "", syncedAt: "2024-04-30T00:00:00Z", result: {} },
    },
    {
      name: "a missing provider status equals only a missing one",
      item: { status: "pending_provider", error: "" },
      result: { status: "pending_provider", providerStatus: "" },
      expect: { status: "pending_provider", providerStatus: "", error: "", result: {} },
    },
  ];
  for (const { name, item, result, serverTime, expect } of cases) {
    await t.test(name, async (t) => {
      const before = action("a", "", item);
      const page = await syncPage(t, { queue: [before], reconcile: () => ({ body: { actions: [{ clientActionId: "a", ...result }], serverTime } }) });
      await page.exports.reconcileOfflineActions({ silent: true });
      page.exports.commit();
      await page.window.brightloom.whenWritten();
      const changed = expect !== item;
      assert.deepEqual(page.wholeQueue()[0], changed ? { ...action("a", "", {}), seq: before.seq, ...expect } : before);
      assert.equal(page.transactions.length, changed ? 1 : 0);
    });
  }
});

test("reconciliation asks only when it can, and a failure changes nothing", async (t) => {
  const queue = [action("a", "pending_provider", { error: "" })];
  for (const { name, options, asks } of [
    { name: "empty queue", options: { queue: [] }, asks: false },
    { name: "signed out", options: { queue, token: "" }, asks: false },
    { name: "offline", options: { queue, online: false }, asks: false },
    { name: "signed in and online", options: { queue }, asks: true },
  ]) {
    await t.test(name, async (t) => {
      const page = await syncPage(t, { ...options, reconcile: () => ({ status: 401, body: { error: "Expired" } }) });
      await page.exports.reconcileOfflineActions({ silent: true });
      assert.deepEqual(sent(page), asks ? [`GET ${reconcilePath}`] : []);
      assert.equal(page.state.session.lastError, "");
      assert.equal(page.state.session.offlineToken, options.token ?? "tok");
      page.exports.commit();
      assert.equal((await page.window.brightloom.whenWritten(), page.transactions.length), 0);
    });
  }

  await t.test("results that are not a list", async (t) => {
    const page = await syncPage(t, { queue, reconcile: () => ({ body: { actions: "a" } }) });
    await page.exports.reconcileOfflineActions({ silent: true });
    assert.deepEqual(page.wholeQueue(), queue);
    await page.exports.reconcileOfflineActions();
    assert.equal(page.state.session.lastError, "Brightloom answered the sync request with results that are not a list.");
  });
});

test("the sync triggers", async (t) => {
  const cases = [
    { name: "coming online with sync when online", autoSync: true, act: (page) => page.setOnline(true), syncs: true },
    { name: "coming online without it", autoSync: false, act: (page) => page.setOnline(true), syncs: false },
    { name: "going offline", autoSync: true, act: (page) => page.setOnline(false), syncs: false },
    { name: "the dashboard button", autoSync: false, act: (page) => page.click("[data-sync-now]"), syncs: true },
    { name: "queueing a draft", autoSync: true, act: (page) => page.document.querySelector("[data-draft-form]").requestSubmit(), syncs: false },
  ];
  for (const { name, autoSync, act, syncs } of cases) {
    await t.test(name, async (t) => {
      let checks = 0;
      let renderedFirst = false;
      const page = await syncPage(t, {
        queue: [],
        online: name !== "coming online with sync when online" && name !== "coming online without it",
        replace: {
          runSyncCheck: () => () => {
            checks += 1;
            renderedFirst = page.text("[data-sync-state]").startsWith(page.online ? "Online" : "Offline");
          },
        },
      });
      page.run(`state.settings.autoSync = ${autoSync}`);
      checks = 0;
      act(page);
      assert.equal(checks, syncs ? 1 : 0);
      if (syncs) assert.ok(renderedFirst, "the page is drawn before the check starts");
      assert.equal(page.text("[data-sync-state]"), page.online ? "Online - replay workers ready" : "Offline - local queue only");
    });
  }
});

test("the sync core keeps only values the page can show or compare", async () => {
  const { applyBatchAnswer, reconcileQueue } = await import("../../page/queue-rules.mjs");
  const hostile = { toString: 0 };
  const queue = [
    action("a", "syncing", { providerStatus: "old", error: "old" }),
    action("b", "syncing"),
    "not a record",
    action("c", "pending_provider"),
  ];
  const results = [
    {
      clientActionId: "a",
      id: hostile,
      status: hostile,
      providerStatus: [1],
      providerAttemptCount: 2,
      providerNextRunAt: {},
      error: hostile,
      providerLastError: "Bounced",
      result: "done",
    },
    { clientActionId: hostile, status: "synced" },
    { clientActionId: "b", status: "skipped", result: { message: hostile }, providerConfirmedAt: true },
    null,
    [],
  ];
  const given = structuredClone(queue);
  const next = applyBatchAnswer(given, { results, serverTime: hostile }, nowText);
  assert.deepEqual(given, queue, "the queue it was given is unchanged");
  assert.ok(next[2] === given[2] && next[3] === given[3], "entries without a result are the same entries");
  assert.deepEqual(next[0], {
    ...action("a", "sync-failed"),
    providerAttemptCount: 2,
    syncedAt: nowText,
    result: {},
    error: "Bounced",
  });
  assert.deepEqual(next[1], {
    ...action("b", "complete"),
    providerConfirmedAt: true,
    syncedAt: nowText,
    result: { message: hostile },
    error: "",
  });

  const news = reconcileQueue(queue, { actions: [{ clientActionId: "c", status: "pending_provider", error: hostile }] });
  assert.notEqual(news, queue, "a first match without an error member is news");
  const settled = reconcileQueue(queue, { actions: [{ clientActionId: "a", status: "syncing", providerStatus: "old", error: "old" }] });
  assert.equal(settled, queue, "nothing moved on: the same queue comes back");
  assert.throws(() => applyBatchAnswer([], { results: "x" }, nowText), /results that are not a list/);
});

test("an answer reaches every action it names wherever it stands, however the queue changed since the last answer", async () => {
  const { applyBatchAnswer, markSyncing } = await import("../../page/queue-rules.mjs");
  const action = (id) => ({ id, clientActionId: id, type: "mail.draft.send", payload: {}, status: "syncing" });
  const answer = (...ids) => ({ results: ids.map((id) => ({ clientActionId: id, status: "synced", id: "srv-" + id })) });
  const marks = (queue) => queue.map((entry) => [entry.id, entry.serverActionId ?? "", entry.checkedAt ?? ""].join(":"));
  const seen = [];
  let queue = [action("a"), action("b"), action("a"), action("c")];
  queue = applyBatchAnswer(queue, answer("b", "x"), "t");
  seen.push(marks(queue));
  // Queued in front of the same list, as queueAction does.
  queue.unshift(action("d"));
  queue = applyBatchAnswer(queue, answer("a", "d"), "t");
  seen.push(marks(queue));
  queue = markSyncing(queue, [action("c")], "t2");
  seen.push(marks(queue));
  assert.deepEqual(seen, [
    ["a::", "b:srv-b:", "a::", "c::"],
    ["d:srv-d:", "a:srv-a:", "b:srv-b:", "a:srv-a:", "c::"],
    ["d:srv-d:", "a:srv-a:", "b:srv-b:", "a:srv-a:", "c::t2"],
  ]);
});

test("answers that are not what they claim leave nothing syncing and no check recorded", async (t) => {
  const hostile = { toString: 0 };
  const cases = [
    {
      name: "a network's sign-in page answering 200",
      batch: () => ({ body: "<!doctype html><title>Wi-Fi</title>" }),
      status: "sync-failed",
      error: "Brightloom's answer could not be read (status 200): it is not JSON. A network sign-in page or a proxy may be in the way.",
    },
    { name: "a status that is an object", batch: () => ({ body: { results: [{ clientActionId: "a", status: hostile }] } }), status: "sync-failed", error: "" },
  ];
  for (const { name, batch, status, error } of cases) {
    await t.test(name, async (t) => {
      const page = await syncPage(t, { queue: [action("a", "offline-queued")], batch });
      page.setNow("2024-05-01T09:00:00.000Z");
      await page.exports.runSyncCheck();
      assert.deepEqual([page.wholeQueue()[0].status, page.wholeQueue()[0].error], [status, error]);
      assert.equal(page.state.session.lastError, error);
      assert.equal(page.state.session.lastCheckedAt === "2024-05-01T09:00:00.000Z", error === "", "a check is recorded only when accepted");
      assert.deepEqual(page.errors, []);
    });
  }
});

test("a start-up whose status answer holds objects where texts belong finishes and draws", async (t) => {
  const hostile = { toString: 0 };
  const page = await withPage(t, {
    token: "tok",
    stored: { queue: [action("a", "syncing")] },
    service: (request) =>
      request.url.endsWith("/offline/status")
        ? { body: { user: { name: hostile }, account: { fernholdEmail: hostile }, device: { deviceName: hostile, id: hostile }, services: [] } }
        : { body: { actions: [{ clientActionId: "a", status: "synced", providerStatus: hostile }] } },
  });
  assert.deepEqual(page.errors, []);
  assert.equal(page.text("[data-account-name]"), "Brightloom account");
  assert.equal(page.state.device.name, "Brightloom Groupware Desktop");
  assert.equal("registeredId" in page.state.device, false);
  assert.deepEqual(page.state.session.services, {});
  assert.equal(page.wholeQueue()[0].status, "complete");
  assert.equal("providerStatus" in page.wholeQueue()[0], false);
});

test("what a sync check tells the desktop: how many actions it could not send and why, or nothing left to tell", async (t) => {
  const cases = [
    {
      name: "three of three refused",
      queue: [action("a", "offline-queued"), action("b", "offline-queued"), action("c", "retry")],
      batch: () => ({ status: 503, body: { error: "Brightloom is down for maintenance." } }),
      notice: { op: "notify", topic: "sync", title: "3 actions could not be sent", body: "Brightloom is down for maintenance." },
    },
    {
      name: "one of two failed by the service",
      queue: [action("a", "offline-queued"), action("b", "offline-queued")],
      batch: () => ({ body: { results: [{ clientActionId: "a", status: "synced" }, { clientActionId: "b", status: "" }] } }),
      notice: { op: "notify", topic: "sync", title: "1 action could not be sent", body: "" },
    },
    {
      name: "all sent: the earlier notice is withdrawn",
      queue: [action("a", "sync-failed", { error: "Load failed" })],
      batch: () => ({ body: { results: [{ clientActionId: "a", status: "synced" }] } }),
      notice: { op: "notify", topic: "sync", title: "", body: "" },
    },
  ];
  for (const { name, queue, batch, notice } of cases) {
    await t.test(name, async (t) => {
      const page = await syncPage(t, { queue, batch });
      page.notices.length = 0;
      await page.exports.runSyncCheck();
      assert.deepEqual(page.notices, [notice]);
    });
  }

  await t.test("a check that sends nothing tells nothing", async (t) => {
    const page = await syncPage(t, { queue: [action("a", "complete")], online: false });
    page.notices.length = 0;
    await page.exports.runSyncCheck();
    assert.deepEqual(page.notices, []);
  });

  await t.test("a long reason is cut to what the notification takes", async (t) => {
    const page = await syncPage(t, { queue: [action("a", "offline-queued")], batch: () => ({ status: 500, body: { error: "é".repeat(1000) } }) });
    await page.exports.runSyncCheck();
    assert.equal(Buffer.byteLength(page.notices.at(-1).body), 480);
  });
});

test("a session the service refuses is told to the desktop, and a new sign-in withdraws it", async (t) => {
  let refuse = true;
  const page = await withPage(t, {
    token: "tok",
    stored: { session: { tokenOrigin: "https://cloud.fernhold.ph" } },
    service: (request) => (refuse ? { status: 401, body: { error: "Session expired" } } : { body: request.url.endsWith("/login") ? { offlineToken: "new" } : {} }),
  });
  assert.deepEqual(page.notices.map(({ topic, title }) => [topic, title]), [["sign-in", "You are signed out of Brightloom"]]);
  refuse = false;
  const form = page.document.querySelector("[data-offline-login-form]");
  form.elements.namedItem("loginEmail").value = "ada@fernhold.ph";
  form.elements.namedItem("loginPassword").value = "pw";
  form.requestSubmit();
  await page.until(() => page.state.session.offlineToken === "new", "the sign-in");
  assert.deepEqual(page.notices.at(-1), { op: "notify", topic: "sign-in", title: "", body: "" });
});
