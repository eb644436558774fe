"use strict";

// Loads the real dist/index.html and dist/app.js into jsdom, with the engine facilities the page
// relies on under the test's control: the online flag, the clock, fetch, web storage and its quota,
// Web Crypto, prompts, window.open, object URLs and the host's session token bridge.

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { webcrypto } = require("node:crypto");
const { JSDOM, VirtualConsole } = require("jsdom");
const { IDBFactory, IDBObjectStore } = require("fake-indexeddb");

const distDir = path.join(__dirname, "..", "..", "dist");
const appPath = path.join(distDir, "app.js");
// The script is run by hand once the document is parsed, as the engine runs a deferred script.
const markup = fs
  .readFileSync(path.join(distDir, "index.html"), "utf8")
  .replace(/<script[^>]*src="\.\/app\.js"[^>]*><\/script>/, "");
// The build gives the script the project's version (package.json holds the same one); so does this.
const appVersion = require("../../package.json").version;
const appSource = fs.readFileSync(appPath, "utf8").replaceAll("@BRIGHTLOOM_VERSION@", appVersion);
const appScript = new vm.Script(appSource, { filename: appPath });

const storageKey = "brightloom.groupware.desktop.v3";
const serviceOrigin = "https://cloud.fernhold.ph";
// The workspace identifier the harness gives a signed-in record that names none.
const testWorkspaceId = "ws-00000000-0000-4000-8000-000000000000";
const engineQuota = 5_242_880;

// A Date whose "now" the test can fix; every other use of Date is the engine's own.
const clockSource = `(() => {
  const EngineDate = Date;
  let fixed = null;
  globalThis.Date = class extends EngineDate {
    constructor(...args) { if (args.length === 0) super(fixed ?? EngineDate.now()); else super(...args); }
    static now() { return fixed ?? EngineDate.now(); }
  };
  return { set(ms) { fixed = ms; } };
})()`;

// IndexedDB's quota, for the pages that set one: a put of a longer text aborts its transaction with
// a QuotaExceededError, as the engine's does when an origin's quota is used up. The fake has no
// quota of its own, so its put is wrapped once, and each page's databases carry their limit.
const contentQuotas = new WeakMap();
const fakePut = IDBObjectStore.prototype.put;
IDBObjectStore.prototype.put = function put(value, key) {
  const request = fakePut.call(this, value, key);
  const quota = contentQuotas.get(this.transaction.db);
  if (quota !== undefined && String(value).length > quota) this.transaction._abort("QuotaExceededError");
  return request;
};

// The page's IndexedDB: the test's factory (shared by the pages of one story, as a restart shares
// the engine's data), whose databases this page opens with the given quota.
function pageIndexedDB(factory, quota) {
  return {
    open(name, version) {
      const request = factory.open(name, version);
      if (quota !== undefined) request.addEventListener("success", () => contentQuotas.set(request.result, quota));
      return request;
    },
  };
}

/** Every entry of the page's store of imported file contents, as a Map. */
function storedContents(factory) {
  return new Promise((resolve, reject) => {
    const request = factory.open("brightloom.groupware.imports");
    request.onupgradeneeded = () => request.result.createObjectStore("contents");
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const database = request.result;
      const contents = new Map();
      const store = database.transaction("contents").objectStore("contents");
      store.openCursor().onsuccess = (event) => {
        const cursor = event.target.result;
        if (cursor) {
          contents.set(cursor.key, cursor.value);
          cursor.continue();
        } else {
          database.close();
          resolve(contents);
        }
      };
    };
  });
}

function networkFailure() {
  throw new TypeError("Load failed");
}

