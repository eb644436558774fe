"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { withPage, testWorkspaceId } = require("./harness.js");

const serviceOrigin = "https://cloud.fernhold.ph";

// A page whose sync check is a counter, to see which actions start one.
async function withCountedSyncChecks(t, options) {
  const syncs = { count: 0 };
  const page = await withPage(t, { ...options, replace: { runSyncCheck: () => () => (syncs.count += 1) } });
  return { page, syncs };
}

function chooseFiles(page, files) {
  const input = page.document.querySelector("[data-import-file]");
  Object.defineProperty(input, "files", { configurable: true, value: files });
  return input;
}

test("queued actions get two identifiers and a status by the online flag", async (t) => {
  const page = await withPage(t, { online: false, now: 1714550400000 });
  page.run(`queueAction("files.refresh"); queueAction("files.refresh", { source: "x" });`);
  page.setOnline(true);
  page.run(`queueAction("suite.sync")`);
  const [third, second, first] = page.wholeQueue();
  const ids = [first.id, first.clientActionId, second.id, second.clientActionId];
  assert.equal(new Set(ids).size, 4, "all four identifiers differ within one millisecond");
  for (const id of ids) assert.match(id, /^files\.refresh-1714550400000-[0-9a-f]+$/);
  assert.deepEqual(first.payload, {});
  assert.deepEqual([first.status, second.status, third.status], ["offline-queued", "offline-queued", "queued-awaiting-worker"]);
  assert.equal(first.createdAt, "2024-05-01T08:00:00.000Z");
  assert.deepEqual((await page.stored()).queue, page.wholeQueue());
});

test("clearCompleted removes exactly the complete actions", async (t) => {
  const statuses = ["complete", "pending_provider", "sync-failed", "complete", "syncing", "retry", "synced"];
  const page = await withPage(t, { online: false, stored: { queue: statuses.map((status, index) => ({ id: `a${index}`, status })) } });
  page.click("[data-clear-queue]");
  const stored = await page.stored();
  assert.deepEqual(page.wholeQueue().map((item) => item.id), ["a1", "a2", "a4", "a5", "a6"]);
  assert.deepEqual(stored.queue, page.wholeQueue());
});

test("the click dispatch queues the Suite and row actions", async (t) => {
  const page = await withPage(t, { online: false });
  page.click('[data-queue-action="files.refresh"]');
  page.click('[data-queue-action="suite.sync"]');
  page.click("[data-room-list] [data-queue-action]");
  assert.deepEqual(
    page.wholeQueue().map((item) => [item.type, item.payload]),
    [
      ["open.Brightloom team chat", { source: "desktop-ui" }],
      ["suite.sync", { source: "desktop-ui" }],
      ["files.refresh", { source: "desktop-ui" }],
    ],
  );
});

test("the draft and chat forms", async (t) => {
  const page = await withPage(t, { online: false });
  const draft = page.document.querySelector("[data-draft-form]");
  const chat = page.document.querySelector("[data-chat-form]");
  const field = (form, name) => form.elements.namedItem(name);

  field(draft, "to").value = " bob@example.com ";
  field(draft, "subject").value = "   ";
  field(draft, "body").value = "  Hello,\n";
  draft.requestSubmit();
  field(draft, "subject").value = " Notes ";
  draft.requestSubmit();
  assert.deepEqual(page.wholeQueue().map((item) => item.payload), [
    { to: "", subject: "Notes", body: "" },
    { to: "bob@example.com", subject: "Untitled draft", body: "  Hello,\n" },
  ]);
  assert.deepEqual(["to", "subject", "body"].map((name) => field(draft, name).value), ["", "", ""]);

  field(chat, "room").value = "  ";
  field(chat, "message").value = " hi ";
  chat.requestSubmit();
  field(chat, "room").value = " Ops ";
  chat.requestSubmit();
  assert.deepEqual(page.wholeQueue().slice(0, 2).map((item) => [item.type, item.payload]), [
    ["chat.message.send", { room: "Ops", message: "" }],
    ["chat.message.send", { room: "Brightloom team chat", message: " hi " }],
  ]);
  assert.equal(field(chat, "message").value, "");
  assert.equal(field(chat, "room").value, " Ops ");
});

