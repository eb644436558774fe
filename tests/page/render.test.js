"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { withPage } = require("./harness.js");

test("initials and escapeHtml", async () => {
  const { escapeHtml, initials } = await import("../../page/values.mjs");

  const names = [
    ["Ada Lovelace", "AL"],
    ["ada  king lovelace", "AK"],
    ["  padded name  ", "PN"],
    ["ada.lovelace@example.com", "AL"],
    ["first_last-x@example.com", "FL"],
    ["solo@example.com", "S"],
    ["@example.com", "BW"],
    ["", "B"],
    [null, "B"],
    ["   ", "BW"],
    ["émile zola", "ÉZ"],
  ];
  for (const [input, expected] of names) assert.equal(initials(input), expected, `initials(${JSON.stringify(input)})`);

  const escapes = [
    [`a & b < c > d " e ' f`, "a &amp; b &lt; c &gt; d &quot; e &#039; f"],
    ["&lt;already&gt;", "&amp;lt;already&amp;gt;"],
    [null, ""],
    [undefined, ""],
    [0, "0"],
    [false, "false"],
  ];
  for (const [input, expected] of escapes) assert.equal(escapeHtml(input), expected, `escapeHtml(${String(JSON.stringify(input))})`);
});

test("the queue line says what the action is, where it stands and the provider's news", async (t) => {
  const page = await withPage(t, { online: false });
  const created = "2024-03-01T10:00:00.000Z";
  const next = "2024-03-01T11:00:00.000Z";
  const confirmed = "2024-03-01T12:00:00.000Z";
  const local = (time) => page.run(`new Date(${JSON.stringify(time)}).toLocaleString()`);
  const base = { type: "mail.draft.send", status: "queued-awaiting-worker", createdAt: created };

  const cases = [
    [{ payload: { subject: "Hi", filename: "f.odt" } }, `Hi - queued-awaiting-worker - ${local(created)}`],
    [{ payload: { subject: "", filename: "f.odt", message: "m" } }, `f.odt - queued-awaiting-worker - ${local(created)}`],
    [{ payload: { message: "m", title: "t" } }, `m - queued-awaiting-worker - ${local(created)}`],
    [{ payload: { title: "t" } }, `t - queued-awaiting-worker - ${local(created)}`],
    [{ payload: { name: "a.pdf", contentBase64: "AAAA" } }, `mail.draft.send - queued-awaiting-worker - ${local(created)}`],
    [
      { status: "pending_provider", providerStatus: "waiting", providerNextRunAt: next },
      `mail.draft.send - pending_provider - provider: waiting - next check ${local(next)} - ${local(created)}`,
    ],
    [
      { status: "retry", providerNextRunAt: next },
      `mail.draft.send - retry - next check ${local(next)} - ${local(created)}`,
    ],
    [
      { status: "complete", providerStatus: "delivered", providerNextRunAt: next, providerConfirmedAt: confirmed },
      `mail.draft.send - complete - provider: delivered - confirmed ${local(confirmed)} - ${local(created)}`,
    ],
    [
      { status: "sync-failed", error: "Mailbox full", result: { message: "Accepted" } },
      `mail.draft.send - sync-failed - Mailbox full - ${local(created)}`,
    ],
    [
      { status: "complete", error: "", result: { message: "Accepted" } },
      `mail.draft.send - complete - Accepted - ${local(created)}`,
    ],
    // As a hostile batch answer leaves an action: a result message that is no text is left out.
    [
      { status: "complete", providerConfirmedAt: true, error: "", result: { message: { toString: 0 } } },
      `mail.draft.send - complete - confirmed ${local(true)} - ${local(created)}`,
    ],
  ];
  for (const [members, expected] of cases) {
    const action = { ...base, ...members };
    assert.equal(page.value(`queueLine(${JSON.stringify(action)})`), expected, JSON.stringify(members));
  }
});

