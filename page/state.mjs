// The workspace record, `state`, and what the banners say beside it (`notices`): the one record
// every module reads. Only the workspace's own steps change it; a change reaches the disk and the
// screen through commit() (workspace.js).

import { isRecord } from "./values.mjs";
import { defaultState } from "./content.mjs";

// The defaults until the stored workspace has been read (storage.js); nothing is drawn or written
// before then.
export let state = structuredClone(defaultState);

// The record read at start-up takes the place of the defaults; no other code replaces it whole.
export function replaceState(next) {
  state = next;
}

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
export const notices = { notKept: "", unsaved: null, tokenNotKept: false, keyringUnreadable: false, signIn: "" };

// The workspace as it is stored and exported: without the token, which lives in the secret store.
export function stateWithoutToken() {
  const { offlineToken, ...session } = state.session;
  return { ...state, session };
}

export function isQuotaError(error) {
  return error?.name === "QuotaExceededError" || error?.code === 22;
}

export function queuedRecords() {
  return state.queue.filter(isRecord);
}