test("Create ODT stages a document named by the UTC date", async (t) => {
  const page = await withPage(t, { online: false, now: "2024-05-01T23:30:00.000Z" });
  page.click("[data-create-odt]");
  page.setNow("2024-05-01T23:30:00.001Z");
  page.click("[data-create-odt]");
  const [second, first] = page.state.cache.files;
  assert.deepEqual(first, { id: "file-1714606200000", name: "New document 2024-05-01.odt", type: "document", size: "Staged", modified: "Just now" });
  assert.equal(second.name, first.name);
  assert.notEqual(second.id, first.id);
  assert.deepEqual(page.wholeQueue().map((item) => [item.type, item.payload]), [
    ["suite.create.odt", { filename: "New document 2024-05-01.odt" }],
    ["suite.create.odt", { filename: "New document 2024-05-01.odt" }],
  ]);
});

test("Add event and Add contact ask first", async (t) => {
  const cases = [
    { button: "[data-add-event]", prompts: [null], list: "calendar", added: null },
    { button: "[data-add-event]", prompts: [""], list: "calendar", added: null },
    {
      button: "[data-add-event]",
      prompts: ["  "],
      list: "calendar",
      added: { id: "event-1714550400000", title: "  ", when: "Pending date", detail: "Created locally and queued for calendar sync." },
      type: "calendar.create",
      asked: [["Event title", "New Brightloom event"]],
    },
    { button: "[data-add-contact]", prompts: [null], list: "contacts", added: null, asked: [["Contact name", "New Contact"]] },
    {
      button: "[data-add-contact]",
      prompts: [" Ann ", null],
      list: "contacts",
      added: { id: "contact-1714550400000", name: " Ann ", email: "" },
      type: "contacts.create",
      asked: [
        ["Contact name", "New Contact"],
        ["Contact email", "name@example.com"],
      ],
    },
    {
      button: "[data-add-contact]",
      prompts: ["Ann", "ann@example.com"],
      list: "contacts",
      added: { id: "contact-1714550400000", name: "Ann", email: "ann@example.com" },
      type: "contacts.create",
    },
  ];
  for (const { button, prompts, list, added, type, asked } of cases) {
    await t.test(`${button} answered ${JSON.stringify(prompts)}`, async (t) => {
      const page = await withPage(t, { online: false, prompts, now: 1714550400000 });
      const before = page.state.cache[list];
      page.click(button);
      if (asked) assert.deepEqual(page.asked, asked);
      if (added === null) {
        assert.deepEqual(page.state.cache[list], before);
        assert.deepEqual(page.wholeQueue(), []);
        return;
      }
      assert.deepEqual(page.state.cache[list], [added, ...before]);
      assert.deepEqual(page.wholeQueue().map((item) => [item.type, item.payload]), [[type, added]]);
      assert.deepEqual((await page.stored()).cache[list][0], added);
    });
  }
});

test("the guest invite opens the trimmed link in a new window without a handle", async (t) => {
  const page = await withPage(t, { online: false });
  const input = page.document.querySelector("[data-guest-link-input]");
  for (const typed of ["", "   ", `  ${serviceOrigin}/beta/chat/?invite=abc  `]) {
    input.value = typed;
    page.click("[data-open-guest-link]");
  }
  assert.deepEqual(page.opened, [[`${serviceOrigin}/beta/chat/?invite=abc`, "_blank", "noopener,noreferrer"]]);
});

