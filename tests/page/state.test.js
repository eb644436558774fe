"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { withPage } = require("./harness.js");

test("mergeState lays a stored record over the defaults", async (t) => {
  const { mergeState } = await import("../../page/record.mjs");
  const { defaultState } = await import("../../page/content.mjs");
  const defaults = structuredClone(defaultState);
  const merge = (saved) => mergeState(defaultState, saved);

  const cases = [
    {
      name: "a queue that is not a list is empty",
      saved: { queue: { a: 1 } },
      check: (s) => assert.deepEqual(s.queue, []),
    },
    {
      name: "a cache with only mail gets the other sample lists",
      saved: { cache: { mail: [] } },
      check: (s) => assert.deepEqual(s.cache, { ...defaults.cache, mail: [] }),
    },
    {
      name: "an emptied list stays empty",
      saved: { cache: { files: [] } },
      check: (s) => assert.deepEqual(s.cache.files, []),
    },
    {
      name: "extra cache lists survive",
      saved: { cache: { notes: [{ id: "n" }] } },
      check: (s) => assert.deepEqual(s.cache.notes, [{ id: "n" }]),
    },
    {
      name: "settings holding only autoSync keep the other defaults",
      saved: { settings: { autoSync: false } },
      check: (s) => assert.deepEqual(s.settings, { offlineCache: true, autoSync: false, timeTheme: true, look: "time" }),
    },
    {
      name: "stored device members win and unknown ones survive",
      saved: { device: { appVersion: "3.1.0", platform: "Stored OS", registeredId: 42 } },
      check: (s) =>
        assert.deepEqual(s.device, { ...defaults.device, appVersion: "3.1.0", platform: "Stored OS", registeredId: 42 }),
    },
    {
      name: "a stored member wins whatever its value",
      saved: { account: { name: "", email: null }, settings: { timeTheme: false } },
      check: (s) => {
        assert.deepEqual(s.account, { name: "", email: null, apiBase: defaults.account.apiBase });
        assert.equal(s.settings.timeTheme, false);
      },
    },
    {
      name: "missing, null or empty sections give the defaults",
      saved: { account: null, session: {}, settings: "on" },
      check: (s) => {
        assert.deepEqual(s.account, defaults.account);
        assert.deepEqual(s.session, defaults.session);
        // A stored workspace without settings showed the time-aware look, the old default, and keeps it.
        assert.deepEqual(s.settings, { ...defaults.settings, look: "time" });
      },
    },
    {
      name: "the look of a workspace from before the choice follows its time-aware option",
      saved: { settings: { timeTheme: true } },
      check: (s) => assert.equal(s.settings.look, "time"),
    },
    {
      name: "a workspace that turned the time-aware option off keeps the day look",
      saved: { settings: { timeTheme: false } },
      check: (s) => assert.equal(s.settings.look, "day"),
    },
    {
      name: "a stored look wins over the time-aware option",
      saved: { settings: { timeTheme: true, look: "night" } },
      check: (s) => assert.equal(s.settings.look, "night"),
    },
    {
      name: "a look this build does not know reads as the time-aware option says",
      saved: { settings: { timeTheme: false, look: "sepia" } },
      check: (s) => assert.equal(s.settings.look, "day"),
    },
    {
      name: "top-level members and the stage survive",
      saved: { activeStage: "3", extra: { kept: true }, queue: [{ id: "q" }] },
      check: (s) => {
        assert.equal(s.activeStage, "3");
        assert.deepEqual(s.extra, { kept: true });
        assert.deepEqual(s.queue, [{ id: "q" }]);
      },
    },
  ];
  for (const { name, saved, check } of cases) {
    await t.test(name, () => check(merge(saved)));
  }

  await t.test("neither argument changes, and null is refused", () => {
    const saved = { settings: { autoSync: false }, cache: { mail: [] } };
    const merged = mergeState(defaultState, saved);
    merged.settings.timeTheme = false;
    merged.cache.files.push({});
    merged.account.name = "x";
    assert.deepEqual(saved, { settings: { autoSync: false }, cache: { mail: [] } });
    assert.deepEqual(defaultState, defaults);
    assert.throws(() => mergeState(defaultState, null));
  });
});

