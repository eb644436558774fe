// The workspace is kept by the host, in a SQLite database it owns, reached through the bridge's
// `workspaceStore` handler: the page sends what changed and never SQL. The host runs every
// operation in the order the page sent it, one transaction per change, and answers a change only
// once it is on disk; a failure says why, and the change is taken back or marked unsaved.
//
// The page holds what it works on, not the history: the record, every action that is not complete
// (what sync and reconciliation need) and the rows of the queue list in view. An action that
// became complete leaves memory once it was handed over; the list reads its window from the store,
// and the counter comes from the store's answers.
//
// The two places earlier releases kept the workspace, the engine's IndexedDB and before it web
// storage, are read at every start where they are found and moved in, in one transaction; they are
// removed only once that transaction committed. This module is the only one that touches any of
// them. It never draws: what it changes by itself goes to the one listener the workspace registers.

import { isRecord, messageOf, now, text } from "./values.mjs";
import { legacyStorageKey } from "./content.mjs";
import { asideEntry, mergeLegacyRecord, pairs, readStoredWorkspace, recordKey, schemaVersion, workspaceFrom, legacyWorkspace } from "./record.mjs";
import { isQuotaError, notices, replaceState, state, stateWithoutToken } from "./state.mjs";

// Where the previous releases kept the workspace and the imported contents.
const previousDatabaseName = "brightloom.groupware";
const previousContentDatabaseName = "brightloom.groupware.imports";
const previousContentStoreName = "contents";
// How long a failed write waits before it is tried again: at first, and at most.
const retryDelaysMs = [2_000, 60_000];
// A move-in larger than the host takes in one message goes in parts that the host applies in the
// transaction of the last one. A character of JSON text is at most three bytes of UTF-8, and the
// host takes 16 MiB.
const movePartCharacters = 4 * 1024 * 1024;
// The queue list reads the store this many rows at a time, and keeps the blocks this many either
// side of the one last read.
const rowsPerRead = 100;
const keptBlocksAround = 4;

// A queued action whose stored form is unknown after a failed write: it is written again.
const unsavedEntry = Symbol("unsaved");

// Who hears what storage changed by itself: `changed()` after the notices or the stored queue
// changed (a write failed or caught up, rows of the list were read).
let listener = { changed() {} };

export function listenToStorage(heard) {
  listener = heard;
}

export const storage = {
  // The host's handler, or null without one (a plain browser): then nothing is kept.
  bridge: null,
  // Whether changes may be written; `problem` says why not.
  writable: false,
  problem: "",
  // The name of a damaged database file the host moved aside, for the banners and the export.
  movedAside: "",
  // The record's JSON as last handed over; null when what the disk holds is not known.
  record: null,
  // id → the action in memory as last handed over (or unsavedEntry).
  handed: new Map(),
  // A copy of `state.queue` as last handed over, or null when what it holds is not all on its way
  // to disk (see planWrite).
  handedQueue: null,
  // Changes a failed write was to make that memory no longer holds: actions that became complete
  // (and left memory), deletions, import contents, a clear. They go with the next write.
  unsavedPuts: new Map(),
  unsavedDeletes: new Set(),
  unsavedContents: new Map(),
  clearPending: false,
  // id → the write that last handed over an action that has left memory, so that only the latest
  // hand-over of it is retried when it fails.
  lastPut: new Map(),
  writes: 0,
  // A move-in whose transaction has not committed: its parts go with every write until one does.
  moveIn: null,
  // The read of the unfinished actions behind the first drawing (readActive), and why it failed.
  activeRead: Promise.resolve(true),
  activeIsRead: true,
  unreadProblem: "",
  // The stored queue's counts, as the host last answered them.
  counts: { total: 0, complete: 0 },
  // Bumped at every change on disk: the list's rows read before are read again.
  generation: 0,
  seq: 0,
  // What was set aside: { key, reason, at, size, text, unparsed }.
  asides: [],
  // The last write handed over; the host answers them in the order they were sent.
  writing: Promise.resolve(true),
  retry: null,
  retryDelay: 0,
};

function ask(message) {
  try {
    return Promise.resolve(storage.bridge.postMessage(message));
  } catch (error) {
    return Promise.reject(error);
  }
}

