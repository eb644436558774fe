// The host's bridge: the session token in the desktop's secret store, and the desktop's
// notifications. Nothing else of the page talks to the host.

import { isWorkspaceId } from "./record.mjs";
import { state } from "./state.mjs";
import { originOf } from "./service.mjs";

// The host keeps the session token in the desktop's secret store and answers over this bridge. In
// a plain browser there is no bridge: nothing is loaded and nothing is kept.
function sessionTokenBridge() {
  return window.webkit?.messageHandlers?.sessionToken;
}

// Resolves with the token the host keeps for this workspace and `origin`, or "" when it keeps none;
// rejects when the keyring is there but could not be read. `adopt` asks the host to take over the
// one token an earlier version kept for the whole desktop account (see restoreSession).
export async function loadSessionToken(origin, { adopt = false } = {}) {
  const bridge = sessionTokenBridge();
  if (!bridge) return "";
  const message = { op: "load", workspace: state.workspaceId, origin };
  if (adopt) message.adopt = "earlier-item";
  const token = await bridge.postMessage(message);
  return typeof token === "string" ? token : "";
}

// Resolves with whether the host kept the token (undefined without a bridge); callers do not wait
// for it. The host answers calls in order, so the last answer tells whether the token held now
// survives a restart. The token is kept as this workspace's for `origin`, the service that issued
// it; an empty token removes that item, and no other.
export function storeSessionToken(token, origin) {
  const bridge = sessionTokenBridge();
  if (!bridge || !originOf(origin) || !isWorkspaceId(state.workspaceId)) return;
  let stored;
  try {
    stored = Promise.resolve(bridge.postMessage({ op: "store", workspace: state.workspaceId, origin, token }));
  } catch (error) {
    stored = Promise.reject(error);
  }
  return stored.then(
    () => true,
    () => false,
  );
}

// The desktop's notifications go to the host's `notify` handler. The host shows one only while the window
// is elsewhere, one per topic ("sync" or "sign-in"), and its click brings the window back on the
// Sync view or Settings; an empty title withdraws the topic's notification. A failure to tell the
// desktop changes nothing in the workspace.
export function notifyDesktop(topic, title = "", body = "") {
  const bridge = window.webkit?.messageHandlers?.notify;
  if (!bridge) return;
  try {
    Promise.resolve(bridge.postMessage({ op: "notify", topic, title, body })).catch(() => {});
  } catch {
    // An older host that does not know the operation: there is no notification to be had.
  }
}
