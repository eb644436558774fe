// Rendering: render() draws the whole page from `state` and the notices, one function per region,
// and the windowed lists' rows (queueRow, listItem, queueLine).

import { currentTimeFormat, escapeHtml, forgetTimeFormat, formatTime, initials, isFilled, isRecord, text } from "./values.mjs";
import { appCatalog, connectivityNotes, serviceOrigin, stageCopy } from "./content.mjs";
import { lookOf } from "./record.mjs";
import { describeQueued } from "./queue-rules.mjs";
import { notices, state } from "./state.mjs";
import { replaceMarkup, setText } from "./dom.mjs";
import { describeAsides, describeMovedAside, describeUnsaved, queuedCount, storage, storedQueue } from "./storage.mjs";
import { retryNotice, sync, syncStateText } from "./sync.mjs";
import { drawList, drawWindow, listViews } from "./lists.mjs";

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

export function render() {
  forgetTimeFormat();
  renderTheme();
  renderAccount();
  renderStatusBanner();
  renderStage();
  renderCatalog();
  renderLists();
  renderCounters();
  fillSettingsForm();
}

export function renderTheme() {
  const night = isNightLook(lookOf(state.settings), new Date().getHours(), desktopPrefersDark.matches);
  document.querySelector("[data-shell]")?.classList.toggle("is-night", night);
}

// The engine answers this from the desktop's style, which the host keeps up to date.
export const desktopPrefersDark = window.matchMedia("(prefers-color-scheme: dark)");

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
  if (storage.movedAside) lines.push(line(describeMovedAside(), true));
  if (storage.unreadProblem) lines.push(line(storage.unreadProblem, true));
  for (const banner of document.querySelectorAll("[data-status-banner]")) replaceMarkup(banner, lines.join(""));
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
}

// A cache list's entry at `index`: stored lists may hold anything a record once held, so an entry
// that is not a record shows as an empty row, and a list that is not a list shows nothing.
function cacheSource(name) {
  return () => {
    const list = isRecord(state.cache) ? state.cache[name] : undefined;
    return Array.isArray(list) ? list : [];
  };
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
    // The store's rows, a window at a time (storedQueue); memory holds only unfinished actions.
    source: () => storedQueue,
    entry: (queue, index) => queue.at(index),
    row: queueRow,
    key: (action) => (isRecord(action) && isFilled(action.id) ? action.id : action),
    empty: `<div class="empty">No queued actions.</div>`,
  },
];

// Queue rows are remembered per action record, for as long as the times are written the same way:
// a change to an action replaces its record, so a record met again draws the same row.
let queueRows = new WeakMap();
let queueRowsTimeFormat = "";
export function queueRow(action) {
  // A row of the stored queue that is still being read.
  if (action === undefined) return listItem("Q", "", "Reading…", "");
  if (!isRecord(action)) return listItem("Q", "", queueLine(action), "");
  let markup = queueRows.get(action);
  if (markup === undefined) {
    markup = listItem("Q", action.type, queueLine(action), "", settleControls(action));
    queueRows.set(action, markup);
  }
  return markup;
}

// A list in a view that was hidden, or a window of another height, may show other rows now.
export function redrawListWindows({ measure = false } = {}) {
  for (const list of windowedLists) {
    const element = document.querySelector(list.selector);
    const view = element ? listViews.get(element) : undefined;
    if (!view) continue;
    if (measure) view.measured = false;
    const source = list.source();
    drawWindow(element, view, source, source.length);
  }
}

// One queued action as a line: what it is, where it stands, and the provider's news.
export function queueLine(action) {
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

export function noteEdit(event) {
  if (event.target instanceof Element && event.target.hasAttribute("name")) editedFields.add(event.target);
}

export function forgetEdits(form) {
  for (const field of editedFields) {
    if (field.form === form) editedFields.delete(field);
  }
  if (form?.matches("[data-settings-form]")) showFieldMessage(form.elements.namedItem("apiBase"), "");
}

// Leaving a view gives its forms back their stored values.
export function forgetEditsOutside(route) {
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
export function showFieldMessage(field, message) {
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