async function askJson(message) {
  return JSON.parse(await ask(message));
}

function readLegacyText() {
  try {
    return globalThis.localStorage?.getItem(legacyStorageKey) ?? null;
  } catch {
    return null;
  }
}

// An IndexedDB database of an earlier release, or null when there is none (it is not created by
// looking) or it cannot be opened.
function openPrevious(name) {
  return new Promise((resolve) => {
    let request;
    try {
      if (!globalThis.indexedDB) return resolve(null);
      request = indexedDB.open(name);
    } catch {
      resolve(null);
      return;
    }
    request.onupgradeneeded = () => request.transaction.abort();
    request.onerror = (event) => {
      event.preventDefault?.();
      resolve(null);
    };
    request.onblocked = () => resolve(null);
    request.onsuccess = () => resolve(request.result);
  });
}

// Every entry of each named store as [key, value] pairs, in one read transaction; a store the
// database lacks reads empty.
function readStores(database, names) {
  return new Promise((resolve, reject) => {
    const present = names.filter((name) => database.objectStoreNames.contains(name));
    const read = Object.fromEntries(names.map((name) => [name, []]));
    if (present.length === 0) return resolve(read);
    const transaction = database.transaction(present, "readonly");
    for (const name of present) {
      const store = transaction.objectStore(name);
      const keys = store.getAllKeys();
      store.getAll().onsuccess = (event) => (read[name] = pairs(keys.result, event.target.result));
    }
    transaction.oncomplete = () => resolve(read);
    transaction.onabort = () => reject(transaction.error || new Error("the earlier workspace could not be read"));
  });
}

// What the previous release kept in IndexedDB, or null when it kept nothing there.
async function readPreviousRelease() {
  const workspace = await openPrevious(previousDatabaseName);
  const contents = await openPrevious(previousContentDatabaseName);
  if (workspace === null && contents === null) return null;
  const previous = { workspace: [], queue: [], imports: [] };
  try {
    if (workspace !== null) Object.assign(previous, await readStores(workspace, ["workspace", "queue", "imports"]));
    if (contents !== null) previous.imports.push(...(await readStores(contents, [previousContentStoreName]))[previousContentStoreName]);
  } finally {
    workspace?.close();
    contents?.close();
  }
  return previous;
}

function removePreviousRelease(previous, legacyText) {
  try {
    if (legacyText !== null) localStorage.removeItem(legacyStorageKey);
  } catch {
    // Merged again at the next start: adding by id, the newer copy winning, makes that harmless.
  }
  if (previous !== null) {
    indexedDB.deleteDatabase(previousDatabaseName);
    indexedDB.deleteDatabase(previousContentDatabaseName);
  }
}

// Whether a value can be written as JSON: engine storage took values JSON cannot hold (a BigInt, a
// cycle), which are set aside rather than stop the start-up.
function writableAsJson(value) {
  try {
    JSON.stringify(value);
    return true;
  } catch {
    return false;
  }
}

function isBase64(value) {
  return typeof value === "string" && value.length % 4 === 0 && /^[A-Za-z0-9+/]*={0,2}$/.test(value);
}

function asideValue(value) {
  return writableAsJson(value) ? value : { text: describeUnwritable(value), unparsed: true };
}

// Its text with every BigInt written as its digits, so that what is set aside keeps every member;
// a value JSON cannot write for another reason (a cycle) as String() has it.
function describeUnwritable(value) {
  try {
    return JSON.stringify(value, (key, member) => (typeof member === "bigint" ? member.toString() : member));
  } catch {
    try {
      return String(value);
    } catch {
      return "";
    }
  }
}

