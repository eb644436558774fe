"use strict";

// Loads the real page/index.html and the page's modules into jsdom, with the engine facilities the
// page relies on under the test's control: the online flag, the clock, fetch, the host's workspace
// store (an in-memory stand-in, store.js, with a disk that can fill up), the IndexedDB and web
// storage of earlier versions, Web Crypto, prompts, window.open, object URLs and the host's session
// token bridge. Each page gets its own instances of the modules,
// linked inside its window as the engine links them (node's vm modules: node runs these tests with
// --experimental-vm-modules).

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { webcrypto } = require("node:crypto");
const { JSDOM, VirtualConsole } = require("jsdom");
const { IDBFactory, IDBObjectStore, IDBDatabase, IDBKeyRange } = require("fake-indexeddb");
const { WorkspaceStoreStandIn } = require("./store.js");

if (typeof vm.SourceTextModule !== "function") {
  throw new Error("The page tests link the page's modules with node's vm modules: run them with node --experimental-vm-modules --test");
}

const pageDir = path.join(__dirname, "..", "..", "page");
// The modules are run by hand once the document is parsed, as the engine runs a module script.
const markup = fs
  .readFileSync(path.join(pageDir, "index.html"), "utf8")
  .replace(/<script[^>]*src="\.\/main\.mjs"[^>]*><\/script>/, "");
// The build gives the page the project's version (package.json holds the same one); so does this.
const appVersion = require("../../package.json").version;
const moduleSources = new Map(
  fs
    .readdirSync(pageDir)
    .filter((name) => name.endsWith(".mjs"))
    .map((name) => [name, fs.readFileSync(path.join(pageDir, name), "utf8").replaceAll("@BRIGHTLOOM_VERSION@", appVersion)]),
);

