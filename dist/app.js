"use strict";

// Brightloom Groupware: the whole workspace page. Everything the user sees is drawn from one record,
// `state`, kept in web storage; work for the service is queued and replayed by a sync check.
// Sections, in reading order: constants, state and persistence, service client, session and device,
// action queue, sync, rendering, actions, event wiring, start-up.

// ---------------------------------------------------------------------------------------------------
// Constants

const serviceOrigin = "https://cloud.fernhold.ph";
const supportMailbox = "support@fernhold.ph";
const sampleContactEmail = "name@example.com";
const appVersion = "3.3.0";
const storageKey = "brightloom.groupware.desktop.v3";

const maxOfflineFileBytes = 8 * 1024 * 1024;
const documentExtensions = ["odt", "ods", "odp", "docx", "xlsx", "pptx", "pdf"];

// How long an exported file's object URL outlives the click that starts its download. The engine
// reads the blob when the download actually begins, which is after the click's task has ended.
const objectUrlLifetimeMs = 10_000;

const defaultState = {
  account: { name: "Brightloom account", email: "", apiBase: serviceOrigin },
  session: { offlineToken: "", lastCheckedAt: "", lastError: "", services: {}, mailAccounts: [] },
  device: {
    id: "",
    publicKey: "",
    name: "Brightloom Groupware Desktop",
    platform: navigator.platform || "desktop",
    appVersion,
  },
  settings: { offlineCache: true, autoSync: true, timeTheme: true },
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
    body: "Version 1.0 provides the unified branded macOS app shell, account identity, app navigation, direct Brightloom launch points, responsive layout, and a single settings area for Mail, Suite, Chat/Meet, Calendar, and Contacts.",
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
// State and persistence

let state = loadState();

// The error of the last save that web storage refused, or null once a save has gone through. A
// refused save leaves the stored record as it was and the change in memory only, so the status
// banners keep saying so until a later save succeeds.
let refusedSave = null;

// Which file an import had to take back for want of room. It is told apart from the last error,
// because the sync check that follows an import clears that at once, and the user would never see
// why the file is missing. It stays until the next import, or until clearing completed actions
// makes room.
let importNotice = "";

function loadState() {
  let loaded;
  try {
    const text = localStorage.getItem(storageKey);
    loaded = text ? mergeState(defaultState, JSON.parse(text)) : structuredClone(defaultState);
  } catch {
    // Unreadable or unparsable: start from the defaults; the next save replaces the stored text.
    loaded = structuredClone(defaultState);
  }
  // The session token lives in the host's secret store only; whatever a record holds is ignored.
  loaded.session.offlineToken = "";
  return loaded;
}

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
  return merged;
}

function stateWithoutToken() {
  const { offlineToken, ...session } = state.session;
  return { ...state, session };
}

// Every change is saved here. Web storage holds about five million characters per origin and a
// queued import carries its whole file, so a save can be refused. A refusal must neither lose what
// is stored nor stop the handler half-way, so it is caught here, once, and shown in the status
// banners; callers that catch service failures keep seeing only service failures. The import is
// the one caller that takes its change back (see importFile).
function saveState() {
  const text = JSON.stringify(stateWithoutToken());
  try {
    localStorage.setItem(storageKey, text);
    refusedSave = null;
  } catch (error) {
    refusedSave = error;
  }
}

function describeRefusedSave(error) {
  if (isQuotaError(error)) {
    return "Local storage on this device is full, so the latest changes are kept only until the app closes. Run a sync check and clear completed actions to make room.";
  }
  return `The workspace could not be saved on this device (${messageOf(error)}), so the latest changes are kept only until the app closes.`;
}

function isQuotaError(error) {
  return error?.name === "QuotaExceededError" || error?.code === 22;
}

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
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
// Service client

function apiBase() {
  return String(state.account.apiBase || serviceOrigin).replace(/\/+$/, "");
}

function normalizeApiPath(path) {
  return path.startsWith("/") ? `${apiBase()}${path}` : `${apiBase()}/${path}`;
}