// At start-up, before anything is drawn: asks the host for the workspace (the record, the actions
// that are not complete, the counts), moves in what earlier releases kept elsewhere and sets aside
// what cannot be read. Never throws: without a store the page shows what it can and keeps nothing.
export async function openWorkspace() {
  const legacyText = readLegacyText();
  storage.bridge = globalThis.webkit?.messageHandlers?.workspaceStore ?? null;
  if (storage.bridge === null) {
    unopened(new Error("this window has no workspace store"), legacyText);
    return;
  }
  // Beside the host's answer: whether an earlier release left a workspace in IndexedDB.
  const previousRead = readPreviousRelease().catch(() => null);
  let opened;
  try {
    opened = await askJson({ op: "open" });
    // For the benchmarks: where the time before the first drawing goes.
    performance.mark?.("workspace-read");
  } catch (error) {
    storage.bridge = null;
    unopened(error, legacyText);
    return;
  }
  const at = now();
  storage.movedAside = typeof opened.movedAside === "string" ? opened.movedAside : "";
  storage.counts = countsFrom(opened.counts);
  const asideEntries = Array.isArray(opened.asides) ? opened.asides.map((aside) => [aside?.key, aside?.entry]) : [];
  const stored = readStoredWorkspace(opened.record == null ? asideEntries : [[recordKey, opened.record], ...asideEntries], [], at);
  storage.asides = stored.asides;
  storage.seq = Number.isSafeInteger(opened.seq) ? opened.seq : 0;
  if (opened.readOnly === true || stored.newer) {
    // A newer version's workspace is shown as far as it can be, and never written.
    storage.problem = newerWorkspaceNotice;
    replaceState(workspaceFrom(stored.record, []));
    readActiveBehind();
    return;
  }
  storage.writable = true;
  const previous = await previousRead;
  if (previous === null && legacyText === null && stored.setAside.length === 0) {
    showStored(stored.record);
    readActiveBehind();
    return;
  }
  // Moving in merges by id with what the store holds: the unfinished actions are read first.
  let active;
  try {
    active = await askJson({ op: "active" });
  } catch (error) {
    storage.writable = false;
    unopened(error, legacyText);
    return;
  }
  moveIn(stored, Array.isArray(active) ? active.filter(isStoredAction) : [], previous, legacyText, at);
}

function isStoredAction(action) {
  return isRecord(action) && typeof action.id === "string";
}

function showStored(record) {
  replaceState(workspaceFrom(record, []));
  const heldToken = isRecord(record?.session) && "offlineToken" in record.session;
  // A record that holds a session token (written by hand, or by a build that kept it) is written
  // again without it at the first change; so is a workspace without a record.
  storage.record = record === null || heldToken ? null : recordText();
}

// The actions that are not complete, read behind the first drawing: ten thousand of them are
// megabytes the window need not wait for. They go below any action queued meanwhile (newer, by
// seq); until they are here, nothing that needs them runs (whenActiveRead). Resolves with whether
// they were read.
async function readActive() {
  let active;
  try {
    active = await askJson({ op: "active" });
  } catch (error) {
    storage.unreadProblem = `Unfinished actions could not be read (${messageOf(error)}). Sync checks wait until they can be: start the app again.`;
    listener.changed();
    return false;
  }
  const inMemory = new Set(state.queue.map((action) => action?.id));
  const read = (Array.isArray(active) ? active : []).filter((action) => isStoredAction(action) && !inMemory.has(action.id));
  for (const action of read) storage.handed.set(action.id, action);
  storage.handedQueue = null;
  if (read.length > 0) {
    const seq = (action) => (Number.isFinite(action?.seq) ? action.seq : 0);
    state.queue = [...state.queue, ...read].sort((a, b) => seq(b) - seq(a));
    listener.changed();
  }
  // For the benchmarks: when every unfinished action was in memory.
  performance.mark?.("active-read");
  return true;
}

function readActiveBehind() {
  storage.activeIsRead = false;
  storage.activeRead = readActive().then((read) => {
    storage.activeIsRead = read;
    return read;
  });
}

// Resolves with true once memory holds every action that is not complete, false when it never
// will in this run.
export function whenActiveRead() {
  return storage.activeRead;
}

// Whether memory holds every action that is not complete: then nothing need wait for it.
export function activeIsRead() {
  return storage.activeIsRead;
}