test("the night look by the chosen look, the local hour and the desktop's style", async (t) => {
  const page = await withPage(t, { online: false });
  const shell = page.document.querySelector("[data-shell]");
  const hours = [
    [5, 59, true],
    [6, 0, false],
    [17, 59, false],
    [18, 0, true],
  ];
  const looks = [
    ["time", (desktopDark, nightHour) => nightHour],
    ["desktop", (desktopDark) => desktopDark],
    ["day", () => false],
    ["night", () => true],
  ];
  for (const [look, expected] of looks) {
    for (const desktopDark of [false, true]) {
      page.setDesktopDark(desktopDark);
      for (const [hour, minute, nightHour] of hours) {
        page.setNow(new Date(2024, 5, 1, hour, minute));
        page.run(`state.settings.look = ${JSON.stringify(look)}; render();`);
        assert.equal(shell.classList.contains("is-night"), expected(desktopDark, nightHour), `${look} at ${hour}:${minute}, desktop dark ${desktopDark}`);
      }
    }
  }
});

test("a new workspace follows the desktop, and its switch shows at once", async (t) => {
  const page = await withPage(t, { online: false, now: new Date(2024, 5, 1, 12, 0), desktopDark: true });
  const shell = page.document.querySelector("[data-shell]");
  assert.equal(page.state.settings.look, "desktop");
  assert.equal(page.document.querySelector("[data-settings-form]").elements.namedItem("look").value, "desktop");
  assert.equal(shell.classList.contains("is-night"), true, "dark desktop at noon");
  page.setDesktopDark(false);
  assert.equal(shell.classList.contains("is-night"), false, "light again with no render of the page's own");
  page.setDesktopDark(true);
  assert.equal(shell.classList.contains("is-night"), true);
});

test("a fresh workspace offline", async (t) => {
  const page = await withPage(t, { online: false });
  const doc = page.document;
  assert.equal(page.text("[data-account-name]"), "Brightloom account");
  assert.equal(page.text("[data-account-email]"), "Not connected");
  assert.equal(page.text("[data-avatar]"), "NC");
  const banners = Array.from(doc.querySelectorAll("[data-status-banner]"), (banner) => banner.innerHTML);
  assert.deepEqual(banners, ["<small>Not checked yet</small>", "<small>Not checked yet</small>"]);
  assert.equal(page.text("[data-sync-state]"), "Offline - local queue only");
  assert.equal(doc.querySelector("[data-queue-list]").innerHTML, '<div class="empty">No queued actions.</div>');
  assert.equal(page.text("[data-cache-count]"), "6");
  assert.equal(page.text("[data-queue-count]"), "0");
  for (const note of doc.querySelectorAll("[data-connectivity-note]")) assert.match(note.textContent, /^Offline: /);
  assert.deepEqual(
    Array.from(doc.querySelectorAll("[data-file-list] [data-queue-action]"), (button) => button.dataset.queueAction),
    ["open.Documents", "open.Templates"],
  );

  page.setOnline(true);
  assert.equal(page.text("[data-sync-state]"), "Online - replay workers ready");
  for (const note of doc.querySelectorAll("[data-connectivity-note]")) assert.match(note.textContent, /^Online: /);
});

test("the avatar uses the e-mail while the name is the default one", async (t) => {
  const page = await withPage(t, { online: false, stored: { account: { name: "Brightloom account", email: "ada.lovelace@fernhold.ph" } } });
  assert.equal(page.text("[data-avatar]"), "AL");
  page.run(`state.account.name = "Grace Brewster Hopper"; render();`);
  assert.equal(page.text("[data-avatar]"), "GB");
});