test("an earlier version's record that is not a record is set aside, and the workspace starts from the defaults", async (t) => {
  for (const legacy of ["{not json", "null", "[1,2]"]) {
    await t.test(JSON.stringify(legacy), async (t) => {
      const page = await withPage(t, { online: false, legacy });
      const defaults = page.value("defaultState");
      const state = page.state;
      assert.match(state.workspaceId, /^ws-[0-9a-f-]{36}$/, "a new workspace gets its identifier");
      assert.deepEqual({ ...state, device: defaults.device, workspaceId: "" }, defaults);
      const saved = await page.stored();
      assert.match(saved.device.id, /^brlm-[0-9a-f-]{36}$/);
      assert.deepEqual(saved.cache, defaults.cache);
      const asides = [...(await page.entries("workspace"))].filter(([key]) => key.startsWith("aside/"));
      assert.deepEqual(asides.map(([, entry]) => entry.value.text), [legacy], "kept as it was");
      assert.equal(page.legacy(), null, "moved out of web storage");
      assert.match(page.text("[data-status-banner]"), new RegExp(`set aside.*${asides[0][0]}`));
    });
  }
});

test("the session token is never stored", async (t) => {
  const page = await withPage(t, {
    stored: { session: { offlineToken: "leaked-token", lastError: "" }, future: 1 },
    token: "",
    service: () => ({ body: { offlineToken: "new-token", user: { name: "Ada" } } }),
  });
  assert.equal(page.state.session.offlineToken, "", "a stored token is ignored; the store decides");
  assert.equal(page.requests.length, 0);

  const form = page.document.querySelector("[data-offline-login-form]");
  form.elements.namedItem("loginEmail").value = "ada@fernhold.ph";
  form.elements.namedItem("loginPassword").value = "secret";
  form.requestSubmit();
  await page.until(() => page.value("state.session.offlineToken") !== "", "the sign-in");

  assert.equal(page.state.session.offlineToken, "new-token");
  const saved = await page.stored();
  assert.equal("offlineToken" in saved.session, false);
  assert.equal(saved.future, 1, "members unknown to the defaults are saved again");
  const everything = JSON.stringify([...(await page.entries("workspace")), ...(await page.entries("queue"))]);
  assert.doesNotMatch(everything, /new-token|leaked-token|secret/);
});

