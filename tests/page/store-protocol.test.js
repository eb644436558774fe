"use strict";

// One table of the page's messages to the workspace store, run against the page tests' in-memory
// stand-in (store.js) and against the host's own database (through tests/host's
// workspace_store_driver), answer by answer: where the two differ, the page tests would be testing
// a store that does not exist.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const readline = require("node:readline");
const { WorkspaceStoreStandIn } = require("./store.js");

const buildDir = process.env.BRIGHTLOOM_BUILD_DIR ?? path.join(__dirname, "..", "..", "build");
const driverPath = path.join(buildDir, "tests", "host", "workspace_store_driver");

const action = (id, seq, status, members = {}) => ({ id, seq, status, type: "mail.draft.send", payload: { subject: `Grüße ${id} 🌍` }, ...members });
const commit = (change) => ({ op: "commit", change: JSON.stringify(change) });
const window = (offset, limit) => ({ op: "window", offset, limit });
const search = (query, offset = "0", limit = "100") => ({ op: "search", query, offset, limit });
const cache = {
  mail: [{ id: "m1", from: "Café Nord", subject: "Besprechung", preview: "<b>bitte</b>" }, "not an entry"],
  files: [{ name: "Zahlen.ods", type: "file" }],
  rooms: { not: "a list" },
  calendar: [{ title: "Entwurfsprüfung", when: "Today", detail: "Raum 4" }],
  contacts: [{ name: "Zoë Müller", email: "zoe@example.com" }, { name: 42, email: "nobody@example.com" }],
};

// [what, message, whether it succeeds]; every answer that succeeds must be the same JSON in both.
const operations = [
  ["an empty store opens", { op: "open" }, true],
  [
    "a change with the record, actions and a content",
    commit({
      record: { schemaVersion: 1, account: { name: "Zoë" } },
      puts: [action("a", 1, "offline-queued", { contentKey: "a" }), action("b", 2, "complete"), action("c", 3, "sync-failed")],
      contents: [["a", "R3LDvMOfZQ=="]],
    }),
    true,
  ],
  ["the newest first", window("0", "10"), true],
  ["a window past the start", window("1", "1"), true],
  ["contents by key, one missing", { op: "contents", keys: JSON.stringify(["a", "nothing"]) }, true],
  ["an action completed and cleared by one change goes", commit({ puts: [action("c", 3, "complete")], clearCompleted: true }), true],
  ["what stays", window("0", "10"), true],
  ["a seq another action has fails the change whole", commit({ puts: [action("d", 1, "offline-queued")], record: { schemaVersion: 1 } }), false],
  ["nothing of it was kept", { op: "open" }, true],
  ["the actions that are not complete, newest first", { op: "active" }, true],
  ["an aside", commit({ asides: [{ key: "aside/record/1", entry: { reason: "first", value: { x: 1 } } }] }), true],
  ["an aside again is not overwritten", commit({ asides: [{ key: "aside/record/1", entry: { reason: "second" } }] }), true],
  ["a part held", { op: "commitPart", change: JSON.stringify({ puts: [action("e", 5, "complete")] }) }, true],
  ["and committed with the next change", commit({ puts: [action("f", 6, "queued-awaiting-worker")] }), true],
  ["a part held, then the page opens again", { op: "commitPart", change: JSON.stringify({ puts: [action("g", 7, "complete")] }) }, true],
  ["the open drops it", { op: "open" }, true],
  ["so the next change holds only its own", commit({}), true],
  ["a deleted action takes its content", commit({ deletes: ["a"] }), true],
  ["its content is gone", { op: "contents", keys: JSON.stringify(["a"]) }, true],
  ["a content nothing names", commit({ contents: [["stray", "cw=="]] }), true],
  ["the sweep removes it", { op: "sweep" }, true],
  [
    "a content whose key JSON escapes, named in what was set aside",
    commit({ contents: [['q"1', "cQ=="]], asides: [{ key: "aside/queue/q/1", entry: { reason: "r", value: { contentKey: 'q"1' } } }] }),
    true,
  ],
  ["the sweep keeps it", { op: "sweep" }, true],
  [
    "a content beside an aside whose value could not be read",
    commit({ contents: [["any", "YQ=="]], asides: [{ key: "aside/web-storage/1", entry: { reason: "r", value: { text: "{", unparsed: true } } }] }),
    true,
  ],
  ["the sweep keeps every content while that aside is there", { op: "sweep" }, true],
  ["an action without a seq is refused", commit({ puts: [{ id: "x", status: "offline-queued" }] }), false],
  ["content that is not base64 is refused", commit({ contents: [["k", "not base64!"]] }), false],
  ["an aside that is not an object is refused", commit({ asides: [{ key: "aside/record/2", entry: "text" }] }), false],
  ["an action with an empty id is refused", commit({ puts: [action("", 40, "offline-queued")] }), false],
  ["an action with a seq below zero is refused", commit({ puts: [action("n", -1, "offline-queued")] }), false],
  ["a window with a leading zero is refused", window("01", "10"), false],
  ["a window of no rows is refused", window("0", "0"), false],
  ["a message with a member too many is refused", { op: "open", extra: "1" }, false],
  [
    "a record with a cache, and actions to find",
    commit({
      record: { schemaVersion: 1, cache },
      puts: [
        action("s1", 20, "complete", { payload: { subject: "Besprechung Café", body: "at ten o'clock" } }),
        action("s2", 21, "offline-queued", { type: "suite.create.odt", payload: { filename: "Café-Plan.odt", subject: 7 } }),
      ],
    }),
    true,
  ],
  ["a prefix without accents finds every kind, newest first", search("cafe"), true],
  ["several words must all match", search("besprech cafe"), true],
  ["a window across the kinds", search("cafe", "1", "1"), true],
  ["case and accents in the query", search("ZOË MÜLL"), true],
  ["a word inside punctuation", search("o'clock"), true],
  ["hostile text is only words", search('x" OR "cafe'), true],
  ["markup is only words", search("<b>bitte"), true],
  ["only strings are words", search("42 7"), true],
  ["a query without words finds nothing", search("* () – 📊"), true],
  ["a query over 1 KiB is refused", search("a".repeat(1025)), false],
  ["a search window of no rows is refused", search("a", "0", "0"), false],
  ["an action's place in the list", { op: "position", id: "s1" }, true],
  ["no such action", { op: "position", id: "nope" }, true],
  ["a cleared action is found no more", commit({ clearCompleted: true }), true],
  ["what is found after it", search("cafe"), true],
  ["what the store holds at the end", { op: "open" }, true],
  ["and what of it is not complete", { op: "active" }, true],
];