test("saving the settings", async (t) => {
  const { page, syncs } = await withCountedSyncChecks(t, { online: true, now: new Date(2024, 4, 1, 20, 0), stored: { settings: { timeTheme: true } } });
  const form = page.document.querySelector("[data-settings-form]");
  const field = (name) => form.elements.namedItem(name);
  const shell = page.document.querySelector("[data-shell]");
  assert.equal(shell.classList.contains("is-night"), true);

  field("name").value = "  ";
  field("email").value = " ada@fernhold.ph ";
  field("apiBase").value = "   ";
  field("look").value = "day";
  form.requestSubmit();
  assert.deepEqual(page.state.account, { name: "Brightloom account", email: "ada@fernhold.ph", apiBase: serviceOrigin });
  assert.deepEqual(page.state.settings, { offlineCache: true, autoSync: true, timeTheme: false, look: "day" });
  assert.deepEqual(page.wholeQueue().map((item) => [item.type, item.payload]), [
    ["settings.update", { offlineCache: true, autoSync: true, timeTheme: false, look: "day" }],
  ]);
  assert.equal(shell.classList.contains("is-night"), false, "the day look at once");
  assert.equal(syncs.count, 0, "the sync check waits for the write");
  await page.until(() => syncs.count === 1, "the sync check after the write");

  field("name").value = " Ada ";
  field("apiBase").value = " https://api.test/ ";
  field("autoSync").checked = false;
  form.requestSubmit();
  assert.deepEqual((await page.stored()).account, { name: "Ada", email: "ada@fernhold.ph", apiBase: "https://api.test/" });
  assert.equal(field("name").value, "Ada", "the form is refilled from the state");
  assert.equal(syncs.count, 1, "no sync check with Sync when online off");
});

test("importing files", async (t) => {
  const { page, syncs } = await withCountedSyncChecks(t, { online: true, now: 1714550400000 });
  const { File } = page.window;
  const bytes = (count) => new Uint8Array(count).fill(65);
  const files = [
    new File([bytes(8_388_608)], "Big.ODT", { type: "application/vnd.oasis.opendocument.text" }),
    new File([bytes(8_388_609)], "too-big.bin"),
    new File([], "notes.txt"),
    new File(["hi!"], "archive.odt.zip", { type: "application/zip" }),
    new File([bytes(1536)], "Report.PDF", { type: "application/pdf" }),
  ];
  const input = chooseFiles(page, files);
  await page.exports.importFiles({ currentTarget: input });

  assert.equal(page.state.session.lastError, "too-big.bin is larger than the current 8 MB offline sync limit. Use online Files for larger transfers.");
  const records = page.state.cache.files.slice(0, 4).map(({ name, type, size, modified }) => [name, type, size, modified]);
  assert.deepEqual(records, [
    ["Report.PDF", "document", "2 KB", "Imported locally"],
    ["archive.odt.zip", "file", "1 KB", "Imported locally"],
    ["notes.txt", "file", "1 KB", "Imported locally"],
    ["Big.ODT", "document", "8192 KB", "Imported locally"],
  ]);
  for (const record of page.state.cache.files.slice(0, 4)) assert.match(record.id, /^file-1714550400000-[0-9a-f]+$/);

  // Each content is stored beside the record, under its action's id, which the action names.
  const contents = await page.contents();
  const payloads = page.wholeQueue().map(({ id, type, payload, contentKey }) => [type, payload, contentKey === id, contents.get(id).length]);
  assert.deepEqual(payloads, [
    ["files.import", { name: "Report.PDF", size: 1536, type: "application/pdf", targetPath: "/" }, true, 2048],
    ["files.import", { name: "archive.odt.zip", size: 3, type: "application/zip", targetPath: "/" }, true, 4],
    ["files.import", { name: "notes.txt", size: 0, type: "application/octet-stream", targetPath: "/" }, true, 0],
    ["files.import", { name: "Big.ODT", size: 8_388_608, type: "application/vnd.oasis.opendocument.text", targetPath: "/" }, true, 11_184_812],
  ]);
  assert.equal(contents.size, 4);
  assert.equal(contents.get(page.wholeQueue()[1].id), "aGkh");
  assert.deepEqual((await page.stored()).queue, page.wholeQueue());
  assert.ok(JSON.stringify((await page.stored())).length < 10_000, "the record holds no file");
  assert.equal(syncs.count, 1);
});