// The earlier places' workspace laid over the stored one, by the rules of every move-in: queued
// actions by id, the newer copy winning (the earlier places' copies are newer: an earlier release
// that ran after the last move-in wrote them), newest first above every stored action; imports
// move with their actions. The whole goes to the host as one transaction, with the first write.
function moveIn(stored, active, previous, legacyText, at) {
  const setAside = [...stored.setAside];
  const asides = [];
  let base = { record: stored.record, queue: [], seq: storage.seq, setAside: [] };
  const contents = [];
  if (previous !== null) {
    const earlier = readStoredWorkspace(previous.workspace, previous.queue, at);
    for (const [key, value] of previous.workspace) {
      // The store keeps an entry as an object, and refuses the whole move-in over one that is not.
      if (typeof key === "string" && key.startsWith("aside/")) asides.push({ key, entry: isRecord(value) ? asideValue(value) : { value: asideValue(value) } });
    }
    setAside.push(...earlier.setAside);
    let record = stored.record;
    if (earlier.record !== null && !earlier.newer && writableAsJson(earlier.record)) record = earlier.record;
    else if (earlier.record !== null) setAside.push({ key: `aside/record/${at}`, reason: "The workspace record an earlier version kept could not be read.", value: earlier.record });
    const queue = [];
    for (const action of earlier.queue) {
      if (writableAsJson(action)) queue.push(action);
      else setAside.push({ key: `aside/queue/${action.id}/${at}`, reason: "A queued action an earlier version kept could not be read.", value: action });
    }
    // Above every stored action, in the order they had.
    const count = queue.length;
    base = { record, queue: queue.map((action, index) => ({ ...action, seq: storage.seq + count - index })), seq: storage.seq + count, setAside: [] };
    for (const [key, content] of previous.imports) {
      if (typeof key === "string" && typeof content === "string") contents.push([key, content]);
    }
  }
  const merged = mergeLegacyRecord(base, legacyText, at);
  // The store keeps each action's status as text, and refuses the whole move-in over one without:
  // an earlier version's action may hold any value there, kept as the text the page shows of it.
  merged.queue = merged.queue.map((action) => (typeof action.status === "string" ? action : { ...action, status: text(action.status) }));
  contents.push(...merged.contents);
  // The store keeps a content as the bytes its base64 names and refuses the whole move-in over one
  // that is not base64: such a content is set aside as it was.
  for (const [key, content] of contents.splice(0)) {
    if (typeof key === "string" && key !== "" && isBase64(content)) contents.push([key, content]);
    else merged.setAside.push({ key: `aside/import/${String(key)}/${at}`, reason: "An imported file an earlier version kept could not be read.", value: { text: describeUnwritable(content) } });
  }
  setAside.push(...merged.setAside);
  for (const { key, reason, value } of setAside) asides.push({ key, entry: { reason, setAsideAt: at, value: asideValue(value) } });
  storage.asides = [...storage.asides, ...setAside.map(({ key, reason, value }) => asideEntry(key, reason, at, asideValue(value)))];
  storage.seq = Math.max(storage.seq, merged.seq);

  const moved = new Set(merged.queue.map((action) => action.id));
  const kept = [...merged.queue.filter((action) => action.status !== "complete"), ...active.filter((action) => !moved.has(action.id))];
  kept.sort((a, b) => b.seq - a.seq);
  replaceState(workspaceFrom(merged.record, kept));
  // Nothing of the move-in is known to be on disk: every action in memory is written with it.
  storage.record = null;
  for (const action of state.queue) storage.handed.set(action.id, moved.has(action.id) ? unsavedEntry : action);
  storage.moveIn = {
    parts: moveInParts(merged.queue.filter((action) => action.status === "complete"), asides, contents),
    done: () => removePreviousRelease(previous, legacyText),
  };
}

// The move-in's own part of the change, cut into messages the host takes: the complete actions
// (memory holds the others, which every write until the move-in committed carries), what is set
// aside, and the contents.
function moveInParts(complete, asides, contents) {
  const parts = [];
  let part = { puts: [], asides: [], contents: [] };
  let size = 0;
  const add = (member, value) => {
    const length = JSON.stringify(value).length;
    if (size + length > movePartCharacters && size > 0) {
      parts.push(part);
      part = { puts: [], asides: [], contents: [] };
      size = 0;
    }
    part[member].push(value);
    size += length;
  };
  for (const action of complete) add("puts", action);
  for (const aside of asides) add("asides", aside);
  for (const content of contents) add("contents", content);
  parts.push(part);
  return parts;
}