// Links and runs the page's modules from main.mjs in the page's window; resolves with their
// namespaces by module name ("sync", "render", ...) once main.mjs has run (start-up has begun).
// `replace` maps an exported function's name to (real) => its stand-in: every module that imports
// it gets the stand-in (the module that defines it keeps calling its own), as a test's double.
// Such a module's importers are linked to a module of its name that exports the stand-ins and
// passes every other export on as it is, live.
async function runModules(context, replace = {}) {
  const modules = new Map();
  const sourceModule = (key, source) => {
    if (!modules.has(key)) modules.set(key, new vm.SourceTextModule(source, { context, identifier: path.join(pageDir, key) }));
    return modules.get(key);
  };
  const link = (specifier) => {
    const real = specifier.startsWith("real:");
    const name = specifier.replace(/^real:/, "").replace(/^\.\//, "");
    if (!moduleSources.has(name)) throw new Error(`the page imports ${specifier}, which page/ does not hold`);
    const names = exportsOf(name);
    const replaced = names.filter((exported) => Object.hasOwn(replace, exported));
    if (real || replaced.length === 0) return sourceModule(name, moduleSources.get(name));
    const kept = names.filter((exported) => !replaced.includes(exported));
    const standIn = [
      `import { ${replaced.map((exported) => `${exported} as real_${exported}`).join(", ")} } from "real:./${name}";`,
      ...replaced.map((exported) => `export const ${exported} = globalThis.__standIns.${exported}(real_${exported});`),
      kept.length > 0 ? `export { ${kept.join(", ")} } from "real:./${name}";` : "",
    ].join("\n");
    return sourceModule(`${name} with ${replaced.join(", ")} replaced`, standIn);
  };
  Object.defineProperty(context, "__standIns", { value: replace });
  const main = link("./main.mjs");
  await main.link(link);
  await main.evaluate();
  return Object.fromEntries(
    [...moduleSources.keys()].filter((name) => modules.has(name)).map((name) => [name.replace(/\.mjs$/, ""), modules.get(name).namespace]),
  );
}

// The names a module exports (the page exports declarations only: `export function name`, ...).
function exportsOf(name) {
  return [...(moduleSources.get(name) ?? "").matchAll(/^export (?:async function|function|const|let) (\w+)/gm)].map((match) => match[1]);
}

// What page.run() sees by name: every module's exports, live (a binding a module replaces, such as
// `state`, reads as it is now), before the window's globals. Nothing a module keeps to itself.
function exportsScope(namespaces) {
  const owner = (name) => Object.values(namespaces).find((namespace) => typeof name === "string" && name in namespace);
  return new Proxy(
    {},
    {
      has: (_, name) => owner(name) !== undefined,
      get: (_, name) => owner(name)?.[name],
      set: (_, name) => {
        throw new TypeError(`${String(name)} is a module's export: a test changes what it holds, not the binding`);
      },
    },
  );
}

const legacyStorageKey = "brightloom.groupware.desktop.v3";
const databaseName = "brightloom.groupware";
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

// The page's disk: a write whose value is longer than `maxValue` characters (as JSON, or as text),
// or any write while `full`, aborts its transaction with a QuotaExceededError, as the engine's does
// when the disk or the origin's quota is full. The fake has no quota of its own, so its writes are
// wrapped once, and each page's connections carry their page's disk; every transaction the page
// makes is recorded with what it wrote.
const disks = new WeakMap();
const journals = new WeakMap();
const fakePut = IDBObjectStore.prototype.put;
const fakeDelete = IDBObjectStore.prototype.delete;
const fakeClear = IDBObjectStore.prototype.clear;
const fakeTransaction = IDBDatabase.prototype.transaction;

function sizeOf(value) {
  if (typeof value === "string") return value.length;
  try {
    return JSON.stringify(value)?.length ?? 0;
  } catch {
    return 0;
  }
}

IDBDatabase.prototype.transaction = function transaction(names, mode, options) {
  const created = fakeTransaction.call(this, names, mode, options);
  const journal = journals.get(this);
  if (journal && mode === "readwrite") {
    const entry = { durability: options?.durability, writes: [], completed: false };
    journal.push(entry);
    created.addEventListener("complete", () => (entry.completed = true));
  }
  return created;
};
IDBObjectStore.prototype.put = function put(value, key) {
  const request = fakePut.call(this, value, key);
  const db = this.transaction.db;
  journals.get(db)?.at(-1)?.writes.push(["put", this.name, key ?? value?.id]);
  const disk = disks.get(db);
  const transaction = this.transaction;
  if (disk && !transaction.refused && (disk.full || sizeOf(value) > disk.maxValue)) {
    // After the page has made its requests, as the engine finds a full disk when it commits.
    transaction.refused = true;
    queueMicrotask(() => transaction._abort("QuotaExceededError"));
  }
  return request;
};
IDBObjectStore.prototype.delete = function remove(key) {
  const request = fakeDelete.call(this, key);
  journals.get(this.transaction.db)?.at(-1)?.writes.push(["delete", this.name, key]);
  return request;
};
IDBObjectStore.prototype.clear = function clear() {
  const request = fakeClear.call(this);
  journals.get(this.transaction.db)?.at(-1)?.writes.push(["clear", this.name]);
  return request;
};

// The page's IndexedDB: the test's factory (shared by the pages of one story, as a restart shares
// the engine's data), whose databases this page opens on its disk.
function pageIndexedDB(factory, page) {
  return {
    open(name, version) {
      const request = version === undefined ? factory.open(name) : factory.open(name, version);
      request.addEventListener("success", () => {
        disks.set(request.result, page.disk);
        journals.set(request.result, page.transactions);
      });
      return request;
    },
    deleteDatabase: (name) => factory.deleteDatabase(name),
  };
}

function openDatabase(factory, name, upgrade) {
  return new Promise((resolve, reject) => {
    const request = factory.open(name);
    request.onupgradeneeded = () => upgrade(request.result);
    request.onerror = () => reject(request.error);
    request.onsuccess = () => resolve(request.result);
  });
}

function finished(transaction) {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onabort = () => reject(transaction.error);
  });
}

const workspaceStores = ["workspace", "queue", "imports"];
function createWorkspaceStores(database) {
  for (const name of workspaceStores) database.createObjectStore(name);
}