test("an import that accepts nothing still saves, draws and starts a sync check", async (t) => {
  for (const { online, autoSync, syncs } of [
    { online: true, autoSync: true, syncs: 1 },
    { online: true, autoSync: false, syncs: 0 },
    { online: false, autoSync: true, syncs: 0 },
  ]) {
    await t.test(`online ${online}, Sync when online ${autoSync}`, async (t) => {
      const counter = { count: 0, saved: false };
      const page = await withPage(t, {
        online,
        stored: { settings: { autoSync } },
        replace: {
          runSyncCheck: () => () => (counter.count += 1),
          commit: (commit) => (change) => {
            counter.saved = true;
            return commit(change);
          },
        },
      });
      Object.assign(counter, { count: 0, saved: false });
      const input = chooseFiles(page, [{ name: "huge.iso", size: 9_000_000_000, type: "" }]);
      let emptied = false;
      Object.defineProperty(input, "value", { configurable: true, get: () => "", set: (value) => { emptied = value === ""; } });
      input.dispatchEvent(new page.window.Event("change"));
      await page.until(() => emptied && counter.saved, "the import to end");
      assert.equal(counter.count, syncs);
      assert.equal(page.document.querySelector("[data-status-banner] em").textContent, page.state.session.lastError);
      assert.match(page.state.session.lastError, /^huge\.iso is larger than/);
    });
  }
});

test("a file that cannot be read leaves its message and the others go on", async (t) => {
  const page = await withPage(t, { online: false });
  const failures = { "denied.txt": { message: "Permission denied" }, "silent.txt": { message: "" }, "none.txt": null };
  page.window.FileReader = class {
    readAsDataURL(file) {
      setTimeout(() => {
        if (file.name in failures) {
          this.error = failures[file.name];
          this.onerror();
        } else {
          this.result = file.name === "plain.txt" ? "bm8gY29tbWE=" : "data:text/plain;base64,b2s=";
          this.onload();
        }
      });
    }
  };
  const messages = [];
  const names = ["denied.txt", "ok.txt", "silent.txt", "none.txt", "plain.txt"];
  for (const name of names) {
    const input = chooseFiles(page, [{ name, size: 2, type: "text/plain" }]);
    await page.exports.importFiles({ currentTarget: input });
    messages.push(page.state.session.lastError);
  }
  assert.deepEqual(messages, ["Permission denied", "Permission denied", "Could not stage silent.txt.", "Could not read file.", "Could not read file."]);
  const contents = await page.contents();
  assert.deepEqual(page.wholeQueue().map((item) => [item.payload.name, contents.get(item.contentKey)]), [
    ["plain.txt", "bm8gY29tbWE="],
    ["ok.txt", "b2s="],
  ]);
  assert.equal(contents.size, 2);
});

// The file's content is not in the record, but its name is, twice (the file list and the action): a
// name this long makes the writes of its import longer than the disk takes.
const longName = `Quarterly${"-".repeat(4000)}.pdf`;
const maxValue = 4000;
const noRoom = "there is no room left on this device to store it. Free some disk space, or run a sync check and clear completed actions, then try again.";

test("a file the disk cannot hold is taken back and the rest goes on", async (t) => {
  const { page, syncs } = await withCountedSyncChecks(t, { online: true, maxValue });
  const storedBefore = await page.stored();
  const { File } = page.window;
  const input = chooseFiles(page, [
    new File(["first"], "first.txt"),
    new File(["figures"], longName),
    new File(["last"], "last.txt"),
  ]);
  await page.exports.importFiles({ currentTarget: input });

  const message = `${longName} was not kept: ${noRoom}`;
  assert.deepEqual(page.wholeQueue().map((item) => item.payload.name), ["last.txt", "first.txt"]);
  assert.deepEqual(page.state.cache.files.map((file) => file.name), ["last.txt", "first.txt", ...storedBefore.cache.files.map((f) => f.name)]);
  const stored = await page.stored();
  assert.deepEqual(stored.queue, page.wholeQueue(), "what is shown is what is stored");
  assert.deepEqual(stored.cache.files, page.state.cache.files);
  const contents = await page.contents();
  assert.deepEqual([...contents.keys()].sort(), page.wholeQueue().map((item) => item.contentKey).sort(), "its content went with it");
  const banners = Array.from(page.document.querySelectorAll("[data-status-banner]"), (banner) => Array.from(banner.querySelectorAll("em"), (em) => em.textContent));
  assert.deepEqual(banners, [[message], [message]]);
  assert.equal(syncs.count, 1);
  assert.deepEqual(page.errors, []);
});

