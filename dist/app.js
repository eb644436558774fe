"use strict";

// Brightloom Groupware: the whole workspace page. Everything the user sees is drawn from one record,
// `state`, kept in IndexedDB; work for the service is queued and replayed by a sync check.
// Sections, in reading order: constants, state and persistence, storage, service client, session
// and device, action queue, imported file contents, sync, rendering, actions, event wiring, start-up.

// ---------------------------------------------------------------------------------------------------
// Constants

const serviceOrigin = "https://cloud.fernhold.ph";
const supportMailbox = "support@fernhold.ph";
const sampleContactEmail = "name@example.com";
// The build puts the project's version here when it compiles this file into the host.
const appVersion = "@BRIGHTLOOM_VERSION@";
// Where versions before IndexedDB kept the workspace; read once at start-up, merged, then removed.
const legacyStorageKey = "brightloom.groupware.desktop.v3";

const maxOfflineFileBytes = 8 * 1024 * 1024;
const documentExtensions = ["odt", "ods", "odp", "docx", "xlsx", "pptx", "pdf"];

// How long an exported file's object URL outlives the click that starts its download. The engine
// reads the blob when the download actually begins, which is after the click's task has ended.
const objectUrlLifetimeMs = 10_000;

// The page's looks: the desktop's dark style, the local hour (night from 18:00 to 06:00), or one
// of the two always.
const looks = ["desktop", "time", "day", "night"];

const defaultState = {
  // Made once for each workspace (ensureWorkspaceId) and kept in its record: the secret store keeps
  // each token under the workspace that stored it, so that two workspaces on one desktop account
  // never read, send or remove each other's.
  workspaceId: "",
  account: { name: "Brightloom account", email: "", apiBase: serviceOrigin },
  session: { offlineToken: "", lastCheckedAt: "", lastError: "", services: {}, mailAccounts: [] },
  device: {
    id: "",
    publicKey: "",
    name: "Brightloom Groupware Desktop",
    platform: enginePlatform(navigator) || "desktop",
    appVersion,
  },
  settings: { offlineCache: true, autoSync: true, timeTheme: true, look: "desktop" },
  activeStage: "1",
  cache: {
    mail: [
      {
        id: "mail-welcome",
        from: "Brightloom",
        subject: "Welcome to Brightloom Groupware Desktop",
        preview: "Mail, Suite, Chat/Meet, Calendar, and Contacts are available from one desktop shell.",
      },
    ],
    files: [
      { id: "file-documents", name: "Documents", type: "folder", size: "-", modified: "Local workspace" },
      { id: "file-templates", name: "Templates", type: "folder", size: "-", modified: "Local workspace" },
    ],
    rooms: [
      {
        id: "room-team",
        name: "Brightloom team chat",
        description: "Chat history is cached locally; calls open through Brightloom Chat/Meet.",
      },
    ],
    calendar: [
      { id: "event-sync", title: "Brightloom sync review", when: "Today", detail: "Local calendar item staged for sync." },
    ],
    contacts: [{ id: "contact-support", name: "Brightloom Support", email: supportMailbox }],
  },
  queue: [],
};

const appCatalog = [
  {
    route: "mail",
    title: "Mail",
    body: "Secure mail, offline drafts, app-password aware client setup, encryption readiness, and Brightloom API send queue.",
    icon: "./assets/email_tile.svg",
    badges: ["API", "draft queue", "privacy"],
  },
  {
    route: "suite",
    title: "Suite",
    body: "Files-first document workspace with OpenDocument staging, provider-safe sync, and online editor handoff.",
    icon: "./assets/documents_tile.svg",
    badges: ["ODF", "Files API", "handoff"],
  },
  {
    route: "chat",
    title: "Chat/Meet",
    body: "Rooms, guest meetings, LiveKit handoff, participant-safe meeting flow, and offline message queue.",
    icon: "./assets/groupware_tile.svg",
    badges: ["Guest", "LiveKit", "queue"],
  },
  {
    route: "calendar",
    title: "Calendar",
    body: "Local event creation with replay-safe Brightloom Calendar synchronization.",
    icon: "./assets/calendar_tile.svg",
    badges: ["cache", "sync"],
  },
  {
    route: "contacts",
    title: "Contacts",
    body: "Local contacts cache with Brightloom API replay and provider-confirmed synchronization.",
    icon: "./assets/contacts_tile.svg",
    badges: ["cache", "sync"],
  },
];

const stageCopy = {
  1: {
    title: "Desktop 1.0: integrated shell",
    body: "Version 1.0 provides the unified branded Linux app shell, account identity, app navigation, direct Brightloom launch points, responsive layout, and a single settings area for Mail, Suite, Chat/Meet, Calendar, and Contacts.",
  },
  2: {
    title: "Desktop 2.0: offline cache and sync foundation",
    body: "Version 2.0 adds local cache structures, offline draft queues, queued chat/calendar/contact/file operations, sync diagnostics, and conflict-aware state markers. Server replay workers accept durable action receipts through the Brightloom API.",
  },
  3: {
    title: "Desktop 3.x: provider-confirmed Groupware",
    body: "Version 3.x keeps Brightloom as the API boundary for desktop work. Mail, Suite, Chat/Meet, Calendar, Contacts, settings, and provider handoffs use durable receipts and provider-confirmation updates. Full offline editing still requires a packaged local ODF engine.",
  },
};

const connectivityNotes = {
  online:
    "Online: your account status can refresh from Brightloom. Queued server-side settings, mail drafts, staged files, chat messages, calendar events, and contacts can replay through the Brightloom API.",
  offline:
    "Offline: Mail, Files, Suite, Chat/Meet, Calendar, Contacts, and server-side settings cannot refresh. Actions stay on this device until Brightloom is reachable.",
};

// ---------------------------------------------------------------------------------------------------
// Values
//
// The small helpers every section uses to read, compare and show what the record and the service
// hold.

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The values the page shows or compares: text, numbers and booleans. Whatever else the service or
// the stored record holds in such a place reads as absent, so that an object whose toString is
// not a function can never make a render or a comparison throw.
function scalar(value) {
  return typeof value === "string" || typeof value === "number" || typeof value === "boolean" ? value : undefined;
}

// The first of the values that is a filled scalar; the fall-through of "empty counts as missing".
function firstFilled(...values) {
  return values.find((value) => scalar(value) !== undefined && Boolean(value));
}

function escapeHtml(value) {
  return String(value ?? "")
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#039;");
}

// "Ada Lovelace" → "AL"; "ada.lovelace@example.com" → "AL"; "" → "B" (from "Brightloom").
function initials(nameOrEmail) {
  const source = (text(nameOrEmail) || "Brightloom").trim();
  const at = source.indexOf("@");
  const pieces = at >= 0 ? source.slice(0, at).split(/[._-]+/) : source.split(/\s+/);
  const letters = pieces
    .slice(0, 2)
    .map((piece) => (Array.from(piece)[0] ?? "").toUpperCase())
    .join("");
  return letters || "BW";
}

// The same text as toLocaleString(), which builds a new formatter at every call: with one queue row
// per action that cost most of a render of a long queue, so one formatter serves a whole render.
let timeFormat = null;

function formatTime(value) {
  if (scalar(value) === undefined) return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return text(value);
  return currentTimeFormat().format(date);
}

function currentTimeFormat() {
  timeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return timeFormat;
}

function text(value) {
  return scalar(value) === undefined ? "" : String(value);
}

function isFilled(value) {
  return scalar(value) !== undefined && value !== "";
}

// ---------------------------------------------------------------------------------------------------
// State and persistence

// The defaults until the stored workspace has been read (see "Storage"); nothing is drawn or written
// before then.
let state = structuredClone(defaultState);

// What the status banners say beside the last error, none of it part of the workspace:
// - notKept: which change a failed write took back, and why; it stays until the user queues
//   something new (or clears completed actions, which makes room), so that a sync check that
//   follows at once cannot take it away unread;
// - unsaved: the error of a failed write while changes in memory still wait to be written; it goes
//   when a later write has caught up;
// - tokenNotKept: the last store the host answered failed, so the session ends with the app;
// - keyringUnreadable: the keyring could not be read at start-up, so the page is signed out; a
//   locked keyring must not look like a session that ended. It goes at the next sign-in;
// - signIn: why the session was ended here rather than by the service; it goes at the next sign-in.
const notices = { notKept: "", unsaved: null, tokenNotKept: false, keyringUnreadable: false, signIn: "" };

function mergeState(base, saved) {
  if (!isRecord(saved)) throw new TypeError("The stored workspace state is not an object.");
  const defaults = structuredClone(base);
  const merged = { ...defaults, ...saved };
  // Each section keeps the members it stored, whatever their value, and takes the defaults for the
  // members it lacks; members unknown to the defaults (device.registeredId) survive.
  for (const name of ["account", "session", "device", "settings"]) {
    merged[name] = { ...defaults[name], ...(isRecord(saved[name]) ? saved[name] : {}) };
  }
  // A stored list replaces its default whole, so an emptied list stays empty; a list the record
  // lacks comes back with its sample entries.
  merged.cache = { ...defaults.cache, ...(isRecord(saved.cache) ? saved.cache : {}) };
  merged.queue = Array.isArray(saved.queue) ? saved.queue : [];
  merged.settings.look = lookOf(isRecord(saved.settings) ? saved.settings : {});
  // An identifier the host would refuse is as good as none: a new one is made at start-up.
  merged.workspaceId = isWorkspaceId(saved.workspaceId) ? saved.workspaceId : "";
  return merged;
}

// The look a stored settings record asks for. A record from before the choice existed keeps what
// its time-aware option showed: on (the old default, also when absent) the hour, off the day.
function lookOf(settings) {
  if (looks.includes(settings.look)) return settings.look;
  if (!Object.hasOwn(settings, "timeTheme")) return "time";
  return settings.timeTheme === true ? "time" : "day";
}

// The workspace as it is stored and exported: without the token, which lives in the secret store.
// The platform the engine names in its user agent ("Linux x86_64" of "(X11; Linux x86_64)"), or
// the one it reports through client hints where it has them. navigator.platform, which said the
// same, is deprecated and may be frozen or emptied by an engine update.
function enginePlatform({ userAgentData, userAgent } = {}) {
  if (typeof userAgentData?.platform === "string" && userAgentData.platform !== "") return userAgentData.platform;
  const inside = /\(([^)]*)\)/.exec(String(userAgent ?? ""));
  if (!inside) return "";
  const parts = inside[1].split(";").map((part) => part.trim()).filter(Boolean);
  return parts.at(-1) ?? "";
}

function stateWithoutToken() {
  const { offlineToken, ...session } = state.session;
  return { ...state, session };
}

function isQuotaError(error) {
  return error?.name === "QuotaExceededError" || error?.code === 22;
}

function isWorkspaceId(value) {
  return typeof value === "string" && /^[A-Za-z0-9-]{1,64}$/.test(value);
}

// Values from the service are kept only in shapes that cannot grow without bound or nest: every
// text is at most `maxServiceText` characters and every object at most `maxServiceObject` characters
// as JSON. Anything longer or deeper reads as absent, as if the answer had left it out, and the
// rest of the answer is kept. So no answer can make a later write fail or take the room of the
// user's own work.
const maxServiceText = 4 * 1024;
const maxServiceObject = 64 * 1024;

function serviceScalar(value) {
  const kept = scalar(value);
  return typeof kept === "string" && kept.length > maxServiceText ? undefined : kept;
}

function firstServiceText(...values) {
  return firstFilled(...values.map(serviceScalar));
}

// A flat list of scalars: any other entry is left out.
function serviceList(value) {
  return Array.isArray(value) ? value.map(serviceScalar).filter((entry) => entry !== undefined) : undefined;
}

// A flat object of scalars, and at the top of an object from the service also flat lists and flat
// objects of scalars; deeper members are left out. The whole is dropped when it is still too long.
function serviceObject(value, depth = 1) {
  if (!isRecord(value)) return undefined;
  const kept = {};
  for (const [name, member] of Object.entries(value)) {
    if (name.length > maxServiceText) continue;
    const bounded =
      serviceScalar(member) ??
      (depth > 0 ? (Array.isArray(member) ? serviceList(member) : serviceObject(member, depth - 1)) : undefined);
    if (bounded !== undefined) kept[name] = bounded;
  }
  return withinObjectLimit(kept) ? kept : undefined;
}

// A list of flat objects of scalars (the mail accounts), bounded as a whole like an object.
function serviceRecords(value) {
  if (!Array.isArray(value)) return undefined;
  const kept = value.map((entry) => serviceScalar(entry) ?? serviceObject(entry, 0)).filter((entry) => entry !== undefined);
  return withinObjectLimit(kept) ? kept : undefined;
}

function withinObjectLimit(value) {
  try {
    return JSON.stringify(value).length <= maxServiceObject;
  } catch {
    return false;
  }
}

function messageOf(error) {
  return error?.message || String(error);
}

function now() {
  return new Date().toISOString();
}

function randomHex() {
  // The digits after the point of a random number in base 16; their count varies.
  return Math.random().toString(16).slice(2);
}

// Sets each member, or removes it when the value is undefined, so that a member the service left
// out of an answer is absent afterwards rather than kept from an earlier answer.
function assignMembers(target, members) {
  for (const [name, value] of Object.entries(members)) {
    if (value === undefined) delete target[name];
    else target[name] = value;
  }
}

// ---------------------------------------------------------------------------------------------------
// Storage
//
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
// action. This section is the only one that touches the database.

const databaseName = "brightloom.groupware";
// 2: the queue's index "seq".
const databaseVersion = 2;
const schemaVersion = 1;
const recordKey = "record";
const asidePrefix = "aside/";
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

