// What the user does: the view switch (routeTo), the stages, each panel's action (drafts, files,
// events, contacts, sign-in, settings, the diagnostics export), the shortcuts carried out, opening
// a search's hit where it lives, and the discard dialog. Each change ends in one commit().

import { escapeHtml, isRecord, messageOf, randomHex, removeEntry, text } from "./values.mjs";
import { documentExtensions, maxOfflineFileBytes, objectUrlLifetimeMs, sampleContactEmail, serviceOrigin } from "./content.mjs";
import { lookOf } from "./record.mjs";
import { describeQueued, makeActionId, withContentSizes } from "./queue-rules.mjs";
import { chordOf, shortcutFor, shortcutTable } from "./shortcuts.mjs";
import { notices, state, stateWithoutToken } from "./state.mjs";
import { canStore, exportFromStore, storage, storedActionIndex, whenWritten } from "./storage.mjs";
import { apiBaseProblem, originOf } from "./service.mjs";
import { notifyDesktop } from "./host.mjs";
import { commit, queueAction } from "./workspace.mjs";
import { endSession, signInOffline, signedOutNotice } from "./session.mjs";
import { failedAction, runSyncCheck } from "./sync.mjs";
import { focusListRow } from "./lists.mjs";
import { forgetEdits, forgetEditsOutside, redrawListWindows, showFieldMessage } from "./render.mjs";
import { closeSearchBar, firstSearchResult, openSearchBar, resultOfRow } from "./search.mjs";

export function askDiscard(id) {
  const action = failedAction(id);
  const dialog = document.querySelector("[data-discard-dialog]");
  if (!action || !dialog || dialog.open) return;
  const file = action.type === "files.import" ? " The imported file's copy on this device is removed too." : "";
  dialog.querySelector("[data-discard-text]").textContent =
    `${describeQueued(action)} may not have reached Brightloom. Discarded, it is not sent again, and it cannot be brought back.${file}`;
  dialog.dataset.discardId = id;
  // A modal dialog, as the shortcuts list is: the focus goes to "Keep it", Escape keeps the action.
  dialog.showModal();
}

function isTextField(element) {
  return element instanceof Element && element.closest("input, textarea, select, [contenteditable]") !== null;
}

// What each command of the shortcut table does.
const shortcutCommands = {
  route: (shortcut) => routeTo(shortcut.view),
  sync: () => runSyncCheck(),
  draft: () => startDraft(),
  shortcuts: () => showShortcuts(),
  search: () => openSearchBar(),
};

export function runShortcut(event) {
  if (event.defaultPrevented || event.repeat) return;
  const shortcut = shortcutFor(chordOf(event), isTextField(event.target));
  const run = shortcutCommands[shortcut?.command];
  if (!run) return;
  event.preventDefault();
  run(shortcut);
}

export function startDraft() {
  routeTo("mail");
  document.querySelector("[data-draft-form] [name=\"subject\"]")?.focus();
}

export function showShortcuts() {
  const dialog = document.querySelector("[data-shortcuts-dialog]");
  if (!dialog || dialog.open) return;
  const list = dialog.querySelector("[data-shortcut-list]");
  list.innerHTML = shortcutTable
    .map((shortcut) => `<dt>${shortcut.chords.map((chord) => `<kbd>${escapeHtml(chord)}</kbd>`).join(" ")}</dt><dd>${escapeHtml(shortcut.does)}</dd>`)
    .join("");
  // A modal dialog: the focus moves into it, the rest of the page is out of reach, and Escape
  // closes it, giving the focus back to where it was.
  dialog.showModal();
}

export function routeTo(name) {
  forgetEditsOutside(name);
  let heading = null;
  for (const view of document.querySelectorAll("[data-view]")) {
    const shown = view.dataset.view === name;
    view.classList.toggle("is-active", shown);
    // Out of the accessibility tree too, also where the style sheet is not applied.
    view.hidden = !shown;
    if (shown) heading = view.querySelector("h2");
  }
  for (const control of document.querySelectorAll("[data-route]")) {
    if (control.localName === "button" || control.hasAttribute("data-side-link")) {
      const current = control.dataset.route === name;
      control.classList.toggle("is-active", current);
      // The mark is more than colour: assistive technology says which view is the current one.
      if (current) control.setAttribute("aria-current", "page");
      else control.removeAttribute("aria-current");
    }
  }
  location.hash = name;
  redrawListWindows();
  const workspace = document.querySelector("[data-workspace]");
  if (!workspace) return;
  // The workspace is named by the view's heading, so moving the focus to it announces the view.
  if (heading?.id) workspace.setAttribute("aria-labelledby", heading.id);
  workspace.focus({ preventScroll: true });
}