test("a file taken back for want of room is still named after the sync that follows the import", async (t) => {
  const page = await withPage(t, {
    online: true,
    token: "tok",
    maxValue,
    // The sync check is started by the test itself, so that it has ended when the banners are read.
    stored: { settings: { offlineCache: true, autoSync: false, timeTheme: true } },
    service: (request) =>
      request.method === "POST"
        ? { body: { results: request.body.actions.map((action) => ({ clientActionId: action.clientActionId, status: "synced" })) } }
        : { body: {} },
  });
  page.run(`queueAction("files.refresh")`);
  const { File } = page.window;
  const input = chooseFiles(page, [new File(["figures"], longName)]);
  await page.exports.importFiles({ currentTarget: input });
  await page.exports.runSyncCheck();

  const ems = () => Array.from(page.document.querySelectorAll("[data-status-banner] em"), (em) => em.textContent);
  assert.equal(page.state.session.lastError, "", "the accepted batch cleared the last error");
  assert.deepEqual(ems(), [`${longName} was not kept: ${noRoom}`, `${longName} was not kept: ${noRoom}`]);

  page.document.querySelector("[data-clear-queue]").click();
  assert.deepEqual(ems(), [], "clearing completed actions makes room, and the notice goes");
});

test("a write the disk refuses takes back a new action, marks other changes unsaved, and the next write catches up", async (t) => {
  const page = await withPage(t, {
    online: true,
    token: "tok",
    stored: { queue: [{ id: "a", clientActionId: "a", type: "files.refresh", payload: {}, status: "queued-awaiting-worker" }] },
    service: (request) =>
      request.method === "POST"
        ? { body: { results: request.body.actions.map((action) => ({ clientActionId: action.clientActionId, status: "synced" })) } }
        : { body: {} },
  });
  const storedBefore = await page.stored();
  const ems = () => Array.from(page.document.querySelectorAll("[data-status-banner] em"), (em) => em.textContent);
  page.disk.full = true;

  const draft = page.document.querySelector("[data-draft-form]");
  draft.elements.namedItem("subject").value = "Long letter";
  draft.requestSubmit();
  assert.equal(page.wholeQueue()[0].payload.subject, "Long letter", "shown at once");
  await page.until(() => page.wholeQueue().length === 1, "the draft to be taken back");
  assert.deepEqual(ems(), [`“Long letter” was not kept: ${noRoom}`, `“Long letter” was not kept: ${noRoom}`]);

  // A sync check's news cannot be taken back: it stays in memory, the queue list shows it, and the
  // banners say it waits.
  page.click('button[data-route="sync"]');
  await page.exports.runSyncCheck();
  await page.window.brightloom.whenWritten();
  const row = () => page.document.querySelector("[data-queue-list] .list-item strong + span")?.textContent ?? "";
  await page.until(() => !row().includes("Reading"), "the list's rows");
  assert.match(row(), /\bcomplete\b/);
  assert.equal(page.state.session.lastError, "", "a refused write is not a failed sync");
  const unsaved = "The latest changes are not saved on this device yet (there is no room left on this device). The app keeps trying; keep it open until this message goes.";
  assert.deepEqual(ems().filter((text) => text === unsaved).length, 2);
  assert.deepEqual(await page.stored(), storedBefore, "what was stored is kept");

  page.disk.full = false;
  page.click('[data-stage="2"]');
  await page.window.brightloom.whenWritten();
  assert.deepEqual(ems().filter((text) => text === unsaved), [], "the notice goes once a write caught up");
  const stored = await page.stored();
  assert.deepEqual(stored.queue, page.wholeQueue());
  assert.equal(stored.activeStage, "2");
  assert.deepEqual(page.errors, []);
});