function unopened(error, legacyText) {
  storage.problem = `The workspace could not be opened on this device (${messageOf(error)}), so nothing you change is kept after the app closes, and nothing stored was changed.`;
  replaceState(legacyWorkspace(legacyText));
}

function countsFrom(value) {
  const count = (member) => (Number.isSafeInteger(value?.[member]) && value[member] >= 0 ? value[member] : 0);
  return { total: count("total"), complete: count("complete") };
}

// How many actions are queued, as the counter says it: those stored, or without a store those in
// memory.
export function queuedCount() {
  return String(storage.bridge === null ? state.queue.length : storage.counts.total);
}

const newerWorkspaceNotice =
  "This workspace was saved by a newer version of Brightloom Groupware. This version shows it but keeps none of your changes, so that nothing the newer version stored is overwritten. Start the newer version to go on working.";

// The record as stored: the workspace without its queue and without the token, with its format.
function recordText() {
  const { queue, ...record } = stateWithoutToken();
  return JSON.stringify({ ...record, schemaVersion });
}

function isComplete(action) {
  return isRecord(action) && action.status === "complete";
}

// What changed since the last hand-over, or null when nothing did. Throws when the record cannot be
// serialised (the caller counts that as a failed write). Memory holds the actions that are not
// complete; the queue is compared with the copy of it last handed over: the newest and oldest
// entries that are the same records in both are skipped, and only the part between is looked up,
// so that a change costs what it changed, not the length of the queue. Without that copy (at
// first, and after a failed write) every action is compared with what was handed over of it.
function planWrite(change = {}) {
  const record = recordText();
  const queue = state.queue;
  const before = storage.handedQueue;
  let first = 0;
  let end = queue.length;
  let endBefore = before?.length ?? 0;
  if (before !== null) {
    while (first < end && first < endBefore && queue[first] === before[first]) first += 1;
    while (end > first && endBefore > first && queue[end - 1] === before[endBefore - 1]) {
      end -= 1;
      endBefore -= 1;
    }
  }
  const puts = [];
  const changed = new Set();
  for (let index = first; index < end; index += 1) {
    const action = queue[index];
    if (!isRecord(action) || typeof action.id !== "string") continue;
    changed.add(action.id);
    if (storage.handed.get(action.id) !== action) puts.push(action);
  }
  // Ids handed over that may no longer be in memory: those of the part that changed, or every one.
  const candidates = before === null ? [...storage.handed.keys()] : before.slice(first, endBefore).map((action) => action?.id);
  const gone = candidates.filter((id) => storage.handed.has(id) && !changed.has(id));
  if (gone.length > 0) {
    // An id is meant to be queued once, but a stored queue may hold one twice.
    const left = new Set(gone);
    for (const action of queue) left.delete(action?.id);
    gone.length = 0;
    gone.push(...left);
  }
  const inMemory = (id) => changed.has(id) || (storage.handed.has(id) && !gone.includes(id));
  for (const [id, action] of storage.unsavedPuts) {
    if (!inMemory(id)) puts.push(action);
  }
  const deletes = [...storage.unsavedDeletes, ...gone];
  const deleted = new Set(deletes);
  const contents = [...storage.unsavedContents].filter(([key]) => !deleted.has(key));
  contents.push(...(change.contents ?? []));
  const clear = change.clearCompleted === true || storage.clearPending;
  const moving = storage.moveIn !== null;
  if (record === storage.record && puts.length === 0 && deletes.length === 0 && contents.length === 0 && !clear && !moving) return null;
  return { record: record === storage.record ? null : record, puts, deletes, contents, clear, moveIn: storage.moveIn, serial: 0 };
}

