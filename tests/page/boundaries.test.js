"use strict";

// Whatever an earlier version left in web storage and whatever the service answers, the page
// starts, draws, carries out every panel action and a sync check without throwing, and keeps
// every queued action that was stored: in the queue, or set aside when it is no action.

const test = require("node:test");
const assert = require("node:assert/strict");
const fc = require("fast-check");
const { openPage } = require("./harness.js");

// JSON as it comes, plus the shapes that hurt most: objects whose toString or valueOf is not a
// function, and a "__proto__" member (JSON.parse makes it an own member).
const hostile = fc.constantFrom(
  { toString: 0 },
  { toString: 0, valueOf: 0 },
  JSON.parse('{"__proto__": {"status": "complete"}}'),
);
const anyValue = fc.oneof({ weight: 4, arbitrary: fc.jsonValue({ maxDepth: 3 }) }, { weight: 1, arbitrary: hostile });
const maybe = (arbitrary) => fc.oneof({ weight: 3, arbitrary }, { weight: 1, arbitrary: anyValue });

const keys = fc.constantFrom("a", "b", "c");
const statuses = fc.constantFrom("queued-awaiting-worker", "offline-queued", "syncing", "sync-failed", "pending_provider", "complete", "synced", "retry");

const queuedAction = fc.record(
  {
    id: maybe(keys),
    clientActionId: maybe(keys),
    type: maybe(fc.constantFrom("mail.draft.send", "files.import")),
    payload: anyValue,
    status: maybe(statuses),
    createdAt: maybe(fc.constant("2024-05-01T08:00:00.000Z")),
    result: anyValue,
    error: anyValue,
    providerNextRunAt: anyValue,
  },
  { requiredKeys: [] },
);

const listNames = fc.constantFrom("mail", "files", "rooms", "calendar", "contacts");
const storedRecord = fc.record(
  {
    account: maybe(fc.record({ name: anyValue, email: anyValue, apiBase: maybe(fc.constantFrom("https://api.test", "http://203.0.113.7")) }, { requiredKeys: [] })),
    session: maybe(fc.record({ lastCheckedAt: anyValue, lastError: anyValue, tokenOrigin: maybe(fc.constant("https://cloud.fernhold.ph")) }, { requiredKeys: [] })),
    device: anyValue,
    settings: maybe(fc.record({ autoSync: anyValue, timeTheme: anyValue, look: anyValue }, { requiredKeys: [] })),
    activeStage: anyValue,
    cache: maybe(fc.dictionary(listNames, maybe(fc.array(anyValue, { maxLength: 3 })))),
    queue: maybe(fc.array(fc.oneof(queuedAction, anyValue), { maxLength: 5 })),
  },
  { requiredKeys: [] },
);
// The stored text: mostly a record of the workspace's shape, at times any JSON or no JSON at all.
const storedText = fc.oneof(
  { weight: 4, arbitrary: storedRecord.map((record) => JSON.stringify(record)) },
  { weight: 1, arbitrary: fc.json({ maxDepth: 2 }) },
  { weight: 1, arbitrary: fc.string() },
);

const actionResult = fc.record(
  { clientActionId: maybe(keys), id: anyValue, status: maybe(statuses), providerStatus: anyValue, error: anyValue, result: anyValue },
  { requiredKeys: [] },
);
const answerBody = fc.record(
  {
    offlineToken: maybe(fc.constant("issued")),
    user: anyValue,
    account: anyValue,
    device: anyValue,
    services: anyValue,
    mailAccounts: anyValue,
    results: maybe(fc.array(fc.oneof(actionResult, anyValue), { maxLength: 4 })),
    actions: maybe(fc.array(fc.oneof(actionResult, anyValue), { maxLength: 4 })),
    serverTime: anyValue,
  },
  { requiredKeys: [] },
);
// An answer as the page receives it: a status and a body text, or no answer at all.
const answer = fc.oneof(
  { weight: 1, arbitrary: fc.constant(null) },
  {
    weight: 6,
    arbitrary: fc.record({
      status: fc.constantFrom(200, 200, 200, 204, 401, 500),
      body: fc.oneof(
        { weight: 4, arbitrary: answerBody.map((body) => JSON.stringify(body)) },
        { weight: 1, arbitrary: fc.json({ maxDepth: 2 }) },
        { weight: 1, arbitrary: fc.constantFrom("", "<html>Sign in to the network</html>") },
      ),
    }),
  },
);

