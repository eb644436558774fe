import { assignMembers, isRecord, now } from "./values.mjs";
import { firstServiceText, serviceObject, serviceRecords, serviceScalar } from "./record.mjs";
import { notices, state } from "./state.mjs";
import { apiBase, apiOrigin, bearerFor, fetchJson, originOf } from "./service.mjs";
import { loadSessionToken, storeSessionToken } from "./host.mjs";
import { redraw } from "./workspace.mjs";

// The session: the device's identity, the sign-in, the token the host keeps for this workspace,
// and what an account answer changes. Its steps change `state` and leave writing and drawing to
// their caller's commit().

// Hands the token to the host without waiting; the banners say when the last store failed, as the
// session then ends with the app.
function keepSessionToken(token, origin) {
  storeSessionToken(token, origin)?.then(noteTokenStore);
}

function noteTokenStore(kept) {
  if (notices.tokenNotKept === !kept) return;
  notices.tokenNotKept = !kept;
  redraw();
}

export async function ensureDeviceIdentity() {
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

// Signs in with the form's fields; resolves with whether the answer gave a token. The caller
// forgets the form's edits and commits.
export async function signInOffline(form) {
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
  return updateSessionFromApi(answer, origin);
}

function tokenOf(answer) {
  return typeof answer.offlineToken === "string" ? answer.offlineToken : "";
}

// The session ends here and in the secret store, where this workspace's item for the token's
// origin goes. The empty origin records that the session is over: should the store fail to remove
// the item, no later start reads it (restoreSession), and a sign-in replaces it.
export function endSession(notice = "") {
  const origin = state.session.tokenOrigin;
  state.session.offlineToken = "";
  state.session.tokenOrigin = "";
  notices.signIn = notice;
  if (typeof origin === "string" && origin !== "") keepSessionToken("", origin);
}

export function signedOutNotice(origin) {
  return `You are signed out because the API base URL now points to another service (${origin}). Sign in to that service to sync your queued work.`;
}

// Makes the workspace's identifier when its record has none: a new workspace, or one from a version
// that kept a single token for the whole desktop account. Returns whether it was made now.
export function ensureWorkspaceId() {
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
export async function restoreSession(upgrading) {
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
export function updateSessionFromApi(data, origin = "") {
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
  if (token) keepSessionToken(token, origin);
  return token !== "";
}
