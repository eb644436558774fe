"use strict";

// An in-memory stand-in of the host's workspace store, answering the page's `workspaceStore`
// messages as the host does: the same operations, the same answers (JSON text), one transaction per
// commit applied whole or not at all, in the order the messages came. tests/page/store-protocol
// runs one table of operations against this and against the host's own store, so the two cannot
// drift apart.
//
// `disk.full` fails every commit as a full disk does ("database or disk is full"); `disk.maxValue`
// fails a commit holding a value longer than that many characters (as JSON). `hold()` keeps the
// store busy, as a slow disk would, until the function it resolves with is called.

const newerVersion = "this workspace was saved by a newer version of Brightloom Groupware and is kept read-only";

class WorkspaceStoreStandIn {
  constructor({ disk = { full: false, maxValue: Infinity } } = {}) {
    this.disk = disk;
    this.record = new Map();
    this.actions = new Map();
    this.imports = new Map();
    this.held = [];
    this.readOnly = false;
    this.movedAside = "";
    // Whether the search index is still being built (after an upgrade or a repair), as the host
    // says in every search's answer.
    this.indexing = false;
    // Every commit the store was sent: { change, completed }.
    this.journal = [];
    this.queue = Promise.resolve();
  }

  /** Puts a workspace in place as an earlier run left it: the record, its actions, contents. */
  plant({ record, actions = [], imports = {}, asides = {} }) {
    if (record !== undefined) this.record.set("record", JSON.stringify(record));
    for (const [key, entry] of Object.entries(asides)) this.record.set(key, JSON.stringify(entry));
    for (const action of actions) this.actions.set(action.id, { seq: action.seq, status: action.status, json: JSON.stringify(action) });
    for (const [key, content] of Object.entries(imports)) this.imports.set(key, content);
  }

  /** The stored workspace as one value: the record with its queue, newest first; null without a record. */
  workspace() {
    const record = this.record.get("record");
    return record === undefined ? null : { ...JSON.parse(record), queue: this.sortedActions() };
  }

  sortedActions() {
    return [...this.actions.values()].sort((a, b) => b.seq - a.seq).map((row) => JSON.parse(row.json));
  }

  counts() {
    let complete = 0;
    for (const row of this.actions.values()) if (row.status === "complete") complete += 1;
    return { total: this.actions.size, complete };
  }

  async hold() {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    this.queue = this.queue.then(() => gate);
    return release;
  }

  /** The bridge handler's postMessage: answers in the order messages came. */
  postMessage(message) {
    const plain = JSON.parse(JSON.stringify(message));
    const answer = this.queue.then(() => this.answer(plain));
    this.queue = answer.then(
      () => {},
      () => {},
    );
    return answer;
  }

  answer(message) {
    const { op, ...members } = message;
    const shape = {
      open: [],
      active: [],
      commit: ["change"],
      commitPart: ["change"],
      window: ["offset", "limit"],
      search: ["query", "offset", "limit"],
      position: ["id"],
      contents: ["keys"],
      sweep: [],
      export: ["report"],
    }[op];
    const names = Object.keys(members).sort();
    if (!shape || names.join() !== [...shape].sort().join() || names.some((name) => typeof members[name] !== "string")) {
      throw new Error("workspaceStore refused the message's shape");
    }
    return this[`on_${op}`](members);
  }