const storage = {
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

function asideEntry(key, reason, at, value) {
  let text;
  let unparsed = false;
  if (typeof value?.text === "string") {
    text = value.text;
    unparsed = value.unparsed === true;
  } else {
    try {
      text = JSON.stringify(value) ?? "";
    } catch {
      text = "";
      unparsed = true;
    }
  }
  return { key, reason, at, size: text.length, text, unparsed };
}

// What the database holds, read whole: the record, the queue newest first, and what is to be set
// aside (wrong shapes) or was set aside before. Pure, so that what counts as unreadable is tested
// by name.
function readStoredWorkspace(workspaceEntries, queueEntries, at) {
  const result = { record: null, newer: 0, queue: [], seq: 0, asides: [], badQueueKeys: [], setAside: [] };
  for (const [key, value] of workspaceEntries) {
    if (typeof key === "string" && key.startsWith(asidePrefix)) {
      result.asides.push(asideEntry(key, text(value?.reason), text(value?.setAsideAt), value?.value ?? value));
    } else if (key === recordKey) {
      if (isRecord(value) && Number.isInteger(value.schemaVersion) && value.schemaVersion > schemaVersion) {
        result.newer = value.schemaVersion;
        result.record = value;
      } else if (isRecord(value) && Number.isInteger(value.schemaVersion) && value.schemaVersion >= 1) {
        result.record = value;
      } else {
        result.setAside.push({ key: `${asidePrefix}record/${at}`, reason: "The stored workspace record has a shape this version cannot read.", value });
      }
    }
  }
  for (const [key, value] of queueEntries) {
    if (isRecord(value) && typeof key === "string" && value.id === key) {
      result.queue.push(value);
      if (Number.isFinite(value.seq)) result.seq = Math.max(result.seq, value.seq);
    } else {
      result.badQueueKeys.push(key);
      result.setAside.push({ key: `${asidePrefix}queue/${String(key)}/${at}`, reason: "A stored queued action has a shape this version cannot read.", value });
    }
  }
  result.queue = sortedBySeq(result.queue);
  return result;
}

function seqOf(action) {
  return Number.isFinite(action.seq) ? action.seq : 0;
}

// Newest first; entries of one seq keep their order.
function sortedBySeq(queue) {
  return queue
    .map((action, index) => [action, index])
    .sort(([a, i], [b, j]) => seqOf(b) - seqOf(a) || i - j)
    .map(([action]) => action);
}

// The record an earlier version kept in web storage, laid over what the database holds: its
// queued actions are added by id (an action in both keeps the web-storage copy, the newer one, as
// nothing writes that key any more), newest first above every stored action; its other members
// replace the stored ones; inline import contents move out into `contents`. What cannot be read is
// set aside whole, never merged and never dropped. Pure.
function mergeLegacyRecord(stored, legacyText, at) {
  const merged = { record: stored.record, queue: stored.queue, added: [], seq: stored.seq, contents: [], setAside: [], changed: false };
  if (typeof legacyText !== "string" || legacyText === "") return merged;
  const key = `${asidePrefix}web-storage/${at}`;
  let legacy;
  try {
    legacy = JSON.parse(legacyText);
  } catch {
    merged.setAside.push({ key, reason: "The workspace an earlier version kept in web storage could not be read.", value: { text: legacyText, unparsed: true } });
    merged.changed = true;
    return merged;
  }
  merged.changed = true;
  if (!isRecord(legacy)) {
    merged.setAside.push({ key, reason: "The workspace an earlier version kept in web storage is not a record.", value: { text: legacyText } });
    return merged;
  }
  const { queue, ...members } = legacy;
  if (queue !== undefined && !Array.isArray(queue)) {
    merged.setAside.push({ key, reason: "The queue an earlier version kept in web storage is not a list.", value: { text: legacyText } });
  }
  merged.record = { ...(stored.record ?? {}), ...boundedLegacyMembers(members), schemaVersion };
  const incoming = [];
  const seen = new Set();
  const unreadable = [];
  for (const entry of Array.isArray(queue) ? queue : []) {
    if (isRecord(entry) && typeof entry.id === "string" && entry.id !== "" && !seen.has(entry.id)) {
      seen.add(entry.id);
      incoming.push(entry);
    } else {
      unreadable.push(entry);
    }
  }
  if (unreadable.length > 0) {
    merged.setAside.push({ key: `${key}/queue`, reason: "Queued actions an earlier version kept in web storage could not be read.", value: unreadable });
  }
  merged.seq = stored.seq + incoming.length;
  const added = incoming.map((entry, index) => {
    let action = { ...entry, seq: stored.seq + incoming.length - index };
    if (action.result !== undefined) assignMembers(action, { result: serviceObject(action.result) });
    if (action.type === "files.import" && isRecord(action.payload) && typeof action.payload.contentBase64 === "string") {
      const { contentBase64, ...payload } = action.payload;
      merged.contents.push([action.id, contentBase64]);
      action = { ...action, payload, contentKey: action.id };
    }
    return action;
  });
  merged.added = added;
  merged.queue = [...added, ...stored.queue.filter((action) => !seen.has(action.id))];
  return merged;
}

// The members of an earlier record, with what came from the service bounded as a new answer is.
function boundedLegacyMembers(members) {
  const { offlineToken, ...session } = isRecord(members.session) ? members.session : {};
  if (!isRecord(members.session)) return members;
  return {
    ...members,
    session: { ...session, services: serviceObject(session.services) ?? {}, mailAccounts: serviceRecords(session.mailAccounts) ?? [] },
  };
}

function workspaceFrom(record, queue) {
  // Without a record the workspace is new, and starts from the defaults as they are: a record's
  // missing members can mean what an earlier version did (its look, for one).
  const loaded = isRecord(record) ? mergeState(defaultState, { ...record, queue }) : { ...structuredClone(defaultState), queue };
  delete loaded.schemaVersion;
  // The session token lives in the host's secret store only; whatever a record holds is ignored.
  loaded.session.offlineToken = "";
  return loaded;
}

function legacyWorkspace(legacyText) {
  try {
    const legacy = JSON.parse(legacyText ?? "null");
    return isRecord(legacy) ? workspaceFrom(legacy, Array.isArray(legacy.queue) ? legacy.queue : []) : workspaceFrom(null, []);
  } catch {
    return workspaceFrom(null, []);
  }
}

function pairs(keys, values) {
  return keys.map((key, index) => [key, values[index]]);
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
  state = legacyWorkspace(legacyText);
}

// At start-up, before anything is drawn: reads the workspace, moves in what earlier versions kept
// elsewhere and sets aside what cannot be read, in one transaction; only once that completed is the
// web-storage key removed. A long queue is read up to its newest actions only, when nothing is to
// move in or be set aside among what was read; completeQueue() reads the rest. Moving in and setting
// aside read the whole queue first: they happen once. Never throws: without a usable database the
// page shows what it can and writes nothing.
async function openWorkspace() {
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
    state = workspaceFrom(stored.record, stored.queue);
    return;
  }
  const merged = mergeLegacyRecord(stored, legacyText, at);
  state = workspaceFrom(merged.record, merged.queue);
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
  state = workspaceFrom(stored.record, stored.queue);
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
function completeQueue() {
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
    render();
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
  state.queue = [...state.queue, ...rest];
  commit();
  // For the benchmarks: when the whole queue was drawn.
  performance.mark?.("queue-whole");
  return true;
}

// Whether `state.queue` holds every stored action.
function queueIsWhole() {
  return storage.isWhole;
}

// Resolves with true once `state.queue` holds every stored action, false when it never will in this
// run (the rest could not be read).
function wholeQueue() {
  return storage.whole;
}

// How many actions are queued, as the counter says it: not known while the rest is being read
// (counting it would take as long as reading it).
function queuedCount() {
  return storage.isWhole ? String(state.queue.length) : "…";
}

// The note under the queue list while the rest of the queue is being read.
const readingNoteMarkup = `<div class="empty" data-queue-reading>Reading older actions…</div>`;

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
function writeWorkspace(change = {}) {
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
    render();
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
  render();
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

function describeUnsaved(error) {
  const why = isFullDisk(error) ? "there is no room left on this device" : `the disk may be full: ${messageOf(error)}`;
  return `The latest changes are not saved on this device yet (${why}). The app keeps trying; keep it open until this message goes.`;
}

function describeAsides() {
  if (storage.asides.length === 0) return "";
  const keys = storage.asides.map((aside) => aside.key);
  const named = keys.length > 3 ? `${keys.slice(0, 3).join(", ")} and ${keys.length - 3} more` : keys.join(", ");
  return `Part of the stored workspace could not be read, so it was set aside and kept, not overwritten: ${named}. Export diagnostics and send the file to support.`;
}

// The seq of a new action: above every action stored or merged.
function nextSeq() {
  storage.seq += 1;
  return storage.seq;
}

// Whether changes reach the disk at all.
function canStore() {
  return storage.database !== null;
}

// Resolves once every transaction handed over so far has ended.
function whenWritten() {
  return storage.writing;
}

// The contents under `keys`, as a map; a key without content maps to undefined.
async function readImportContents(keys) {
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
function sweepImportContents() {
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

// ---------------------------------------------------------------------------------------------------
// Service client

function apiBase() {
  return (text(state.account.apiBase) || serviceOrigin).replace(/\/+$/, "");
}

function normalizeApiPath(path) {
  return path.startsWith("/") ? `${apiBase()}${path}` : `${apiBase()}/${path}`;
}

// Only these hosts may be reached over plain http: the service on this machine, as a developer or
// the local test service runs it. Anywhere else the password and the token would cross the network
// in the clear. The page's content security policy admits exactly these two; its grammar has no way
// to name an IPv6 address, so [::1] is refused here rather than failing at the first request.
const loopbackHosts = ["127.0.0.1", "localhost"];

// Why a base URL cannot be the API base, in words for the user, or "" when it can. A base that is
// not absolute would be resolved against the page and answered by the app itself.
function apiBaseProblem(base) {
  let url;
  try {
    url = new URL(base);
  } catch {
    url = null;
  }
  if (!url || (url.protocol !== "https:" && url.protocol !== "http:")) {
    return `Enter the full address of the Brightloom service, starting with https:// (for example ${serviceOrigin}).`;
  }
  if (url.protocol === "http:" && url.hostname === "[::1]") {
    return "For a service on this computer, use localhost or 127.0.0.1 instead of [::1].";
  }
  if (url.protocol === "http:" && !loopbackHosts.includes(url.hostname)) {
    return "Use an address starting with https://. Plain http:// is allowed only for a service on this computer (localhost or 127.0.0.1), because your password and session would travel unprotected.";
  }
  if (url.username || url.password) return "Leave the user name and password out of the address; you sign in below.";
  if (/[?#]/.test(base)) return "Leave any ? or # part out of the address; the app adds the paths it needs.";
  return "";
}

function originOf(url) {
  try {
    return new URL(url).origin;
  } catch {
    return "";
  }
}

// The origin that requests go to now, or "" when the API base cannot be used.
function apiOrigin() {
  return apiBaseProblem(apiBase()) ? "" : originOf(apiBase());
}

// The token goes only to the origin that issued it, whatever the API base says meanwhile.
function bearerFor(url) {
  const { offlineToken, tokenOrigin } = state.session;
  return offlineToken && typeof tokenOrigin === "string" && tokenOrigin !== "" && tokenOrigin === originOf(url) ? offlineToken : "";
}

const redirectRefusal =
  "The Brightloom service answered with a redirect to another address. Nothing was sent there and the answer was not used: check the API base URL in Settings.";

// Whether an answer came from the address the request went to: not a redirect (which "manual"
// turns into an empty answer of type "opaqueredirect"), and from the request's own origin.
function answeredBy(response, url) {
  if (response.type === "opaqueredirect" || response.redirected) return false;
  return originOf(response.url) === originOf(url);
}

function requestError(message, status, kind = "refused") {
  const error = new Error(message);
  // A failure without an answer has no status at all, never an empty one.
  if (status !== undefined) error.status = status;
  error.kind = kind;
  return error;
}

// How long a request may wait for the service. An answer must start within `answerMs`; a request
// with a body also gets the time its upload takes on a slow uplink, so a batch of imports is not
// cut off half-way while it is still going up.
const serviceDeadline = { answerMs: 30_000, uploadBytesPerSecond: 256 * 1024 };

function deadlineFor(body) {
  const bytes = typeof body === "string" ? new Blob([body]).size : 0;
  return serviceDeadline.answerMs + Math.ceil(bytes / serviceDeadline.uploadBytesPerSecond) * 1000;
}

function secondsText(ms) {
  return `${Math.max(1, Math.ceil(ms / 1000)).toLocaleString()} s`;
}

// A failure without an answer, told apart: the deadline passed, or the request never got through.
function unansweredError(error, timedOut, deadlineMs) {
  if (timedOut) {
    return requestError(
      `Brightloom did not answer in time (nothing within ${secondsText(deadlineMs)}). Your work is kept; check your connection and try again.`,
      undefined,
      "timeout",
    );
  }
  return requestError(
    `Brightloom could not be reached (${messageOf(error)}). Check your connection, or the API base URL in Settings.`,
    undefined,
    "network",
  );
}

// The wait a refusal asks for, in milliseconds from `at`: Retry-After in seconds or as an HTTP
// date; 0 when it names none (or one that cannot be read).
function retryAfterMs(value, at) {
  const text = typeof value === "string" ? value.trim() : "";
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const date = text === "" ? NaN : Date.parse(text);
  return Number.isFinite(date) ? Math.max(0, date - at) : 0;
}

async function fetchJson(path, options = {}) {
  // A base that cannot be used was stored before it was checked, or by hand; nothing is sent to it.
  const problem = apiBaseProblem(apiBase());
  if (problem) throw new Error(`Nothing was sent: the API base URL in Settings cannot be used. ${problem}`);
  const url = normalizeApiPath(path);
  const headers = new Headers({ "Content-Type": "application/json" });
  const token = bearerFor(url);
  if (token) headers.set("Authorization", `Bearer ${token}`);
  for (const [name, value] of new Headers(options.headers ?? {})) headers.set(name, value);

  // A redirect is never followed: it would carry the password or the batch to wherever it points,
  // and its answer (a token among it) would pass for the service's. "manual" stops at the redirect
  // and lets this function say so plainly; "error" stops there too, but the engine then rejects
  // with the same "Load failed" as for no answer at all.
  // The deadline covers the whole exchange, the answer's body too: a service that starts answering
  // and then stalls holds the request as surely as one that never answers.
  const deadlineMs = deadlineFor(options.body);
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, deadlineMs);
  let response;
  let bodyText;
  try {
    response = await fetch(url, {
      method: options.method || "GET",
      body: options.body,
      headers,
      redirect: "manual",
      signal: controller.signal,
    });
    if (!answeredBy(response, url)) throw new Error(redirectRefusal);
    // An empty answer is an empty object. Anything else must be JSON: a network's sign-in page or a
    // proxy's error page answers 200 too, and must not pass for the service's consent.
    bodyText = await response.text();
  } catch (error) {
    if (error?.message === redirectRefusal) throw error;
    throw unansweredError(error, timedOut, deadlineMs);
  } finally {
    clearTimeout(timer);
  }
  const status = response.status;
  let body = {};
  let readable = true;
  if (bodyText.trim() !== "") {
    try {
      body = JSON.parse(bodyText);
    } catch {
      readable = false;
    }
  }
  if (status < 200 || status > 299) {
    const refusal = isRecord(body) ? firstFilled(body.error) : undefined;
    const error = requestError(refusal === undefined ? `Brightloom request failed with ${status}.` : String(refusal), status);
    // Readable only when the service exposes it to the page (Access-Control-Expose-Headers).
    error.retryAfterMs = retryAfterMs(response.headers?.get?.("Retry-After"), Date.now());
    throw error;
  }
  if (!readable) {
    throw requestError(
      `Brightloom's answer could not be read (status ${status}): it is not JSON. A network sign-in page or a proxy may be in the way.`,
      status,
    );
  }
  // Members are read from an object only; any other JSON value answers nothing.
  return isRecord(body) ? body : {};
}

// The host keeps the session token in the desktop's secret store and answers over this bridge. In
// a plain browser there is no bridge: nothing is loaded and nothing is kept.
function sessionTokenBridge() {
  return window.webkit?.messageHandlers?.sessionToken;
}

// Resolves with the token the host keeps for this workspace and `origin`, or "" when it keeps none;
// rejects when the keyring is there but could not be read. `adopt` asks the host to take over the
// one token an earlier version kept for the whole desktop account (see restoreSession).
async function loadSessionToken(origin, { adopt = false } = {}) {
  const bridge = sessionTokenBridge();
  if (!bridge) return "";
  const message = { op: "load", workspace: state.workspaceId, origin };
  if (adopt) message.adopt = "earlier-item";
  const token = await bridge.postMessage(message);
  return typeof token === "string" ? token : "";
}

// Started without waiting. The host answers calls in order, so the last answer tells whether the
// token held now survives a restart. The token is kept as this workspace's for `origin`, the
// service that issued it; an empty token removes that item, and no other.
function storeSessionToken(token, origin) {
  const bridge = sessionTokenBridge();
  if (!bridge || !originOf(origin) || !isWorkspaceId(state.workspaceId)) return;
  let stored;
  try {
    stored = Promise.resolve(bridge.postMessage({ op: "store", workspace: state.workspaceId, origin, token }));
  } catch (error) {
    stored = Promise.reject(error);
  }
  stored.then(
    () => noteTokenStore(true),
    () => noteTokenStore(false),
  );
}

// The desktop's notifications go through the same bridge. The host shows one only while the window
// is elsewhere, one per topic ("sync" or "sign-in"), and its click brings the window back on the
// Sync view or Settings; an empty title withdraws the topic's notification. A failure to tell the
// desktop changes nothing in the workspace.
function notifyDesktop(topic, title = "", body = "") {
  const bridge = sessionTokenBridge();
  if (!bridge) return;
  try {
    Promise.resolve(bridge.postMessage({ op: "notify", topic, title, body })).catch(() => {});
  } catch {
    // An older host that does not know the operation: there is no notification to be had.
  }
}

// The host takes a title of 200 bytes and a body of 1000; a character takes at most four.
const noticeBodyLength = 240;

// What a finished sync check tells the desktop: how many of the actions it sent could not be sent,
// and why the first of them could not; null when every one went through.
function syncNotice(batch, queue) {
  const sent = new Set(batch.map((action) => action.id));
  const failed = queue.filter((action) => isRecord(action) && sent.has(action.id) && action.status === "sync-failed");
  if (failed.length === 0) return null;
  const title = failed.length === 1 ? "1 action could not be sent" : `${failed.length} actions could not be sent`;
  return { title, body: text(failed[0].error).slice(0, noticeBodyLength) };
}

function notifySyncOutcome(batch) {
  const notice = syncNotice(batch, state.queue);
  if (notice) notifyDesktop("sync", notice.title, notice.body);
  else notifyDesktop("sync");
}

function noteTokenStore(kept) {
  if (notices.tokenNotKept === !kept) return;
  notices.tokenNotKept = !kept;
  render();
}

// ---------------------------------------------------------------------------------------------------
// Session and device identity

async function ensureDeviceIdentity() {
  if (!state.device.id) state.device.id = `brlm-${crypto.randomUUID()}`;
  if (!state.device.publicKey) {
    const publicKey = await createDevicePublicKey();
    // Another caller may have made the identity while the key was being generated; it stays.
    if (!state.device.publicKey) state.device.publicKey = publicKey;
  }
  return state.device;
}

async function createDevicePublicKey() {
  try {
    const pair = await crypto.subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign", "verify"]);
    const jwk = await crypto.subtle.exportKey("jwk", pair.publicKey);
    return JSON.stringify({ kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y });
  } catch {
    return `BRIGHTLOOM-DESKTOP-${crypto.randomUUID()}-${Date.now()}`;
  }
}

async function signInOffline(form) {
  await ensureDeviceIdentity();
  const fields = form.elements;
  const request = {
    email: fields.namedItem("loginEmail").value.trim(),
    password: fields.namedItem("loginPassword").value,
    deviceId: state.device.id,
    deviceName: fields.namedItem("deviceName").value.trim() || state.device.name,
    devicePublicKey: state.device.publicKey,
    platform: state.device.platform,
    appVersion: state.device.appVersion,
  };
  const origin = apiOrigin();
  const answer = await fetchJson("/offline/auth/login", { method: "POST", body: JSON.stringify(request) });
  // An answer that leaves no session for this service signed nobody in, whatever its status says.
  const issued = origin !== "" && origin === apiOrigin() && tokenOf(answer) !== "";
  if (!issued && !bearerFor(origin)) {
    throw new Error("Brightloom answered the sign-in without a session, so you are not signed in. Try again, or check the API base URL in Settings.");
  }
  fields.namedItem("loginPassword").value = "";
  const took = updateSessionFromApi(answer, origin);
  forgetEdits(form);
  commit();
  if (took) notifyDesktop("sign-in");
}

function tokenOf(answer) {
  return typeof answer.offlineToken === "string" ? answer.offlineToken : "";
}

// The session ends here and in the secret store, where this workspace's item for the token's
// origin goes. The empty origin records that the session is over: should the store fail to remove
// the item, no later start reads it (restoreSession), and a sign-in replaces it.
function endSession(notice = "") {
  const origin = state.session.tokenOrigin;
  state.session.offlineToken = "";
  state.session.tokenOrigin = "";
  notices.signIn = notice;
  if (typeof origin === "string" && origin !== "") storeSessionToken("", origin);
}

function signedOutNotice(origin) {
  return `You are signed out because the API base URL now points to another service (${origin}). Sign in to that service to sync your queued work.`;
}

// Makes the workspace's identifier when its record has none: a new workspace, or one from a version
// that kept a single token for the whole desktop account. Returns whether it was made now.
function ensureWorkspaceId() {
  if (state.workspaceId) return false;
  state.workspaceId = `ws-${crypto.randomUUID()}`;
  return true;
}

// What start-up does about the session, from the record alone: "load" the token the workspace
// stored for its recorded origin; stay "signed-out" (never signed in, the session ended here, or a
// record from before origins were recorded, whose token nobody can tell the issuer of); or end a
// session whose origin is no longer where requests go ("moved").
function sessionAtStart(session, origin) {
  const recorded = session.tokenOrigin;
  if (typeof recorded !== "string" || recorded === "") return "signed-out";
  return recorded === origin ? "load" : "moved";
}

// Loads the workspace's token at start-up. On the first start after an upgrade (the identifier was
// made just now), a record that names the API base's origin as its token's issuer, as the version
// before wrote it after a sign-in, takes over the token that version kept; any other leaves it.
// What it changes in the record is written by start-up's commit.
async function restoreSession(upgrading) {
  // The base's origin even when the base cannot be used: its token is then held but never sent
  // (fetchJson sends nothing there), as before the check.
  const next = sessionAtStart(state.session, originOf(apiBase()));
  state.session.offlineToken = "";
  if (next === "signed-out") return;
  if (next === "moved") {
    endSession(signedOutNotice(apiOrigin() || apiBase()));
    return;
  }
  try {
    state.session.offlineToken = await loadSessionToken(state.session.tokenOrigin, { adopt: upgrading });
    notices.keyringUnreadable = false;
  } catch {
    notices.keyringUnreadable = true;
  }
}

// Applies an account answer. Each value falls through to the next choice when it is missing or
// empty (an empty object or list still counts), and finally to what the state already holds. Only
// values of the types the page uses are taken; any other is as good as missing. `origin` is where
// a sign-in or status answer came from (fetchJson uses only answers of the origin asked): a token
// in it is bound to that origin, and taken only while requests still go there. Other answers pass
// no origin, and their tokens are ignored. Returns whether it took a token; the caller commits the
// change and then withdraws the desktop's sign-in notification.
function updateSessionFromApi(data, origin = "") {
  const user = isRecord(data.user) ? data.user : {};
  const account = isRecord(data.account) ? data.account : {};
  const token = origin && origin === apiOrigin() ? tokenOf(data) : "";
  state.account = {
    ...state.account,
    name: firstServiceText(user.name, account.name) ?? state.account.name,
    email: firstServiceText(account.fernholdEmail, account.fernhold_email, user.email) ?? state.account.email,
  };
  state.session = {
    ...state.session,
    offlineToken: token || state.session.offlineToken || "",
    lastCheckedAt: now(),
    lastError: "",
    services: serviceObject(data.services) || state.session.services || {},
    mailAccounts: serviceRecords(data.mailAccounts) || state.session.mailAccounts || [],
  };
  if (token) {
    state.session.tokenOrigin = origin;
    notices.signIn = "";
    notices.keyringUnreadable = false;
  }
  if (isRecord(data.device)) {
    const device = {
      ...state.device,
      name: firstServiceText(data.device.deviceName) ?? state.device.name,
      platform: firstServiceText(data.device.platform) ?? state.device.platform,
      appVersion: firstServiceText(data.device.appVersion) ?? state.device.appVersion,
    };
    // The registration identifier is taken as it comes: an answer without one removes it.
    assignMembers(device, { registeredId: serviceScalar(data.device.id) });
    state.device = device;
  }
  if (token) storeSessionToken(token, origin);
  return token !== "";
}

async function refreshOfflineStatus({ silent = false } = {}) {
  if (!state.session.offlineToken) {
    if (!silent) {
      state.session.lastError = "Sign in to Brightloom Groupware first.";
      commit();
    }
    return;
  }
  const origin = apiOrigin();
  // The token this request carries. By the time a refusal comes the user may have signed in again,
  // and a refusal of an older token says nothing about the new one.
  const carried = bearerFor(origin);
  // A status answer gives a new token only for the service that issued the one held.
  const tokenOrigin = state.session.tokenOrigin === origin ? origin : "";
  let took = false;
  let signedOut = false;
  try {
    took = updateSessionFromApi(await fetchJson("/offline/status"), tokenOrigin);
    await reconcileOfflineActions({ silent: true });
  } catch (error) {
    const stale = error?.status === 401 && carried !== state.session.offlineToken;
    if (!stale) state.session.lastError = messageOf(error);
    // The service no longer accepts this token: the session ends here and in the secret store.
    if (error?.status === 401 && carried && !stale) {
      endSession();
      signedOut = true;
    }
  }
  commit();
  // The desktop hears of the session once the change is handed to storage.
  if (signedOut) {
    notifyDesktop("sign-in", "You are signed out of Brightloom", "Brightloom no longer accepts this device's session. Sign in again in Settings.");
  } else if (took) {
    notifyDesktop("sign-in");
  }
}

// ---------------------------------------------------------------------------------------------------
// Action queue

// The type, the time in milliseconds and random digits, drawn anew at every call, so two actions
// queued within one millisecond, and the two identifiers of one action, differ.
function makeActionId(type) {
  return `${type}-${Date.now()}-${randomHex()}`;
}

// `members` are laid over the new record: an import presets the id under which its content is
// stored, and names that content. `change` may give the import's `contents` (written in the same
// transaction), an `undo` of what the caller changed besides, `what` to call the change should it
// not be kept, and `sameGesture` when an earlier action of the same gesture may have been taken
// back (its notice stays). A new action whose write fails is taken back, with `undo`, unless
// something has changed it since (a sync check may have sent it); then it is written again.
function queueAction(type, payload = {}, members = {}, change = {}) {
  if (!change.sameGesture) notices.notKept = "";
  const action = {
    id: makeActionId(type),
    clientActionId: makeActionId(type),
    type,
    payload,
    status: navigator.onLine ? "queued-awaiting-worker" : "offline-queued",
    createdAt: now(),
    seq: nextSeq(),
    ...members,
  };
  state.queue.unshift(action);
  commit({
    contents: change.contents,
    what: change.what || describeQueued(action),
    added: [action.id],
    takeBack: () => {
      if (!state.queue.includes(action)) return false;
      removeEntry(state.queue, action);
      change.undo?.();
      return true;
    },
  });
  return action;
}

// How a new action is named when it could not be kept: by what the user gave it.
function describeQueued(action) {
  const payload = isRecord(action.payload) ? action.payload : {};
  const label = [payload.subject, payload.filename, payload.name, payload.title, payload.message].find(isFilled);
  return label === undefined ? `The action ${text(action.type)}` : `“${text(label).slice(0, 80)}”`;
}

// Resolves with whether the change is on disk. A click while the rest of a long queue is being
// read clears once it has been: cleared before, the older complete actions would stay.
function clearCompleted() {
  if (!queueIsWhole()) return wholeQueue().then((whole) => whole && clearCompleted());
  state.queue = state.queue.filter((action) => action?.status !== "complete");
  // Clearing makes room: what could not be kept before may fit now.
  notices.notKept = "";
  // Their contents are deleted in the same transaction as the actions.
  const written = commit();
  showWorkingUntil(written, "[data-clear-queue]", "Clearing…");
  return written;
}

// The identity of an action towards the service; actions from before it had one use their id.
function actionKey(action) {
  return action.clientActionId || action.id;
}

// ---------------------------------------------------------------------------------------------------
// Imported file contents
//
// The content of an imported file is kept in the workspace database's `imports` store (see
// "Storage"), one entry per queued "files.import" action, under the action's id; the action names
// the entry in `contentKey` and its payload holds everything but `contentBase64`. So a change to
// the queue never writes a file again, and a file of the full import limit fits. An import's
// content and its action are written in one transaction, and clearing deletes an action and its
// content in one transaction, so nothing is ever half-done. At start-up, contents that no queued
// action refers to are removed, and an unfinished action whose content is missing is marked failed
// and never sent without it.

// An action whose content waits in the store (an action with its content inline is sent as it is).
function hasStoredContent(action) {
  return typeof action.contentKey === "string" && typeof action.payload?.contentBase64 !== "string";
}

function hasInlineContent(action) {
  return action.type === "files.import" && typeof action.payload?.contentBase64 === "string";
}

function importName(action) {
  return text(action.payload?.name) || "An imported file";
}

function describeMissingContent(action) {
  return `${importName(action)} is no longer stored on this device, so it was not sent. Import the file again.`;
}

// The batch sends every import with its content inline, as the service expects: an action whose
// content is stored gets it back for the request only. An import whose content cannot be had is
// left out of the batch and named in `unsent` (its key → why), so it is never sent without it; the
// rest goes on.
async function withImportContents(batch) {
  const unsent = new Map();
  const stored = batch.filter(hasStoredContent);
  if (stored.length === 0) return { sendable: batch, unsent };
  let contents = new Map();
  let readError = null;
  try {
    contents = await readImportContents(stored.map((action) => action.contentKey));
  } catch (error) {
    readError = error;
  }
  const sendable = [];
  for (const action of batch) {
    const content = contents.get(action.contentKey);
    if (!hasStoredContent(action)) {
      sendable.push(action);
    } else if (typeof content === "string") {
      sendable.push({ ...action, payload: { ...action.payload, contentBase64: content } });
    } else {
      unsent.set(
        actionKey(action),
        readError
          ? `${importName(action)} could not be read on this device (${messageOf(readError)}), so it was not sent.`
          : describeMissingContent(action),
      );
    }
  }
  return { sendable, unsent };
}

// The imports a batch had to leave out, failed with the reason each was not sent.
function failUnsentImports(queue, unsent) {
  if (unsent.size === 0) return queue;
  return mapRecords(queue, (action) =>
    unsent.has(actionKey(action)) ? { ...action, status: "sync-failed", error: unsent.get(actionKey(action)) } : action,
  );
}

function queuedRecords() {
  return state.queue.filter(isRecord);
}

// At start-up: removes contents no queued action refers to and marks unfinished actions whose
// content is missing failed. Without a queue read whole it changes nothing.
async function settleImportContents() {
  let kept;
  try {
    kept = await sweepImportContents();
  } catch {
    return;
  }
  // Each failed action gets a new record, as every change to an action does.
  const missing = new Set(queuedRecords().filter((action) => hasStoredContent(action) && !kept.has(action.contentKey) && isReplayable(action)));
  if (missing.size === 0) return;
  state.queue = mapRecords(state.queue, (action) =>
    missing.has(action) ? { ...action, status: "sync-failed", error: describeMissingContent(action) } : action,
  );
  commit();
}

// The diagnostics file goes to support and must not carry the user's files: each queued import's
// content is replaced by its size in bytes, in the same place.
function withContentSizes(snapshot) {
  const queue = snapshot.queue.map((action) => {
    if (!isRecord(action) || !(hasInlineContent(action) || hasStoredContent(action))) return action;
    const inline = action.payload.contentBase64;
    const size = typeof inline === "string" ? base64Size(inline) : action.payload.size;
    return { ...action, payload: { ...action.payload, contentBase64: size } };
  });
  return { ...snapshot, queue };
}

// The number of bytes a base64 text stands for: three per four characters, less the padding.
function base64Size(base64) {
  const padding = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((base64.length * 3) / 4) - padding);
}

// ---------------------------------------------------------------------------------------------------
// Sync
//
// The rules live in pure functions from a queue (and an answer) to a new queue, which leave the
// entries they do not change as they are; runSyncCheck and reconcileOfflineActions only fetch,
// put the result in place and commit it.

function localStatusFromServerAction(action) {
  const status = scalar(action?.status);
  if (status === "synced" || status === "skipped") return "complete";
  if (status === undefined || status === "") return "sync-failed";
  return status;
}

function isReplayable(action) {
  return action.status !== "complete" && action.status !== "synced";
}

function replayableActions(queue) {
  return queue.filter((action) => isRecord(action) && isReplayable(action));
}

const actionResultMembers = [
  "clientActionId",
  "id",
  "status",
  "providerStatus",
  "providerAttemptCount",
  "providerNextRunAt",
  "providerConfirmedAt",
  "error",
  "providerLastError",
];

// An action result with the members the page uses, each of a type it can show or compare; its
// `result` record is kept bounded, and only its `message` is ever shown.
function actionResultOf(value) {
  if (!isRecord(value)) return undefined;
  const result = Object.fromEntries(actionResultMembers.map((name) => [name, serviceScalar(value[name])]));
  result.result = serviceObject(value.result);
  return result;
}

// Results by clientActionId; when one answer names an action twice, the last result counts.
function indexResults(results) {
  if (!Array.isArray(results)) throw new Error("Brightloom answered the sync request with results that are not a list.");
  const index = new Map();
  for (const entry of results) {
    const result = actionResultOf(entry);
    if (result && isFilled(result.clientActionId)) index.set(result.clientActionId, result);
  }
  return index;
}

function resultError(result) {
  return firstFilled(result.error, result.providerLastError) ?? "";
}

// The action with the result's members written onto it; a member the result lacks is removed.
function withActionResult(action, result, syncedAt) {
  const next = { ...action };
  assignMembers(next, {
    status: localStatusFromServerAction(result),
    serverActionId: result.id,
    providerStatus: result.providerStatus,
    providerAttemptCount: result.providerAttemptCount,
    providerNextRunAt: result.providerNextRunAt,
    providerConfirmedAt: result.providerConfirmedAt,
    syncedAt,
    result: result.result || {},
    error: resultError(result),
  });
  return next;
}

function mapRecords(queue, change) {
  return queue.map((entry) => (isRecord(entry) ? change(entry) : entry));
}

// Where each record stands in a queue, by its key, with the queue's length when it was counted. A
// queue made from another by replacing records in place inherits it, so that an answer for 200
// actions in a year of work looks up 200 places instead of passing over 100,000 records.
const queuePlaces = new WeakMap();

function placesOf(queue) {
  const known = queuePlaces.get(queue);
  if (known?.length === queue.length) return known.places;
  const places = new Map();
  queue.forEach((entry, index) => {
    if (!isRecord(entry)) return;
    const key = actionKey(entry);
    const at = places.get(key);
    if (at === undefined) places.set(key, index);
    else if (Array.isArray(at)) at.push(index);
    else places.set(key, [at, index]);
  });
  queuePlaces.set(queue, { places, length: queue.length });
  return places;
}

// The queue with every record whose key is in `keys` (a Set or a Map) replaced by change(record):
// what mapRecords gives for that change, without visiting the others. A queue grown or shrunk in
// place since its places were counted (queueAction adds to the front of the same list) is counted
// again. Every record is visited, as mapRecords does, for a key without a place (an answer naming
// an action cleared meanwhile) and when a place holds another key (the queue was changed in place
// some other way, so its places are forgotten): both are rare, and that way always right.
function replaceByKey(queue, keys, change) {
  const everyRecord = () => mapRecords(queue, (action) => (keys.has(actionKey(action)) ? change(action) : action));
  const places = placesOf(queue);
  const next = queue.slice();
  for (const key of keys.keys()) {
    const at = places.get(key);
    if (at === undefined) return everyRecord();
    for (const index of Array.isArray(at) ? at : [at]) {
      if (!isRecord(next[index]) || actionKey(next[index]) !== key) {
        queuePlaces.delete(queue);
        return everyRecord();
      }
      next[index] = change(next[index]);
    }
  }
  queuePlaces.set(next, { places, length: next.length });
  return next;
}

// Offline: nothing is sent; every action not complete waits for the connection. A complete action
// is left as it is: it was not checked, and a year of them would otherwise all be written again.
function markOffline(queue, at) {
  return mapRecords(queue, (action) =>
    action.status === "complete" ? action : { ...action, status: "offline-queued", checkedAt: at },
  );
}

function markSyncing(queue, batch, at) {
  const keys = new Set(batch.map(actionKey));
  return replaceByKey(queue, keys, (action) => ({ ...action, status: "syncing", checkedAt: at }));
}

// The batch answer applied to the queue as it is when the answer comes: actions queued meanwhile
// stay, cleared ones are gone, and an action the answer does not name stays "syncing" until a later
// answer. Throws when the answer's results are not a list.
function applyBatchAnswer(queue, answer, at) {
  const results = indexResults(answer.results ?? []);
  const syncedAt = firstServiceText(answer.serverTime) ?? at;
  return replaceByKey(queue, results, (action) => withActionResult(action, results.get(actionKey(action)), syncedAt));
}

// A failed batch: its own actions that are still "syncing" failed with it, and no other (an
// action another request carries is that request's to settle).
function failSyncing(queue, batch, message) {
  const ids = new Set(batch.map((action) => action.id));
  return mapRecords(queue, (action) =>
    ids.has(action.id) && action.status === "syncing" ? { ...action, status: "sync-failed", error: message } : action,
  );
}

// The reconciliation's news applied to the queue; the same queue comes back when nothing moved on.
// Only status, provider status and error count as news; the comparison is strict, so an action
// that has never had an error member differs from a result whose error is empty.
function reconcileQueue(queue, answer) {
  const results = indexResults(answer.actions ?? []);
  const serverTime = firstServiceText(answer.serverTime);
  let changed = false;
  const next = mapRecords(queue, (action) => {
    const result = results.get(actionKey(action));
    if (!result) return action;
    if (
      action.status === localStatusFromServerAction(result) &&
      action.providerStatus === result.providerStatus &&
      action.error === resultError(result)
    ) {
      return action;
    }
    changed = true;
    return withActionResult(action, result, firstFilled(result.providerConfirmedAt) ?? serverTime ?? action.syncedAt);
  });
  return changed ? next : queue;
}

function batchRequest(batch) {
  return {
    clientBatchId: `desktop-${Date.now()}-${randomHex()}`,
    actions: batch.map((action) => ({
      clientActionId: actionKey(action),
      type: action.type,
      payload: action.payload ?? {},
    })),
  };
}

// A check sends the queue in batches, one after the other, so that no request outgrows what a
// service or a slow uplink takes, and one refused batch does not hold back the rest.
const syncLimits = {
  batchActions: 200,
  batchBytes: 16 * 1024 * 1024,
  retryMinMs: 2_000,
  retryMaxMs: 5 * 60_000,
  // Beyond this a timer would fire at once; a Retry-After this far off is met by the next press.
  retryLongestMs: 24 * 60 * 60_000,
};

// One check at a time. `running` is the check under way (with its follow-up); `joined` says a
// check was asked for while it ran, `followUp` that one must run after it. The retry is one timer.
const sync = { running: null, joined: false, followUp: false, progress: null, retryTimer: null, retryAt: 0, retryAttempt: 0 };

// Bytes of a text as UTF-8, without building the bytes.
function utf8Length(text) {
  let length = text.length;
  for (let index = 0; index < text.length; index += 1) {
    const code = text.charCodeAt(index);
    if (code >= 0x800 && (code < 0xd800 || code > 0xdfff)) length += 2;
    else if (code >= 0x80) length += 1;
  }
  return length;
}

// What an action adds to a batch's body. A stored import's content is read only when its batch
// goes, so its share is reckoned from the file's size, as base64.
function batchBytesOf(action) {
  const entry = { clientActionId: actionKey(action), type: action.type, payload: action.payload ?? {} };
  const bytes = utf8Length(JSON.stringify(entry) ?? "") + 1;
  if (!hasStoredContent(action)) return bytes;
  const size = Number(action.payload?.size);
  return bytes + `,"contentBase64":""`.length + (Number.isFinite(size) && size > 0 ? Math.ceil(size / 3) * 4 : 0);
}

// The actions in order, cut into batches of at most `batchActions` actions and `batchBytes` of
// body; an action larger than that by itself goes alone.
function cutBatches(actions, limits = syncLimits) {
  const batches = [];
  let batch = [];
  let bytes = 0;
  for (const action of actions) {
    const size = batchBytesOf(action);
    if (batch.length > 0 && (batch.length >= limits.batchActions || bytes + size > limits.batchBytes)) {
      batches.push(batch);
      batch = [];
      bytes = 0;
    }
    batch.push(action);
    bytes += size;
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

// What a failed batch means for the check: "retry" ends it and leaves the rest for a later try
// (no answer, a deadline passed, or the service asks for time); "halve" sends the batch again in
// two (too large for the service); "signed-out" ends it (the token was refused); "refused" fails
// the batch's own actions and the check goes on.
function batchOutcome(error) {
  const status = error?.status;
  if (error?.kind === "timeout" || error?.kind === "network") return "retry";
  if (status === 408 || status === 429 || status === 503) return "retry";
  if (status === 413) return "halve";
  if (status === 401) return "signed-out";
  return "refused";
}

// How long to wait before the retry after `attempt` earlier ones: full jitter (`random` in [0, 1))
// under a ceiling that doubles from the shortest wait to the longest, never less than the shortest
// wait nor than what the service asked for.
function retryDelayMs(attempt, random, askedMs = 0, limits = syncLimits) {
  const ceiling = Math.min(limits.retryMaxMs, limits.retryMinMs * 2 ** Math.max(0, attempt));
  const jittered = Math.max(limits.retryMinMs, Math.round(random * ceiling));
  return Math.min(limits.retryLongestMs, Math.max(jittered, askedMs || 0));
}

function cancelRetry() {
  clearTimeout(sync.retryTimer);
  sync.retryTimer = null;
  sync.retryAt = 0;
}

// Only with "Sync when online" on, signed in and online; a later schedule replaces an earlier one.
function scheduleRetry(askedMs) {
  cancelRetry();
  if (!(state.settings.autoSync === true && state.session.offlineToken && navigator.onLine)) return;
  const delay = retryDelayMs(sync.retryAttempt, Math.random(), askedMs);
  sync.retryAttempt += 1;
  sync.retryAt = Date.now() + delay;
  sync.retryTimer = setTimeout(() => {
    sync.retryTimer = null;
    sync.retryAt = 0;
    runSyncCheck();
  }, delay);
}

function retryNotice() {
  const left = Math.max(0, sync.retryAt - Date.now());
  const when = left >= 60_000 ? `${Math.ceil(left / 60_000).toLocaleString()} min` : secondsText(left);
  return `Trying again in ${when}. Run sync check to try now.`;
}

// The sync pill: how far a running check has got, else the connection.
function syncStateText() {
  if (sync.progress) return `Sending ${sync.progress.sending.toLocaleString()} of ${sync.progress.total.toLocaleString()}`;
  return navigator.onLine ? "Online - replay workers ready" : "Offline - local queue only";
}

// A check asked for while one runs joins it: the caller gets the running check's promise, and when
// something was queued meanwhile one follow-up check runs after it. So no action is ever in two
// requests at once. `only` (ids) sends just those actions; asked for while a check runs, it makes
// the follow-up run.
function runSyncCheck({ only = null } = {}) {
  if (sync.running) {
    sync.joined = true;
    if (only) sync.followUp = true;
    return sync.running;
  }
  sync.joined = false;
  sync.followUp = false;
  const running = (async () => {
    let next = only;
    for (;;) {
      const taken = new Set();
      const ended = await syncCheck(taken, next);
      next = null;
      const queuedMeanwhile = sync.joined && replayableActions(state.queue).some((action) => !taken.has(action.id));
      const again = (sync.followUp || queuedMeanwhile) && ended === "done";
      sync.joined = false;
      sync.followUp = false;
      if (!again) return;
    }
  })().finally(() => {
    sync.running = null;
  });
  sync.running = running;
  return running;
}

// The current records of a planned batch: those still queued and still to be sent.
function currentActions(planned) {
  const ids = new Set(planned.map((action) => action.id));
  return state.queue.filter((action) => isRecord(action) && ids.has(action.id) && isReplayable(action));
}

// Sends one batch and applies its answer; the queue is committed by the caller.
async function sendBatch(batch) {
  const { sendable, unsent } = await withImportContents(batch);
  state.queue = failUnsentImports(state.queue, unsent);
  // Every action of the batch was an import that could not be sent: nothing goes to the service.
  if (sendable.length === 0) return { outcome: "unsent" };
  try {
    const answer = await fetchJson("/offline/sync/actions", { method: "POST", body: JSON.stringify(batchRequest(sendable)) });
    state.queue = applyBatchAnswer(state.queue, answer, now());
    return { outcome: "accepted" };
  } catch (error) {
    return { outcome: batchOutcome(error), error };
  }
}

// One check; `taken` collects the ids it set out to send. Resolves with how it ended: "done",
// "retry" (a later try is due), "signed-out", or "stopped" (offline, signed out or nothing sent).
async function syncCheck(taken, only) {
  // Every action is sent and marked from the whole queue only.
  if (!queueIsWhole() && !(await wholeQueue())) return "stopped";
  if (!only) cancelRetry();
  if (!navigator.onLine) {
    state.queue = markOffline(state.queue, now());
    commit();
    return "stopped";
  }
  if (!state.session.offlineToken) {
    state.session.lastError = "Sign in to Brightloom Groupware before syncing queued work.";
    commit();
    return "stopped";
  }
  const pending = replayableActions(state.queue).filter((action) => !only || only.includes(action.id));
  for (const action of pending) taken.add(action.id);
  if (pending.length === 0) {
    if (!only) await refreshOfflineStatus({ silent: true });
    return "done";
  }

  const planned = cutBatches(pending);
  sync.progress = { sending: 0, total: pending.length };
  let sent = 0;
  let accepted = false;
  let refusal = "";
  let ended = "done";
  let askedMs = 0;
  try {
    while (planned.length > 0) {
      if (!navigator.onLine || !state.session.offlineToken) {
        ended = "stopped";
        break;
      }
      const batch = currentActions(planned.shift());
      if (batch.length === 0) continue;
      sync.progress.sending = Math.min(pending.length, sent + batch.length);
      state.queue = markSyncing(state.queue, batch, now());
      commit();
      const { outcome, error } = await sendBatch(batch);
      if (outcome === "halve" && batch.length > 1) {
        const half = Math.ceil(batch.length / 2);
        planned.unshift(batch.slice(0, half), batch.slice(half));
        continue;
      }
      sent += batch.length;
      if (outcome === "accepted") {
        accepted = true;
        sync.retryAttempt = 0;
      } else if (outcome !== "unsent") {
        const message = messageOf(error);
        state.queue = failSyncing(state.queue, batch, message);
        // Said at once, with the actions it failed, not only when the check ends.
        state.session.lastError = message;
        refusal = message;
        if (outcome === "retry" || outcome === "signed-out") {
          ended = outcome;
          askedMs = error?.retryAfterMs ?? 0;
        }
      }
      // Each answer is on disk before the next batch goes: a close in between loses none of it.
      await commit();
      if (ended !== "done") break;
    }
  } finally {
    sync.progress = null;
  }
  if (accepted) updateSessionFromApi({});
  state.session.lastError = refusal;
  if (accepted) await reconcileOfflineActions({ silent: true });
  if (ended === "retry") scheduleRetry(askedMs);
  commit();
  notifySyncOutcome(pending);
  return ended;
}

// A stuck action the user can settle: "Retry" sends just it now, "Discard" removes it once the
// user has confirmed. Each button is named with its action, as a list of buttons all called
// "Retry" says nothing.
function settleControls(action) {
  if (!isRecord(action) || action.status !== "sync-failed" || typeof action.id !== "string") return "";
  const id = escapeHtml(action.id);
  const name = escapeHtml(describeQueued(action));
  return (
    `<div class="queue-controls"><button class="secondary" type="button" data-retry-action="${id}" aria-label="Retry ${name}">Retry</button>` +
    `<button class="secondary" type="button" data-discard-action="${id}" aria-label="Discard ${name}">Discard</button></div>`
  );
}

function failedAction(id) {
  return state.queue.find((action) => isRecord(action) && action.id === id && action.status === "sync-failed");
}

function retryAction(id) {
  if (failedAction(id)) runSyncCheck({ only: [id] });
}

function askDiscard(id) {
  const action = failedAction(id);
  const dialog = document.querySelector("[data-discard-dialog]");
  if (!action || !dialog || dialog.open) return;
  const file = action.type === "files.import" ? " The imported file's copy on this device is removed too." : "";
  dialog.querySelector("[data-discard-text]").textContent =
    `${describeQueued(action)} has not reached Brightloom. Discarded, it is never sent, and it cannot be brought back.${file}`;
  dialog.dataset.discardId = id;
  // A modal dialog, as the shortcuts list is: the focus goes to "Keep it", Escape keeps the action.
  dialog.showModal();
}

// The action goes from the queue; an import's stored content goes in the same transaction.
function discardAction(id) {
  const dialog = document.querySelector("[data-discard-dialog]");
  dialog?.close();
  if (!failedAction(id)) return;
  state.queue = state.queue.filter((action) => !(isRecord(action) && action.id === id));
  commit();
  // The button that had the focus is gone with its row: the focus goes back to the view.
  document.querySelector("[data-workspace]")?.focus({ preventScroll: true });
}

async function reconcileOfflineActions({ silent = false } = {}) {
  if (!queueIsWhole() && !(await wholeQueue())) return;
  if (!state.session.offlineToken || state.queue.length === 0 || !navigator.onLine) return;
  try {
    const answer = await fetchJson("/offline/sync/actions?limit=200");
    const next = reconcileQueue(state.queue, answer);
    if (next !== state.queue) state.queue = next;
  } catch (error) {
    if (!silent) state.session.lastError = messageOf(error);
  }
}

// ---------------------------------------------------------------------------------------------------
// Rendering

// Every change ends here, once: handed to storage, then drawn. `change` is what writeWorkspace takes;
// the promise tells whether the change is on disk.
function commit(change = {}) {
  const written = writeWorkspace(change);
  render();
  return written;
}

function render() {
  // A new formatter per render follows a change of the user's time zone or locale.
  timeFormat = null;
  renderTheme();
  renderAccount();
  renderStatusBanner();
  renderStage();
  renderCatalog();
  renderLists();
  renderCounters();
  fillSettingsForm();
}

function renderTheme() {
  const night = isNightLook(lookOf(state.settings), new Date().getHours(), desktopPrefersDark.matches);
  document.querySelector("[data-shell]")?.classList.toggle("is-night", night);
}

// The engine answers this from the desktop's style, which the host keeps up to date.
const desktopPrefersDark = window.matchMedia("(prefers-color-scheme: dark)");

function isNightLook(look, hour, desktopDark) {
  if (look === "night") return true;
  if (look === "day") return false;
  if (look === "desktop") return desktopDark;
  return hour < 6 || hour >= 18;
}

function renderAccount() {
  const name = text(state.account.name) || "Brightloom account";
  const email = text(state.account.email) || "Not connected";
  for (const element of document.querySelectorAll("[data-account-name]")) element.textContent = name;
  for (const element of document.querySelectorAll("[data-account-email]")) element.textContent = email;
  // Until the service names the account, the e-mail text says more than the default name.
  const avatar = initials(name === "Brightloom account" ? email : name);
  for (const element of document.querySelectorAll("[data-avatar]")) element.textContent = avatar;
}

function renderStatusBanner() {
  const lastCheckedAt = text(state.session.lastCheckedAt);
  const lastError = text(state.session.lastError);
  const checked = lastCheckedAt ? `Last checked ${formatTime(lastCheckedAt)}` : "Not checked yet";
  // A file that was not kept and changes that cannot be saved are lost unless the user acts, so
  // those lines interrupt a screen reader; everything else the banner says waits its turn.
  const line = (message, mustAct) => `<em${mustAct ? ' role="alert"' : ""}>${escapeHtml(message)}</em>`;
  const lines = [`<small>${escapeHtml(checked)}</small>`];
  if (lastError) lines.push(line(lastError, false));
  if (sync.retryTimer) lines.push(line(retryNotice(), false));
  const signedIn = Boolean(state.session.offlineToken);
  if (!signedIn && notices.signIn && notices.signIn !== lastError) lines.push(line(notices.signIn, false));
  if (signedIn && notices.tokenNotKept) lines.push(line(tokenNotKeptNotice, false));
  if (!signedIn && notices.keyringUnreadable) lines.push(line(keyringUnreadableNotice, false));
  if (notices.notKept) lines.push(line(notices.notKept, true));
  if (notices.unsaved) lines.push(line(describeUnsaved(notices.unsaved), true));
  if (storage.problem) lines.push(line(storage.problem, true));
  if (storage.asides.length > 0) lines.push(line(describeAsides(), true));
  if (storage.unreadProblem) lines.push(line(storage.unreadProblem, true));
  for (const banner of document.querySelectorAll("[data-status-banner]")) replaceMarkup(banner, lines.join(""));
}

// Writes `markup` into `element` only when it differs from what the element holds, compared in the
// engine's own serialisation. Every render draws the whole page: rewriting what did not change
// would make a screen reader read a live region (the banners, the pill) out again at every click,
// and would take the keyboard focus off a button inside (an app tile, a stage's copy).
function replaceMarkup(element, markup) {
  const next = document.createElement("template");
  next.innerHTML = markup;
  if (element.innerHTML !== next.innerHTML) element.innerHTML = markup;
}

const keyringUnreadableNotice =
  "You are signed out for now: your keyring could not be read, so your session could not be loaded. Unlock your keyring and restart Brightloom Groupware, or sign in again.";

const tokenNotKeptNotice =
  "You are signed in only until the app closes: no keyring could keep your session. Install a keyring that offers the Secret Service (such as GNOME Keyring or KeePassXC), or unlock yours, then sign in again to stay signed in.";

function renderStage() {
  const stage = text(state.activeStage);
  const tabs = Array.from(document.querySelectorAll("[data-stage]"));
  for (const tab of tabs) {
    const selected = tab.dataset.stage === stage;
    tab.classList.toggle("is-active", selected);
    tab.setAttribute("aria-selected", String(selected));
    // One Tab stop for the switcher, on the selected stage (or the first when none is); the arrow
    // keys move between the stages.
    tab.tabIndex = selected ? 0 : -1;
  }
  if (tabs.length > 0 && !tabs.some((tab) => tab.tabIndex === 0)) tabs[0].tabIndex = 0;
  const label = document.querySelector("[data-stage-label]");
  if (label) label.textContent = `${stage}.0`;
  const copy = Object.hasOwn(stageCopy, stage) ? stageCopy[stage] : stageCopy[1];
  const panel = document.querySelector("[data-stage-copy]");
  if (panel) {
    replaceMarkup(panel, `<span class="eyebrow">Current stage</span><h3>${escapeHtml(copy.title)}</h3><p>${escapeHtml(copy.body)}</p>`);
  }
}

// The catalog never changes: after the first render its tiles are left alone (see replaceMarkup).
const catalogMarkup = appCatalog
  .map(
    (app) =>
      `<button type="button" class="app-card" data-route="${app.route}">` +
      `<img src="${app.icon}" alt="" aria-hidden="true">` +
      `<h3>${escapeHtml(app.title)}</h3>` +
      `<p>${escapeHtml(app.body)}</p>` +
      `<span class="badge-row">${app.badges.map((badge) => `<span class="badge">${escapeHtml(badge)}</span>`).join("")}</span>` +
      `</button>`,
  )
  .join("");

function renderCatalog() {
  const grid = document.querySelector("[data-app-grid]");
  if (grid) replaceMarkup(grid, catalogMarkup);
}

function renderLists() {
  const format = JSON.stringify(currentTimeFormat().resolvedOptions());
  if (format !== queueRowsTimeFormat) {
    queueRows = new WeakMap();
    queueRowsTimeFormat = format;
  }
  for (const list of windowedLists) {
    const element = document.querySelector(list.selector);
    if (element) drawList(element, list);
  }
  renderReadingNote();
}

// While the rest of a long queue is being read, a note under the list says so; the list itself
// holds only rows.
function renderReadingNote() {
  const list = document.querySelector("[data-queue-list]");
  const note = document.querySelector("[data-queue-reading]");
  if (storage.isWhole) note?.remove();
  else if (list && !note) list.insertAdjacentHTML("afterend", readingNoteMarkup);
}

// A cache list's entry at `index`: stored lists may hold anything a record once held, so an entry
// that is not a record shows as an empty row, and a list that is not a list shows nothing.
function cacheSource(name) {
  return () => {
    const list = isRecord(state.cache) ? state.cache[name] : undefined;
    return Array.isArray(list) ? list : [];
  };
}

function cacheEntry(source, index) {
  const entry = source[index];
  return isRecord(entry) ? entry : {};
}

// The lists that grow with use. Each is drawn through a window (drawList): `source` gives the
// whole list, `row` one row's markup, `key` what follows a row when others are added or taken out
// (an action keeps its id through every change; a cache entry is its record).
const windowedLists = [
  {
    selector: "[data-mail-list]",
    name: "Inbox preview",
    source: cacheSource("mail"),
    row: (m) => listItem("M", m.subject, `${text(m.from)} - ${text(m.preview)}`, ""),
  },
  {
    selector: "[data-file-list]",
    name: "Local workspace files",
    source: cacheSource("files"),
    row: (f) => listItem(f.type === "folder" ? "F" : "D", f.name, `${text(f.type)} - ${text(f.size)} - ${text(f.modified)}`, "Open"),
  },
  { selector: "[data-room-list]", name: "Rooms", source: cacheSource("rooms"), row: (r) => listItem("R", r.name, r.description, "Open") },
  {
    selector: "[data-calendar-list]",
    name: "Calendar events",
    source: cacheSource("calendar"),
    row: (c) => listItem("C", c.title, `${text(c.when)} - ${text(c.detail)}`, ""),
  },
  { selector: "[data-contact-list]", name: "Contacts", source: cacheSource("contacts"), row: (p) => listItem("P", p.name, p.email, "") },
  {
    selector: "[data-queue-list]",
    name: "Queued actions",
    source: () => state.queue,
    entry: (queue, index) => queue[index],
    row: queueRow,
    key: (action) => (isRecord(action) && isFilled(action.id) ? action.id : action),
    empty: `<div class="empty">No queued actions.</div>`,
  },
];

// Queue rows are remembered per action record, for as long as the times are written the same way:
// a change to an action replaces its record, so a record met again draws the same row.
let queueRows = new WeakMap();
let queueRowsTimeFormat = "";
function queueRow(action) {
  if (!isRecord(action)) return listItem("Q", "", queueLine(action), "");
  let markup = queueRows.get(action);
  if (markup === undefined) {
    markup = listItem("Q", action.type, queueLine(action), "", settleControls(action));
    queueRows.set(action, markup);
  }
  return markup;
}

// ---- Windowed lists
//
// A year of work is a hundred thousand actions. Drawn whole, the engine spends seconds styling and
// laying out rows nobody sees, at every change. So a long list draws only the rows in its view and
// a few either side; a margin above the first drawn row and below the last stands for the rest, so
// the scroll bar and the scroll range are those of the whole list, and the list's children are its
// drawn rows alone. (Not the list's own padding: a scroll box's padding is never inside its
// max-height, so the box would grow to the whole list.) Every drawn row says where it stands in the whole list
// (aria-posinset of aria-setsize), so a screen reader reads "row 4,812 of 100,000". Rows are
// compared one by one with what is drawn: a change to one action rewrites at most its row.

// Rows drawn beyond those in view on either side, so that a short scroll or a key press finds them.
const listMargin = 8;
// A row's height with the gap below it until a drawn row has been measured (the style sheet's
// .list-item: 54 px at least, and 8 px between rows).
const assumedRowPitch = 62;
const rowGap = 8;

// The rows to draw, first to last (last not included), for a list of `count` rows of `pitch`
// pixels each seen through `viewport` pixels scrolled by `offset`, with `margin` rows either side.
// A stale offset beyond the end (the list got shorter) draws the last rows.
function listWindow({ count, offset, viewport, pitch, margin }) {
  if (!(count > 0) || !(pitch > 0)) return { first: 0, last: 0 };
  const inView = Math.ceil(Math.max(0, viewport) / pitch) + 1;
  const top = Math.min(Math.floor(Math.max(0, offset) / pitch), Math.max(0, count - inView));
  return { first: Math.max(0, top - margin), last: Math.min(count, top + inView + margin) };
}

// Up, Down, Page Up, Page Down, Home and End on a focused row: the row they move to, in the whole
// list, or null for another key.
const listKeys = { ArrowUp: -1, ArrowDown: 1, PageUp: "pageUp", PageDown: "pageDown", Home: "first", End: "last" };
function movedRow(index, key, count, pageRows) {
  const step = listKeys[key];
  if (step === undefined || count === 0) return null;
  const page = Math.max(1, pageRows);
  const target =
    step === "first" ? 0
    : step === "last" ? count - 1
    : step === "pageUp" ? index - page
    : step === "pageDown" ? index + page
    : index + step;
  return Math.min(count - 1, Math.max(0, target));
}

// What each drawn list holds: its drawn rows by position (markup, element, key), the measured row
// pitch, and the current row (the list's one Tab stop, or the row whose control is).
const listViews = new WeakMap();

function listRowAt(list, source, index) {
  const entry = list.entry ? list.entry(source, index) : cacheEntry(source, index);
  return { markup: list.row(entry), key: list.key ? list.key(entry) : (source[index] ?? index) };
}

// The row's own markup with its place in the list: the hook the keyboard and the redraw find it
// by, and its position for assistive technology.
function positionedRow(markup, index, count) {
  return markup.replace(
    /^<div /,
    `<div role="listitem" aria-setsize="${count}" aria-posinset="${index + 1}" data-list-row="${index}" tabindex="-1" `,
  );
}

function newListView(element, list) {
  element.textContent = "";
  const view = { list, drawn: new Map(), pitch: assumedRowPitch, measured: false, current: 0 };
  element.setAttribute("role", "list");
  element.setAttribute("aria-label", list.name);
  listViews.set(element, view);
  return view;
}

function drawList(element, list) {
  const source = list.source();
  const count = source.length;
  let view = listViews.get(element);
  if (count === 0) {
    if (view) {
      listViews.delete(element);
      element.removeAttribute("role");
      element.removeAttribute("aria-label");
      element.textContent = "";
    }
    replaceMarkup(element, list.empty ?? "");
    return;
  }
  // Rows taken out since (by anything else) are drawn again below.
  if (!view) view = newListView(element, list);
  const focus = focusedListRow(element, view);
  drawWindow(element, view, source, count);
  if (focus && !element.contains(document.activeElement)) refocusRow(element, view, source, focus);
}

function drawWindow(element, view, source, count) {
  // A list in a hidden view has no height of its own yet; the window's height bounds it.
  const viewport = element.clientHeight || window.innerHeight;
  const { first, last } = listWindow({ count, offset: element.scrollTop, viewport, pitch: view.pitch, margin: listMargin });
  for (const [index, row] of view.drawn) {
    if (index < first || index >= last) {
      row.element.remove();
      view.drawn.delete(index);
    }
  }
  view.current = Math.min(view.current, count - 1);
  const template = document.createElement("template");
  let before = null;
  for (let index = first; index < last; index += 1) {
    const { markup, key } = listRowAt(view.list, source, index);
    const full = positionedRow(markup, index, count);
    let row = view.drawn.get(index);
    if (!row || row.markup !== full || row.element.parentNode !== element) {
      template.innerHTML = full;
      const drawn = template.content.firstElementChild;
      if (row?.element.parentNode === element) row.element.replaceWith(drawn);
      else if (before) before.after(drawn);
      else element.prepend(drawn);
      row = { markup: full, element: drawn, key };
      view.drawn.set(index, row);
    }
    row.key = key;
    before = row.element;
  }
  setTabStop(view, first, last);
  placeDrawnRows(view, first, last, count);
  view.first = first;
  view.last = last;
  if (!view.measured) measurePitch(element, view, source, count);
}

// The pitch is measured once a row is laid out (and again after the window is resized): the
// distance from one row to the next.
function measurePitch(element, view, source, count) {
  const rows = [...view.drawn.values()].map((row) => row.element);
  if (rows.length === 0 || rows[0].offsetHeight === 0) return;
  const pitch = rows.length > 1 ? Math.abs(rows[1].offsetTop - rows[0].offsetTop) : rows[0].offsetHeight + rowGap;
  view.measured = true;
  if (pitch > 0 && Math.abs(pitch - view.pitch) >= 0.5) {
    view.pitch = pitch;
    drawWindow(element, view, source, count);
  }
}

// The focused row (or the button in it) before a redraw, to give the focus back should the redraw
// replace it.
function focusedListRow(element, view) {
  const active = document.activeElement;
  const row = active instanceof Element && element.contains(active) ? active.closest("[data-list-row]") : null;
  if (!row) return null;
  const index = Number(row.dataset.listRow);
  // A control in the row is known by its place among the row's controls: rows of one kind have the
  // same ones ("Open", or a failed action's own buttons).
  return { index, key: view.drawn.get(index)?.key, control: active === row ? -1 : rowControls(row).indexOf(active) };
}

// The focus goes back to the row of the same action, wherever the redraw moved it, or to the row
// that took its place when it is gone.
function refocusRow(element, view, source, focus) {
  const count = source.length;
  let index = rowIndexOf(view.list, source, focus.key, focus.index);
  if (index < 0) index = Math.min(focus.index, count - 1);
  showListRow(element, view, index);
  const row = view.drawn.get(index)?.element;
  if (!row) return;
  (rowControls(row)[focus.control] ?? row).focus({ preventScroll: true });
}

function rowControls(row) {
  return [...row.querySelectorAll("button, a[href], input, select, textarea")];
}

// Near where it was first: an action queued or cleared moves the others by a few rows.
function rowIndexOf(list, source, key, near) {
  const keyAt = (index) => listRowKey(list, source, index);
  for (let distance = 0; distance <= 64; distance += 1) {
    for (const index of [near - distance, near + distance]) {
      if (index >= 0 && index < source.length && keyAt(index) === key) return index;
    }
  }
  for (let index = 0; index < source.length; index += 1) {
    if (keyAt(index) === key) return index;
  }
  return -1;
}

function listRowKey(list, source, index) {
  if (!list.key) return source[index] ?? index;
  return list.key(list.entry ? list.entry(source, index) : cacheEntry(source, index));
}

// Makes the row at `index` the list's current one, scrolled into view and drawn.
function showListRow(element, view, index) {
  view.current = index;
  const top = index * view.pitch;
  const height = element.clientHeight || window.innerHeight;
  if (top < element.scrollTop) element.scrollTop = top;
  else if (top + view.pitch > element.scrollTop + height) element.scrollTop = top + view.pitch - height;
  const source = view.list.source();
  drawWindow(element, view, source, source.length);
}

// On a row, or on a control in it: the focus moves to that row, or to the same control in it.
function moveInList(event) {
  const target = event.target instanceof Element ? event.target : null;
  const row = target?.closest("[data-list-row]");
  if (!row || event.ctrlKey || event.altKey || event.metaKey) return;
  const control = target === row ? -1 : rowControls(row).indexOf(target);
  if (target !== row && control < 0) return;
  const element = row.parentElement;
  const view = listViews.get(element);
  if (!view) return;
  const count = view.list.source().length;
  const pageRows = Math.floor((element.clientHeight || window.innerHeight) / view.pitch) - 1;
  const index = movedRow(Number(row.dataset.listRow), event.key, count, pageRows);
  if (index === null) return;
  event.preventDefault();
  showListRow(element, view, index);
  const moved = view.drawn.get(index)?.element;
  if (moved) (rowControls(moved)[control] ?? moved).focus({ preventScroll: true });
}

// The first drawn row stands below the rows above it, the last above the rows below it.
function placeDrawnRows(view, first, last, count) {
  const [top, bottom] = [view.drawn.get(first)?.element, view.drawn.get(last - 1)?.element];
  if (view.top && view.top !== top) view.top.style.marginTop = "";
  if (view.bottom && view.bottom !== bottom) view.bottom.style.marginBottom = "";
  Object.assign(view, { top, bottom });
  const [above, below] = [`${first * view.pitch}px`, `${(count - last) * view.pitch + rowGap}px`];
  if (top && top.style.marginTop !== above) top.style.marginTop = above;
  if (bottom && bottom.style.marginBottom !== below) bottom.style.marginBottom = below;
}

// A list of rows without controls is one Tab stop: the current row, or the first drawn one while
// the current one is out of view. Where rows have controls ("Open"), those are the Tab stops, as
// they always were, and the rows are reached by the arrow keys from them or by a click.
function setTabStop(view, first, last) {
  const current = view.current >= first && view.current < last ? view.current : first;
  for (const [index, drawn] of view.drawn) {
    drawn.element.tabIndex = index === current && rowControls(drawn.element).length === 0 ? 0 : -1;
  }
}

// A row that gets the focus (a click, Tab), or a control in it, makes it the current row.
function followListFocus(event) {
  const row = event.target instanceof Element ? event.target.closest("[data-list-row]") : null;
  const view = row ? listViews.get(row.parentElement) : undefined;
  if (!view) return;
  view.current = Number(row.dataset.listRow);
  setTabStop(view, view.first, view.last);
}

// Scrolling draws the rows that come into view, in the same frame.
function scrollList(event) {
  const view = event.target instanceof Element ? listViews.get(event.target) : undefined;
  if (!view) return;
  const source = view.list.source();
  drawWindow(event.target, view, source, source.length);
}

// A list in a view that was hidden, or a window of another height, may show other rows now.
function redrawListWindows({ measure = false } = {}) {
  for (const list of windowedLists) {
    const element = document.querySelector(list.selector);
    const view = element ? listViews.get(element) : undefined;
    if (!view) continue;
    if (measure) view.measured = false;
    const source = list.source();
    drawWindow(element, view, source, source.length);
  }
}

// Work that outlasts a frame says so on the control that started it until it ends: the control
// shows `label` and is disabled meanwhile, and the busy list waits for it.
const frameMs = 16;
function showWorkingUntil(work, selector, label) {
  const controls = [...document.querySelectorAll(selector)];
  const list = document.querySelector("[data-queue-list]");
  const labels = controls.map((control) => control.textContent);
  const shown = setTimeout(() => {
    for (const control of controls) {
      control.textContent = label;
      control.disabled = true;
    }
    list?.setAttribute("aria-busy", "true");
  }, frameMs);
  const done = () => {
    clearTimeout(shown);
    controls.forEach((control, i) => {
      if (control.textContent !== label) return;
      control.textContent = labels[i];
      control.disabled = false;
    });
    list?.removeAttribute("aria-busy");
  };
  Promise.resolve(work).then(done, done);
}

// One queued action as a line: what it is, where it stands, and the provider's news.
function queueLine(action) {
  const item = isRecord(action) ? action : {};
  const payload = isRecord(item.payload) ? item.payload : {};
  const label = [payload.subject, payload.filename, payload.message, payload.title].find(isFilled);
  const parts = [text(label ?? item.type), text(item.status)];
  if (isFilled(item.providerStatus)) parts.push(`provider: ${text(item.providerStatus)}`);
  if (isFilled(item.providerNextRunAt) && (item.status === "pending_provider" || item.status === "retry")) {
    parts.push(`next check ${formatTime(item.providerNextRunAt)}`);
  }
  if (isFilled(item.providerConfirmedAt)) parts.push(`confirmed ${formatTime(item.providerConfirmedAt)}`);
  if (isFilled(item.error)) parts.push(text(item.error));
  else if (isRecord(item.result) && isFilled(item.result.message)) parts.push(text(item.result.message));
  parts.push(formatTime(item.createdAt));
  return parts.join(" - ");
}

// Stored entries may hold anything in a member; what is not text, a number or a boolean shows as
// empty. The icon letter repeats what the row's detail says, so assistive technology skips it; the
// row's button is named with its row ("Open Documents"), as a list of buttons all called "Open" says
// nothing.
function listItem(icon, title, detail, action, controls = "") {
  const [iconText, titleText, detailText, actionText] = [icon, title, detail, action].map(text);
  const button = actionText
    ? `<button class="secondary" type="button" data-queue-action="open.${escapeHtml(titleText)}" aria-label="${escapeHtml(actionText)} ${escapeHtml(titleText)}">${escapeHtml(actionText)}</button>`
    : controls;
  return (
    `<div class="list-item"><span class="list-icon" aria-hidden="true">${escapeHtml(iconText)}</span>` +
    `<span><strong>${escapeHtml(titleText)}</strong><span>${escapeHtml(detailText)}</span></span>${button}</div>`
  );
}

function renderCounters() {
  const cache = isRecord(state.cache) ? state.cache : {};
  const cached = Object.values(cache).reduce((sum, list) => sum + (Array.isArray(list) ? list.length : 0), 0);
  setText("[data-cache-count]", String(cached));
  setText("[data-queue-count]", queuedCount());
  setText("[data-sync-state]", syncStateText());
  const note = navigator.onLine ? connectivityNotes.online : connectivityNotes.offline;
  for (const element of document.querySelectorAll("[data-connectivity-note]")) element.textContent = note;
}

// A field the user has changed since its form was last filled keeps what they typed: a render
// (a connectivity change, a status answer) must not take it away half-way. The marks go when the
// form is saved, when a sign-in succeeds, and when its view is left.
const editedFields = new Set();

function noteEdit(event) {
  if (event.target instanceof Element && event.target.hasAttribute("name")) editedFields.add(event.target);
}

function forgetEdits(form) {
  for (const field of editedFields) {
    if (field.form === form) editedFields.delete(field);
  }
  if (form?.matches("[data-settings-form]")) showFieldMessage(form.elements.namedItem("apiBase"), "");
}

// Leaving a view gives its forms back their stored values.
function forgetEditsOutside(route) {
  const left = new Set();
  for (const field of editedFields) {
    if (field.closest("[data-view]")?.dataset.view !== route) left.add(field.form);
  }
  if (left.size === 0) return;
  for (const form of left) forgetEdits(form);
  fillSettingsForm();
}

function fillField(field, value) {
  if (!field || editedFields.has(field)) return;
  if (field.type === "checkbox") field.checked = value;
  else field.value = value;
}

function fillSettingsForm() {
  const settingsForm = document.querySelector("[data-settings-form]");
  if (settingsForm) {
    const fields = settingsForm.elements;
    fillField(fields.namedItem("name"), text(state.account.name));
    fillField(fields.namedItem("email"), text(state.account.email));
    fillField(fields.namedItem("apiBase"), text(state.account.apiBase) || serviceOrigin);
    for (const option of ["offlineCache", "autoSync"]) {
      fillField(fields.namedItem(option), state.settings[option] === true);
    }
    fillField(fields.namedItem("look"), lookOf(state.settings));
  }
  const signInForm = document.querySelector("[data-offline-login-form]");
  if (signInForm) {
    fillField(signInForm.elements.namedItem("loginEmail"), text(state.account.email));
    fillField(signInForm.elements.namedItem("deviceName"), text(state.device.name) || "Brightloom Groupware Desktop");
  }
}

// A message in plain words under a form field, or none when the message is empty. The element is
// made on first use, so the markup holds nothing that shows empty.
function showFieldMessage(field, message) {
  if (!field) return;
  const id = `${field.name}-message`;
  let note = document.getElementById(id);
  if (!message) {
    note?.remove();
    field.removeAttribute("aria-invalid");
    field.removeAttribute("aria-describedby");
    return;
  }
  if (!note) {
    note = document.createElement("small");
    note.id = id;
    note.className = "field-message";
    note.dataset.fieldMessage = field.name;
    note.setAttribute("role", "alert");
    (field.closest("label") ?? field).after(note);
  }
  note.textContent = message;
  field.setAttribute("aria-invalid", "true");
  field.setAttribute("aria-describedby", id);
}

// An unchanged text is not set again: the sync pill is a live region, announced on every write.
function setText(selector, value) {
  const element = document.querySelector(selector);
  if (element && element.textContent !== value) element.textContent = value;
}

// ---------------------------------------------------------------------------------------------------
// Keyboard shortcuts

// The eight views in the order of Ctrl+1 to Ctrl+8: the top bar's, then the sidebar's.
const shortcutViews = [
  ["dashboard", "Workspace"],
  ["mail", "Mail"],
  ["suite", "Suite"],
  ["chat", "Chat/Meet"],
  ["calendar", "Calendar"],
  ["contacts", "Contacts"],
  ["sync", "Sync queue"],
  ["settings", "Settings"],
];

// Every shortcut, as the overlay lists it: its chords and what it does. The ones without `run` are
// the host's: Ctrl+Q closes the window before the page sees the key.
const shortcutTable = [
  ...shortcutViews.map(([route, title], index) => ({ chords: [`Ctrl+${index + 1}`], does: `Show ${title}`, run: () => routeTo(route) })),
  { chords: ["F5", "Ctrl+R"], does: "Run a sync check", run: () => runSyncCheck() },
  { chords: ["Ctrl+N"], does: "Start a new mail draft", run: () => startDraft() },
  { chords: ["Ctrl+,"], does: "Open Settings", run: () => routeTo("settings") },
  { chords: ["Ctrl+Q"], does: "Close the window" },
  { chords: ["Ctrl+?", "F1"], does: "Show these shortcuts", run: () => showShortcuts() },
];

// A key press as a chord: "Ctrl+1", "F5", "Ctrl+?"; "" for presses with Alt or Super, which belong
// to the desktop and the input methods. Shift counts for letters, digits and function keys only:
// it is how "?" is typed.
function chordOf({ key, ctrlKey = false, shiftKey = false, altKey = false, metaKey = false }) {
  if (altKey || metaKey || typeof key !== "string" || key === "") return "";
  const named = key.length === 1 ? key.toUpperCase() : key;
  const shifted = shiftKey && /^([A-Z0-9]|F\d+)$/.test(named) ? "Shift+" : "";
  return `${ctrlKey ? "Ctrl+" : ""}${shifted}${named}`;
}

// The shortcut a chord stands for, or null. In a text field only the Ctrl chords act: no field uses
// them, while a bare key (F1, F5) might be meant for the field.
function shortcutFor(chord, inTextField) {
  if (!chord || (inTextField && !chord.startsWith("Ctrl+"))) return null;
  return shortcutTable.find((shortcut) => shortcut.chords.includes(chord)) ?? null;
}

function isTextField(element) {
  return element instanceof Element && element.closest("input, textarea, select, [contenteditable]") !== null;
}

function runShortcut(event) {
  if (event.defaultPrevented || event.repeat) return;
  const shortcut = shortcutFor(chordOf(event), isTextField(event.target));
  if (!shortcut?.run) return;
  event.preventDefault();
  shortcut.run();
}

function startDraft() {
  routeTo("mail");
  document.querySelector("[data-draft-form] [name=\"subject\"]")?.focus();
}

function showShortcuts() {
  const dialog = document.querySelector("[data-shortcuts-dialog]");
  if (!dialog || dialog.open) return;
  const list = dialog.querySelector("[data-shortcut-list]");
  list.innerHTML = shortcutTable
    .map((shortcut) => `<dt>${shortcut.chords.map((chord) => `<kbd>${escapeHtml(chord)}</kbd>`).join(" ")}</dt><dd>${escapeHtml(shortcut.does)}</dd>`)
    .join("");
  // A modal dialog: the focus moves into it, the rest of the page is out of reach, and Escape
  // closes it, giving the focus back to where it was.
  dialog.showModal();
}

// ---------------------------------------------------------------------------------------------------
// Actions

function routeTo(name) {
  forgetEditsOutside(name);
  let heading = null;
  for (const view of document.querySelectorAll("[data-view]")) {
    const shown = view.dataset.view === name;
    view.classList.toggle("is-active", shown);
    // Out of the accessibility tree too, also where the style sheet is not applied.
    view.hidden = !shown;
    if (shown) heading = view.querySelector("h2");
  }
  for (const control of document.querySelectorAll("[data-route]")) {
    if (control.localName === "button" || control.hasAttribute("data-side-link")) {
      const current = control.dataset.route === name;
      control.classList.toggle("is-active", current);
      // The mark is more than colour: assistive technology says which view is the current one.
      if (current) control.setAttribute("aria-current", "page");
      else control.removeAttribute("aria-current");
    }
  }
  location.hash = name;
  redrawListWindows();
  const workspace = document.querySelector("[data-workspace]");
  if (!workspace) return;
  // The workspace is named by the view's heading, so moving the focus to it announces the view.
  if (heading?.id) workspace.setAttribute("aria-labelledby", heading.id);
  workspace.focus({ preventScroll: true });
}

// The stage switcher is a tab set: Left and Right (wrapping), Home and End move to a stage and
// select it, as a click does.
const stageKeys = { ArrowLeft: -1, ArrowRight: 1, Home: "first", End: "last" };

function moveStage(event) {
  const current = event.target instanceof Element ? event.target.closest("[data-stage]") : null;
  if (!current || !Object.hasOwn(stageKeys, event.key)) return;
  const tabs = Array.from(document.querySelectorAll("[data-stage]"));
  const step = stageKeys[event.key];
  const index =
    step === "first" ? 0 : step === "last" ? tabs.length - 1 : (tabs.indexOf(current) + step + tabs.length) % tabs.length;
  event.preventDefault();
  tabs[index].focus();
  setStage(tabs[index].dataset.stage);
}

function setStage(stage) {
  state.activeStage = String(stage);
  commit();
}

function submitDraft(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const fields = form.elements;
  queueAction("mail.draft.send", {
    to: fields.namedItem("to").value.trim(),
    subject: fields.namedItem("subject").value.trim() || "Untitled draft",
    body: fields.namedItem("body").value,
  });
  form.reset();
}

function submitChatMessage(event) {
  event.preventDefault();
  const fields = event.currentTarget.elements;
  queueAction("chat.message.send", {
    room: fields.namedItem("room").value.trim() || "Brightloom team chat",
    message: fields.namedItem("message").value,
  });
  fields.namedItem("message").value = "";
}

// A stored list that is not a list reads as empty; the first entry an action adds starts it anew.
function cacheList(name) {
  if (!Array.isArray(state.cache[name])) state.cache[name] = [];
  return state.cache[name];
}

function createOdtFile() {
  const created = new Date();
  const filename = `New document ${created.toISOString().slice(0, 10)}.odt`;
  const file = { id: `file-${created.getTime()}`, name: filename, type: "document", size: "Staged", modified: "Just now" };
  cacheList("files").unshift(file);
  queueAction("suite.create.odt", { filename }, {}, { undo: () => removeEntry(cacheList("files"), file) });
}

function documentTypeOf(name) {
  const extension = /\.([^.]+)$/.exec(name)?.[1]?.toLowerCase();
  return documentExtensions.includes(extension) ? "document" : "file";
}

function sizeLabel(bytes) {
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

// Files are handled one after the other; a file that cannot be taken leaves its message as the
// last error and the others go on.
async function importFiles(event) {
  const input = event.currentTarget;
  notices.notKept = "";
  for (const file of Array.from(input.files ?? [])) await importFile(file);
  input.value = "";
  commit();
  if (state.settings.autoSync === true && navigator.onLine) runSyncCheck();
}

// The file's content and its action are written in one transaction; the next file (and the sync
// check after the last) waits for it, so a file that could not be kept is taken back before
// anything sends it.
async function importFile(file) {
  if (file.size > maxOfflineFileBytes) {
    const limitMb = Math.ceil(maxOfflineFileBytes / (1024 * 1024));
    state.session.lastError = `${file.name} is larger than the current ${limitMb} MB offline sync limit. Use online Files for larger transfers.`;
    return;
  }
  let contentBase64;
  try {
    contentBase64 = await fileToBase64(file);
  } catch (error) {
    state.session.lastError = error?.message || `Could not stage ${file.name}.`;
    return;
  }
  const contentKey = makeActionId("files.import");
  const record = {
    id: `file-${Date.now()}-${randomHex()}`,
    name: file.name,
    type: documentTypeOf(file.name),
    size: sizeLabel(file.size),
    modified: "Imported locally",
  };
  cacheList("files").unshift(record);
  const payload = { name: file.name, size: file.size, type: file.type || "application/octet-stream", targetPath: "/" };
  const undo = () => removeEntry(cacheList("files"), record);
  if (!canStore()) {
    // Nothing is kept on this device (the banners say why): the content stays with its action, in
    // memory, and is sent as it is.
    queueAction("files.import", { ...payload, contentBase64 }, { id: contentKey }, { sameGesture: true, undo });
    return;
  }
  queueAction("files.import", payload, { id: contentKey, contentKey }, { contents: [[contentKey, contentBase64]], what: file.name, sameGesture: true, undo });
  await whenWritten();
}

function removeEntry(list, entry) {
  const index = list.indexOf(entry);
  if (index >= 0) list.splice(index, 1);
}

function fileToBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const dataUrl = String(reader.result);
      resolve(dataUrl.slice(dataUrl.lastIndexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error || new Error("Could not read file."));
    reader.readAsDataURL(file);
  });
}

function addEvent() {
  const title = window.prompt("Event title", "New Brightloom event");
  if (!title) return;
  const event = {
    id: `event-${Date.now()}`,
    title,
    when: "Pending date",
    detail: "Created locally and queued for calendar sync.",
  };
  cacheList("calendar").unshift(event);
  queueAction("calendar.create", event, {}, { undo: () => removeEntry(cacheList("calendar"), event) });
}

function addContact() {
  const name = window.prompt("Contact name", "New Contact");
  if (!name) return;
  const email = window.prompt("Contact email", sampleContactEmail) ?? "";
  const contact = { id: `contact-${Date.now()}`, name, email };
  cacheList("contacts").unshift(contact);
  queueAction("contacts.create", contact, {}, { undo: () => removeEntry(cacheList("contacts"), contact) });
}

// Opens a link in a new window that gets no handle on this page and no referrer.
function openExternalUrl(url) {
  const target = text(url).trim();
  if (!target) return;
  window.open(target, "_blank", "noopener,noreferrer");
}

async function submitSignIn(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const button = Array.from(form.elements).find((element) => element.type === "submit");
  const label = button?.textContent;
  if (button) {
    button.disabled = true;
    button.textContent = "Connecting...";
  }
  try {
    await signInOffline(form);
  } catch (error) {
    // The password stays in its field so that a typo can be corrected.
    state.session.lastError = messageOf(error);
    commit();
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = label;
    }
  }
}

// A base that cannot be used is refused next to its field, and nothing of the form is saved. A
// base on another origin ends the session: the token belongs to the service that issued it.
// Settings whose write fails are taken back: the form shows the stored ones again. The sync check
// that saving starts waits for the write.
async function saveSettings(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const fields = form.elements;
  const apiBaseField = fields.namedItem("apiBase");
  const base = apiBaseField.value.trim() || serviceOrigin;
  const problem = apiBaseProblem(base);
  if (problem) {
    showFieldMessage(apiBaseField, problem);
    apiBaseField.focus();
    return;
  }
  const before = { account: state.account, settings: state.settings };
  state.account = {
    name: fields.namedItem("name").value.trim() || "Brightloom account",
    email: fields.namedItem("email").value.trim(),
    apiBase: base,
  };
  state.settings = {
    offlineCache: fields.namedItem("offlineCache").checked,
    autoSync: fields.namedItem("autoSync").checked,
    // Kept beside the look, for builds that know only the time-aware option.
    timeTheme: fields.namedItem("look").value === "time",
    look: lookOf({ look: fields.namedItem("look").value }),
  };
  if (state.session.offlineToken && state.session.tokenOrigin !== originOf(base)) endSession(signedOutNotice(originOf(base)));
  forgetEdits(form);
  const undo = () => Object.assign(state, before);
  queueAction("settings.update", { ...state.settings }, {}, { what: "Your settings", undo });
  if (!(state.settings.autoSync && navigator.onLine)) return;
  await whenWritten();
  runSyncCheck();
}

// The export names the service a session belongs to, never the key to the workspace's keyring item.
function withoutWorkspaceId(snapshot) {
  const { workspaceId, ...rest } = snapshot;
  return rest;
}

function exportDiagnostics() {
  const generated = new Date();
  const report = {
    generatedAt: generated.toISOString(),
    userAgent: navigator.userAgent,
    online: navigator.onLine,
    state: withContentSizes(withoutWorkspaceId(stateWithoutToken())),
    // What could not be read, by the key it is kept under; the entries stay in the database.
    setAside: storage.asides.map(({ key, reason, at, size }) => ({ key, reason, setAsideAt: at, characters: size })),
    storageProblem: storage.problem || undefined,
  };
  let body;
  try {
    body = JSON.stringify(report, null, 2);
  } catch (error) {
    state.session.lastError = `The diagnostics could not be written (${messageOf(error)}).`;
    commit();
    return;
  }
  const url = URL.createObjectURL(new Blob([body], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = `brightloom-groupware-diagnostics-${generated.getTime()}.json`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), objectUrlLifetimeMs);
}

// ---------------------------------------------------------------------------------------------------
// Event wiring

// Every button of the page is reached from this one listener through its data hook. The checks are
// not exclusive: each hook found on the clicked element or its ancestors acts, in this order.
const clickHooks = [
  ["data-route", (element) => {
    // Anchors navigate by themselves (the brand link sets the fragment, the online links open).
    if (element.localName !== "a") routeTo(element.dataset.route);
  }],
  ["data-stage", (element) => setStage(element.dataset.stage)],
  ["data-queue-action", (element) => queueAction(element.dataset.queueAction, { source: "desktop-ui" })],
  ["data-create-odt", () => createOdtFile()],
  ["data-add-event", () => addEvent()],
  ["data-add-contact", () => addContact()],
  ["data-sync-now", () => runSyncCheck()],
  ["data-refresh-status", () => refreshOfflineStatus()],
  ["data-clear-queue", () => clearCompleted()],
  ["data-export-state", () => exportDiagnostics()],
  ["data-create-draft", () => routeTo("mail")],
  ["data-close-shortcuts", () => document.querySelector("[data-shortcuts-dialog]")?.close()],
  ["data-retry-action", (element) => retryAction(element.dataset.retryAction)],
  ["data-discard-action", (element) => askDiscard(element.dataset.discardAction)],
  ["data-discard-confirm", () => discardAction(document.querySelector("[data-discard-dialog]")?.dataset.discardId)],
  ["data-discard-cancel", () => document.querySelector("[data-discard-dialog]")?.close()],
  ["data-open-guest-link", () => openExternalUrl(document.querySelector("[data-guest-link-input]")?.value)],
];

function dispatchClick(event) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  for (const [hook, act] of clickHooks) {
    const element = target.closest(`[${hook}]`);
    if (element) act(element);
  }
}

// Attached once the stored workspace has been read: a change made before would act on the
// defaults, and be lost when the workspace arrives.
function attachListeners() {
  document.addEventListener("click", dispatchClick);
  document.addEventListener("keydown", moveStage);
  document.addEventListener("keydown", runShortcut);
  document.addEventListener("keydown", moveInList);
  document.addEventListener("focusin", followListFocus);
  // Scroll events do not bubble; the lists' are caught on their way down.
  document.addEventListener("scroll", scrollList, { capture: true, passive: true });
  window.addEventListener("resize", () => redrawListWindows({ measure: true }));
  document.querySelector("[data-settings-form]")?.addEventListener("submit", saveSettings);
  document.querySelector("[data-draft-form]")?.addEventListener("submit", submitDraft);
  document.querySelector("[data-chat-form]")?.addEventListener("submit", submitChatMessage);
  document.querySelector("[data-import-file]")?.addEventListener("change", importFiles);
  document.querySelector("[data-offline-login-form]")?.addEventListener("submit", submitSignIn);
  for (const form of document.querySelectorAll("[data-settings-form], [data-offline-login-form]")) {
    form.addEventListener("input", noteEdit);
    form.addEventListener("change", noteEdit);
  }

  window.addEventListener("online", () => {
    render();
    if (state.settings.autoSync === true) runSyncCheck();
  });
  // Offline, a retry would only find no connection; coming online starts a check at once.
  window.addEventListener("offline", () => {
    cancelRetry();
    render();
  });
  // The desktop switching between light and dark changes no state, only what the look shows.
  desktopPrefersDark.addEventListener("change", () => renderTheme());
}

// ---------------------------------------------------------------------------------------------------
// Start-up

const initialRoute = location.hash.slice(1) || "dashboard";

async function startUp() {
  // The stored workspace is shown as soon as it is read, on the view asked for: nothing of that
  // waits for the key, the secret store or the service, which draw again when they answer.
  await openWorkspace();
  attachListeners();
  render();
  const known = Array.from(document.querySelectorAll("[data-view]")).some((view) => view.dataset.view === initialRoute);
  routeTo(known ? initialRoute : "dashboard");
  // For the benchmarks: when the stored workspace was first drawn.
  performance.mark?.("workspace-drawn");
  // Beside the chain, not awaited: the rest of a long queue, then the tidying of import contents,
  // each write and draw what they change by themselves.
  completeQueue().then(settleImportContents);
  try {
    const upgrading = ensureWorkspaceId();
    await ensureDeviceIdentity();
    await restoreSession(upgrading);
  } catch {
    // Without a device identity the page still opens, signed out, on what it has stored.
  }
  // The first start writes the workspace here, with its new device identity.
  commit();
  await refreshOfflineStatus({ silent: true });
}

// The one surface the host, the stories and the benchmarks reach the page through; nothing else of
// the page is theirs to call or read.
// - startedUp: settles once the start-up's status refresh has answered (or failed);
// - whenWritten(): resolves once every write handed to storage so far has ended (the host's close
//   waits for it);
// - wholeQueue(): resolves with whether the queue in memory holds every stored action;
// - routeTo(view): shows a view (the host's notification click);
// - state: the workspace record as it is now, to read.
window.brightloom = Object.freeze({
  startedUp: startUp(),
  whenWritten,
  wholeQueue,
  routeTo,
  // Drops the retry a failed sync check scheduled, for a caller that runs every check itself.
  cancelRetry,
  get state() {
    return state;
  },
});
