"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { webcrypto } = require("node:crypto");
const { withPage } = require("./harness.js");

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
    { answer: () => { throw new TypeError("Load failed"); }, message: "Load failed", status: undefined },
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
    assert.deepEqual(page.stored().account, expected.account, "saved");
    const stores = page.bridgeCalls.filter((call) => call.op === "store").map((call) => call.token);
    assert.deepEqual(stores, stored, JSON.stringify(answer));
    page.bridgeCalls.length = 0;
  }
});

test("a status refresh", async (t) => {
  await t.test("without a token asks the user to sign in, unless silent", async (t) => {
    const page = await withPage(t, {});
    await page.window.refreshOfflineStatus({ silent: true });
    assert.equal(page.state.session.lastError, "");
    await page.window.refreshOfflineStatus();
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
      await page.window.refreshOfflineStatus();
      assert.equal(page.state.session.offlineToken, token);
      assert.equal(page.state.session.lastError, answer.body.error ?? `Brightloom request failed with ${answer.status}.`);
      assert.deepEqual(page.bridgeCalls, stores.map((stored) => ({ op: "store", token: stored })));
      assert.equal(page.requests.length, 1, "no reconciliation after a failed refresh");
    });
  }
});

test("start-up", async (t) => {
  await t.test("without a token makes no request and shows no error", async (t) => {
    const page = await withPage(t, { token: "" });
    assert.equal(page.requests.length, 0);
    assert.deepEqual(page.bridgeCalls, [{ op: "load" }]);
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
    assert.equal(page.state.session.lastError, "Load failed");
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

  const again = await withPage(t, { online: false, stored: page.stored() });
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
    appVersion: "3.3.0",
  });
  assert.equal(Object.keys(page.requests[0].body).join(), "email,password,deviceId,deviceName,devicePublicKey,platform,appVersion");

  fill();
  await submitAndAnswer({ body: { offlineToken: "tok", account: { fernholdEmail: "ada@fernhold.ph" } } });
  assert.equal(form.elements.namedItem("loginPassword").value, "");
  assert.equal(form.elements.namedItem("loginEmail").value, "ada@fernhold.ph");
  assert.equal(page.state.session.offlineToken, "tok");
  assert.equal(page.state.session.lastError, "");
  assert.deepEqual(page.bridgeCalls.at(-1), { op: "store", token: "tok" });
});