test("the diagnostics export", async (t) => {
  const complete = { id: "a", type: "mail.draft.send", payload: { subject: "Figures" }, status: "complete" };
  await t.test("the host writes it with the store's whole queue, and neither the token nor the workspace's identifier", async (t) => {
    const page = await withPage(t, { token: "secret-token-123", now: 1714550400000, stored: { queue: [complete] }, service: () => ({ body: {} }) });
    page.click("[data-export-state]");
    await page.until(() => page.store.exported !== undefined, "the export");
    const report = page.store.exported;
    assert.deepEqual(Object.keys(report), ["generatedAt", "userAgent", "online", "state", "setAside"]);
    assert.deepEqual(report.setAside, []);
    assert.deepEqual([report.generatedAt, report.userAgent, report.online], ["2024-05-01T08:00:00.000Z", page.window.navigator.userAgent, true]);
    // Memory no longer holds the complete action; the export does.
    assert.deepEqual(report.state.queue, (await page.stored()).queue);
    assert.deepEqual(report.state.queue.map((action) => [action.id, action.status]), [["a", "complete"]]);
    const state = page.state;
    assert.equal(state.session.offlineToken, "secret-token-123");
    delete state.session.offlineToken;
    // Nor the workspace's identifier, under which the keyring keeps the token.
    assert.equal(state.workspaceId, testWorkspaceId);
    delete state.workspaceId;
    assert.deepEqual({ ...report.state, queue: state.queue }, state);
    assert.deepEqual(Object.keys(report.state), Object.keys(state));
    // Beside the token's absence, the origin that issued it.
    assert.deepEqual(Object.keys(report.state.session), ["lastCheckedAt", "lastError", "services", "mailAccounts", "tokenOrigin"]);
    assert.equal(report.state.session.tokenOrigin, serviceOrigin);
    assert.doesNotMatch(JSON.stringify(report), /secret-token-123|ws-0000/);
  });

  await t.test("a window without the host's store downloads it", async (t) => {
    const page = await withPage(t, { now: 1714550400000, store: false, legacy: { queue: [complete] } });
    const { window } = page;
    const blobs = [];
    const revoked = [];
    const timers = [];
    let clicked;
    window.URL.createObjectURL = (blob) => (blobs.push(blob), "blob:https://localhost/export-1");
    window.URL.revokeObjectURL = (url) => revoked.push(url);
    window.setTimeout = (callback) => timers.push(callback);
    window.HTMLAnchorElement.prototype.click = function () {
      clicked = { href: this.href, download: this.download, inPage: this.isConnected, revokedBefore: revoked.length };
    };

    page.click("[data-export-state]");
    assert.deepEqual(clicked, {
      href: "blob:https://localhost/export-1",
      download: "brightloom-groupware-diagnostics-1714550400000.json",
      inPage: false,
      revokedBefore: 0,
    });
    assert.deepEqual(revoked, [], "the URL outlives the click");
    timers.forEach((callback) => callback());
    assert.deepEqual(revoked, ["blob:https://localhost/export-1"]);

    assert.equal(blobs[0].type, "application/json");
    const reader = new window.FileReader();
    const text = await new Promise((resolve) => {
      reader.onload = () => resolve(reader.result);
      reader.readAsText(blobs[0]);
    });
    const report = JSON.parse(text);
    assert.equal(text, JSON.stringify(report, null, 2), "two-space indentation, no newline at the end");
    assert.deepEqual(Object.keys(report), ["generatedAt", "userAgent", "online", "state", "setAside", "storageProblem"]);
    assert.match(report.storageProblem, /nothing you change is kept/);
    assert.deepEqual(report.state.queue.map((action) => [action.id, action.status]), [["a", "complete"]], "the queue in memory");
  });
});