  on_open() {
    this.held = [];
    // By key, as the host reads them.
    const asides = [...this.record]
      .filter(([key]) => key.startsWith("aside/"))
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([key, json]) => ({ key, entry: JSON.parse(json) }));
    const record = this.record.get("record");
    const seq = Math.max(0, ...[...this.actions.values()].map((row) => row.seq));
    return JSON.stringify({ readOnly: this.readOnly, movedAside: this.movedAside, record: record === undefined ? null : JSON.parse(record), asides, seq, counts: this.counts() });
  }

  on_active() {
    return JSON.stringify(this.sortedActions().filter((action) => action.status !== "complete"));
  }

  on_commitPart({ change }) {
    this.held.push(JSON.parse(change));
    return JSON.stringify({ held: this.held.length });
  }

  on_commit({ change }) {
    const parts = [...this.held, JSON.parse(change)];
    this.held = [];
    const entry = { change: parts.length === 1 ? parts[0] : parts, completed: false };
    this.journal.push(entry);
    if (this.readOnly) throw new Error(newerVersion);
    if (this.disk.full) throw new Error("the change could not be stored: database or disk is full");
    const record = new Map(this.record);
    const actions = new Map(this.actions);
    const imports = new Map(this.imports);
    for (const part of parts) apply(part, { record, actions, imports }, this.disk);
    Object.assign(this, { record, actions, imports });
    entry.completed = true;
    return JSON.stringify(this.counts());
  }

  on_window({ offset, limit }) {
    const [first, count] = windowOf(offset, limit);
    return JSON.stringify(this.sortedActions().slice(first, first + count));
  }

  // Every hit of the query, as the host's index finds them: the cached lists in their order, each
  // by place, then the actions newest first; counted by kind, answered a window at a time.
  on_search({ query, offset, limit }) {
    const [first, count] = windowOf(offset, limit);
    if (Buffer.byteLength(query, "utf8") > 1024) throw new Error("the query was refused: it is longer than 1 KiB");
    const words = searchWords(query);
    const counts = Object.fromEntries(searchKinds.map((kind) => [kind, 0]));
    const rows = [];
    const found = (kind, place, item, fields) => {
      if (words.length === 0 || !matchesEvery(words, indexedText(fields))) return;
      counts[kind] += 1;
      rows.push({ kind, place, item });
    };
    const record = this.record.get("record");
    const cache = record === undefined ? undefined : JSON.parse(record).cache;
    for (const kind of searchKinds.slice(0, -1)) {
      const list = isObject(cache) ? cache[kind] : undefined;
      if (!Array.isArray(list)) continue;
      list.forEach((entry, place) => {
        if (isObject(entry)) found(kind, place, entry, cacheFields[kind].map((name) => entry[name]));
      });
    }
    for (const action of this.sortedActions()) {
      const payload = isObject(action.payload) ? action.payload : {};
      found("actions", action.seq, action, [action.type, ...actionPayloadFields.map((name) => payload[name])]);
    }
    return JSON.stringify({ counts, indexing: this.indexing === true, rows: rows.slice(first, first + count) });
  }

  // The action's row in the Sync list: how many stored actions are newer.
  on_position({ id }) {
    const index = this.sortedActions().findIndex((action) => action.id === id);
    return JSON.stringify({ index: index < 0 ? null : index });
  }

  on_contents({ keys }) {
    const answer = {};
    for (const key of JSON.parse(keys)) answer[key] = this.imports.get(key) ?? null;
    return JSON.stringify(answer);
  }

  on_sweep() {
    const named = new Set(this.sortedActions().map((action) => action.contentKey));
    const asides = [...this.record].filter(([key]) => key.startsWith("aside/")).map(([, json]) => json);
    // As the host reads an aside: unparsed itself or in its value, and naming a key as it is or
    // escaped as JSON text has it.
    const unparsed = asides.some((json) => JSON.parse(json)?.unparsed === true || JSON.parse(json)?.value?.unparsed === true);
    const kept = [];
    for (const key of [...this.imports.keys()]) {
      const escaped = JSON.stringify(key).slice(1, -1);
      if (named.has(key) || unparsed || asides.some((json) => json.includes(key) || json.includes(escaped))) kept.push(key);
      else this.imports.delete(key);
    }
    return JSON.stringify(kept.sort());
  }

  on_export({ report }) {
    const parsed = JSON.parse(report);
    parsed.state.queue = this.sortedActions().map((action) =>
      this.imports.has(action.contentKey) ? { ...action, contentBytes: Buffer.from(this.imports.get(action.contentKey), "base64").length } : action,
    );
    this.exported = parsed;
    return "/exports/brightloom-groupware-diagnostics.json";
  }
}

