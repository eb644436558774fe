import { assignMembers, firstFilled, isRecord, scalar, text } from "./values.mjs";
import { defaultState, looks } from "./content.mjs";

export function mergeState(base, saved) {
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
export function lookOf(settings) {
  if (looks.includes(settings.look)) return settings.look;
  if (!Object.hasOwn(settings, "timeTheme")) return "time";
  return settings.timeTheme === true ? "time" : "day";
}

export function isWorkspaceId(value) {
  return typeof value === "string" && /^[A-Za-z0-9-]{1,64}$/.test(value);
}

// Values from the service are kept only in shapes that cannot grow without bound or nest: every
// text is at most `maxServiceText` characters and every object at most `maxServiceObject` characters
// as JSON. Anything longer or deeper reads as absent, as if the answer had left it out, and the
// rest of the answer is kept. So no answer can make a later write fail or take the room of the
// user's own work.
const maxServiceText = 4 * 1024;
const maxServiceObject = 64 * 1024;

export function serviceScalar(value) {
  const kept = scalar(value);
  return typeof kept === "string" && kept.length > maxServiceText ? undefined : kept;
}

export function firstServiceText(...values) {
  return firstFilled(...values.map(serviceScalar));
}

// A flat list of scalars: any other entry is left out.
function serviceList(value) {
  return Array.isArray(value) ? value.map(serviceScalar).filter((entry) => entry !== undefined) : undefined;
}

// A flat object of scalars, and at the top of an object from the service also flat lists and flat
// objects of scalars; deeper members are left out. The whole is dropped when it is still too long.
export function serviceObject(value, depth = 1) {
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
export function serviceRecords(value) {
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
export const schemaVersion = 1;
export const recordKey = "record";
const asidePrefix = "aside/";

export function asideEntry(key, reason, at, value) {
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
export function readStoredWorkspace(workspaceEntries, queueEntries, at) {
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
export function mergeLegacyRecord(stored, legacyText, at) {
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

export function workspaceFrom(record, queue) {
  // Without a record the workspace is new, and starts from the defaults as they are: a record's
  // missing members can mean what an earlier version did (its look, for one).
  const loaded = isRecord(record) ? mergeState(defaultState, { ...record, queue }) : { ...structuredClone(defaultState), queue };
  delete loaded.schemaVersion;
  // The session token lives in the host's secret store only; whatever a record holds is ignored.
  loaded.session.offlineToken = "";
  return loaded;
}

export function legacyWorkspace(legacyText) {
  try {
    const legacy = JSON.parse(legacyText ?? "null");
    return isRecord(legacy) ? workspaceFrom(legacy, Array.isArray(legacy.queue) ? legacy.queue : []) : workspaceFrom(null, []);
  } catch {
    return workspaceFrom(null, []);
  }
}

export function pairs(keys, values) {
  return keys.map((key, index) => [key, values[index]]);
}
