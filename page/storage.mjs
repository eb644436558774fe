import { isRecord, messageOf, now } from "./values.mjs";
import { legacyStorageKey } from "./content.mjs";
import { asideEntry, legacyWorkspace, mergeLegacyRecord, pairs, readStoredWorkspace, recordKey, schemaVersion, workspaceFrom } from "./record.mjs";
import { isQuotaError, notices, queuedRecords, replaceState, state, stateWithoutToken } from "./state.mjs";

// The workspace is kept in the page origin's IndexedDB, in one database of three stores:
// - `workspace`: the record without its queue under "record", carrying `schemaVersion`; what could
//   not be read is kept beside it under keys beginning "aside/", never overwritten;
// - `queue`: one entry per queued action under its `id`; `seq` grows with each queued action, and
//   the queue reads newest first, by descending `seq` (the store's index "seq");
// - `imports`: the content of each queued import, under its action's `contentKey` (its id).
// A write counts once its transaction has completed, which the engine reports after the data is on
// disk; web storage answers before it writes and drops a failed write unseen, so it could not
// tell the user what was lost. One change is one transaction with only what changed: commit()
// compares the state with what it last handed to the database (queued actions by identity, as
// records are replaced, never edited) and an import's content goes in the same transaction as its
// action. This module is the only one that touches the database. It never draws: what it changes
// of the notices, and the rest of a long queue once read, go to the one listener the workspace
// registers (listenToStorage).

const databaseName = "brightloom.groupware";
// 2: the queue's index "seq".
const databaseVersion = 2;
// Where earlier versions kept the workspace and the imported contents; both move in at start-up.
const legacyContentDatabaseName = "brightloom.groupware.imports";
const legacyContentStoreName = "contents";
// How long a failed write waits before it is tried again: at first, and at most.
const retryDelaysMs = [2_000, 60_000];

// A queue longer than this is drawn first with its newest actions only, read through the index,
// and completed by a second read in the background: a year of work is a hundred thousand actions,
// and reading them all before the first drawing took seconds. A shorter queue is read whole at once.
const firstQueueRead = 100;

// A queued action whose stored form is unknown after a failed write: it is written again.
const unsavedEntry = Symbol("unsaved");

// Who hears what storage changed by itself: `changed()` after the notices changed (a write failed
// or caught up, the rest of the queue could not be read), `restRead(rest)` with the older actions
// of a long queue once they were read, to be added below those in memory.
let listener = { changed() {}, restRead() {} };

export function listenToStorage(heard) {
  listener = heard;
}

export const storage = {
  // The open database; null while nothing may be written (before the read, or `problem` says why).
  database: null,
  problem: "",
  // The record's JSON as last handed to the database.
  record: null,
  // id → the action as last handed to the database (or unsavedEntry).
  queue: new Map(),
  // A copy of `state.queue` as last handed over, or null when what it holds is not all on its way
  // to disk (see planWrite).
  handedQueue: null,
  seq: 0,
  // Until the background read has completed `state.queue`: the promise of that read (true once the
  // queue is whole, false when it could not be read; see wholeQueue).
  whole: Promise.resolve(true),
  isWhole: true,
  readRest: null,
  // Ids whose deletion was handed over while the rest of the queue was read: that read may have
  // begun before the deletion ended, and must not bring them back.
  goneWhileReading: new Set(),
  // Why the rest of the queue could not be read, for the banners.
  unreadProblem: "",
  // Whether the queue was read whole and what was unreadable set aside, so that contents no action
  // names may be swept.
  settled: false,
  // What was set aside: { key, reason, at, size, text, unparsed }.
  asides: [],
  // The last transaction handed over; transactions end in the order they were made.
  writing: Promise.resolve(true),
  retry: null,
  retryDelay: 0,
};