test("an unknown stage shows its label and the first stage's copy", async (t) => {
  const page = await withPage(t, { online: false, stored: { activeStage: "7" } });
  assert.equal(page.text("[data-stage-label]"), "7.0");
  assert.equal(page.document.querySelectorAll("[data-stage].is-active").length, 0);
  assert.equal(page.text("[data-stage-copy] h3"), "Desktop 1.0: integrated shell");

  page.click('[data-stage="3"]');
  assert.equal((await page.stored()).activeStage, "3");
  assert.equal(page.text("[data-stage-copy] h3"), "Desktop 3.x: provider-confirmed Groupware");
  assert.deepEqual(Array.from(page.document.querySelectorAll("[data-stage].is-active"), (b) => b.dataset.stage), ["3"]);
});

test("routing shows one view and marks its controls", async (t) => {
  const label = (element) =>
    element.querySelector("[data-avatar]") ? "account" : element.closest("[data-app-grid]") ? "tile" : element.textContent.trim();
  const marked = (page) => Array.from(page.document.querySelectorAll(".is-active[data-route]"), label);
  const shown = (page) => Array.from(page.document.querySelectorAll("[data-view].is-active"), (view) => view.dataset.view);

  await t.test("a start without a fragment shows the dashboard", async (t) => {
    const page = await withPage(t, { online: false });
    assert.deepEqual(shown(page), ["dashboard"]);
    assert.deepEqual(marked(page), ["Workspace", "Overview"]);
    assert.equal(page.window.location.hash, "#dashboard");
    assert.equal(page.document.activeElement, page.document.querySelector("[data-workspace]"));
  });

  for (const [hash, view, controls] of [
    ["#sync", "sync", ["Sync queue"]],
    ["#nowhere", "dashboard", ["Workspace", "Overview"]],
    ['#sync"]', "dashboard", ["Workspace", "Overview"]],
  ]) {
    await t.test(`a start at ${hash}`, async (t) => {
      const page = await withPage(t, { online: false, hash });
      assert.deepEqual(shown(page), [view]);
      assert.deepEqual(marked(page), controls);
    });
  }

  await t.test("clicks on route controls", async (t) => {
    const page = await withPage(t, { online: false });
    page.click('header [data-route="settings"]');
    assert.deepEqual(shown(page), ["settings"]);
    assert.deepEqual(marked(page), ["account", "Settings", "Connect account"]);
    assert.equal(page.window.location.hash, "#settings");

    page.click('[data-app-grid] [data-route="calendar"]');
    assert.deepEqual(shown(page), ["calendar"]);
    assert.deepEqual(marked(page), ["Calendar", "tile"]);

    page.click("a[data-route]");
    assert.deepEqual(shown(page), ["calendar"], "anchors are left to their own navigation");

    page.click('[data-route="mail"]');
    page.document.body.focus();
    page.click("[data-create-draft]");
    assert.deepEqual(shown(page), ["mail"]);
    assert.equal(page.document.activeElement, page.document.querySelector("[data-workspace]"));
    assert.equal(page.wholeQueue().length, 0);
  });
});

test("texts from a hostile service show as text and run nothing", async (t) => {
  const hostile = `<img src=x onerror="window.pwned=1">"'&amp;`;
  const stored = {
    cache: { files: [{ id: "f", name: hostile, type: hostile, size: hostile, modified: hostile }] },
    queue: [
      { id: "a", clientActionId: "a", type: "mail.draft.send", payload: { subject: hostile }, status: "queued-awaiting-worker", createdAt: hostile },
    ],
  };
  let failRefresh = false;
  const page = await withPage(t, {
    stored,
    token: "t",
    service: (request) => {
      if (request.url.endsWith("/offline/status")) {
        return failRefresh
          ? { status: 500, body: { error: hostile } }
          : { body: { user: { name: hostile }, account: { fernholdEmail: hostile } } };
      }
      const result = {
        clientActionId: "a",
        status: hostile,
        providerStatus: hostile,
        providerConfirmedAt: hostile,
        error: hostile,
        result: { message: hostile },
      };
      return { body: { actions: [result] } };
    },
  });
  failRefresh = true;
  await page.exports.refreshOfflineStatus();

  const doc = page.document;
  assert.equal(page.text("[data-account-name]"), hostile);
  assert.equal(page.text("[data-account-email]"), hostile);
  for (const banner of doc.querySelectorAll("[data-status-banner]")) assert.equal(banner.querySelector("em").textContent, hostile);
  const line = doc.querySelector("[data-queue-list] strong + span").textContent;
  assert.equal(line, [hostile, hostile, `provider: ${hostile}`, `confirmed ${hostile}`, hostile, hostile].join(" - "));
  assert.equal(doc.querySelector("[data-file-list] strong").textContent, hostile);
  assert.equal(doc.querySelectorAll("img").length, 1 + 5, "only the brand image and the five tiles");
  assert.equal(page.window.pwned, undefined);

  doc.querySelector("[data-file-list] [data-queue-action]").click();
  assert.equal(page.wholeQueue()[0].type, `open.${hostile}`);
});