async function fetchJson(path, options = {}) {
  const headers = new Headers({ "Content-Type": "application/json" });
  if (state.session.offlineToken) headers.set("Authorization", `Bearer ${state.session.offlineToken}`);
  for (const [name, value] of new Headers(options.headers ?? {})) headers.set(name, value);

  const response = await fetch(normalizeApiPath(path), {
    method: options.method || "GET",
    body: options.body,
    headers,
  });
  // Error pages and empty answers are not JSON; they count as an empty answer.
  let body;
  try {
    body = JSON.parse(await response.text());
  } catch {
    body = {};
  }
  if (response.status < 200 || response.status > 299) {
    const error = new Error(body?.error || `Brightloom request failed with ${response.status}.`);
    error.status = response.status;
    throw error;
  }
  return body;
}

// The host keeps the session token in the desktop's secret store and answers over this bridge. In
// a plain browser there is no bridge: nothing is loaded and nothing is kept.
function sessionTokenBridge() {
  return window.webkit?.messageHandlers?.sessionToken;
}

async function loadSessionToken() {
  const bridge = sessionTokenBridge();
  if (!bridge) return "";
  try {
    const token = await bridge.postMessage({ op: "load" });
    return typeof token === "string" ? token : "";
  } catch {
    return "";
  }
}

// Started without waiting: the host answers calls in order, and a failed store only means that the
// next start is signed out, which the user fixes by signing in again.
function storeSessionToken(token) {
  const bridge = sessionTokenBridge();
  if (!bridge) return;
  try {
    Promise.resolve(bridge.postMessage({ op: "store", token })).catch(() => {});
  } catch {
    // The same as a refused store.
  }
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
  saveState();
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
  const answer = await fetchJson("/offline/auth/login", { method: "POST", body: JSON.stringify(request) });
  fields.namedItem("loginPassword").value = "";
  updateSessionFromApi(answer);
  render();
}

// Applies an account answer. Each value falls through to the next choice when it is missing or
// empty (an empty object or list still counts), and finally to what the state already holds.
function updateSessionFromApi(data) {
  state.account = {
    ...state.account,
    name: data.user?.name || data.account?.name || state.account.name,
    email: data.account?.fernholdEmail || data.account?.fernhold_email || data.user?.email || state.account.email,
  };
  state.session = {
    ...state.session,
    offlineToken: data.offlineToken || state.session.offlineToken || "",
    lastCheckedAt: now(),
    lastError: "",
    services: data.services || state.session.services || {},
    mailAccounts: data.mailAccounts || state.session.mailAccounts || [],
  };
  if (data.device) {
    const device = {
      ...state.device,
      name: data.device.deviceName || state.device.name,
      platform: data.device.platform || state.device.platform,
      appVersion: data.device.appVersion || state.device.appVersion,
    };
    // The registration identifier is taken as it comes: an answer without one removes it.
    assignMembers(device, { registeredId: data.device.id });
    state.device = device;
  }
  saveState();
  if (data.offlineToken) storeSessionToken(data.offlineToken);
}

async function refreshOfflineStatus({ silent = false } = {}) {
  if (!state.session.offlineToken) {
    if (!silent) {
      state.session.lastError = "Sign in to Brightloom Groupware first.";
      saveState();
      render();
    }
    return;
  }
  try {
    updateSessionFromApi(await fetchJson("/offline/status"));
    await reconcileOfflineActions({ silent: true });
  } catch (error) {
    state.session.lastError = messageOf(error);
    // The service no longer accepts this token: the session ends here and in the secret store.
    if (error?.status === 401) {
      state.session.offlineToken = "";
      storeSessionToken("");
    }
    saveState();
  }
  render();
}

// ---------------------------------------------------------------------------------------------------
// Action queue

// The type, the time in milliseconds and random digits, drawn anew at every call, so two actions
// queued within one millisecond, and the two identifiers of one action, differ.
function makeActionId(type) {
  return `${type}-${Date.now()}-${randomHex()}`;
}

function queueAction(type, payload = {}) {
  const action = {
    id: makeActionId(type),
    clientActionId: makeActionId(type),
    type,
    payload,
    status: navigator.onLine ? "queued-awaiting-worker" : "offline-queued",
    createdAt: now(),
  };
  state.queue.unshift(action);
  saveState();
  render();
  return action;
}

