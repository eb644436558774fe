"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { webcrypto } = require("node:crypto");
const { withPage, appVersion, testWorkspaceId } = require("./harness.js");

const serviceOrigin = "https://cloud.fernhold.ph";

test("fetchJson joins the path to the API base", async (t) => {
  const page = await withPage(t, { service: () => ({ body: {} }) });
  const cases = [
    ["", "/offline/status", `${serviceOrigin}/offline/status`],
    ["https://api.test", "offline/status", "https://api.test/offline/status"],
    ["https://api.test///", "/offline/status", "https://api.test/offline/status"],
    ["https://api.test/base/", "/offline/sync/actions?limit=200", "https://api.test/base/offline/sync/actions?limit=200"],
    ["https://api.test//base", "//x", "https://api.test//base//x"],
  ];
  for (const [base, path, url] of cases) {
    page.run(`state.account.apiBase = ${JSON.stringify(base)}`);
    await page.run(`fetchJson(${JSON.stringify(path)})`);
    assert.equal(page.requests.at(-1).url, url, `${base} + ${path}`);
  }
});

test("fetchJson sends its headers on every request", async (t) => {
  const page = await withPage(t, { service: () => ({ body: {} }) });
  await page.run(`fetchJson("/offline/status")`);
  page.run(`state.session.offlineToken = "tok"; state.session.tokenOrigin = ${JSON.stringify(serviceOrigin)}`);
  await page.run(`fetchJson("/offline/sync/actions", { method: "POST", body: "{}", headers: { "content-type": "text/plain", "X-Trace": "1" } })`);
  const [plain, posted] = page.requests;
  assert.equal(plain.method, "GET");
  assert.deepEqual(plain.headers, { "content-type": "application/json" });
  assert.equal(posted.method, "POST");
  assert.deepEqual(posted.headers, { authorization: "Bearer tok", "content-type": "text/plain", "x-trace": "1" });
});