test("a render leaves alone what the user is typing in Settings", async (t) => {
  const page = await withPage(t, {
    online: false,
    hash: "#settings",
    stored: { account: { name: "Ada", email: "ada@fernhold.ph", apiBase: "https://api.test" }, settings: { autoSync: false } },
    service: (request) => ({ body: request.url.endsWith("/login") ? { offlineToken: "tok", account: { fernholdEmail: "grace@fernhold.ph" } } : {} }),
  });
  const settings = page.document.querySelector("[data-settings-form]").elements;
  const signIn = page.document.querySelector("[data-offline-login-form]");
  const type = (field, value) => {
    if (field.type === "checkbox") field.checked = value;
    else field.value = value;
    field.dispatchEvent(new page.window.Event(field.type === "checkbox" ? "change" : "input", { bubbles: true }));
  };
  const typed = () => ({
    apiBase: settings.namedItem("apiBase").value,
    name: settings.namedItem("name").value,
    email: settings.namedItem("email").value,
    look: settings.namedItem("look").value,
    loginEmail: signIn.elements.namedItem("loginEmail").value,
    deviceName: signIn.elements.namedItem("deviceName").value,
  });
  const stored = { apiBase: "https://api.test", name: "Ada", email: "ada@fernhold.ph", look: "time", loginEmail: "ada@fernhold.ph", deviceName: "Brightloom Groupware Desktop" };
  assert.deepEqual(typed(), stored);

  type(settings.namedItem("apiBase"), "https://api.te");
  type(settings.namedItem("look"), "night");
  type(signIn.elements.namedItem("loginEmail"), "grace@fern");
  const halfTyped = { ...stored, apiBase: "https://api.te", look: "night", loginEmail: "grace@fern" };
  for (const [what, act] of [
    ["going online", () => page.setOnline(true)],
    ["going offline", () => page.setOnline(false)],
    ["a stage click", () => page.click('[data-stage="2"]')],
    ["an action queued elsewhere", () => page.run(`queueAction("files.refresh")`)],
    ["a status refresh without a session", () => page.click("[data-refresh-status]")],
  ]) {
    act();
    assert.deepEqual(typed(), halfTyped, what);
  }

  // A sign-in resets its own form, and only that.
  signIn.elements.namedItem("loginPassword").value = "pw";
  page.setOnline(true);
  signIn.requestSubmit();
  await page.until(() => !signIn.querySelector('[type="submit"]').disabled, "the sign-in");
  assert.equal(page.state.session.offlineToken, "tok", page.state.session.lastError);
  assert.deepEqual(typed(), { ...halfTyped, email: "grace@fernhold.ph", loginEmail: "grace@fernhold.ph" });

  // Saving takes the settings form's text and fills it from the state again.
  type(settings.namedItem("apiBase"), "https://api.test/v2");
  page.document.querySelector("[data-settings-form]").requestSubmit();
  assert.equal((await page.stored()).account.apiBase, "https://api.test/v2");
  page.run(`state.account.name = "Ada L."; render()`);
  assert.equal(typed().name, "Ada L.");

  // Leaving the view gives back the stored values.
  type(settings.namedItem("email"), "typo@");
  type(signIn.elements.namedItem("deviceName"), "Desk");
  page.click('button[data-route="mail"]');
  page.click('button[data-route="settings"]');
  assert.deepEqual([typed().email, typed().deviceName], ["grace@fernhold.ph", "Brightloom Groupware Desktop"]);
});