function clearCompleted() {
  state.queue = state.queue.filter((action) => action?.status !== "complete");
  importNotice = "";
  saveState();
  render();
}

// The stored queue may hold entries of any shape; only records can be marked, sent or matched.
function queuedRecords() {
  return state.queue.filter(isRecord);
}

// The identity of an action towards the service; actions from before it had one use their id.
function actionKey(action) {
  return action.clientActionId || action.id;
}

// ---------------------------------------------------------------------------------------------------
// Sync

function localStatusFromServerAction(action) {
  const status = action?.status;
  if (status === "synced" || status === "skipped") return "complete";
  if (!status) return "sync-failed";
  return status;
}

function isReplayable(action) {
  return action.status !== "complete" && action.status !== "synced";
}

// Results by clientActionId; when one answer names an action twice, the last result counts.
function indexResults(results) {
  if (!Array.isArray(results)) throw new Error("Brightloom answered the sync request with results that are not a list.");
  const index = new Map();
  for (const result of results) {
    if (isRecord(result) && result.clientActionId) index.set(result.clientActionId, result);
  }
  return index;
}

function applyActionResult(action, result, syncedAt) {
  assignMembers(action, {
    status: localStatusFromServerAction(result),
    serverActionId: result.id,
    providerStatus: result.providerStatus,
    providerAttemptCount: result.providerAttemptCount,
    providerNextRunAt: result.providerNextRunAt,
    providerConfirmedAt: result.providerConfirmedAt,
    syncedAt,
    result: result.result || {},
    error: result.error || result.providerLastError || "",
  });
}

async function runSyncCheck() {
  if (!navigator.onLine) {
    const checkedAt = now();
    for (const action of queuedRecords()) {
      if (action.status !== "complete") action.status = "offline-queued";
      action.checkedAt = checkedAt;
    }
    saveState();
    render();
    return;
  }
  if (!state.session.offlineToken) {
    state.session.lastError = "Sign in to Brightloom Groupware before syncing queued work.";
    saveState();
    render();
    return;
  }
  const batch = queuedRecords().filter(isReplayable);
  if (batch.length === 0) {
    await refreshOfflineStatus({ silent: true });
    return;
  }

  const batchIds = new Set(batch.map((action) => action.id));
  const checkedAt = now();
  for (const action of queuedRecords()) {
    if (batchIds.has(action.id)) {
      action.status = "syncing";
      action.checkedAt = checkedAt;
    }
  }
  saveState();
  render();

  try {
    const answer = await fetchJson("/offline/sync/actions", {
      method: "POST",
      body: JSON.stringify({
        clientBatchId: `desktop-${Date.now()}-${randomHex()}`,
        actions: batch.map((action) => ({
          clientActionId: actionKey(action),
          type: action.type,
          payload: action.payload ?? {},
        })),
      }),
    });
    // Applied to the queue as it is now: actions queued meanwhile stay, cleared ones are gone, and
    // an action the answer does not name stays "syncing" until a later answer.
    const results = indexResults(answer.results ?? []);
    const syncedAt = answer.serverTime || now();
    for (const action of queuedRecords()) {
      const result = results.get(actionKey(action));
      if (result) applyActionResult(action, result, syncedAt);
    }
    state.session.lastError = "";
    updateSessionFromApi({});
    await reconcileOfflineActions({ silent: true });
  } catch (error) {
    const message = messageOf(error);
    state.session.lastError = message;
    for (const action of queuedRecords()) {
      if (action.status === "syncing") {
        action.status = "sync-failed";
        action.error = message;
      }
    }
    saveState();
  }
  render();
}