// Whole numbers as String(n) writes them: digits alone, no leading zero; a window of 1 to 1000 rows.
function windowOf(offset, limit) {
  const number = /^(0|[1-9]\d{0,14})$/;
  if (!number.test(offset) || !number.test(limit) || Number(limit) < 1 || Number(limit) > 1000) throw new Error("workspaceStore refused the message's shape");
  return [Number(offset), Number(limit)];
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// What the index holds of each kind: the cached lists by their name in the record's cache, in the
// order an answer lists them, then the actions; the fields whose text is indexed.
const searchKinds = ["mail", "files", "rooms", "calendar", "contacts", "actions"];
const cacheFields = {
  mail: ["from", "subject", "preview"],
  files: ["name"],
  rooms: ["name", "description"],
  calendar: ["title", "detail"],
  contacts: ["name", "email"],
};
const actionPayloadFields = ["subject", "body", "message", "title", "filename"];

// The index's tokens: runs of letters, digits and private-use characters, compared case-folded
// and without diacritics ("Café" is "cafe"). Folded one character at a time, as the index does: a
// capital sigma is "σ" wherever it stands.
function foldedTokens(text) {
  let folded = "";
  for (const character of text) folded += character.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
  return folded.match(/[\p{L}\p{N}\p{Co}]+/gu) ?? [];
}

// An item's text: its string fields, joined by spaces; anything else is not indexed.
function indexedText(fields) {
  return foldedTokens(fields.filter((field) => typeof field === "string").join(" "));
}

// The query's words, split at white space, each the tokens of a phrase; a word with no token is
// left out.
function searchWords(query) {
  return query
    .split(/\s+/u)
    .map(foldedTokens)
    .filter((tokens) => tokens.length > 0);
}

// Every word must match: its tokens adjacent in the item's, the last by prefix, the others whole.
function matchesEvery(words, tokens) {
  return words.every((word) =>
    tokens.some((_, start) =>
      word.every((token, i) => {
        const found = tokens[start + i];
        return found !== undefined && (i === word.length - 1 ? found.startsWith(token) : found === token);
      }),
    ),
  );
}

function tooLong(value, disk) {
  return JSON.stringify(value).length > disk.maxValue;
}

// One change in the order the host applies it: the record, what is set aside, the actions, the
// contents, then what goes (deleted actions, every complete one).
function apply(change, { record, actions, imports }, disk) {
  const full = () => new Error("the change could not be stored: database or disk is full");
  if (change.record !== undefined) {
    if (tooLong(change.record, disk)) throw full();
    record.set("record", JSON.stringify(change.record));
  }
  for (const { key, entry } of change.asides ?? []) {
    if (typeof key !== "string" || !key.startsWith("aside/")) throw new Error("an aside's key must begin with aside/");
    if (typeof entry !== "object" || entry === null || Array.isArray(entry)) throw new Error("an aside's entry must be an object");
    if (!record.has(key)) record.set(key, JSON.stringify(entry));
  }
  for (const action of change.puts ?? []) {
    if (typeof action?.id !== "string" || action.id === "" || !Number.isSafeInteger(action.seq) || action.seq < 0 || typeof action.status !== "string") {
      throw new Error("a stored action needs a text id, a whole-number seq from 0 and a text status");
    }
    if (tooLong(action, disk)) throw full();
    for (const [id, row] of actions) {
      if (id !== action.id && row.seq === action.seq) throw new Error("UNIQUE constraint failed: actions.seq");
    }
    actions.set(action.id, { seq: action.seq, status: action.status, json: JSON.stringify(action) });
  }
  for (const [key, content] of change.contents ?? []) {
    if (typeof key !== "string" || typeof content !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(content)) throw new Error("an import's content must be base64 text");
    if (content.length > disk.maxValue) throw full();
    imports.set(key, content);
  }
  for (const id of change.deletes ?? []) {
    const row = actions.get(id);
    if (row === undefined) continue;
    const contentKey = JSON.parse(row.json).contentKey;
    if (typeof contentKey === "string") imports.delete(contentKey);
    actions.delete(id);
  }
  if (change.clearCompleted === true) {
    for (const [id, row] of actions) {
      if (row.status !== "complete") continue;
      const contentKey = JSON.parse(row.json).contentKey;
      if (typeof contentKey === "string") imports.delete(contentKey);
      actions.delete(id);
    }
  }
}

module.exports = { WorkspaceStoreStandIn };