// The plan as the host's change: JSON text, the record as it was serialised.
function changeText(plan, part = {}) {
  const members = [];
  if (plan.record !== null) members.push(`"record":${plan.record}`);
  const puts = [...(part.puts ?? []), ...plan.puts];
  const asides = part.asides ?? [];
  const contents = [...(part.contents ?? []), ...plan.contents];
  if (puts.length > 0) members.push(`"puts":${JSON.stringify(puts)}`);
  if (asides.length > 0) members.push(`"asides":${JSON.stringify(asides)}`);
  if (contents.length > 0) members.push(`"contents":${JSON.stringify(contents)}`);
  if (plan.deletes.length > 0) members.push(`"deletes":${JSON.stringify(plan.deletes)}`);
  if (plan.clear) members.push(`"clearCompleted":true`);
  return `{${members.join(",")}}`;
}

// Sends the plan: one commit, or with a move-in the move-in's parts first, each held by the host
// until the last commits them all in one transaction.
function send(plan) {
  if (plan.moveIn === null) return ask({ op: "commit", change: changeText(plan) });
  const parts = plan.moveIn.parts;
  const held = parts.slice(0, -1).map((part) => ask({ op: "commitPart", change: changeText({ record: null, puts: [], deletes: [], contents: [], clear: false }, part) }));
  const last = ask({ op: "commit", change: changeText(plan, parts.at(-1)) });
  return Promise.all([...held, last]).then((answers) => answers.at(-1));
}

// What memory holds as handed over once the plan is on its way. Actions that became complete leave
// memory: the store keeps them, and the list reads them from there.
function handOver(plan) {
  if (plan.record !== null) storage.record = plan.record;
  for (const action of plan.puts) {
    storage.unsavedPuts.delete(action.id);
    if (isComplete(action)) {
      storage.handed.delete(action.id);
      storage.lastPut.set(action.id, plan.serial);
    } else {
      storage.handed.set(action.id, action);
    }
  }
  for (const id of plan.deletes) {
    storage.handed.delete(id);
    storage.unsavedDeletes.delete(id);
  }
  storage.unsavedContents.clear();
  storage.clearPending = false;
  if (plan.puts.some(isComplete)) state.queue = state.queue.filter((action) => !isComplete(action));
  storage.handedQueue = state.queue.slice();
  // An action replaced in place leaves the queue's array and length as they were: the list's rows
  // look memory's copies up anew.
  if (plan.puts.length > 0) rows.memoryOf = null;
}

// Hands the changes in `state` to the host. `change` may carry `contents` ([key, base64] to store
// with it), `clearCompleted` (every complete action goes, with its content), `takeBack` (undoes
// the change in memory; answers whether it could), `added` (the ids of new actions) and `what`
// (names the change for the user). Resolves with whether the change is on disk; never rejects.
export function writeWorkspace(change = {}) {
  if (!storage.writable) {
    // Without a store nothing prunes the queue: what it shows stays in memory.
    return Promise.resolve(false);
  }
  let plan;
  try {
    plan = planWrite(change);
  } catch (error) {
    writeFailed(null, change, error);
    return Promise.resolve(false);
  }
  if (plan === null) return storage.writing;
  storage.writes += 1;
  plan.serial = storage.writes;
  handOver(plan);
  const written = send(plan).then(
    (answer) => {
      writeCompleted(plan, answer);
      return true;
    },
    (error) => {
      writeFailed(plan, change, error);
      return false;
    },
  );
  storage.writing = written;
  return written;
}

function writeCompleted(plan, answer) {
  storage.retryDelay = 0;
  try {
    storage.counts = countsFrom(JSON.parse(answer));
  } catch {
    // The counts stay as they were until the next answer.
  }
  for (const action of plan.puts) {
    if (storage.lastPut.get(action.id) === plan.serial) storage.lastPut.delete(action.id);
  }
  if (plan.moveIn !== null && storage.moveIn === plan.moveIn) {
    storage.moveIn = null;
    plan.moveIn.done();
  }
  storage.generation += 1;
  if (notices.unsaved && pendingPlan() === null) notices.unsaved = null;
  listener.changed();
}

function pendingPlan() {
  try {
    return planWrite();
  } catch (error) {
    return { error };
  }
}