/**
 * Opens the page. Options:
 *   stored   text or value (serialised) already in web storage under the page's key
 *   quota    web storage quota in characters (the engine's 5,242,880 by default)
 *   contents IndexedDB: a fake-indexeddb IDBFactory to share with another page (a restart keeps
 *            the engine's data), or false for an engine without IndexedDB (default: a fresh one)
 *   contentQuota  the longest text IndexedDB takes; a longer put aborts with QuotaExceededError
 *   online   the engine's online flag (default true)
 *   now      the clock, as a Date or milliseconds (default: real time)
 *   hash     the location fragment at start, e.g. "#sync"
 *   bridge   false for a plain browser without the host's bridge
 *   token    what the bridge's load answers (default ""), whatever workspace and origin it names.
 *            A token makes the stored record (an object) a signed-in one: unless its session names
 *            a tokenOrigin, it gets its API base's origin and, unless it has one, testWorkspaceId
 *   desktopDark  whether the desktop's style is dark (prefers-color-scheme), default false
 *   keyringUnreadable  true: the bridge's load rejects, as when the keyring is locked
 *   service  (request) => ({ status, body, redirect, url }) answering fetch; may throw for "no
 *            answer". request: { url, method, headers (lower-case names), body (parsed), redirect
 *            (the request's redirect mode) }. An answer with `redirect` (an address) is a 307 to
 *            it, which the engine hands over as the fetch standard says for the request's mode
 *            (only "manual" and "error" are modelled); `url` is the address the answer reports
 *            as its own (default: the request's).
 *   crypto   a Web Crypto object in place of node's
 *   prompts  answers for window.prompt, in order (null for cancel)
 *   startUp  false to return before the start-up chain has ended
 */
