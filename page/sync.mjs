import { isRecord, messageOf, now, text } from "./values.mjs";
import { actionKey, applyBatchAnswer, batchOutcome, batchRequest, cutBatches, describeMissingContent, failSyncing, failUnsentImports, hasStoredContent, importName, isReplayable, leavesOut, markOffline, markSyncing, reconcileQueue, replayableActions, retryDelayMs, syncLimits } from "./queue-rules.mjs";
import { state } from "./state.mjs";
import { activeIsRead, readImportContents, whenActiveRead } from "./storage.mjs";
import { apiOrigin, bearerFor, fetchJson, secondsText } from "./service.mjs";
import { notifyDesktop } from "./host.mjs";
import { commit } from "./workspace.mjs";
import { endSession, updateSessionFromApi } from "./session.mjs";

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

export async function refreshOfflineStatus({ silent = false } = {}) {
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

// One check at a time. `running` is the check under way (with its follow-up); `joined` says a
// check was asked for while it ran, `followUp` that one must run after it. The retry is one timer.
export const sync = { running: null, joined: false, followUp: false, progress: null, retryTimer: null, retryAt: 0, retryAttempt: 0 };

export function cancelRetry() {
  clearTimeout(sync.retryTimer);
  sync.retryTimer = null;
  sync.retryAt = 0;
}

// Only with "Sync when online" on, signed in and online; a later schedule replaces an earlier one.
// The retry keeps the limits of the check it follows.
function scheduleRetry(askedMs, limits) {
  cancelRetry();
  if (!(state.settings.autoSync === true && state.session.offlineToken && navigator.onLine)) return;
  const delay = retryDelayMs(sync.retryAttempt, Math.random(), askedMs, limits);
  sync.retryAttempt += 1;
  sync.retryAt = Date.now() + delay;
  sync.retryTimer = setTimeout(() => {
    sync.retryTimer = null;
    sync.retryAt = 0;
    runSyncCheck({ limits });
  }, delay);
}

export function retryNotice() {
  const left = Math.max(0, sync.retryAt - Date.now());
  const when = left >= 60_000 ? `${Math.ceil(left / 60_000).toLocaleString()} min` : secondsText(left);
  return `Trying again in ${when}. Run sync check to try now.`;
}

// The sync pill: how far a running check has got, else the connection.
export function syncStateText() {
  if (sync.progress) return `Sending ${sync.progress.sending.toLocaleString()} of ${sync.progress.total.toLocaleString()}`;
  return navigator.onLine ? "Online - replay workers ready" : "Offline - local queue only";
}

// A check asked for while one runs joins it: the caller gets the running check's promise, and when
// something was queued meanwhile one follow-up check runs after it. So no action is ever in two
// requests at once. `only` (ids) sends just those actions; asked for while a check runs, it makes
// the follow-up run. `limits` bound its batches and its retry's wait (syncLimits); a caller that
// joins a running check takes that check's.
export function runSyncCheck({ only = null, limits = syncLimits } = {}) {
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
      const ended = await syncCheck(taken, next, limits);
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
    return { outcome: "accepted", partly: leavesOut(sendable, answer) };
  } catch (error) {
    return { outcome: batchOutcome(error), error };
  }
}

// One check; `taken` collects the ids it set out to send. Resolves with how it ended: "done",
// "retry" (a later try is due), "signed-out", or "stopped" (offline, signed out or nothing sent).
async function syncCheck(taken, only, limits) {
  // Every unfinished action is sent and marked: memory must hold all of them.
  if (!activeIsRead() && !(await whenActiveRead())) return "stopped";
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

  const planned = cutBatches(pending, limits);
  sync.progress = { sending: 0, total: pending.length };
  let sent = 0;
  let accepted = false;
  // An answer that settled only part of its batch: the rest stays "syncing", to be sent again.
  let leftOut = false;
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
      const { outcome, error, partly } = await sendBatch(batch);
      if (outcome === "halve" && batch.length > 1) {
        const half = Math.ceil(batch.length / 2);
        planned.unshift(batch.slice(0, half), batch.slice(half));
        continue;
      }
      sent += batch.length;
      if (outcome === "accepted") {
        accepted = true;
        // The waits grow while the service keeps leaving actions out, as they do while it is down.
        if (partly) leftOut = true;
        else sync.retryAttempt = 0;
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
      // Each answer is handed to the host's store before the next batch goes, which writes what it
      // was handed in order, a close included: a close in between loses none of it. The next batch
      // does not wait for the answer's write, which comes back only after the page was drawn.
      commit();
      if (ended !== "done") break;
    }
  } finally {
    sync.progress = null;
  }
  if (accepted) updateSessionFromApi({});
  state.session.lastError = refusal;
  if (accepted) await reconcileOfflineActions({ silent: true });
  if (ended === "retry" || (ended === "done" && leftOut)) scheduleRetry(askedMs, limits);
  commit();
  notifySyncOutcome(pending);
  return ended;
}


export function failedAction(id) {
  return state.queue.find((action) => isRecord(action) && action.id === id && action.status === "sync-failed");
}

export function retryAction(id) {
  if (failedAction(id)) runSyncCheck({ only: [id] });
}

// The action goes from the queue; an import's stored content goes in the same transaction.
export function discardAction(id) {
  const dialog = document.querySelector("[data-discard-dialog]");
  dialog?.close();
  if (!failedAction(id)) return;
  state.queue = state.queue.filter((action) => !(isRecord(action) && action.id === id));
  commit();
  // The button that had the focus is gone with its row: the focus goes back to the view.
  document.querySelector("[data-workspace]")?.focus({ preventScroll: true });
}

export async function reconcileOfflineActions({ silent = false } = {}) {
  if (!activeIsRead() && !(await whenActiveRead())) return;
  if (!state.session.offlineToken || state.queue.length === 0 || !navigator.onLine) return;
  try {
    const answer = await fetchJson("/offline/sync/actions?limit=200");
    const next = reconcileQueue(state.queue, answer);
    if (next !== state.queue) state.queue = next;
  } catch (error) {
    if (!silent) state.session.lastError = messageOf(error);
  }
}