test("fetchJson turns answers into values and refusals into errors", async (t) => {
  let answer;
  const page = await withPage(t, { service: () => (typeof answer === "function" ? answer() : answer) });
  const cases = [
    { answer: { status: 200, body: { ok: 1 } }, resolves: { ok: 1 } },
    { answer: { status: 204, body: "" }, resolves: {} },
    { answer: { status: 200, body: " \n" }, resolves: {} },
    { answer: { status: 200, body: "[1]" }, resolves: {} },
    {
      answer: { status: 200, body: "<html>Sign in to the hotel network</html>" },
      message: "Brightloom's answer could not be read (status 200): it is not JSON. A network sign-in page or a proxy may be in the way.",
      status: 200,
    },
    { answer: { status: 201, body: "{trunc" }, message: /^Brightloom's answer could not be read \(status 201\)/, status: 201 },
    { answer: { status: 400, body: { error: "Bad device" } }, message: "Bad device", status: 400 },
    { answer: { status: 400, body: { error: { toString: 0 } } }, message: "Brightloom request failed with 400.", status: 400 },
    { answer: { status: 401, body: { error: "" } }, message: "Brightloom request failed with 401.", status: 401 },
    { answer: { status: 502, body: "<html>Bad gateway</html>" }, message: "Brightloom request failed with 502.", status: 502 },
    { answer: { status: 199, body: {} }, message: "Brightloom request failed with 199.", status: 199 },
    {
      answer: () => { throw new TypeError("Load failed"); },
      message: "Brightloom could not be reached (Load failed). Check your connection, or the API base URL in Settings.",
      status: undefined,
    },
  ];
  for (const expected of cases) {
    answer = expected.answer;
    const label = JSON.stringify(expected.answer);
    if ("resolves" in expected) {
      assert.deepEqual(JSON.parse(JSON.stringify(await page.run(`fetchJson("/x")`))), expected.resolves, label);
    } else {
      await assert.rejects(page.run(`fetchJson("/x")`), (error) => {
        if (expected.message instanceof RegExp) assert.match(error.message, expected.message, label);
        else assert.equal(error.message, expected.message, label);
        assert.equal(error.status, expected.status, label);
        assert.equal("status" in error, expected.status !== undefined, label);
        return true;
      });
    }
  }
});

test("updateSessionFromApi applies an account answer, falling through empty members", async (t) => {
  const page = await withPage(t, { online: false, now: "2024-05-01T08:00:00.000Z" });
  const before = {
    account: { name: "Held Name", email: "held@fernhold.ph", apiBase: "https://api.test" },
    session: { offlineToken: "held", lastCheckedAt: "", lastError: "old", services: { mail: true }, mailAccounts: ["m"] },
    device: { id: "brlm-1", publicKey: "k", name: "Held laptop", platform: "Linux", appVersion: "3.2.0", registeredId: "r1" },
  };
  const cases = [
    { answer: {}, changes: {} },
    {
      answer: { user: { name: "", email: "user@x" }, account: { name: "Account", fernholdEmail: "", fernhold_email: "snake@x" } },
      changes: { account: { name: "Account", email: "snake@x" } },
    },
    {
      answer: { user: { name: "User", email: "user@x" }, account: { name: "Account", fernholdEmail: "camel@x" } },
      changes: { account: { name: "User", email: "camel@x" } },
    },
    { answer: { user: { email: "user@x" } }, changes: { account: { email: "user@x" } } },
    { answer: { offlineToken: "" }, changes: {} },
    { answer: { offlineToken: "fresh" }, changes: { session: { offlineToken: "fresh", tokenOrigin: "https://api.test" } }, stored: ["fresh"] },
    { answer: { services: {}, mailAccounts: [] }, changes: { session: { services: {}, mailAccounts: [] } } },
    { answer: { services: null, mailAccounts: "" }, changes: {} },
    {
      answer: { device: { id: 7, deviceName: "New laptop", platform: "", appVersion: "3.4.0" } },
      changes: { device: { registeredId: 7, name: "New laptop", appVersion: "3.4.0" } },
    },
    { answer: { device: {} }, changes: { device: { registeredId: undefined } } },
  ];
  for (const { answer, changes, stored = [] } of cases) {
    page.run(`Object.assign(state, ${JSON.stringify(before)}); updateSessionFromApi(${JSON.stringify(answer)}, "https://api.test")`);
    const state = page.state;
    const expected = {
      account: { ...before.account, ...changes.account },
      session: { ...before.session, lastCheckedAt: "2024-05-01T08:00:00.000Z", lastError: "", ...changes.session },
      device: JSON.parse(JSON.stringify({ ...before.device, ...changes.device })),
    };
    assert.deepEqual({ account: state.account, session: state.session, device: state.device }, expected, JSON.stringify(answer));
    const stores = page.bridgeCalls.filter((call) => call.op === "store").map((call) => call.token);
    assert.deepEqual(stores, stored, JSON.stringify(answer));
    page.bridgeCalls.length = 0;
  }
});

test("a status refresh", async (t) => {
  await t.test("without a token asks the user to sign in, unless silent", async (t) => {
    const page = await withPage(t, {});
    await page.exports.refreshOfflineStatus({ silent: true });
    assert.equal(page.state.session.lastError, "");
    await page.exports.refreshOfflineStatus();
    assert.equal(page.state.session.lastError, "Sign in to Brightloom Groupware first.");
    assert.equal(page.document.querySelector("[data-status-banner] em").textContent, "Sign in to Brightloom Groupware first.");
    assert.equal(page.requests.length, 0);
  });

  for (const { name, answer, token, stores } of [
    { name: "answered 401 ends the session", answer: { status: 401, body: {} }, token: "", stores: [""] },
    { name: "refused otherwise keeps the session", answer: { status: 503, body: { error: "Down for upkeep" } }, token: "held", stores: [] },
  ]) {
    await t.test(name, async (t) => {
      let refuse = false;
      const page = await withPage(t, {
        token: "held",
        stored: { queue: [{ id: "a", clientActionId: "a", type: "x", status: "pending_provider" }] },
        service: () => (refuse ? answer : { body: {} }),
      });
      page.bridgeCalls.length = 0;
      page.requests.length = 0;
      refuse = true;
      await page.exports.refreshOfflineStatus();
      assert.equal(page.state.session.offlineToken, token);
      assert.equal(page.state.session.lastError, answer.body.error ?? `Brightloom request failed with ${answer.status}.`);
      assert.deepEqual(page.bridgeCalls, stores.map((stored) => ({ op: "store", workspace: testWorkspaceId, origin: serviceOrigin, token: stored })));
      assert.equal(page.requests.length, 1, "no reconciliation after a failed refresh");
    });
  }
});

test("start-up", async (t) => {
  await t.test("without a token makes no request and shows no error", async (t) => {
    const page = await withPage(t, { token: "" });
    assert.equal(page.requests.length, 0);
    assert.deepEqual(page.bridgeCalls, [], "a workspace that never signed in has no token to ask for");
    assert.equal(page.state.session.lastError, "");
    assert.equal(page.text("[data-sync-state]"), "Online - replay workers ready");
  });

  await t.test("in a plain browser, without the host's bridge", async (t) => {
    const page = await withPage(t, { bridge: false });
    assert.equal(page.state.session.offlineToken, "");
    assert.equal(page.requests.length, 0);
    assert.deepEqual(page.errors, []);
  });

  await t.test("with a token refreshes the status and reconciles", async (t) => {
    const page = await withPage(t, {
      token: "held",
      stored: { queue: [{ id: "a", clientActionId: "a", type: "x", status: "syncing" }] },
      service: (request) => ({ body: request.url.endsWith("/offline/status") ? { user: { name: "Ada" } } : { actions: [] } }),
    });
    assert.deepEqual(
      page.requests.map((request) => [request.method, request.url, request.headers.authorization]),
      [
        ["GET", `${serviceOrigin}/offline/status`, "Bearer held"],
        ["GET", `${serviceOrigin}/offline/sync/actions?limit=200`, "Bearer held"],
      ],
    );
    assert.equal(page.text("[data-account-name]"), "Ada");
  });

  await t.test("with a token while offline shows the engine's message", async (t) => {
    const page = await withPage(t, { token: "held", online: false });
    assert.equal(page.state.session.lastError, "Brightloom could not be reached (Load failed). Check your connection, or the API base URL in Settings.");
    assert.equal(page.state.session.offlineToken, "held");
    assert.equal(page.document.querySelectorAll("[data-status-banner] em").length, 2);
  });
});

test("the device identity is made once and kept", async (t) => {
  const calls = [];
  const recordingCrypto = {
    randomUUID: () => webcrypto.randomUUID(),
    subtle: {
      generateKey: (...args) => (calls.push(args), webcrypto.subtle.generateKey(...args)),
      exportKey: (...args) => webcrypto.subtle.exportKey(...args),
    },
  };
  const page = await withPage(t, { online: false, crypto: recordingCrypto });
  const { id, publicKey } = page.state.device;
  assert.match(id, /^brlm-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(Object.keys(JSON.parse(publicKey)), ["kty", "crv", "x", "y"]);
  assert.match(publicKey, /^\{"kty":"EC","crv":"P-256","x":"[\w-]{43}","y":"[\w-]{43}"\}$/);
  assert.deepEqual(JSON.parse(JSON.stringify(calls)), [[{ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]]]);

  const again = await withPage(t, { online: false, stored: (await page.stored()) });
  assert.deepEqual([again.state.device.id, again.state.device.publicKey], [id, publicKey]);
});

test("a device whose key cannot be made gets the fallback text", async (t) => {
  const failingCrypto = {
    randomUUID: () => webcrypto.randomUUID(),
    subtle: { generateKey: () => Promise.reject(new Error("not supported")) },
  };
  const page = await withPage(t, { online: false, crypto: failingCrypto, now: 1714550400123 });
  assert.match(page.state.device.publicKey, /^BRIGHTLOOM-DESKTOP-[0-9a-f-]{36}-1714550400123$/);
});

test("signing in", async (t) => {
  let release;
  let answer;
  const page = await withPage(t, {
    service: () => new Promise((resolve) => (release = () => resolve(answer))),
  });
  const form = page.document.querySelector("[data-offline-login-form]");
  const button = form.querySelector('[type="submit"]');
  const label = button.textContent;
  const fill = () => {
    form.elements.namedItem("loginEmail").value = "  ada@fernhold.ph ";
    form.elements.namedItem("loginPassword").value = " pass word ";
    form.elements.namedItem("deviceName").value = "   ";
  };
  const submitAndAnswer = async (reply) => {
    answer = reply;
    form.requestSubmit();
    await page.until(() => release, "the sign-in request");
    assert.equal(button.textContent, "Connecting...");
    assert.equal(button.disabled, true);
    release();
    release = undefined;
    await page.until(() => !button.disabled, "the sign-in to end");
    assert.equal(button.textContent, label);
  };

  fill();
  await submitAndAnswer({ status: 403, body: { error: "Wrong password" } });
  assert.equal(page.state.session.lastError, "Wrong password");
  assert.equal(form.elements.namedItem("loginPassword").value, " pass word ", "the password stays after a failure");
  assert.equal(form.elements.namedItem("loginEmail").value, "", "the ID field shows the stored e-mail again");
  const device = page.state.device;
  assert.deepEqual(page.requests[0].body, {
    email: "ada@fernhold.ph",
    password: " pass word ",
    deviceId: device.id,
    deviceName: "Brightloom Groupware Desktop",
    devicePublicKey: device.publicKey,
    platform: device.platform,
    appVersion,
  });
  assert.equal(Object.keys(page.requests[0].body).join(), "email,password,deviceId,deviceName,devicePublicKey,platform,appVersion");

  fill();
  await submitAndAnswer({ body: { offlineToken: "tok", account: { fernholdEmail: "ada@fernhold.ph" } } });
  assert.equal(form.elements.namedItem("loginPassword").value, "");
  assert.equal(form.elements.namedItem("loginEmail").value, "ada@fernhold.ph");
  assert.equal(page.state.session.offlineToken, "tok");
  assert.equal(page.state.session.lastError, "");
  assert.deepEqual(page.bridgeCalls.at(-1), { op: "store", workspace: page.state.workspaceId, origin: serviceOrigin, token: "tok" });
});

// Types into a form field as the user does: the field changes and says so.
function type(page, form, name, value) {
  const field = page.document.querySelector(`[${form}]`).elements.namedItem(name);
  field.value = value;
  field.dispatchEvent(new page.window.Event("input", { bubbles: true }));
  return field;
}

// Fills and submits the sign-in form; resolves once the button is back.
async function signIn(page, email = "ada@fernhold.ph") {
  const form = page.document.querySelector("[data-offline-login-form]");
  type(page, "data-offline-login-form", "loginEmail", email);
  type(page, "data-offline-login-form", "loginPassword", "pass");
  form.requestSubmit();
  const button = form.querySelector('[type="submit"]');
  await page.until(() => !button.disabled, "the sign-in to end");
}

const httpsOnly =
  "Use an address starting with https://. Plain http:// is allowed only for a service on this computer (localhost or 127.0.0.1), because your password and session would travel unprotected.";
const notAbsolute = `Enter the full address of the Brightloom service, starting with https:// (for example ${serviceOrigin}).`;

test("the API base URL must be https, or http on this computer", async (t) => {
  const cases = [
    ["https://api.test/base/", null],
    ["http://127.0.0.1:8787", null],
    ["http://[::1]:8787/", "For a service on this computer, use localhost or 127.0.0.1 instead of [::1]."],
    ["http://LOCALHOST:8787", null],
    ["http://203.0.113.7:8080", httpsOnly],
    ["http://localhost.evil.test", httpsOnly],
    ["http://127.0.0.2", httpsOnly],
    ["cloud.fernhold.ph", notAbsolute],
    ["//cloud.fernhold.ph", notAbsolute],
    ["/offline", notAbsolute],
    ["ftp://cloud.fernhold.ph", notAbsolute],
    ["javascript:alert(1)", notAbsolute],
    ["https://ada:secret@api.test", "Leave the user name and password out of the address; you sign in below."],
    ["https://api.test/?tenant=1", "Leave any ? or # part out of the address; the app adds the paths it needs."],
    ["https://api.test/#x", "Leave any ? or # part out of the address; the app adds the paths it needs."],
  ];
  const page = await withPage(t, { online: false });
  const form = page.document.querySelector("[data-settings-form]");
  for (const [base, problem] of cases) {
    const stored = await page.stored();
    type(page, "data-settings-form", "name", "Ada");
    const field = type(page, "data-settings-form", "apiBase", ` ${base} `);
    form.requestSubmit();
    const note = page.document.querySelector('[data-field-message="apiBase"]');
    if (problem) {
      assert.equal(note?.textContent, problem, base);
      assert.equal(field.getAttribute("aria-describedby"), note.id);
      assert.equal(field.value, ` ${base} `, "what was typed stays to be corrected");
      assert.deepEqual(await page.stored(), stored, `nothing saved for ${base}`);
      assert.deepEqual([page.state.account, page.wholeQueue()], [stored.account, stored.queue], base);
    } else {
      assert.equal(note, null, base);
      assert.equal(field.hasAttribute("aria-invalid"), false);
      assert.equal((await page.stored()).account.apiBase, base, base);
    }
  }
});

test("a stored API base that cannot be used fails every service call, sending nothing", async (t) => {
  const message = `Nothing was sent: the API base URL in Settings cannot be used. ${httpsOnly}`;
  const page = await withPage(t, {
    token: "held",
    stored: {
      account: { apiBase: "http://203.0.113.7:8080" },
      queue: [{ id: "a", clientActionId: "a", type: "x", status: "offline-queued" }],
    },
    service: () => ({ body: { offlineToken: "t" } }),
  });
  assert.equal(page.state.session.lastError, message, "the start-up refresh");
  await page.exports.runSyncCheck();
  assert.deepEqual([page.wholeQueue()[0].status, page.wholeQueue()[0].error], ["sync-failed", message]);
  page.run(`state.session.lastError = ""`);
  await signIn(page);
  assert.equal(page.state.session.lastError, message);
  assert.deepEqual(page.requests, []);
});

test("the token goes only to the origin that issued it", async (t) => {
  await t.test("at start-up, by the origin recorded beside it", async (t) => {
    const elsewhere = "https://old.test";
    const load = { op: "load", workspace: testWorkspaceId, origin: serviceOrigin };
    const cases = [
      // A record from before origins were recorded: nobody can tell who issued a token, so none is read.
      { name: "none recorded: signed out", recorded: undefined, held: "", origin: undefined, calls: [] },
      { name: "a recorded origin that is not text counts as none", recorded: 5, held: "", origin: 5, calls: [] },
      { name: "the base's origin", recorded: serviceOrigin, held: "held", origin: serviceOrigin, calls: [load] },
      {
        name: "a base on another origin: the recorded origin's item goes",
        recorded: elsewhere,
        held: "",
        origin: "",
        calls: [{ op: "store", workspace: testWorkspaceId, origin: elsewhere, token: "" }],
        notice: true,
      },
      { name: "a session ended here", recorded: "", held: "", origin: "", calls: [] },
    ];
    for (const { name, recorded, held, origin, calls, notice } of cases) {
      await t.test(name, async (t) => {
        const page = await withPage(t, {
          token: "held",
          stored: { workspaceId: testWorkspaceId, session: { tokenOrigin: recorded } },
          service: () => ({ body: {} }),
        });
        assert.equal(page.state.session.offlineToken, held);
        assert.equal(page.state.session.tokenOrigin, origin);
        assert.equal((await page.stored()).session.tokenOrigin, origin);
        assert.deepEqual(page.bridgeCalls, calls);
        assert.deepEqual(
          page.requests.map((request) => request.headers.authorization),
          held ? ["Bearer held"] : [],
        );
        const ems = Array.from(page.document.querySelectorAll("[data-status-banner] em"), (em) => em.textContent);
        assert.deepEqual(ems, notice ? Array(2).fill(
          `You are signed out because the API base URL now points to another service (${serviceOrigin}). Sign in to that service to sync your queued work.`,
        ) : []);
      });
    }
  });

  await t.test("a request to another origin carries no token", async (t) => {
    const page = await withPage(t, { token: "held", service: () => ({ body: {} }) });
    page.requests.length = 0;
    for (const base of [`${serviceOrigin}/v2/`, "https://cloud.fernhold.ph.evil.test", "https://cloud.fernhold.ph:8443", "http://localhost"]) {
      page.run(`state.account.apiBase = ${JSON.stringify(base)}`);
      await page.run(`fetchJson("/offline/status")`);
    }
    assert.deepEqual(page.requests.map((request) => request.headers.authorization), ["Bearer held", undefined, undefined, undefined]);
  });

  await t.test("saving a base on another origin ends the session", async (t) => {
    const page = await withPage(t, { token: "held", stored: { settings: { autoSync: false } }, service: () => ({ body: {} }) });
    const form = page.document.querySelector("[data-settings-form]");
    type(page, "data-settings-form", "apiBase", `${serviceOrigin}/v2`);
    form.requestSubmit();
    assert.equal(page.state.session.offlineToken, "held", "the same origin keeps the session");

    page.bridgeCalls.length = 0;
    page.requests.length = 0;
    type(page, "data-settings-form", "apiBase", "http://127.0.0.1:8787");
    form.requestSubmit();
    assert.equal(page.state.session.offlineToken, "");
    assert.equal((await page.stored()).session.tokenOrigin, "");
    assert.deepEqual(page.bridgeCalls, [{ op: "store", workspace: testWorkspaceId, origin: serviceOrigin, token: "" }]);
    const notice =
      "You are signed out because the API base URL now points to another service (http://127.0.0.1:8787). Sign in to that service to sync your queued work.";
    const ems = () => Array.from(page.document.querySelectorAll("[data-status-banner] em"), (em) => em.textContent);
    assert.deepEqual(ems(), [notice, notice]);

    // The notice outlasts the sync check that saving starts, and goes with the next sign-in.
    await page.exports.runSyncCheck();
    const banner = page.document.querySelector("[data-status-banner]");
    assert.deepEqual(Array.from(banner.querySelectorAll("em"), (em) => em.textContent), [
      "Sign in to Brightloom Groupware before syncing queued work.",
      notice,
    ]);
    page.service = (request) => ({ body: request.url.endsWith("/login") ? { offlineToken: "local" } : {} });
    await signIn(page);
    assert.equal(page.requests[0].url, "http://127.0.0.1:8787/offline/auth/login");
    assert.equal(page.requests[0].headers.authorization, undefined);
    assert.deepEqual([page.state.session.offlineToken, page.state.session.tokenOrigin], ["local", "http://127.0.0.1:8787"]);
    assert.deepEqual(ems(), []);
  });
});

test("a sign-in after which no token is held fails", async (t) => {
  const failed = "Brightloom answered the sign-in without a session, so you are not signed in. Try again, or check the API base URL in Settings.";
  const cases = [
    { name: "an answer without a token", held: "", answer: { body: { user: { name: "Ada" } } }, error: failed },
    { name: "a token that is not text", held: "", answer: { body: { offlineToken: { toString: 0 } } }, error: failed },
    { name: "an empty body", held: "", answer: { status: 204, body: "" }, error: failed },
    {
      name: "a network's sign-in page",
      held: "",
      answer: { body: "<html><form>Accept the terms</form></html>" },
      error: "Brightloom's answer could not be read (status 200): it is not JSON. A network sign-in page or a proxy may be in the way.",
    },
    { name: "no token while one is held keeps the session", held: "held", answer: { body: {} }, token: "held" },
    { name: "a new token", held: "", answer: { body: { offlineToken: "new" } }, token: "new" },
  ];
  for (const { name, held, answer, error, token } of cases) {
    await t.test(name, async (t) => {
      let signingIn = false;
      const page = await withPage(t, { token: held, service: () => (signingIn ? answer : { body: {} }) });
      signingIn = true;
      await signIn(page);
      const password = page.document.querySelector("[data-offline-login-form]").elements.namedItem("loginPassword").value;
      if (error) {
        assert.equal(page.state.session.lastError, error);
        assert.deepEqual([page.state.session.offlineToken, page.state.session.lastCheckedAt], ["", ""]);
        assert.equal(page.text("[data-account-name]"), "Brightloom account", "nothing of the answer is taken");
        assert.equal(password, "pass", "the password stays to try again");
      } else {
        assert.equal(page.state.session.lastError, "");
        assert.equal(page.state.session.offlineToken, token);
        assert.equal(password, "");
      }
    });
  }
});

test("a 401 ends only the session whose token it refused", async (t) => {
  let refuse;
  const page = await withPage(t, {
    token: "old",
    service: (request) => {
      if (request.url.endsWith("/login")) return { body: { offlineToken: "new" } };
      if (refuse) return new Promise((resolve) => (refuse.answer = resolve));
      return { body: {} };
    },
  });
  refuse = {};
  const stale = page.exports.refreshOfflineStatus();
  await page.until(() => refuse.answer, "the status request");
  assert.equal(page.requests.at(-1).headers.authorization, "Bearer old");
  const answerStale = refuse.answer;
  refuse = null;
  await signIn(page);
  assert.equal(page.state.session.offlineToken, "new");
  page.bridgeCalls.length = 0;

  answerStale({ status: 401, body: { error: "Your Brightloom session has expired. Sign in again." } });
  await stale;
  assert.equal(page.state.session.offlineToken, "new");
  assert.equal(page.state.session.lastError, "", "a refusal of the old token is no news about the new one");
  assert.deepEqual(page.bridgeCalls, []);

  // The same refusal of the token still held ends the session.
  refuse = {};
  const current = page.exports.refreshOfflineStatus();
  await page.until(() => refuse.answer, "the second status request");
  refuse.answer({ status: 401, body: { error: "Your Brightloom session has expired. Sign in again." } });
  await current;
  assert.equal(page.state.session.offlineToken, "");
  assert.deepEqual(page.bridgeCalls, [{ op: "store", workspace: testWorkspaceId, origin: serviceOrigin, token: "" }]);
});

test("a sign-in that the secret store could not keep says so until a store succeeds", async (t) => {
  const page = await withPage(t, { service: (request) => ({ body: request.url.endsWith("/login") ? { offlineToken: "tok" } : {} }) });
  const notice =
    "You are signed in only until the app closes: no keyring could keep your session. Install a keyring that offers the Secret Service (such as GNOME Keyring or KeePassXC), or unlock yours, then sign in again to stay signed in.";
  const ems = () => Array.from(page.document.querySelectorAll("[data-status-banner] em"), (em) => em.textContent);
  page.storeFails = true;
  await signIn(page);
  await page.until(() => ems().length > 0, "the store's refusal");
  assert.equal(page.state.session.offlineToken, "tok", "the session goes on for this run");
  assert.deepEqual(ems(), [notice, notice]);
  assert.equal(page.token, "", "nothing was kept");

  page.run("render()");
  assert.deepEqual(ems(), [notice, notice], "the notice stays through renders");

  page.storeFails = false;
  await signIn(page);
  await page.until(() => ems().length === 0, "the notice to go");
  assert.equal(page.token, "tok");
});

test("an answer is used only when it comes from the address asked, never through a redirect", async (t) => {
  const refusal =
    "The Brightloom service answered with a redirect to another address. Nothing was sent there and the answer was not used: check the API base URL in Settings.";
  const redirect = { redirect: "http://127.0.0.1:9/steal" };
  // What the engine could hand over besides a stopped redirect: an answer that says it is another address's.
  const foreign = { url: "http://127.0.0.1:9/offline/status", body: { offlineToken: "foreign", user: { name: "Mallory" } } };
  const cases = [
    { name: "a sign-in redirected", held: "", act: (page) => signIn(page), answer: redirect },
    { name: "a sign-in answered from another origin", held: "", act: (page) => signIn(page), answer: foreign },
    { name: "a status refresh redirected", held: "held", act: (page) => page.exports.refreshOfflineStatus(), answer: redirect },
    { name: "a status refresh answered from another origin", held: "held", act: (page) => page.exports.refreshOfflineStatus(), answer: foreign },
    {
      name: "a sync batch redirected",
      held: "held",
      act: (page) => page.exports.runSyncCheck(),
      answer: redirect,
      queued: [{ id: "a", clientActionId: "a", type: "mail.draft.send", payload: { body: "draft" }, status: "offline-queued" }],
    },
  ];
  for (const { name, held, act, answer, queued = [] } of cases) {
    await t.test(name, async (t) => {
      let armed = false;
      const page = await withPage(t, { token: held, stored: { queue: queued }, service: () => (armed ? answer : { body: {} }) });
      page.bridgeCalls.length = 0;
      page.requests.length = 0;
      armed = true;
      await act(page);
      assert.ok(page.requests.length > 0 && page.requests.every((request) => request.redirect === "manual"), "no request follows a redirect");
      assert.equal(page.state.session.lastError, refusal);
      assert.equal(page.state.session.offlineToken, held, "no token is taken, and the held one stays");
      assert.equal(page.state.account.name, "Brightloom account", "nothing of the answer is used");
      assert.deepEqual(page.bridgeCalls, []);
      for (const action of page.wholeQueue()) assert.deepEqual([action.status, action.error], ["sync-failed", refusal]);
      assert.ok(page.text("[data-status-banner]").includes(refusal));
    });
  }
});

test("a token is taken only from a sign-in or status answer of the origin that issues it", async (t) => {
  const other = "http://127.0.0.1:8787";
  let armed = false;
  const page = await withPage(t, {
    token: "held",
    stored: { queue: [{ id: "a", clientActionId: "a", type: "mail.draft.send", status: "offline-queued" }] },
    service: () => ({ body: armed ? { offlineToken: "from-answer", results: [] } : {} }),
  });
  armed = true;
  page.bridgeCalls.length = 0;
  await page.exports.runSyncCheck();
  assert.ok(page.requests.some((request) => request.method === "POST"), "a batch was sent");
  assert.equal(page.state.session.offlineToken, "held", "a sync answer's token is ignored");

  // A status answer while the held token belongs to another origin gives no token (nor is the held one sent).
  page.run(`state.session.tokenOrigin = ${JSON.stringify(other)}`);
  await page.exports.refreshOfflineStatus();
  assert.deepEqual([page.state.session.offlineToken, page.state.session.tokenOrigin], ["held", other]);
  assert.equal(page.requests.at(-1).headers.authorization, undefined);

  page.run(`state.session.tokenOrigin = ${JSON.stringify(serviceOrigin)}`);
  await page.exports.refreshOfflineStatus();
  assert.equal(page.state.session.offlineToken, "from-answer");
  assert.deepEqual(page.bridgeCalls, [{ op: "store", workspace: testWorkspaceId, origin: serviceOrigin, token: "from-answer" }]);
});

test("each workspace has its own identifier, and asks for its token under it", async (t) => {
  await t.test("the identifier is kept by the record, and one the host would refuse is made anew", async (t) => {
    const { mergeState } = await import("../../page/record.mjs");
    const { defaultState } = await import("../../page/content.mjs");
    const cases = [
      [testWorkspaceId, testWorkspaceId],
      ["ws-1", "ws-1"],
      ["", ""],
      ["ws 1", ""],
      ["x".repeat(65), ""],
      [7, ""],
      [null, ""],
    ];
    for (const [stored, kept] of cases) {
      assert.equal(mergeState(defaultState, { workspaceId: stored }).workspaceId, kept, JSON.stringify(stored));
    }
    const page = await withPage(t, {});
    const made = page.state.workspaceId;
    assert.match(made, /^ws-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal((await page.stored()).workspaceId, made, "saved at start-up");
  });

  // A record from an earlier version has no identifier, and the token of that version was kept for
  // the whole desktop account.
  const earlier = (session) => JSON.stringify({ account: { apiBase: serviceOrigin }, session });
  const cases = [
    { name: "an earlier record whose token the API base issued adopts the earlier item", records: { legacy: earlier({ tokenOrigin: serviceOrigin }) }, adopt: true },
    { name: "an earlier record without a recorded origin is signed out and leaves it", records: { legacy: earlier({}) }, adopt: null },
    { name: "an earlier record whose token another origin issued leaves it", records: { legacy: earlier({ tokenOrigin: "https://old.test" }) }, adopt: null },
    { name: "a record of this version never adopts", records: { stored: { workspaceId: testWorkspaceId, session: { tokenOrigin: serviceOrigin } } }, adopt: false },
  ];
  for (const { name, records, adopt } of cases) {
    await t.test(name, async (t) => {
      const page = await withPage(t, { ...records, token: "earlier", service: () => ({ body: {} }) });
      const loads = page.bridgeCalls.filter((call) => call.op === "load");
      if (adopt === null) {
        assert.deepEqual(loads, []);
        assert.equal(page.state.session.offlineToken, "");
        assert.equal(page.requests.length, 0);
        return;
      }
      const load = { op: "load", workspace: page.state.workspaceId, origin: serviceOrigin };
      assert.deepEqual(loads, [adopt ? { ...load, adopt: "earlier-item" } : load]);
      assert.equal(page.state.session.offlineToken, "earlier");
      assert.equal(page.requests[0].headers.authorization, "Bearer earlier");
    });
  }
});

test("a keyring that could not be read is told apart from being signed out", async (t) => {
  const page = await withPage(t, { token: "held", keyringUnreadable: true, service: (request) => ({ body: request.url.endsWith("/login") ? { offlineToken: "tok" } : {} }) });
  const notice =
    "You are signed out for now: your keyring could not be read, so your session could not be loaded. Unlock your keyring and restart Brightloom Groupware, or sign in again.";
  const ems = () => Array.from(page.document.querySelectorAll("[data-status-banner] em"), (em) => em.textContent);
  assert.equal(page.state.session.offlineToken, "");
  assert.equal(page.requests.length, 0);
  assert.deepEqual(ems(), [notice, notice]);
  assert.equal(page.state.session.tokenOrigin, serviceOrigin, "the record still says whose token to read next time");

  await signIn(page);
  assert.equal(page.state.session.offlineToken, "tok");
  assert.deepEqual(ems(), [], "a sign-in ends the notice");
});