test("the stored workspace is drawn on the first view before the service answers, which changes no view", async (t) => {
  let answer;
  const page = await withPage(t, {
    startUp: false,
    hash: "#sync",
    token: "held",
    stored: { account: { name: "Ada Lovelace" }, queue: [{ id: "a", type: "mail.draft.send", status: "offline-queued" }] },
    service: (request) => (request.url.endsWith("/offline/status") ? new Promise((resolve) => (answer = resolve)) : { body: {} }),
  });
  await page.until(() => page.text("[data-account-name]") === "Ada Lovelace", "the stored workspace to be drawn");
  assert.equal(page.text("[data-queue-count]"), "1");
  await page.until(() => answer, "the start-up's status request");
  assert.equal(page.document.querySelector("[data-view].is-active").dataset.view, "sync", "the fragment's view, while the service has not answered");
  page.click('button[data-route="mail"]');
  assert.equal(page.document.querySelector("[data-view].is-active").dataset.view, "mail");

  answer({ body: { user: { name: "Ada King" } } });
  await page.until(() => page.text("[data-account-name]") === "Ada King", "the status answer to be drawn");
  assert.equal(page.document.querySelector("[data-view].is-active").dataset.view, "mail", "the answer takes the user nowhere");
});

test("the live regions speak only when what they say changes, and only a loss the user must prevent interrupts", async (t) => {
  const page = await withPage(t, { online: false });
  const doc = page.document;
  const changes = { banner: 0, pill: 0 };
  const watch = (selector, kind) => {
    const observer = new page.window.MutationObserver((records) => (changes[kind] += records.length));
    for (const region of doc.querySelectorAll(selector)) observer.observe(region, { childList: true, subtree: true, characterData: true });
  };
  watch("[data-status-banner]", "banner");
  watch("[data-sync-state]", "pill");
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  page.click('[data-stage="2"]');
  page.run(`state.session.lastError = "Say \\"hi\\" & don't"; render(); render();`);
  await settle();
  assert.deepEqual(changes, { banner: 2, pill: 0 }, "a stage click redraws nothing in them; an error is written once per banner");

  page.setOnline(true);
  await settle();
  assert.equal(changes.pill, 1, "going online is announced by the pill");

  const alerts = () => Array.from(doc.querySelectorAll("[data-status-banner] em"), (line) => line.getAttribute("role"));
  assert.deepEqual(alerts(), [null, null], "a failed request is announced politely");
  page.run(`notices.unsaved = new DOMException("full", "QuotaExceededError"); render();`);
  assert.deepEqual(alerts(), [null, "alert", null, "alert"], "changes about to be lost interrupt");
});