// The driver answers one line per message, in order.
function startDriver(folder) {
  const child = spawn(driverPath, [folder], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(line));
  const b64 = (text) => Buffer.from(text).toString("base64");
  return {
    ask(message) {
      const line = Object.entries(message).map(([name, value]) => `${b64(name)} ${b64(value)}`).join(" ");
      return new Promise((resolve) => {
        waiting.push((answer) => {
          const [status, body = ""] = answer.split(" ");
          resolve({ ok: status === "ok", text: Buffer.from(body, "base64").toString() });
        });
        child.stdin.write(`${line}\n`);
      });
    },
    end: () => new Promise((resolve) => {
      child.on("close", resolve);
      child.stdin.end();
    }),
  };
}

async function askStandIn(store, message) {
  try {
    return { ok: true, text: (await store.postMessage(message)) ?? "" };
  } catch (error) {
    return { ok: false, text: error.message };
  }
}

test("the stand-in answers every message as the host's store does", { skip: !fs.existsSync(driverPath) && `build ${path.relative(process.cwd(), driverPath)} first` }, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "store-protocol-"));
  const driver = startDriver(folder);
  const standIn = new WorkspaceStoreStandIn();
  try {
    for (const [what, message, succeeds] of operations) {
      const [host, stood] = [await driver.ask(message), await askStandIn(standIn, message)];
      assert.equal(host.ok, succeeds, `the host: ${what} (${host.text})`);
      assert.equal(stood.ok, succeeds, `the stand-in: ${what} (${stood.text})`);
      if (succeeds) assert.deepEqual(JSON.parse(stood.text), JSON.parse(host.text), what);
    }
  } finally {
    await driver.end();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