/** Every entry of one store of the workspace database (or of another database), as a Map. */
async function storeEntries(factory, store, name = databaseName) {
  const database = await openDatabase(factory, name, createWorkspaceStores);
  if (!database.objectStoreNames.contains(store)) {
    database.close();
    return new Map();
  }
  const transaction = database.transaction(store);
  const keys = transaction.objectStore(store).getAllKeys();
  const values = transaction.objectStore(store).getAll();
  await finished(transaction);
  database.close();
  return new Map(keys.result.map((key, index) => [key, values.result[index]]));
}

/**
 * Writes entries into the workspace database as a page would find them: `workspace` and `queue`
 * are Maps or objects of key → value, `imports` key → content.
 */
async function plantDatabase(factory, entries) {
  const database = await openDatabase(factory, databaseName, createWorkspaceStores);
  const transaction = database.transaction(workspaceStores, "readwrite");
  for (const name of workspaceStores) {
    const planted = entries[name] instanceof Map ? entries[name] : new Map(Object.entries(entries[name] ?? {}));
    for (const [key, value] of planted) transaction.objectStore(name).put(value, key);
  }
  await finished(transaction);
  database.close();
}

/**
 * A workspace as the page stores it: the record under "record", each action under its id. An
 * action without a seq gets one in its place, in the test's own record too, so that the test can
 * compare the page's queue with what it planted.
 */
function workspaceEntries(workspace) {
  const { queue = [], ...record } = workspace;
  queue.forEach((action, index) => (action.seq ??= queue.length - index));
  return {
    workspace: { record: { schemaVersion: 1, ...record } },
    queue: new Map(queue.map((action) => [action.id, action])),
  };
}

/**
 * `count` actions, newest first (seq `count` down to 1), titled "action 0" (the newest) to
 * "action count-1"; every other one is complete, so the store holds them all and memory the others.
 */
function plantedActions(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: `a${i}`,
    type: "files.refresh",
    payload: { title: `action ${i}` },
    status: i % 2 ? "complete" : "queued-awaiting-worker",
    createdAt: "2026-03-14T08:00:00.000Z",
    seq: count - i,
  }));
}

/** The names of the databases in an IndexedDB factory, sorted. */
async function databaseNames(factory) {
  return (await factory.databases()).map((database) => database.name).sort();
}

/**
 * The earlier databases left once their deletion, which the page starts and does not wait for,
 * has had its time.
 */
async function databasesLeft(factory) {
  for (let tries = 0; tries < 100 && (await databaseNames(factory)).length > 0; tries += 1) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  return databaseNames(factory);
}

function networkFailure() {
  throw new TypeError("Load failed");
}

/**
 * Opens the page. Options:
 *   stored   a workspace (a record with its queue) already in the host's store
 *   store    the host's store: a WorkspaceStoreStandIn to share with another page (a restart keeps
 *            the store), or false for a host without one (default: a fresh one)
 *   legacy   text or value (serialised) in web storage under the key of versions before IndexedDB
 *   databases  IndexedDB, where the previous release kept the workspace: a fake-indexeddb
 *            IDBFactory to share with another page, or false for an engine without IndexedDB
 *            (default: a fresh, empty one)
 *   maxValue the longest value (in characters, as JSON) the disk takes; a longer one fails its
 *            commit as a full disk does (page.disk.full = true fails every commit)
 *   online   the engine's online flag (default true)
 *   now      the clock, as a Date or milliseconds (default: real time)
 *   hash     the location fragment at start, e.g. "#sync"
 *   bridge   false for a plain browser without the host's bridge
 *   token    what the bridge's load answers (default ""), whatever workspace and origin it names.
 *            A token makes the record (`legacy` when given or without IndexedDB, else `stored`;
 *            one is made when there is none; text is left as it is) a signed-in one: unless its
 *            session names a tokenOrigin, it gets its API base's origin and, unless it has one,
 *            testWorkspaceId
 *   desktopDark  whether the desktop's style is dark (prefers-color-scheme), default false
 *   keyringUnreadable  true: the bridge's load rejects, as when the keyring is locked
 *   service  (request) => ({ status, body, redirect, url }) answering fetch; may throw for "no
 *            answer". request: { url, method, headers (lower-case names), body (parsed), redirect
 *            (the request's redirect mode) }. An answer with `redirect` (an address) is a 307 to
 *            it, which the engine hands over as the fetch standard says for the request's mode
 *            (only "manual" and "error" are modelled); `url` is the address the answer reports
 *            as its own (default: the request's); `headers` (an object) are the answer's headers
 *            the page may read. An answer that never settles holds the request until the page's
 *            deadline aborts it.
 *   crypto   a Web Crypto object in place of node's
 *   prompts  answers for window.prompt, in order (null for cancel)
 *   startUp  false to return before the start-up chain has ended
 *   replace  exported page functions by name → (real) => the stand-in every importer gets, e.g.
 *            { runSyncCheck: () => () => count++ } to see which actions start a sync check
 */