// A failed write wrote nothing. What it was to write is marked for writing again, unless the
// change is taken back; either way the banners say so. What the disk holds of the record is no
// longer known, so the record is written again with the next write.
function writeFailed(plan, change, error) {
  storage.handedQueue = null;
  if (plan?.moveIn && storage.moveIn === plan.moveIn && /\brefused\b/.test(messageOf(error))) {
    // The store refused what moved in, which writing it again cannot change: the earlier places
    // keep it for the next start, and this run's changes are written without it.
    storage.moveIn = null;
    storage.problem = `What an earlier version kept could not be moved into the workspace (${messageOf(error)}). It stays where it was, and the next start tries again.`;
  }
  if (plan) {
    if (plan.record !== null) storage.record = null;
    for (const action of plan.puts) {
      if (storage.handed.get(action.id) === action) storage.handed.set(action.id, unsavedEntry);
      else if (storage.lastPut.get(action.id) === plan.serial) storage.unsavedPuts.set(action.id, action);
    }
    for (const id of plan.deletes) {
      if (!storage.handed.has(id)) storage.unsavedDeletes.add(id);
    }
    for (const [key, content] of plan.contents) storage.unsavedContents.set(key, content);
    if (plan.clear) storage.clearPending = true;
  }
  if (change.takeBack?.() === true) {
    notices.notKept = `${change.what || "The latest change"} was not kept: ${whyNotWritten(error)}`;
    // A new action the failed write was to add never reached the disk, nor did its content.
    for (const id of change.added ?? []) {
      if (storage.handed.get(id) === unsavedEntry) storage.handed.delete(id);
      storage.unsavedContents.delete(id);
    }
  }
  notices.unsaved = pendingPlan() === null ? null : error;
  if (notices.unsaved) retryLater();
  listener.changed();
}

function retryLater() {
  if (storage.retry !== null) return;
  const [first, most] = retryDelaysMs;
  storage.retryDelay = storage.retryDelay === 0 ? first : Math.min(storage.retryDelay * 2, most);
  storage.retry = setTimeout(() => {
    storage.retry = null;
    if (notices.unsaved) writeWorkspace();
  }, storage.retryDelay);
}

function isFullDisk(error) {
  return isQuotaError(error) || /\b(full|space|quota)\b/i.test(messageOf(error));
}

// SQLite names a full disk ("database or disk is full"); any other failure to write is most often
// one too, and gets the same advice.
function whyNotWritten(error) {
  return isFullDisk(error)
    ? "there is no room left on this device to store it. Free some disk space, or run a sync check and clear completed actions, then try again."
    : `this device could not write it to disk, most often because the disk is full (${messageOf(error)}). Free some disk space, then try again.`;
}

export function describeUnsaved(error) {
  const why = isFullDisk(error) ? "there is no room left on this device" : `the disk may be full: ${messageOf(error)}`;
  return `The latest changes are not saved on this device yet (${why}). The app keeps trying; keep it open until this message goes.`;
}

export function describeAsides() {
  if (storage.asides.length === 0) return "";
  const keys = storage.asides.map((aside) => aside.key);
  const named = keys.length > 3 ? `${keys.slice(0, 3).join(", ")} and ${keys.length - 3} more` : keys.join(", ");
  return `Part of the stored workspace could not be read, so it was set aside and kept, not overwritten: ${named}. Export diagnostics and send the file to support.`;
}

export function describeMovedAside() {
  if (!storage.movedAside) return "";
  return `The workspace file could not be read, so it was moved aside as ${storage.movedAside} and kept, not deleted; this workspace starts anew. Export diagnostics and send the file to support.`;
}

// The seq of a new action: above every action stored or merged.
export function nextSeq() {
  storage.seq += 1;
  return storage.seq;
}

// Whether changes reach the disk at all.
export function canStore() {
  return storage.writable;
}

// Resolves once every write handed over so far has ended.
export function whenWritten() {
  return storage.writing;
}

// The contents under `keys`, as a map; a key without content maps to undefined.
export async function readImportContents(keys) {
  if (storage.bridge === null) throw new Error("the workspace is not open");
  const read = await askJson({ op: "contents", keys: JSON.stringify(keys) });
  return new Map(keys.map((key) => [key, typeof read?.[key] === "string" ? read[key] : undefined]));
}