async function reconcileOfflineActions({ silent = false } = {}) {
  if (!state.session.offlineToken || state.queue.length === 0 || !navigator.onLine) return;
  try {
    const answer = await fetchJson("/offline/sync/actions?limit=200");
    const results = indexResults(answer.actions ?? []);
    let changed = false;
    for (const action of queuedRecords()) {
      const result = results.get(actionKey(action));
      if (!result) continue;
      // Only status, provider status and error count as news; the comparison is strict, so an
      // action that has never had an error member differs from a result whose error is empty.
      const error = result.error || result.providerLastError || "";
      if (
        action.status === localStatusFromServerAction(result) &&
        action.providerStatus === result.providerStatus &&
        action.error === error
      ) {
        continue;
      }
      applyActionResult(action, result, result.providerConfirmedAt || answer.serverTime || action.syncedAt);
      changed = true;
    }
    if (changed) saveState();
  } catch (error) {
    if (!silent) {
      state.session.lastError = messageOf(error);
      saveState();
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Rendering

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
  const hour = new Date().getHours();
  const night = state.settings.timeTheme === true && (hour < 6 || hour >= 18);
  document.querySelector(".app-shell")?.classList.toggle("is-night", night);
}

function renderAccount() {
  const name = state.account.name || "Brightloom account";
  const email = state.account.email || "Not connected";
  for (const element of document.querySelectorAll("[data-account-name]")) element.textContent = name;
  for (const element of document.querySelectorAll("[data-account-email]")) element.textContent = email;
  // Until the service names the account, the e-mail text says more than the default name.
  const avatar = initials(name === "Brightloom account" ? email : name);
  for (const element of document.querySelectorAll("[data-avatar]")) element.textContent = avatar;
}

function renderStatusBanner() {
  const { lastCheckedAt, lastError } = state.session;
  const checked = lastCheckedAt ? `Last checked ${formatTime(lastCheckedAt)}` : "Not checked yet";
  // A file that was not kept and changes that cannot be saved are lost unless the user acts, so
  // those lines interrupt a screen reader; everything else the banner says waits its turn.
  const line = (message, mustAct) => `<em${mustAct ? ' role="alert"' : ""}>${escapeHtml(message)}</em>`;
  const lines = [`<small>${escapeHtml(checked)}</small>`];
  if (lastError) lines.push(line(lastError, lastError === importNotice));
  if (importNotice && importNotice !== lastError) lines.push(line(importNotice, true));
  if (refusedSave) lines.push(line(describeRefusedSave(refusedSave), true));
  for (const banner of document.querySelectorAll("[data-status-banner]")) replaceAnnounced(banner, lines.join(""));
}

// The banners and the sync pill are live regions: a screen reader reads out every change to them.
// Every render rewrites them, so content that did not change is left alone; otherwise each click
// anywhere would repeat the banner. Markup is compared in the engine's own serialisation.
function replaceAnnounced(element, markup) {
  const next = document.createElement("template");
  next.innerHTML = markup;
  if (element.innerHTML !== next.innerHTML) element.innerHTML = markup;
}

function renderStage() {
  const stage = String(state.activeStage);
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
    panel.innerHTML = `<span class="eyebrow">Current stage</span><h3>${escapeHtml(copy.title)}</h3><p>${escapeHtml(copy.body)}</p>`;
  }
}

function renderCatalog() {
  const grid = document.querySelector("[data-app-grid]");
  if (!grid) return;
  grid.innerHTML = appCatalog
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
}

// Stored lists may hold anything a record once held; an entry that is not a record shows as an
// empty row, and a list that is not a list shows nothing.
function entriesOf(list) {
  return Array.isArray(list) ? list.map((entry) => (isRecord(entry) ? entry : {})) : [];
}

function renderLists() {
  const cache = isRecord(state.cache) ? state.cache : {};
  const lists = [
    ["[data-mail-list]", cache.mail, (m) => listItem("M", m.subject, `${text(m.from)} - ${text(m.preview)}`, "")],
    [
      "[data-file-list]",
      cache.files,
      (f) => listItem(f.type === "folder" ? "F" : "D", f.name, `${text(f.type)} - ${text(f.size)} - ${text(f.modified)}`, "Open"),
    ],
    ["[data-room-list]", cache.rooms, (r) => listItem("R", r.name, r.description, "Open")],
    ["[data-calendar-list]", cache.calendar, (c) => listItem("C", c.title, `${text(c.when)} - ${text(c.detail)}`, "")],
    ["[data-contact-list]", cache.contacts, (p) => listItem("P", p.name, p.email, "")],
  ];
  for (const [selector, source, row] of lists) {
    const element = document.querySelector(selector);
    if (element) element.innerHTML = entriesOf(source).map(row).join("");
  }
  const queueList = document.querySelector("[data-queue-list]");
  if (queueList) {
    queueList.innerHTML =
      state.queue.length === 0
        ? `<div class="empty">No queued actions.</div>`
        : state.queue.map((action) => listItem("Q", isRecord(action) ? action.type : "", queueLine(action), "")).join("");
  }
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
  else if (isFilled(item.result?.message)) parts.push(text(item.result.message));
  parts.push(formatTime(item.createdAt));
  return parts.join(" - ");
}

// The icon letter repeats what the row's detail says, so assistive technology skips it; the row's
// button is named with its row ("Open Documents"), as a list of buttons all called "Open" says nothing.
function listItem(icon, title, detail, action) {
  const button = action
    ? `<button class="secondary" type="button" data-queue-action="open.${escapeHtml(title)}" aria-label="${escapeHtml(action)} ${escapeHtml(title)}">${escapeHtml(action)}</button>`
    : "";
  return (
    `<div class="list-item"><span class="list-icon" aria-hidden="true">${escapeHtml(icon)}</span>` +
    `<span><strong>${escapeHtml(title)}</strong><span>${escapeHtml(detail)}</span></span>${button}</div>`
  );
}

function renderCounters() {
  const cache = isRecord(state.cache) ? state.cache : {};
  const cached = Object.values(cache).reduce((sum, list) => sum + (Array.isArray(list) ? list.length : 0), 0);
  setText("[data-cache-count]", String(cached));
  setText("[data-queue-count]", String(state.queue.length));
  setText("[data-sync-state]", navigator.onLine ? "Online - replay workers ready" : "Offline - local queue only");
  const note = navigator.onLine ? connectivityNotes.online : connectivityNotes.offline;
  for (const element of document.querySelectorAll("[data-connectivity-note]")) element.textContent = note;
}

function fillSettingsForm() {
  const settingsForm = document.querySelector("[data-settings-form]");
  if (settingsForm) {
    const fields = settingsForm.elements;
    fields.namedItem("name").value = state.account.name || "";
    fields.namedItem("email").value = state.account.email || "";
    fields.namedItem("apiBase").value = state.account.apiBase || serviceOrigin;
    for (const option of ["offlineCache", "autoSync", "timeTheme"]) {
      fields.namedItem(option).checked = state.settings[option] === true;
    }
  }
  const signInForm = document.querySelector("[data-offline-login-form]");
  if (signInForm) {
    signInForm.elements.namedItem("loginEmail").value = state.account.email || "";
    signInForm.elements.namedItem("deviceName").value = state.device.name || "Brightloom Groupware Desktop";
  }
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
  const source = String(nameOrEmail || "Brightloom").trim();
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
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return text(value);
  timeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return timeFormat.format(date);
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function isFilled(value) {
  return value !== undefined && value !== null && value !== "";
}

// An unchanged text is not set again: the sync pill is a live region, announced on every write.
function setText(selector, value) {
  const element = document.querySelector(selector);
  if (element && element.textContent !== value) element.textContent = value;
}

// ---------------------------------------------------------------------------------------------------
// Actions

function routeTo(name) {
  let heading = null;
  for (const view of document.querySelectorAll("[data-view]")) {
    const shown = view.dataset.view === name;
    view.classList.toggle("is-active", shown);
    // Out of the accessibility tree too, also where the style sheet is not applied.
    view.hidden = !shown;
    if (shown) heading = view.querySelector("h2");
  }
  for (const control of document.querySelectorAll("[data-route]")) {
    if (control.localName === "button" || control.classList.contains("side-link")) {
      const current = control.dataset.route === name;
      control.classList.toggle("is-active", current);
      // The mark is more than colour: assistive technology says which view is the current one.
      if (current) control.setAttribute("aria-current", "page");
      else control.removeAttribute("aria-current");
    }
  }
  location.hash = name;
  const workspace = document.querySelector(".workspace");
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
  saveState();
  render();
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

function createOdtFile() {
  const created = new Date();
  const filename = `New document ${created.toISOString().slice(0, 10)}.odt`;
  state.cache.files.unshift({
    id: `file-${created.getTime()}`,
    name: filename,
    type: "document",
    size: "Staged",
    modified: "Just now",
  });
  queueAction("suite.create.odt", { filename });
  saveState();
  render();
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
  importNotice = "";
  for (const file of Array.from(input.files ?? [])) await importFile(file);
  input.value = "";
  saveState();
  render();
  if (state.settings.autoSync === true && navigator.onLine) runSyncCheck();
}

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
  const record = {
    id: `file-${Date.now()}-${randomHex()}`,
    name: file.name,
    type: documentTypeOf(file.name),
    size: sizeLabel(file.size),
    modified: "Imported locally",
  };
  state.cache.files.unshift(record);
  const action = queueAction("files.import", {
    name: file.name,
    size: file.size,
    type: file.type || "application/octet-stream",
    targetPath: "/",
    contentBase64,
  });
  // The queued action carries the whole file. If web storage could not hold it, keeping it in
  // memory would make every later save fail as well; so the file is taken back and the user told.
  if (refusedSave) {
    removeEntry(state.queue, action);
    removeEntry(state.cache.files, record);
    importNotice = isQuotaError(refusedSave)
      ? `${file.name} could not be kept on this device because local storage is full. Run a sync check and clear completed actions to make room, or use online Files for this file.`
      : `${file.name} could not be kept on this device: web storage refused it (${messageOf(refusedSave)}).`;
    state.session.lastError = importNotice;
    saveState();
    render();
  }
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
  state.cache.calendar.unshift(event);
  queueAction("calendar.create", event);
  saveState();
  render();
}

function addContact() {
  const name = window.prompt("Contact name", "New Contact");
  if (!name) return;
  const email = window.prompt("Contact email", sampleContactEmail) ?? "";
  const contact = { id: `contact-${Date.now()}`, name, email };
  state.cache.contacts.unshift(contact);
  queueAction("contacts.create", contact);
  saveState();
  render();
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
    saveState();
    render();
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = label;
    }
  }
}