// Where each kind of search hit lives: its view, and that view's list.
const resultHomes = {
  mail: ["mail", "[data-mail-list]"],
  files: ["suite", "[data-file-list]"],
  rooms: ["chat", "[data-room-list]"],
  calendar: ["calendar", "[data-calendar-list]"],
  contacts: ["contacts", "[data-contact-list]"],
  actions: ["sync", "[data-queue-list]"],
};

// Enter in the search field opens the first hit; Enter on a hit's row, that hit.
export function openFromSearch(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (event.key !== "Enter" || !target || event.defaultPrevented || event.isComposing) return;
  if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
  if (target.matches("[data-search-field]")) {
    event.preventDefault();
    firstSearchResult().then(openSearchResult);
  } else if (target.matches("[data-search-result]")) {
    event.preventDefault();
    openSearchResult(resultOfRow(target));
  }
}

// Opens a hit where it lives: its view, with that view's list scrolled to its row and the focus on
// it. The bar closes. An action's row is asked of the store (the list shows the store's rows a
// window at a time); it may read "Reading…" at first, and keeps the focus when it is drawn read.
export async function openSearchResult(result) {
  if (!isRecord(result) || !Object.hasOwn(resultHomes, result.kind)) return;
  const [view, list] = resultHomes[result.kind];
  let index;
  try {
    index = result.kind === "actions" ? await storedActionIndex(result.item?.id) : cachedIndexOf(result);
  } catch {
    // The store could not say where the action is now: its view opens all the same.
    index = null;
  }
  closeSearchBar({ giveFocusBack: false });
  routeTo(view);
  if (index !== null) focusListRow(document.querySelector(list), index);
}

// A cached hit's row in its list as memory holds it now, which may have changed since the search:
// the entry with the hit's id, or else the one equal to it, or else the place the store answered.
function cachedIndexOf({ kind, place, item }) {
  const list = isRecord(state.cache) && Array.isArray(state.cache[kind]) ? state.cache[kind] : [];
  const json = JSON.stringify(item);
  const same =
    isRecord(item) && typeof item.id === "string" ? (entry) => isRecord(entry) && entry.id === item.id : (entry) => JSON.stringify(entry) === json;
  const near = Number.isSafeInteger(place) && place >= 0 && place < list.length ? place : -1;
  if (near >= 0 && same(list[near])) return near;
  const index = list.findIndex(same);
  if (index >= 0) return index;
  return near >= 0 ? near : null;
}

// The stage switcher is a tab set: Left and Right (wrapping), Home and End move to a stage and
// select it, as a click does.
const stageKeys = { ArrowLeft: -1, ArrowRight: 1, Home: "first", End: "last" };

