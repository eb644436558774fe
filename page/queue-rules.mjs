import { assignMembers, base64Size, firstFilled, isFilled, isRecord, randomHex, scalar, text, utf8Length } from "./values.mjs";
import { firstServiceText, serviceObject, serviceScalar } from "./record.mjs";

// The type, the time in milliseconds and random digits, drawn anew at every call, so two actions
// queued within one millisecond, and the two identifiers of one action, differ.
export function makeActionId(type) {
  return `${type}-${Date.now()}-${randomHex()}`;
}

// How a new action is named when it could not be kept: by what the user gave it.
export function describeQueued(action) {
  const payload = isRecord(action.payload) ? action.payload : {};
  const label = [payload.subject, payload.filename, payload.name, payload.title, payload.message].find(isFilled);
  return label === undefined ? `The action ${text(action.type)}` : `“${text(label).slice(0, 80)}”`;
}

// The identity of an action towards the service; actions from before it had one use their id.
export function actionKey(action) {
  return action.clientActionId || action.id;
}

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
export function hasStoredContent(action) {
  return typeof action.contentKey === "string" && typeof action.payload?.contentBase64 !== "string";
}

function hasInlineContent(action) {
  return action.type === "files.import" && typeof action.payload?.contentBase64 === "string";
}

export function importName(action) {
  return text(action.payload?.name) || "An imported file";
}

export function describeMissingContent(action) {
  return `${importName(action)} is no longer stored on this device, so it was not sent. Import the file again.`;
}

// The imports a batch had to leave out, failed with the reason each was not sent.
export function failUnsentImports(queue, unsent) {
  if (unsent.size === 0) return queue;
  return mapRecords(queue, (action) =>
    unsent.has(actionKey(action)) ? { ...action, status: "sync-failed", error: unsent.get(actionKey(action)) } : action,
  );
}

// The diagnostics file goes to support and must not carry the user's files: each queued import's
// content is replaced by its size in bytes, in the same place.
export function withContentSizes(snapshot) {
  const queue = snapshot.queue.map((action) => {
    if (!isRecord(action) || !(hasInlineContent(action) || hasStoredContent(action))) return action;
    const inline = action.payload.contentBase64;
    const size = typeof inline === "string" ? base64Size(inline) : action.payload.size;
    return { ...action, payload: { ...action.payload, contentBase64: size } };
  });
  return { ...snapshot, queue };
}

//
// The rules live in pure functions from a queue (and an answer) to a new queue, which leave the
// entries they do not change as they are; runSyncCheck and reconcileOfflineActions only fetch,
// put the result in place and commit it.

function localStatusFromServerAction(action) {
  const status = scalar(action?.status);
  if (status === "synced" || status === "skipped") return "complete";
  if (status === undefined || status === "") return "sync-failed";
  // The store keeps a status as text only: a number or a boolean is kept as the text shown of it.
  return String(status);
}

export function isReplayable(action) {
  return action.status !== "complete" && action.status !== "synced";
}

export function replayableActions(queue) {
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

export function mapRecords(queue, change) {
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
export function markOffline(queue, at) {
  return mapRecords(queue, (action) =>
    action.status === "complete" ? action : { ...action, status: "offline-queued", checkedAt: at },
  );
}

export function markSyncing(queue, batch, at) {
  const keys = new Set(batch.map(actionKey));
  return replaceByKey(queue, keys, (action) => ({ ...action, status: "syncing", checkedAt: at }));
}

// The batch answer applied to the queue as it is when the answer comes: actions queued meanwhile
// stay, cleared ones are gone, and an action the answer does not name stays "syncing" until a later
// answer. Throws when the answer has no list of results: it settles none of the batch, which is
// then refused and sent again later under the same identities, rather than left "syncing".
export function applyBatchAnswer(queue, answer, at) {
  if (!isRecord(answer) || answer.results === undefined) {
    throw new Error("Brightloom answered the sync request without its results.");
  }
  const results = indexResults(answer.results);
  const syncedAt = firstServiceText(answer.serverTime) ?? at;
  return replaceByKey(queue, results, (action) => withActionResult(action, results.get(actionKey(action)), syncedAt));
}

// Whether an accepted answer left any of the actions sent without a result: those stay "syncing"
// until a later answer names them. It asks the answer, not the queue, so that a check does not visit
// a year of work once per batch.
export function leavesOut(sent, answer) {
  const named = indexResults(answer.results);
  return sent.some((action) => !named.has(actionKey(action)));
}

// A failed batch: its own actions that are still "syncing" failed with it, and no other (an
// action another request carries is that request's to settle).
export function failSyncing(queue, batch, message) {
  const ids = new Set(batch.map((action) => action.id));
  return mapRecords(queue, (action) =>
    ids.has(action.id) && action.status === "syncing" ? { ...action, status: "sync-failed", error: message } : action,
  );
}

// The reconciliation's news applied to the queue; the same queue comes back when nothing moved on.
// Only status, provider status and error count as news; the comparison is strict, so an action
// that has never had an error member differs from a result whose error is empty.
export function reconcileQueue(queue, answer) {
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

export function batchRequest(batch) {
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
export const syncLimits = {
  batchActions: 200,
  batchBytes: 16 * 1024 * 1024,
  retryMinMs: 2_000,
  retryMaxMs: 5 * 60_000,
  // Beyond this a timer would fire at once; a Retry-After this far off is met by the next press.
  retryLongestMs: 24 * 60 * 60_000,
};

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
export function cutBatches(actions, limits = syncLimits) {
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
export function batchOutcome(error) {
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
export function retryDelayMs(attempt, random, askedMs = 0, limits = syncLimits) {
  const ceiling = Math.min(limits.retryMaxMs, limits.retryMinMs * 2 ** Math.max(0, attempt));
  const jittered = Math.max(limits.retryMinMs, Math.round(random * ceiling));
  return Math.min(limits.retryLongestMs, Math.max(jittered, askedMs || 0));
}