test("a redraw rewrites a list only when its rows changed, and keeps the focus on an unchanged one", async (t) => {
  const page = await withPage(t, { online: false });
  const doc = page.document;
  page.click('button[data-route="sync"]');
  page.run(`queueAction("files.refresh"); queueAction("calendar.create", { title: "Design review" })`);
  // The queue's rows are read from the store once it has the actions.
  await page.settle();
  const firstRow = () => doc.querySelector("[data-queue-list] .list-item");
  const fileButton = () => doc.querySelector("[data-file-list] [data-queue-action]");
  const rows = firstRow();
  const button = fileButton();
  button.focus();

  // Nor do the drawings that follow the store's answer, which reads the rows again.
  for (const [what, act] of [
    ["a stage click", () => page.click('[data-stage="2"]')],
    ["a redraw", () => page.run("render()")],
    ["going online", () => page.setOnline(true)],
  ]) {
    act();
    await page.settle();
    assert.equal(firstRow(), rows, `${what} keeps the queue's rows`);
    assert.equal(fileButton(), button, `${what} keeps the file rows`);
    assert.equal(doc.activeElement, button, `${what} keeps the focus`);
  }

  page.run(`queueAction("contacts.create", { name: "Grace" })`);
  await page.settle();
  assert.notEqual(firstRow(), rows, "a new action redraws the queue");
  assert.equal(doc.querySelectorAll("[data-queue-list] .list-item").length, 3);
  assert.equal(fileButton(), button, "the files did not change");

  // Rows taken out by something else come back with the next redraw.
  doc.querySelector("[data-queue-list]").textContent = "";
  page.run("render()");
  assert.equal(doc.querySelectorAll("[data-queue-list] .list-item").length, 3);
});

test("a queue row follows its action's changes and the user's time zone", async (t) => {
  const zone = process.env.TZ;
  t.after(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });
  process.env.TZ = "Etc/GMT";
  const page = await withPage(t, { online: false });
  page.run(`state.queue = [{ id: "a", clientActionId: "b", type: "files.refresh", payload: {}, status: "queued-awaiting-worker", createdAt: "2026-03-14T08:00:00.000Z", seq: 1 }]; commit()`);
  await page.settle();
  const line = () => page.text("[data-queue-list] strong + span");
  const before = line();
  assert.match(before, /queued-awaiting-worker/);

  page.click("[data-sync-now]"); // offline: the action now waits for the connection
  assert.match(line(), /offline-queued/);

  process.env.TZ = "Etc/GMT-5";
  page.run("render()");
  assert.notEqual(line().replace("offline-queued", "queued-awaiting-worker"), before, "the time is written in the new zone");
});

test("a long queue leaves out no action: no note of older ones, every row placed in the whole list", async (t) => {
  const page = await withPage(t, { online: false });
  for (const count of [500, 501, 2000]) {
    page.run(`state.queue = Array.from({ length: ${count} }, (_, i) => ({ id: "a" + i, type: "files.refresh", payload: {}, status: "complete", seq: ${count} - i })); commit();`);
    await page.settle();
    const list = page.document.querySelector("[data-queue-list]");
    const rows = list.querySelectorAll(".list-item");
    assert.ok(rows.length > 0 && rows.length < 40, `${count}: the rows in view are drawn (${rows.length})`);
    assert.equal(list.querySelector(".empty"), null, String(count));
    assert.doesNotMatch(list.textContent, /Reading…/, `${count}: every drawn row was read`);
    assert.equal(rows[0].getAttribute("aria-setsize"), String(count));
    assert.equal(page.text("[data-queue-count]"), String(count));
  }
});

test("a render leaves the app tiles and the stage's copy alone, so the focus stays on a tile", async (t) => {
  const page = await withPage(t, { online: false });
  const doc = page.document;
  const tile = doc.querySelector("[data-app-grid] .app-card");
  const copy = doc.querySelector("[data-stage-copy] h3");
  tile.focus();
  for (const [what, act] of [
    ["a redraw", () => page.run("render()")],
    ["going online", () => page.setOnline(true)],
    ["a queued action", () => page.run(`queueAction("files.refresh")`)],
  ]) {
    act();
    assert.equal(doc.querySelector("[data-app-grid] .app-card"), tile, `${what} keeps the tiles`);
    assert.equal(doc.querySelector("[data-stage-copy] h3"), copy, `${what} keeps the stage's copy`);
    assert.equal(doc.activeElement, tile, `${what} keeps the focus on the tile`);
  }
  page.click('[data-stage="2"]');
  assert.match(doc.querySelector("[data-stage-copy] h3").textContent, /2\.0/, "another stage still shows its copy");
});