async function openPage(options = {}) {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (error) => errors.push(error));

  const dom = new JSDOM(markup, {
    url: `https://localhost/${options.hash ?? ""}`,
    runScripts: "outside-only",
    pretendToBeVisual: true,
    storageQuota: options.quota ?? engineQuota,
    virtualConsole,
  });
  const { window } = dom;
  const context = dom.getInternalVMContext();
  const run = (code) => new vm.Script(code).runInContext(context);

  const page = {
    window,
    document: window.document,
    errors,
    requests: [],
    bridgeCalls: [],
    notices: [],
    opened: [],
    asked: [],
    online: options.online ?? true,
    service: options.service ?? networkFailure,
    run,
    /** The page's value of an expression, copied into plain test-side values. */
    value(expression) {
      const json = run(`JSON.stringify(${expression})`);
      return json === undefined ? undefined : JSON.parse(json);
    },
    get state() {
      return page.value("state");
    },
    setNow(time) {
      clock.set(time === null ? null : new Date(time).getTime());
    },
    setOnline(online) {
      page.online = online;
      window.dispatchEvent(new window.Event(online ? "online" : "offline"));
    },
    stored() {
      const text = window.localStorage.getItem(storageKey);
      return text === null ? null : JSON.parse(text);
    },
    text(selector) {
      return window.document.querySelector(selector).textContent;
    },
    click(selector) {
      window.document.querySelector(selector).click();
    },
    /** Waits until predicate() holds, letting timers, file readers and key generation run. */
    async until(predicate, what = "the page to settle") {
      const deadline = Date.now() + 5000;
      while (!predicate()) {
        if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 2));
      }
    },
    close() {
      window.close();
    },
  };

  const clock = run(clockSource);
  if (options.now !== undefined) page.setNow(options.now);

  Object.defineProperty(window.navigator, "onLine", { configurable: true, get: () => page.online });
  Object.defineProperty(window, "crypto", { configurable: true, value: options.crypto ?? webcrypto });
  page.contentFactory = options.contents === false ? null : options.contents ?? new IDBFactory();
  if (page.contentFactory) window.indexedDB = pageIndexedDB(page.contentFactory, options.contentQuota);
  /** The page's stored file contents, by key. */
  page.contents = () => (page.contentFactory ? storedContents(page.contentFactory) : Promise.resolve(new Map()));
  window.structuredClone = structuredClone;
  // jsdom knows dialog elements but not their modal showing.
  window.HTMLDialogElement.prototype.showModal ??= function showModal() {
    this.setAttribute("open", "");
  };
  window.HTMLDialogElement.prototype.close ??= function close() {
    this.removeAttribute("open");
  };

  // The desktop's style, as the engine reports it to prefers-color-scheme; setDesktopDark switches
  // it as the desktop does, with a change event.
  const desktopStyle = Object.assign(new window.EventTarget(), { media: "(prefers-color-scheme: dark)", matches: options.desktopDark ?? false });
  window.matchMedia = (query) => (query === desktopStyle.media ? desktopStyle : Object.assign(new window.EventTarget(), { media: query, matches: false }));
  page.setDesktopDark = (dark) => {
    desktopStyle.matches = dark;
    desktopStyle.dispatchEvent(new window.Event("change"));
  };

  let stored = options.stored;
  // A token in the keyring is one this workspace stored after signing in: its record names it and
  // the origin that issued it, as the page writes them (a story of records from before that passes
  // its record as text).
  if (options.token && (stored === undefined || typeof stored === "object") && !("tokenOrigin" in (stored?.session ?? {}))) {
    stored = {
      ...stored,
      workspaceId: stored?.workspaceId ?? testWorkspaceId,
      session: { ...stored?.session, tokenOrigin: new URL(stored?.account?.apiBase || serviceOrigin).origin },
    };
  }
  if (stored !== undefined) {
    const text = typeof stored === "string" ? stored : JSON.stringify(stored);
    window.localStorage.setItem(storageKey, text);
  }

  window.fetch = async (url, init = {}) => {
    const request = {
      url: String(url),
      method: init.method,
      headers: Object.fromEntries(Array.from(init.headers ?? [], ([name, value]) => [name.toLowerCase(), value])),
      body: init.body === undefined ? undefined : JSON.parse(init.body),
      redirect: init.redirect ?? "follow",
    };
    page.requests.push(request);
    const answer = await page.service(request);
    if (answer.redirect !== undefined) {
      if (request.redirect === "error") throw new TypeError("Load failed");
      if (request.redirect === "manual") {
        return { type: "opaqueredirect", status: 0, url: request.url, redirected: false, text: async () => "" };
      }
      throw new Error("the harness models only the redirect modes manual and error");
    }
    const body = answer.body === undefined ? "" : typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
    return { type: "cors", status: answer.status ?? 200, url: answer.url ?? request.url, redirected: false, text: async () => body };
  };

  if (options.bridge !== false) {
    page.token = options.token ?? "";
    window.webkit = {
      messageHandlers: {
        sessionToken: {
          postMessage(message) {
            // The desktop notifications the page asks for are kept apart from the token's calls.
            if (message.op === "notify") {
              page.notices.push(JSON.parse(JSON.stringify(message)));
              return Promise.resolve();
            }
            page.bridgeCalls.push(JSON.parse(JSON.stringify(message)));
            if (message.op === "load") {
              return options.keyringUnreadable ? Promise.reject(new Error("the keyring could not be read: locked")) : Promise.resolve(page.token);
            }
            if (page.storeFails) return Promise.reject(new Error("The secret store is locked."));
            page.token = message.token;
            return Promise.resolve();
          },
        },
      },
    };
  }

  const answers = [...(options.prompts ?? [])];
  window.prompt = (message, value) => {
    page.asked.push([message, value]);
    return answers.length > 0 ? answers.shift() : null;
  };
  window.open = (...args) => {
    page.opened.push(args);
    return null;
  };

  let started;
  const startedUp = new Promise((resolve) => (started = resolve));
  // The start-up ends by routing, which focuses the workspace.
  window.document.querySelector("[data-workspace]").addEventListener("focus", () => started(), { once: true });

  appScript.runInContext(context);

  if (options.startUp !== false) {
    const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error("The page did not finish its start-up")), 5000));
    await Promise.race([startedUp, timeout]);
  }
  return page;
}

/** A page whose start-up has ended, with the test's cleanup registered. */
async function withPage(t, options) {
  const page = await openPage(options);
  t.after(() => page.close());
  return page;
}

module.exports = { openPage, withPage, storageKey, appVersion, serviceOrigin, testWorkspaceId };