async function openPage(options = {}) {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (error) => errors.push(error));

  const dom = new JSDOM(markup, {
    url: `https://localhost/${options.hash ?? ""}`,
    runScripts: "outside-only",
    pretendToBeVisual: true,
    storageQuota: engineQuota,
    virtualConsole,
  });
  const { window } = dom;
  const context = dom.getInternalVMContext();
  // Scripts run with the page's exports in scope (set once the modules are linked, below).
  const run = (code) => new vm.Script(`with (globalThis.__pageExports) {\n${code}\n}`).runInContext(context);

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
    disk: { full: false, maxValue: options.maxValue ?? Infinity },
    /** The stored workspace, once every write the page has started has ended. */
    async stored() {
      await window.brightloom.whenWritten();
      return page.store ? page.store.workspace() : null;
    },
    /**
     * The whole queue as the page knows it, newest first: memory holds only the actions that are
     * not complete, the store every one, so the store's with memory's copies laid over them.
     * Without a store, the queue in memory.
     */
    wholeQueue() {
      const memory = page.state.queue;
      if (!page.store) return memory;
      const known = new Map(memory.map((action) => [action?.id, action]));
      const stored = page.store.sortedActions().map((action) => known.get(action.id) ?? action);
      const storedIds = new Set(stored.map((action) => action.id));
      const seq = (action) => (Number.isFinite(action?.seq) ? action.seq : 0);
      return [...memory.filter((action) => !storedIds.has(action?.id)), ...stored].sort((a, b) => seq(b) - seq(a));
    },
    /**
     * What the host's store holds, once the page's writes have ended: "workspace" the record and
     * what was set aside by key, "queue" the actions by id, "imports" the contents by key.
     */
    async entries(table) {
      await window.brightloom.whenWritten();
      if (table === "queue") return new Map(page.store.sortedActions().map((action) => [action.id, action]));
      if (table === "imports") return new Map(page.store.imports);
      return new Map([...page.store.record].map(([key, json]) => [key, JSON.parse(json)]));
    },
    legacy() {
      return window.localStorage.getItem(legacyStorageKey);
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
    /**
     * Waits until the store has answered every message the page sent, and the page asked nothing
     * more on hearing the answers (the list's rows read again after a commit), then for the drawing.
     */
    async settle() {
      await window.brightloom.whenWritten();
      let last;
      while (page.store && last !== page.store.queue) {
        last = page.store.queue;
        await last;
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    },
    /**
     * Keeps the host's store busy, as a slow disk would, so that the page's next writes wait;
     * resolves with the function that lets them go on.
     */
    holdWrites() {
      return page.store.hold();
    },
    /** Closes the page once the writes it started have ended, as the engine finishes them. */
    async close() {
      await window.brightloom?.whenWritten();
      // The store's answers still on their way (a list's rows) draw before the window goes.
      if (page.store) {
        await page.store.queue;
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      window.close();
    },
  };

  const clock = new vm.Script(clockSource).runInContext(context);
  if (options.now !== undefined) page.setNow(options.now);

  Object.defineProperty(window.navigator, "onLine", { configurable: true, get: () => page.online });
  Object.defineProperty(window, "crypto", { configurable: true, value: options.crypto ?? webcrypto });
  page.databases = options.databases === false ? null : options.databases ?? new IDBFactory();
  if (page.databases) window.indexedDB = pageIndexedDB(page.databases, page);
  window.IDBKeyRange = IDBKeyRange;
  page.store = options.store === false || options.bridge === false ? null : options.store ?? new WorkspaceStoreStandIn();
  if (page.store) page.store.disk = page.disk;
  /** Every commit the host's store was sent: { change, completed }. */
  page.transactions = page.store?.journal ?? [];
  /** The page's stored file contents, by key. */
  page.contents = () => (page.store ? page.entries("imports") : Promise.resolve(new Map()));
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

  let { stored, legacy } = options;
  // A token in the keyring is one this workspace stored after signing in: its record names it and
  // the origin that issued it, as the page writes them (a story of records from before that passes
  // its record as text). The record is the web-storage one when there is one, or no database.
  const unsigned = (record) =>
    (record === undefined || (typeof record === "object" && record !== null && !Array.isArray(record))) &&
    !("tokenOrigin" in (record?.session ?? {}));
  const signedIn = (record) => ({
    ...record,
    workspaceId: record?.workspaceId ?? testWorkspaceId,
    session: { ...record?.session, tokenOrigin: new URL(record?.account?.apiBase || serviceOrigin).origin },
  });
  if (options.token && (legacy !== undefined || !page.store)) {
    if (unsigned(legacy)) legacy = signedIn(legacy);
  } else if (options.token && unsigned(stored)) {
    stored = signedIn(stored);
  }
  if (stored !== undefined && page.store) {
    const { workspace, queue } = workspaceEntries(stored);
    page.store.plant({ record: workspace.record, actions: [...queue.values()] });
  }
  if (legacy !== undefined) {
    const text = typeof legacy === "string" ? legacy : JSON.stringify(legacy);
    window.localStorage.setItem(legacyStorageKey, text);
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
    // The engine ends a request whose signal aborts, answered or not, with an AbortError.
    const signal = init.signal;
    const aborted = new Promise((_, reject) => {
      const abort = () => reject(new window.DOMException("The operation was aborted.", "AbortError"));
      if (signal?.aborted) abort();
      signal?.addEventListener("abort", abort, { once: true });
    });
    aborted.catch(() => {});
    const answer = await Promise.race([page.service(request), aborted]);
    if (answer.redirect !== undefined) {
      if (request.redirect === "error") throw new TypeError("Load failed");
      if (request.redirect === "manual") {
        return { type: "opaqueredirect", status: 0, url: request.url, redirected: false, text: async () => "" };
      }
      throw new Error("the harness models only the redirect modes manual and error");
    }
    const body = answer.body === undefined ? "" : typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
    const headers = new window.Headers(answer.headers ?? {});
    return { type: "cors", status: answer.status ?? 200, url: answer.url ?? request.url, redirected: false, headers, text: async () => body };
  };

  if (options.bridge !== false) {
    page.token = options.token ?? "";
    window.webkit = {
      messageHandlers: {
        ...(page.store ? { workspaceStore: page.store } : {}),
        // The desktop notifications the page asks for are kept apart from the token's calls.
        notify: {
          postMessage(message) {
            page.notices.push(JSON.parse(JSON.stringify(message)));
            return Promise.resolve();
          },
        },
        sessionToken: {
          postMessage(message) {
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

  page.modules = await runModules(context, options.replace);
  /** The page's exports by name, to call: page.exports.runSyncCheck(). */
  page.exports = exportsScope(page.modules);
  Object.defineProperty(window, "__pageExports", { value: page.exports });
  // The page's start-up, up to its status refresh's answer.
  const startedUp = Promise.resolve(window.brightloom.startedUp);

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

module.exports = { openPage, withPage, plantedActions, databaseNames, databasesLeft, legacyStorageKey, appVersion, serviceOrigin, testWorkspaceId, plantDatabase, storeEntries, workspaceEntries, WorkspaceStoreStandIn };