function openDatabase() {
  return new Promise((resolve, reject) => {
    if (!globalThis.indexedDB) throw new Error("this engine offers no IndexedDB");
    const request = indexedDB.open(databaseName, databaseVersion);
    // From nothing, or from version 1 (the stores without the index), keeping what they hold.
    request.onupgradeneeded = () => {
      const database = request.result;
      for (const name of ["workspace", "queue", "imports"]) {
        if (!database.objectStoreNames.contains(name)) database.createObjectStore(name);
      }
      const queue = request.transaction.objectStore("queue");
      if (!queue.indexNames.contains("seq")) queue.createIndex("seq", "seq");
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject(new Error("another page holds the workspace open"));
  });
}

// Runs `work` in one transaction; resolves with what it returned once the transaction completed (a
// write: once it is on disk), rejects when the transaction aborts.
function transact(database, mode, work) {
  return new Promise((resolve, reject) => {
    const transaction = database.transaction(["workspace", "queue", "imports"], mode, { durability: "strict" });
    let result;
    transaction.oncomplete = () => resolve(result);
    transaction.onabort = () => reject(transaction.error || new Error("the write did not complete"));
    try {
      result = work(transaction);
    } catch (error) {
      // A value that cannot be stored: nothing of the transaction is kept.
      reject(error);
      try {
        transaction.abort();
      } catch {
        // It has ended already.
      }
    }
  });
}

function readLegacyText() {
  try {
    return globalThis.localStorage?.getItem(legacyStorageKey) ?? null;
  } catch {
    return null;
  }
}

// The contents the build before kept in a database of their own, as a Map, or null when there is
// none (it is not created by looking).
function readLegacyContents() {
  return new Promise((resolve) => {
    let request;
    try {
      request = indexedDB.open(legacyContentDatabaseName);
    } catch {
      resolve(null);
      return;
    }
    request.onupgradeneeded = () => request.transaction.abort();
    request.onerror = (event) => {
      event.preventDefault?.();
      resolve(null);
    };
    request.onsuccess = () => {
      const database = request.result;
      if (!database.objectStoreNames.contains(legacyContentStoreName)) {
        database.close();
        resolve(new Map());
        return;
      }
      const transaction = database.transaction(legacyContentStoreName);
      const store = transaction.objectStore(legacyContentStoreName);
      const keys = store.getAllKeys();
      const values = store.getAll();
      transaction.oncomplete = () => {
        database.close();
        resolve(new Map(keys.result.map((key, index) => [key, values.result[index]])));
      };
      transaction.onabort = () => {
        database.close();
        resolve(null);
      };
    };
  });
}

// The first read at start-up, in the transaction given: the workspace store whole (the record and
// what was set aside, a few entries) and the queue whole when it holds at most `limit` actions, else
// its `limit` newest through the index (`long`). The index range holds numbers only: a seq of
// another type sorts above every number there, while the queue reads it as 0.
function readNewest(transaction, limit) {
  const workspace = transaction.objectStore("workspace");
  const queue = transaction.objectStore("queue");
  const keys = workspace.getAllKeys();
  const read = { workspace: [], queue: [], long: false };
  workspace.getAll().onsuccess = (event) => (read.workspace = pairs(keys.result, event.target.result));
  // Counting a long store would read all of it: the first keys tell whether it is short.
  queue.getAllKeys(null, limit + 1).onsuccess = (event) => {
    if (event.target.result.length <= limit) {
      const queueKeys = queue.getAllKeys();
      queue.getAll().onsuccess = (done) => (read.queue = pairs(queueKeys.result, done.target.result));
      return;
    }
    read.long = true;
    // The engine answers each request on its own: a key cursor finds the seq of the limit-th newest
    // in one step, and one request reads every action from there up.
    const index = queue.index("seq");
    const numbers = IDBKeyRange.upperBound(Number.MAX_VALUE);
    const cursor = index.openKeyCursor(numbers, "prev");
    let stepped = limit <= 1;
    cursor.onsuccess = () => {
      if (!stepped && cursor.result !== null) {
        stepped = true;
        cursor.result.advance(limit - 1);
        return;
      }
      const newest = cursor.result === null ? numbers : IDBKeyRange.bound(cursor.result.key, Number.MAX_VALUE);
      const queueKeys = index.getAllKeys(newest);
      index.getAll(newest).onsuccess = (done) => (read.queue = pairs(queueKeys.result, done.target.result).reverse());
    };
  };
  return read;
}

// The whole queue as [key, value] pairs, in one pass.
function readQueue(transaction) {
  const queue = transaction.objectStore("queue");
  const keys = queue.getAllKeys();
  const read = { entries: [] };
  queue.getAll().onsuccess = (event) => (read.entries = pairs(keys.result, event.target.result));
  return read;
}

function unopened(error, legacyText) {
  storage.problem =
    error?.name === "VersionError"
      ? newerWorkspaceNotice
      : `The workspace could not be opened on this device (${messageOf(error)}), so nothing you change is kept after the app closes, and nothing stored was changed.`;
  replaceState(legacyWorkspace(legacyText));
}

// At start-up, before anything is drawn: reads the workspace, moves in what earlier versions kept
// elsewhere and sets aside what cannot be read, in one transaction; only once that completed is the
// web-storage key removed. A long queue is read up to its newest actions only, when nothing is to
// move in or be set aside among what was read; completeQueue() reads the rest. Moving in and setting
// aside read the whole queue first: they happen once. Never throws: without a usable database the
// page shows what it can and writes nothing.
export async function openWorkspace() {
  const legacyText = readLegacyText();
  let database;
  let read;
  try {
    database = await openDatabase();
    // For the benchmarks: where the time before the first drawing goes.
    performance.mark?.("workspace-opened");
    read = await transact(database, "readonly", (transaction) => readNewest(transaction, firstQueueRead));
    performance.mark?.("workspace-read");
  } catch (error) {
    unopened(error, legacyText);
    return;
  }
  const at = now();
  const legacyContents = await readLegacyContents();
  let stored = readStoredWorkspace(read.workspace, read.queue, at);
  if (read.long) {
    if (legacyText === null && legacyContents === null && !stored.newer && stored.setAside.length === 0) {
      showNewest(database, stored);
      return;
    }
    try {
      stored = readStoredWorkspace(read.workspace, (await transact(database, "readonly", readQueue)).entries, at);
    } catch (error) {
      database.close();
      unopened(error, legacyText);
      return;
    }
  }
  if (stored.newer) {
    // A newer version's workspace is shown as far as it can be, and never written.
    storage.problem = newerWorkspaceNotice;
    storage.asides = stored.asides;
    replaceState(workspaceFrom(stored.record, stored.queue));
    return;
  }
  const merged = mergeLegacyRecord(stored, legacyText, at);
  replaceState(workspaceFrom(merged.record, merged.queue));
  const setAside = [...stored.setAside, ...merged.setAside];
  storage.asides = [...stored.asides, ...setAside.map(({ key, reason, value }) => asideEntry(key, reason, at, value))];
  storage.seq = merged.seq;
  storage.database = database;
  // A record that holds a session token (written by hand, or by a build that kept it) is written
  // again without it at the first change.
  const heldToken = isRecord(merged.record?.session) && "offlineToken" in merged.record.session;
  const record = merged.record === null || heldToken ? null : recordText();
  const moves = merged.changed || setAside.length > 0 || (legacyContents?.size ?? 0) > 0;
  if (moves) {
    try {
      await transact(database, "readwrite", (transaction) => {
        const workspace = transaction.objectStore("workspace");
        const queue = transaction.objectStore("queue");
        const imports = transaction.objectStore("imports");
        for (const { key, reason, value } of setAside) workspace.put({ reason, setAsideAt: at, value }, key);
        for (const key of stored.badQueueKeys) queue.delete(key);
        for (const [key, content] of legacyContents ?? []) imports.put(content, key);
        if (merged.changed) {
          if (record !== null) workspace.put(JSON.parse(record), recordKey);
          for (const action of merged.added) queue.put(action, action.id);
          for (const [key, content] of merged.contents) imports.put(content, key);
        }
      });
    } catch (error) {
      // Nothing moved: the earlier places keep everything, and the next start tries again. This run
      // writes the whole workspace at its first change.
      notices.unsaved = error;
      storage.record = null;
      for (const action of state.queue) storage.queue.set(action.id, unsavedEntry);
      return;
    }
    try {
      if (legacyText !== null) localStorage.removeItem(legacyStorageKey);
    } catch {
      // Merged again at the next start; adding by id makes that harmless.
    }
    if (legacyContents !== null) indexedDB.deleteDatabase(legacyContentDatabaseName);
  }
  storage.record = record;
  for (const action of state.queue) storage.queue.set(action.id, action);
  storage.handedQueue = state.queue.slice();
  storage.settled = true;
}

// The workspace with the newest actions of a long queue: changes are written as they come (each
// writes only what it changed), while nothing that needs the whole queue runs before
// completeQueue() has read the rest.
function showNewest(database, stored) {
  replaceState(workspaceFrom(stored.record, stored.queue));
  storage.database = database;
  storage.asides = stored.asides;
  storage.seq = stored.seq;
  storage.isWhole = false;
  const heldToken = isRecord(stored.record?.session) && "offlineToken" in stored.record.session;
  storage.record = stored.record === null || heldToken ? null : recordText();
  for (const action of state.queue) storage.queue.set(action.id, action);
  storage.handedQueue = state.queue.slice();
  storage.whole = new Promise((resolve) => (storage.readRest = () => resolve(readRestOfQueue())));
}

// After the first drawing, beside the start-up chain: reads the whole queue in one pass and adds the
// actions not read yet below those in memory, in one commit. Every action the first read gave, and
// every one queued since, is newer in memory than on disk, so the read never replaces one; one the
// user discarded meanwhile stays discarded. What cannot be read is set aside as at start-up.
// Resolves with whether the queue is whole (wholeQueue() gives the same promise).
export function completeQueue() {
  if (storage.readRest === null && storage.isWhole) performance.mark?.("queue-whole");
  storage.readRest?.();
  storage.readRest = null;
  return storage.whole;
}

async function readRestOfQueue() {
  let entries;
  try {
    ({ entries } = await transact(storage.database, "readonly", readQueue));
  } catch (error) {
    storage.unreadProblem = `Older queued actions could not be read (${messageOf(error)}). Sync checks and "Clear completed" wait until they can be: start the app again.`;
    listener.changed();
    return false;
  }
  const at = now();
  const stored = readStoredWorkspace([], entries, at);
  const known = new Set(state.queue.map((action) => action?.id));
  const rest = stored.queue.filter(
    (action) => !known.has(action.id) && !storage.queue.has(action.id) && !storage.goneWhileReading.has(action.id),
  );
  storage.goneWhileReading.clear();
  let settled = true;
  if (stored.setAside.length > 0) {
    try {
      await transact(storage.database, "readwrite", (transaction) => {
        const workspace = transaction.objectStore("workspace");
        for (const { key, reason, value } of stored.setAside) workspace.put({ reason, setAsideAt: at, value }, key);
        for (const key of stored.badQueueKeys) transaction.objectStore("queue").delete(key);
      });
    } catch {
      // They stay where they are, unread, and the next start tries again; until then nothing that
      // might be theirs is swept.
      settled = false;
    }
    storage.asides = [...storage.asides, ...stored.setAside.map(({ key, reason, value }) => asideEntry(key, reason, at, value))];
  }
  for (const action of rest) storage.queue.set(action.id, action);
  storage.seq = Math.max(storage.seq, stored.seq);
  storage.isWhole = true;
  storage.settled = settled;
  listener.restRead(rest);
  // For the benchmarks: when the whole queue was drawn.
  performance.mark?.("queue-whole");
  return true;
}

// Whether `state.queue` holds every stored action.
export function queueIsWhole() {
  return storage.isWhole;
}

// Resolves with true once `state.queue` holds every stored action, false when it never will in this
// run (the rest could not be read).
export function wholeQueue() {
  return storage.whole;
}

// How many actions are queued, as the counter says it: not known while the rest is being read
// (counting it would take as long as reading it).
export function queuedCount() {
  return storage.isWhole ? String(state.queue.length) : "…";
}

const newerWorkspaceNotice =
  "This workspace was saved by a newer version of Brightloom Groupware. This version shows it but keeps none of your changes, so that nothing the newer version stored is overwritten. Start the newer version to go on working.";

// The record as stored: the workspace without its queue and without the token, with its format.
function recordText() {
  const { queue, ...record } = stateWithoutToken();
  return JSON.stringify({ ...record, schemaVersion });
}

// What changed since the last hand-over, or null when nothing did. Throws when the record cannot be
// serialised (the caller counts that as a failed write). The queue is compared with the copy of it
// last handed over: the newest and oldest entries that are the same records in both are skipped,
// and only the part between is looked up, so that a change to a year of work costs what it changed.
// Without that copy (before the first hand-over, and after a failed write) every entry is compared
// with what was handed over.
function planWrite(contents = []) {
  const record = recordText();
  const queue = state.queue;
  const before = storage.handedQueue ?? [];
  let first = 0;
  let end = queue.length;
  let endBefore = before.length;
  while (first < end && first < endBefore && queue[first] === before[first]) first += 1;
  while (end > first && endBefore > first && queue[end - 1] === before[endBefore - 1]) {
    end -= 1;
    endBefore -= 1;
  }
  const puts = [];
  const changed = new Set();
  let known = 0;
  for (let index = first; index < end; index += 1) {
    const action = queue[index];
    if (!isRecord(action) || typeof action.id !== "string") continue;
    changed.add(action.id);
    const handed = storage.queue.get(action.id);
    if (handed !== undefined) known += 1;
    if (handed !== action) puts.push(action);
  }
  // Ids handed over that may no longer be queued: those of the part that changed, or every one.
  let gone;
  if (storage.handedQueue === null) {
    gone = known < storage.queue.size ? [...storage.queue.keys()] : [];
  } else {
    gone = [];
    for (let index = first; index < endBefore; index += 1) {
      const id = before[index]?.id;
      if (!changed.has(id) && storage.queue.has(id)) gone.push(id);
    }
  }
  const deletes = [];
  if (gone.length > 0) {
    // An id is meant to be queued once, but a stored queue may hold one twice.
    const left = new Set(gone);
    for (const action of queue) left.delete(action?.id);
    for (const id of left) deletes.push([id, storage.queue.get(id)]);
  }
  if (record === storage.record && puts.length === 0 && deletes.length === 0 && contents.length === 0) return null;
  return { record: record === storage.record ? null : record, puts, deletes, contents, span: { first, end, endBefore } };
}

// The copy of the queue last handed over, brought up to date with what a plan handed over: only
// the part that changed is replaced, so that a change to a year of work does not copy it whole.
function updateHandedQueue({ first, end, endBefore }) {
  const before = storage.handedQueue;
  if (before === null || end - first > 1024) storage.handedQueue = state.queue.slice();
  else before.splice(first, endBefore - first, ...state.queue.slice(first, end));
}

function pendingPlan() {
  try {
    return planWrite();
  } catch (error) {
    return { error };
  }
}

// A deleted action's content goes with it, in the same transaction.
function contentKeyOf(handed, id) {
  if (handed === unsavedEntry) return id;
  return typeof handed?.contentKey === "string" ? handed.contentKey : null;
}

// Hands the changes in `state` to the database. `change` may carry `contents` ([key, base64] to
// store with it), `takeBack` (undoes the change in memory; answers whether it could) and `what`
// (names the change for the user). Resolves with whether the change is on disk; never rejects.
export function writeWorkspace(change = {}) {
  if (!storage.database) return Promise.resolve(false);
  let plan;
  try {
    plan = planWrite(change.contents);
  } catch (error) {
    writeFailed(null, change, error);
    return Promise.resolve(false);
  }
  if (!plan) {
    storage.handedQueue = state.queue.slice();
    return storage.writing;
  }
  // What the disk holds once the transactions before this one have ended, should this one fail.
  plan.previousRecord = storage.record;
  if (plan.record !== null) storage.record = plan.record;
  for (const action of plan.puts) storage.queue.set(action.id, action);
  for (const [id] of plan.deletes) {
    storage.queue.delete(id);
    if (!storage.isWhole) storage.goneWhileReading.add(id);
  }
  updateHandedQueue(plan.span);
  const many = plan.deletes.length >= rangeDeletesFrom && storage.settled;
  // Fewer actions kept than deleted: the store is emptied and the kept ones written again.
  plan.rewrite = many && storage.queue.size < plan.deletes.length;
  if (plan.rewrite) plan.puts = state.queue.filter((action) => isRecord(action) && typeof action.id === "string");
  plan.ranges = many && !plan.rewrite ? deletedRanges(plan.deletes) : [];
  const written = transact(storage.database, "readwrite", (transaction) => {
    const workspace = transaction.objectStore("workspace");
    const queue = transaction.objectStore("queue");
    const imports = transaction.objectStore("imports");
    if (plan.record !== null) workspace.put(JSON.parse(plan.record), recordKey);
    if (plan.rewrite) queue.clear();
    for (const action of plan.puts) queue.put(action, action.id);
    for (const range of plan.ranges) queue.delete(range);
    for (const [id, handed] of plan.deletes) {
      if (!plan.rewrite && plan.ranges.length === 0) queue.delete(id);
      const contentKey = contentKeyOf(handed, id);
      if (contentKey !== null) imports.delete(contentKey);
    }
    for (const [key, content] of plan.contents) imports.put(content, key);
  }).then(
    () => {
      writeCompleted();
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

// Clearing a year of completed actions deletes tens of thousands at once. The engine carries every
// request of a transaction to its storage process on its own, which for one request per action took
// over a minute for 90,000; completed actions are mostly the older ones, so their ids lie in long
// runs in the store's key order, and one request per run deletes them. Deleting a range still costs
// the engine about half a millisecond per action, and writing one about as much: when fewer actions
// stay than go, the store is emptied (one request) and the kept ones written again, all in the same
// transaction. Either only once the queue was read whole and what could not be read was set aside
// (storage.settled): then every id in the store is known here, and nothing else is in a range.
const rangeDeletesFrom = 64;

// The deleted ids as key ranges, in the store's order (strings compare by UTF-16 code units there,
// as sort() compares them); called once the kept ones are all that storage.queue holds.
function deletedRanges(deletes) {
  const gone = new Set(deletes.map(([id]) => id));
  const ids = [...gone, ...storage.queue.keys()].sort();
  const ranges = [];
  let first = null;
  let last = null;
  for (const id of ids) {
    if (gone.has(id)) {
      first ??= id;
      last = id;
    } else if (first !== null) {
      ranges.push(IDBKeyRange.bound(first, last));
      first = null;
    }
  }
  if (first !== null) ranges.push(IDBKeyRange.bound(first, last));
  return ranges;
}

function writeCompleted() {
  storage.retryDelay = 0;
  if (notices.unsaved && pendingPlan() === null) {
    notices.unsaved = null;
    listener.changed();
  }
}

// A failed transaction wrote nothing. What it was to write is marked for writing again, unless
// the change is taken back; either way the banners say so. A transaction can fail before those
// handed over earlier have ended, so the record is set back to the one handed over before it.
function writeFailed(plan, change, error) {
  storage.handedQueue = null;
  if (plan) {
    if (plan.record !== null && storage.record === plan.record) storage.record = plan.previousRecord;
    for (const action of plan.puts) {
      if (storage.queue.get(action.id) === action) storage.queue.set(action.id, unsavedEntry);
    }
    for (const [id] of plan.deletes) {
      if (!storage.queue.has(id)) storage.queue.set(id, unsavedEntry);
    }
  }
  if (change.takeBack?.() === true) {
    notices.notKept = `${change.what || "The latest change"} was not kept: ${whyNotWritten(error)}`;
    // A new action the failed transaction was to add never reached the disk.
    for (const id of change.added ?? []) {
      if (storage.queue.get(id) === unsavedEntry) storage.queue.delete(id);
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

// The engine names a full quota, but a full disk under it only as a failed store ("Unable to store
// record in object store"), which a full disk is the likeliest cause of; both get the same advice.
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

// The seq of a new action: above every action stored or merged.
export function nextSeq() {
  storage.seq += 1;
  return storage.seq;
}

// Whether changes reach the disk at all.
export function canStore() {
  return storage.database !== null;
}

// Resolves once every transaction handed over so far has ended.
export function whenWritten() {
  return storage.writing;
}

// The contents under `keys`, as a map; a key without content maps to undefined.
export async function readImportContents(keys) {
  if (!storage.database) throw new Error("the workspace is not open");
  const contents = new Map();
  await transact(storage.database, "readonly", (transaction) => {
    const store = transaction.objectStore("imports");
    for (const key of keys) {
      store.get(key).onsuccess = (event) => contents.set(key, event.target.result);
    }
  });
  return contents;
}

// A content might belong to something set aside when that names its key, or could not be read at
// all: then no key can be ruled out.
function mightBeSetAside(key) {
  return storage.asides.some((aside) => aside.unparsed || aside.text.includes(key));
}

// Removes contents that no queued action refers to (a kill can leave them); resolves with the keys
// that stay. Only after the queue was read whole: a content whose action might be unreadable stays.
export function sweepImportContents() {
  if (!storage.database || !storage.settled) return Promise.reject(new Error("the queue was not read whole"));
  return transact(storage.database, "readwrite", (transaction) => {
    const store = transaction.objectStore("imports");
    const kept = new Set();
    store.getAllKeys().onsuccess = (event) => {
      const referred = new Set(queuedRecords().map((action) => action.contentKey));
      for (const key of event.target.result) {
        if (referred.has(key) || mightBeSetAside(key)) kept.add(key);
        else store.delete(key);
      }
    };
    return kept;
  });
}