// Removes contents that no stored action refers to (a kill can leave them) and resolves with the
// keys that stay. Contents whose write is still to be retried are not on disk, and stay.
export async function sweepImportContents() {
  if (!storage.writable) throw new Error("the workspace is not kept");
  await storage.writing;
  const kept = new Set(await askJson({ op: "sweep" }));
  for (const key of storage.unsavedContents.keys()) kept.add(key);
  for (const part of storage.moveIn?.parts ?? []) {
    for (const [key] of part.contents) kept.add(key);
  }
  return kept;
}

// The diagnostics export, written by the host from the store beside `report` (whose state names no
// queue): resolves with where it was written.
export function exportFromStore(report) {
  return ask({ op: "export", report: JSON.stringify(report) });
}

// A window of the stored queue, newest first; without a store, of the queue in memory.
export async function readStoredQueue(offset = 0, limit = 100) {
  if (storage.bridge === null) return state.queue.slice(offset, offset + limit);
  return askJson({ op: "window", offset: String(offset), limit: String(limit) });
}

// A window of what the store's search index finds for `query`: { counts (by kind), indexing (the
// index is still being built, so hits may be missing), rows ([{ kind, place, item }]) }. Search
// asks the store alone, never the service: it works offline, over everything kept here.
export async function searchStore(query, offset, limit) {
  if (storage.bridge === null) throw new Error("nothing is kept on this device to search");
  return askJson({ op: "search", query, offset: String(offset), limit: String(limit) });
}

// The stored action's row in the queue list (how many stored actions are newer), or null when no
// stored action has that id.
export async function storedActionIndex(id) {
  if (storage.bridge === null) {
    const index = state.queue.findIndex((action) => action?.id === id);
    return index < 0 ? null : index;
  }
  const answer = await askJson({ op: "position", id: String(id) });
  return Number.isSafeInteger(answer?.index) && answer.index >= 0 ? answer.index : null;
}

// The queue list's rows, read from the store a window at a time. `at(index)` answers what was last
// read there (memory's copy of an action that is not complete, which may be newer), or undefined
// while it is read; `want(first, last)` reads what a drawing needs and is not read for the current
// generation, and tells the listener when it came.
const rows = { blocks: new Map(), reading: new Set(), memory: null, memoryOf: null, memoryLength: -1 };

function memoryById() {
  if (rows.memoryOf !== state.queue || rows.memoryLength !== state.queue.length) {
    rows.memory = new Map(state.queue.filter(isRecord).map((action) => [action.id, action]));
    rows.memoryOf = state.queue;
    rows.memoryLength = state.queue.length;
  }
  return rows.memory;
}

export const storedQueue = {
  get length() {
    return storage.bridge === null ? state.queue.length : storage.counts.total;
  },
  at(index) {
    if (storage.bridge === null) return state.queue[index];
    const stored = rows.blocks.get(Math.floor(index / rowsPerRead))?.rows[index % rowsPerRead];
    // News a failed write is still to store (an action that became complete) is shown, not the
    // row the disk still holds.
    return isRecord(stored) ? (memoryById().get(stored.id) ?? storage.unsavedPuts.get(stored.id) ?? stored) : stored;
  },
  want(first, last) {
    if (storage.bridge === null) return;
    for (let block = Math.floor(first / rowsPerRead); block * rowsPerRead < last; block += 1) {
      const read = rows.blocks.get(block);
      const key = `${block}/${storage.generation}`;
      if ((read && read.generation === storage.generation) || rows.reading.has(key)) continue;
      rows.reading.add(key);
      const generation = storage.generation;
      askJson({ op: "window", offset: String(block * rowsPerRead), limit: String(rowsPerRead) }).then(
        (answer) => {
          rows.reading.delete(key);
          const current = rows.blocks.get(block);
          if (Array.isArray(answer) && (!current || current.generation <= generation)) {
            rows.blocks.set(block, { rows: answer, generation });
            // Only the rows near the view stay: scrolled through, a year of work would all be held.
            for (const kept of rows.blocks.keys()) {
              if (Math.abs(kept - block) > keptBlocksAround) rows.blocks.delete(kept);
            }
            listener.changed();
          }
        },
        () => rows.reading.delete(key),
      );
    }
  },
};