test("an earlier version's entries of the wrong shape still give a whole page, and are kept as they were", async (t) => {
  const odd = [null, "text", 7, [], {}];
  const queue = [
    ...odd,
    { id: "a", type: "mail.draft.send", payload: null, status: "retry", providerNextRunAt: "not a date" },
    { id: "b", clientActionId: "b", type: "x", payload: "text", result: null, error: 404 },
  ];
  const legacy = {
    account: "not a section",
    activeStage: 2,
    cache: { mail: [null, "mail", { subject: 5 }], files: "not a list", rooms: null, calendar: {}, contacts: [[], { name: "Ann" }] },
    queue,
  };
  const page = await withPage(t, {
    legacy,
    token: "t",
    service: (request) => ({ body: request.url.endsWith("/offline/sync/actions") ? { results: [null, "x"] } : {} }),
  });
  const doc = page.document;
  const rows = (hook) => doc.querySelector(`[${hook}]`).children.length;
  // The queue's rows are read from the store once the move-in is on disk.
  await page.settle();

  assert.deepEqual(page.errors, []);
  assert.equal(doc.querySelectorAll("[data-app-grid] [data-route]").length, 5);
  assert.equal(rows("data-queue-list"), 2);
  assert.equal(rows("data-mail-list"), 3);
  assert.equal(rows("data-file-list"), 0);
  assert.equal(rows("data-contact-list"), 2);
  assert.equal(page.text("[data-cache-count]"), "5");
  assert.equal(page.text("[data-stage-label]"), "2.0");
  assert.equal(page.text("[data-account-name]"), "Brightloom account");
  assert.doesNotMatch(doc.querySelector("[data-queue-list]").textContent, /undefined|null|\[object/);

  // The entries that are no action are set aside together, one bad entry hiding no other.
  const asides = [...(await page.entries("workspace")).values()].filter((entry) => entry.setAsideAt);
  assert.deepEqual(asides.map((entry) => entry.value), [odd]);

  await page.exports.runSyncCheck();
  const batch = page.requests.find((request) => request.method === "POST").body;
  assert.deepEqual(
    batch.actions.map((action) => [action.clientActionId, action.payload]),
    [["a", {}], ["b", "text"]],
  );
  assert.deepEqual(page.errors, []);
  assert.deepEqual((await page.stored()).queue.map((action) => action.id), ["a", "b"]);
});

test("stored lists that are not lists read as empty for the actions, and stay as stored until one changes them", async (t) => {
  const hostile = { toString: 0, valueOf: 0 };
  const stored = {
    account: { name: hostile, email: ["x"], apiBase: hostile },
    session: { lastCheckedAt: hostile, lastError: hostile },
    device: { name: hostile },
    activeStage: hostile,
    cache: { mail: [hostile, { subject: hostile, from: [1], preview: {} }], files: "x", calendar: {}, contacts: 5 },
    queue: [{ id: "a", type: hostile, status: hostile, payload: { subject: hostile }, createdAt: hostile, result: { message: hostile } }],
  };
  const page = await withPage(t, { online: false, stored, prompts: ["Review", "Ann", "ann@example.com"] });
  assert.deepEqual(page.errors, []);
  assert.equal(page.text("[data-account-name]"), "Brightloom account");
  assert.equal(page.document.querySelector("[data-settings-form]").elements.namedItem("apiBase").value, serviceOriginOf(page));
  const afterStart = await page.stored();
  for (const name of ["account", "activeStage", "queue"]) assert.deepEqual(afterStart[name], stored[name], `${name} as stored`);
  assert.deepEqual({ ...afterStart.cache, rooms: undefined }, { ...stored.cache, rooms: undefined }, "the lists as stored");

  page.click("[data-create-odt]");
  page.click("[data-add-event]");
  page.click("[data-add-contact]");
  const input = page.document.querySelector("[data-import-file]");
  Object.defineProperty(input, "files", { configurable: true, value: [new page.window.File(["hi"], "notes.txt")] });
  await page.exports.importFiles({ currentTarget: input });
  assert.deepEqual(page.errors, []);

  const cache = (await page.stored()).cache;
  assert.deepEqual(cache.files.map((file) => file.name), ["notes.txt", page.wholeQueue().at(-2).payload.filename]);
  assert.deepEqual(cache.calendar.map((event) => event.title), ["Review"]);
  assert.deepEqual(cache.contacts.map((contact) => contact.name), ["Ann"]);
  assert.deepEqual(cache.mail, stored.cache.mail, "a list no action touched stays as it was");
  assert.deepEqual(
    (await page.stored()).queue.map((action) => action.type),
    ["files.import", "contacts.create", "calendar.create", "suite.create.odt", hostile],
  );
});

function serviceOriginOf(page) {
  return page.value("serviceOrigin");
}

test("the device's platform is the one the engine names", async () => {
  const { enginePlatform } = await import("../../page/values.mjs");
  const cases = [
    [{ userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)" }, "Linux x86_64"],
    [{ userAgent: "Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/605.1.15" }, "Linux aarch64"],
    [{ userAgentData: { platform: "Linux" }, userAgent: "Mozilla/5.0 (X11; Linux x86_64)" }, "Linux"],
    [{ userAgentData: { platform: "" }, userAgent: "Mozilla/5.0 (Wayland; Linux riscv64)" }, "Linux riscv64"],
    [{ userAgent: "Mozilla/5.0 AppleWebKit/605.1.15" }, ""],
    [{}, ""],
  ];
  for (const [navigatorLike, expected] of cases) {
    assert.equal(enginePlatform(navigatorLike), expected, JSON.stringify(navigatorLike));
  }
});