// Every panel action, as the user starts it; each returns when what it started has ended.
const steps = {
  render: (page) => page.exports.render(),
  stage: (page) => page.click('[data-stage="2"]'),
  route: (page) => page.click('button[data-route="sync"]'),
  openRow: (page) => page.document.querySelector("[data-file-list] [data-queue-action], [data-room-list] [data-queue-action]")?.click(),
  refreshFiles: (page) => page.click('[data-queue-action="files.refresh"]'),
  createOdt: (page) => page.click("[data-create-odt]"),
  addEvent: (page) => page.click("[data-add-event]"),
  addContact: (page) => page.click("[data-add-contact]"),
  guestLink: (page) => page.click("[data-open-guest-link]"),
  draft: (page) => page.document.querySelector("[data-draft-form]").requestSubmit(),
  chat: (page) => page.document.querySelector("[data-chat-form]").requestSubmit(),
  settings: (page) => page.document.querySelector("[data-settings-form]").requestSubmit(),
  exportDiagnostics: (page) => page.click("[data-export-state]"),
  importFile: async (page) => {
    const input = page.document.querySelector("[data-import-file]");
    Object.defineProperty(input, "files", { configurable: true, value: [new page.window.File(["hi"], "notes.txt")] });
    await page.exports.importFiles({ currentTarget: input });
  },
  signIn: async (page) => {
    const form = page.document.querySelector("[data-offline-login-form]");
    form.elements.namedItem("loginEmail").value = "ada@fernhold.ph";
    form.elements.namedItem("loginPassword").value = "pw";
    form.requestSubmit();
    await page.until(() => !form.querySelector('[type="submit"]').disabled, "the sign-in to end");
  },
  refreshStatus: (page) => page.exports.refreshOfflineStatus(),
  syncCheck: (page) => page.exports.runSyncCheck(),
};

// What identifies a stored queue entry whatever the service answered about it.
function identity(entry) {
  const isRecord = typeof entry === "object" && entry !== null && !Array.isArray(entry);
  if (!isRecord) return JSON.stringify(entry);
  const { id, clientActionId, type, payload, createdAt } = entry;
  return JSON.stringify({ id, clientActionId, type, payload, createdAt });
}

// The stored entries split as the page must keep them: the actions (records with an id, the first
// of each id) in their order, and the others, which are set aside; null when the text is set
// aside whole.
function storedQueue(text) {
  if (text === "") return { actions: [], odd: [] };
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof record !== "object" || record === null || Array.isArray(record)) return null;
  if (record.queue !== undefined && !Array.isArray(record.queue)) return null;
  const actions = [];
  const odd = [];
  const ids = new Set();
  for (const entry of record.queue ?? []) {
    const isAction = typeof entry === "object" && entry !== null && !Array.isArray(entry) && typeof entry.id === "string" && entry.id !== "";
    if (isAction && !ids.has(entry.id)) {
      ids.add(entry.id);
      actions.push(entry);
    } else {
      odd.push(entry);
    }
  }
  return { actions, odd };
}

test("any stored record and any answers: nothing throws and no stored action is lost", async () => {
  const rejections = [];
  const onRejection = (reason) => rejections.push(reason);
  process.on("unhandledRejection", onRejection);
  try {
    await fc.assert(
      fc.asyncProperty(
        storedText,
        fc.array(answer, { minLength: 1, maxLength: 6 }),
        fc.constantFrom("", "tok"),
        fc.boolean(),
        // Clear completed is left out: removing complete actions is its purpose.
        fc.shuffledSubarray(Object.keys(steps), { minLength: Object.keys(steps).length }),
        async (stored, answers, token, online, order) => {
          let next = 0;
          const page = await openPage({
            legacy: stored,
            token,
            online,
            prompts: ["Review", "Ann", "ann@example.com"],
            service: () => {
              const reply = answers[next++ % answers.length];
              if (reply === null) throw new TypeError("Load failed");
              return reply;
            },
          });
          try {
            page.window.URL.createObjectURL = () => "blob:https://localhost/export";
            page.window.URL.revokeObjectURL = () => {};
            page.window.HTMLAnchorElement.prototype.click = () => {};
            for (const name of order) await steps[name](page);
            // Sync checks that an action started without waiting end here.
            await new Promise((resolve) => setTimeout(resolve, 50));
            assert.deepEqual(page.errors, []);
            assert.deepEqual(rejections, []);
            // New actions go to the front; every stored one is still there, in its order, and what
            // is no action is kept aside.
            const kept = storedQueue(stored);
            const asides = [...(await page.entries("workspace")).values()].filter((entry) => entry.setAsideAt).map((entry) => entry.value);
            const after = (await page.stored()).queue.map(identity);
            if (kept === null) {
              assert.ok(asides.some((aside) => aside.text === stored), "the text is set aside whole");
            } else {
              const before = kept.actions.map(identity);
              assert.deepEqual(after.slice(after.length - before.length), before);
              if (kept.odd.length > 0) assert.deepEqual(asides.map((aside) => JSON.stringify(aside)), [JSON.stringify(kept.odd)]);
            }
          } finally {
            page.close();
          }
        },
      ),
      { numRuns: 40 },
    );
  } finally {
    process.off("unhandledRejection", onRejection);
  }
});
