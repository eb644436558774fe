// The workspace as the user changes it: every change to `state` ends in commit(), which hands it to
// storage and then draws the page through the one drawer that start-up registers (drawWith); a new
// action is queued here, and taken back here when it could not be kept.

import { now, removeEntry } from "./values.mjs";
import { describeMissingContent, describeQueued, hasStoredContent, isReplayable, makeActionId, mapRecords } from "./queue-rules.mjs";
import { notices, queuedRecords, state } from "./state.mjs";
import { showWorkingUntil } from "./dom.mjs";
import { listenToStorage, nextSeq, sweepImportContents, whenActiveRead, writeWorkspace } from "./storage.mjs";

let drawer = () => {};

// The page's drawing: render() once start-up has read the workspace; nothing is drawn before.
export function drawWith(draw) {
  drawer = draw;
}

// Draws the page again for a change that writes nothing (the notices, the connection).
export function redraw() {
  drawer();
}

// Every change ends here, once: handed to storage, then drawn. `change` is what writeWorkspace takes;
// the promise tells whether the change is on disk.
export function commit(change = {}) {
  const written = writeWorkspace(change);
  drawer();
  return written;
}

// What storage changes by itself (the notices, the stored queue's rows and counts) is drawn.
listenToStorage({ changed: redraw });

// `members` are laid over the new record: an import presets the id under which its content is
// stored, and names that content. `change` may give the import's `contents` (written in the same
// transaction), an `undo` of what the caller changed besides, `what` to call the change should it
// not be kept, and `sameGesture` when an earlier action of the same gesture may have been taken
// back (its notice stays). A new action whose write fails is taken back, with `undo`, unless
// something has changed it since (a sync check may have sent it); then it is written again.
export function queueAction(type, payload = {}, members = {}, change = {}) {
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

// Resolves with whether the change is on disk. The store removes every complete action in one
// statement, their contents in the same transaction; memory holds none once they were handed over.
export function clearCompleted() {
  state.queue = state.queue.filter((action) => action?.status !== "complete");
  // Clearing makes room: what could not be kept before may fit now.
  notices.notKept = "";
  const written = commit({ clearCompleted: true });
  showWorkingUntil(written, "[data-clear-queue]", "Clearing…");
  return written;
}

// At start-up: removes contents no queued action refers to and marks unfinished actions whose
// content is missing failed. Without a store it changes nothing.
export async function settleImportContents() {
  if (!(await whenActiveRead())) return;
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
