import { firstFilled, isRecord, messageOf, text } from "./values.mjs";
import { serviceOrigin } from "./content.mjs";
import { state } from "./state.mjs";

export function apiBase() {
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
export function apiBaseProblem(base) {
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

export function originOf(url) {
  try {
    return new URL(url).origin;
  } catch {
    return "";
  }
}

// The origin that requests go to now, or "" when the API base cannot be used.
export function apiOrigin() {
  return apiBaseProblem(apiBase()) ? "" : originOf(apiBase());
}

// The token goes only to the origin that issued it, whatever the API base says meanwhile.
export function bearerFor(url) {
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
export const serviceDeadline = { answerMs: 30_000, uploadBytesPerSecond: 256 * 1024 };

export function deadlineFor(body, deadline = serviceDeadline) {
  const bytes = typeof body === "string" ? new Blob([body]).size : 0;
  return deadline.answerMs + Math.ceil(bytes / deadline.uploadBytesPerSecond) * 1000;
}

export function secondsText(ms) {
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
export function retryAfterMs(value, at) {
  const text = typeof value === "string" ? value.trim() : "";
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const date = text === "" ? NaN : Date.parse(text);
  return Number.isFinite(date) ? Math.max(0, date - at) : 0;
}

export async function fetchJson(path, options = {}) {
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
  // and then stalls holds the request as surely as one that never answers. `options.deadline`
  // stands in for serviceDeadline.
  const deadlineMs = deadlineFor(options.body, options.deadline);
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