export function moveStage(event) {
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

export function setStage(stage) {
  state.activeStage = String(stage);
  commit();
}

export function submitDraft(event) {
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

export function submitChatMessage(event) {
  event.preventDefault();
  const fields = event.currentTarget.elements;
  queueAction("chat.message.send", {
    room: fields.namedItem("room").value.trim() || "Brightloom team chat",
    message: fields.namedItem("message").value,
  });
  fields.namedItem("message").value = "";
}

// A stored list that is not a list reads as empty; the first entry an action adds starts it anew.
function cacheList(name) {
  if (!Array.isArray(state.cache[name])) state.cache[name] = [];
  return state.cache[name];
}

export function createOdtFile() {
  const created = new Date();
  const filename = `New document ${created.toISOString().slice(0, 10)}.odt`;
  const file = { id: `file-${created.getTime()}`, name: filename, type: "document", size: "Staged", modified: "Just now" };
  cacheList("files").unshift(file);
  queueAction("suite.create.odt", { filename }, {}, { undo: () => removeEntry(cacheList("files"), file) });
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
export async function importFiles(event) {
  const input = event.currentTarget;
  notices.notKept = "";
  for (const file of Array.from(input.files ?? [])) await importFile(file);
  input.value = "";
  commit();
  if (state.settings.autoSync === true && navigator.onLine) runSyncCheck();
}

// The file's content and its action are written in one transaction; the next file (and the sync
// check after the last) waits for it, so a file that could not be kept is taken back before
// anything sends it.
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
  const contentKey = makeActionId("files.import");
  const record = {
    id: `file-${Date.now()}-${randomHex()}`,
    name: file.name,
    type: documentTypeOf(file.name),
    size: sizeLabel(file.size),
    modified: "Imported locally",
  };
  cacheList("files").unshift(record);
  const payload = { name: file.name, size: file.size, type: file.type || "application/octet-stream", targetPath: "/" };
  const undo = () => removeEntry(cacheList("files"), record);
  if (!canStore()) {
    // Nothing is kept on this device (the banners say why): the content stays with its action, in
    // memory, and is sent as it is.
    queueAction("files.import", { ...payload, contentBase64 }, { id: contentKey }, { sameGesture: true, undo });
    return;
  }
  queueAction("files.import", payload, { id: contentKey, contentKey }, { contents: [[contentKey, contentBase64]], what: file.name, sameGesture: true, undo });
  await whenWritten();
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

export function addEvent() {
  const title = window.prompt("Event title", "New Brightloom event");
  if (!title) return;
  const event = {
    id: `event-${Date.now()}`,
    title,
    when: "Pending date",
    detail: "Created locally and queued for calendar sync.",
  };
  cacheList("calendar").unshift(event);
  queueAction("calendar.create", event, {}, { undo: () => removeEntry(cacheList("calendar"), event) });
}

export function addContact() {
  const name = window.prompt("Contact name", "New Contact");
  if (!name) return;
  const email = window.prompt("Contact email", sampleContactEmail) ?? "";
  const contact = { id: `contact-${Date.now()}`, name, email };
  cacheList("contacts").unshift(contact);
  queueAction("contacts.create", contact, {}, { undo: () => removeEntry(cacheList("contacts"), contact) });
}

// Opens a link in a new window that gets no handle on this page and no referrer.
export function openExternalUrl(url) {
  const target = text(url).trim();
  if (!target) return;
  window.open(target, "_blank", "noopener,noreferrer");
}

export async function submitSignIn(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const button = Array.from(form.elements).find((element) => element.type === "submit");
  const label = button?.textContent;
  if (button) {
    button.disabled = true;
    button.textContent = "Connecting...";
  }
  try {
    const took = await signInOffline(form);
    forgetEdits(form);
    commit();
    if (took) notifyDesktop("sign-in");
  } catch (error) {
    // The password stays in its field so that a typo can be corrected.
    state.session.lastError = messageOf(error);
    commit();
  } finally {
    if (button) {
      button.disabled = false;
      button.textContent = label;
    }
  }
}

// A base that cannot be used is refused next to its field, and nothing of the form is saved. A
// base on another origin ends the session: the token belongs to the service that issued it.
// Settings whose write fails are taken back: the form shows the stored ones again. The sync check
// that saving starts waits for the write.
export async function saveSettings(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const fields = form.elements;
  const apiBaseField = fields.namedItem("apiBase");
  const base = apiBaseField.value.trim() || serviceOrigin;
  const problem = apiBaseProblem(base);
  if (problem) {
    showFieldMessage(apiBaseField, problem);
    apiBaseField.focus();
    return;
  }
  const before = { account: state.account, settings: state.settings };
  state.account = {
    name: fields.namedItem("name").value.trim() || "Brightloom account",
    email: fields.namedItem("email").value.trim(),
    apiBase: base,
  };
  state.settings = {
    offlineCache: fields.namedItem("offlineCache").checked,
    autoSync: fields.namedItem("autoSync").checked,
    // Kept beside the look, for builds that know only the time-aware option.
    timeTheme: fields.namedItem("look").value === "time",
    look: lookOf({ look: fields.namedItem("look").value }),
  };
  if (state.session.offlineToken && state.session.tokenOrigin !== originOf(base)) endSession(signedOutNotice(originOf(base)));
  forgetEdits(form);
  const undo = () => Object.assign(state, before);
  queueAction("settings.update", { ...state.settings }, {}, { what: "Your settings", undo });
  if (!(state.settings.autoSync && navigator.onLine)) return;
  await whenWritten();
  runSyncCheck();
}

// The export names the service a session belongs to, never the key to the workspace's keyring item.
function withoutWorkspaceId(snapshot) {
  const { workspaceId, ...rest } = snapshot;
  return rest;
}

export async function exportDiagnostics() {
  const generated = new Date();
  const report = {
    generatedAt: generated.toISOString(),
    userAgent: navigator.userAgent,
    online: navigator.onLine,
    state: withContentSizes(withoutWorkspaceId(stateWithoutToken())),
    // What could not be read, by the key it is kept under; the entries stay in the database.
    setAside: storage.asides.map(({ key, reason, at, size }) => ({ key, reason, setAsideAt: at, characters: size })),
    movedAside: storage.movedAside || undefined,
    storageProblem: storage.problem || undefined,
  };
  if (storage.bridge !== null) {
    // The host writes the export from the store, the whole queue with it: memory holds only the
    // actions that are not complete.
    report.state.queue = [];
    try {
      await exportFromStore(report);
    } catch (error) {
      state.session.lastError = `The diagnostics could not be written (${messageOf(error)}).`;
      commit();
    }
    return;
  }
  let body;
  try {
    body = JSON.stringify(report, null, 2);
  } catch (error) {
    state.session.lastError = `The diagnostics could not be written (${messageOf(error)}).`;
    commit();
    return;
  }
  const url = URL.createObjectURL(new Blob([body], { type: "application/json" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = `brightloom-groupware-diagnostics-${generated.getTime()}.json`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), objectUrlLifetimeMs);
}