function saveSettings(event) {
  event.preventDefault();
  const fields = event.currentTarget.elements;
  state.account = {
    name: fields.namedItem("name").value.trim() || "Brightloom account",
    email: fields.namedItem("email").value.trim(),
    apiBase: fields.namedItem("apiBase").value.trim() || serviceOrigin,
  };
  state.settings = {
    offlineCache: fields.namedItem("offlineCache").checked,
    autoSync: fields.namedItem("autoSync").checked,
    timeTheme: fields.namedItem("timeTheme").checked,
  };
  queueAction("settings.update", { ...state.settings });
  saveState();
  render();
  if (state.settings.autoSync && navigator.onLine) runSyncCheck();
}

function exportDiagnostics() {
  const generated = new Date();
  const report = {
    generatedAt: generated.toISOString(),
    userAgent: navigator.userAgent,
    online: navigator.onLine,
    state: stateWithoutToken(),
  };
  const url = URL.createObjectURL(new Blob([JSON.stringify(report, null, 2)], { type: "application/json" }));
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

document.addEventListener("click", dispatchClick);
document.addEventListener("keydown", moveStage);
document.querySelector("[data-settings-form]")?.addEventListener("submit", saveSettings);
document.querySelector("[data-draft-form]")?.addEventListener("submit", submitDraft);
document.querySelector("[data-chat-form]")?.addEventListener("submit", submitChatMessage);
document.querySelector("[data-import-file]")?.addEventListener("change", importFiles);
document.querySelector("[data-offline-login-form]")?.addEventListener("submit", submitSignIn);

window.addEventListener("online", () => {
  render();
  if (state.settings.autoSync === true) runSyncCheck();
});
window.addEventListener("offline", () => render());

// ---------------------------------------------------------------------------------------------------
// Start-up

const initialRoute = location.hash.slice(1) || "dashboard";

async function startUp() {
  try {
    await ensureDeviceIdentity();
    state.session.offlineToken = await loadSessionToken();
    await refreshOfflineStatus({ silent: true });
  } catch {
    // Without a device identity the page still opens, signed out, on what it has stored.
  }
  render();
  const known = Array.from(document.querySelectorAll("[data-view]")).some((view) => view.dataset.view === initialRoute);
  routeTo(known ? initialRoute : "dashboard");
}

startUp();