test("each change is one commit that holds only what changed, and is drawn once as it is made", async (t) => {
  const saveSettings = (page, name) => {
    const form = page.document.querySelector("[data-settings-form]");
    form.elements.namedItem("name").value = name;
    form.requestSubmit();
  };
  // What a commit holds: whether the record, which actions by id, which deletions, and a clear.
  const holding = ({ record = false, puts = [], deletes = [], clearCompleted = false }) => ({ record, puts, deletes, clearCompleted });
  const newest = (page) => page.state.queue[0].id;
  const cases = [
    ["Create ODT", (page) => page.click("[data-create-odt]"), (page) => holding({ record: true, puts: [newest(page)] })],
    ["Add event", (page) => page.click("[data-add-event]"), (page) => holding({ record: true, puts: [newest(page)] })],
    ["Add contact", (page) => page.click("[data-add-contact]"), (page) => holding({ record: true, puts: [newest(page)] })],
    ["a draft", (page) => page.document.querySelector("[data-draft-form]").requestSubmit(), (page) => holding({ puts: [newest(page)] })],
    ["a chat message", (page) => page.document.querySelector("[data-chat-form]").requestSubmit(), (page) => holding({ puts: [newest(page)] })],
    ["an Open button", (page) => page.click("[data-file-list] [data-queue-action]"), (page) => holding({ puts: [newest(page)] })],
    ["a stage", (page) => page.click('[data-stage="2"]'), () => holding({ record: true })],
    ["the settings", (page) => saveSettings(page, "Ada"), (page) => holding({ record: true, puts: [newest(page)] })],
    ["the same settings again", (page) => saveSettings(page, "Ada"), (page) => holding({ puts: [newest(page)] })],
    ["a sync check offline", (page) => page.exports.runSyncCheck(), (page) => holding({ puts: page.state.queue.map((item) => item.id) })],
    // Changes inside the queue: what was handed over before them is known exactly, so the next
    // commit holds only its own.
    [
      "an action in the middle changed",
      (page) => page.run(`state.queue = state.queue.map((action, index) => (index === 3 ? { ...action, status: "sync-failed" } : action)); commit()`),
      (page) => holding({ puts: [page.state.queue[3].id] }),
    ],
    [
      "an action taken out of the middle",
      (page) => {
        page.taken = page.state.queue[2].id;
        page.run(`state.queue = state.queue.filter((action, index) => index !== 2); commit()`);
      },
      (page) => holding({ deletes: [page.taken] }),
    ],
    // An action that became complete is handed over once, then leaves memory: no later commit
    // holds it again, nor deletes it.
    [
      "an action completed",
      (page) => {
        page.completed = page.state.queue[1].id;
        page.run(`state.queue[1] = { ...state.queue[1], status: "complete" }; commit()`);
      },
      (page) => holding({ puts: [page.completed] }),
    ],
    ["a stage after it", (page) => page.click('[data-stage="3"]'), () => holding({ record: true })],
    [
      "clearing completed actions",
      (page) => {
        page.cleared = page.state.queue[1].id;
        page.run(`state.queue = [state.queue[0], { ...state.queue[1], status: "complete" }, ...state.queue.slice(2)]; clearCompleted()`);
      },
      (page) => holding({ deletes: [page.cleared], clearCompleted: true }),
    ],
  ];
  const page = await withPage(t, {
    online: false,
    prompts: ["Review", "Ann", ""],
    stored: { queue: [{ id: "q", type: "files.refresh", payload: {}, status: "offline-queued" }] },
  });
  let renders = 0;
  page.exports.drawWith(() => {
    renders += 1;
    page.exports.render();
  });
  for (const [name, act, expected] of cases) {
    await page.window.brightloom.whenWritten();
    page.transactions.length = 0;
    renders = 0;
    act(page);
    // The store's answer draws again what it changes (the counter, the list's rows), later.
    assert.equal(renders, 1, name);
    await page.window.brightloom.whenWritten();
    assert.deepEqual(
      page.transactions.map(({ change, completed }) => ({ ...holding({ ...change, record: "record" in change, puts: (change.puts ?? []).map((item) => item.id) }), completed })),
      [{ ...expected(page), completed: true }],
      name,
    );
  }
  assert.ok(!page.state.queue.some((action) => action.id === page.completed), "the complete action left memory");
});
