// The page's wiring and start-up: the one click listener and the others, the drawer of every
// commit, the start-up chain, and the one surface the host, the stories and the benchmarks reach
// the page through (window.brightloom).

import { state } from "./state.mjs";
import { openWorkspace, readStoredQueue, whenActiveRead, whenWritten } from "./storage.mjs";
import { clearCompleted, commit, drawWith, queueAction, settleImportContents } from "./workspace.mjs";
import { ensureDeviceIdentity, ensureWorkspaceId, restoreSession } from "./session.mjs";
import { cancelRetry, discardAction, refreshOfflineStatus, retryAction, runSyncCheck } from "./sync.mjs";
import { followListFocus, moveInList, scrollList } from "./lists.mjs";
import { desktopPrefersDark, noteEdit, redrawListWindows, render, renderTheme } from "./render.mjs";
import { closeSearchBar, moveInSearch, openSearchBar, redrawSearchResults, resultOfRow, searchAsTyped, showSearchGroup } from "./search.mjs";
import { addContact, addEvent, askDiscard, createOdtFile, exportDiagnostics, importFiles, moveStage, openExternalUrl, openFromSearch, openSearchResult, routeTo, runShortcut, saveSettings, setStage, submitChatMessage, submitDraft, submitSignIn } from "./actions.mjs";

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
  ["data-close-shortcuts", () => document.querySelector("[data-shortcuts-dialog]")?.close()],
  ["data-retry-action", (element) => retryAction(element.dataset.retryAction)],
  ["data-discard-action", (element) => askDiscard(element.dataset.discardAction)],
  ["data-discard-confirm", () => discardAction(document.querySelector("[data-discard-dialog]")?.dataset.discardId)],
  ["data-discard-cancel", () => document.querySelector("[data-discard-dialog]")?.close()],
  ["data-open-guest-link", () => openExternalUrl(document.querySelector("[data-guest-link-input]")?.value)],
  ["data-open-search", () => openSearchBar()],
  ["data-search-close", () => closeSearchBar()],
  ["data-search-group", (element) => showSearchGroup(element)],
  ["data-search-result", (element) => openSearchResult(resultOfRow(element))],
];

function dispatchClick(event) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  for (const [hook, act] of clickHooks) {
    const element = target.closest(`[${hook}]`);
    if (element) act(element);
  }
}

// Attached once the stored workspace has been read: a change made before would act on the
// defaults, and be lost when the workspace arrives.
function attachListeners() {
  document.addEventListener("click", dispatchClick);
  document.addEventListener("keydown", moveStage);
  document.addEventListener("keydown", runShortcut);
  // Before the lists' keys: Up on the first hit leaves the list for the search field.
  document.addEventListener("keydown", moveInSearch);
  document.addEventListener("keydown", openFromSearch);
  document.addEventListener("keydown", moveInList);
  document.addEventListener("focusin", followListFocus);
  // Scroll events do not bubble; the lists' are caught on their way down.
  document.addEventListener("scroll", scrollList, { capture: true, passive: true });
  window.addEventListener("resize", () => {
    redrawListWindows({ measure: true });
    redrawSearchResults();
  });
  document.querySelector("[data-settings-form]")?.addEventListener("submit", saveSettings);
  document.querySelector("[data-draft-form]")?.addEventListener("submit", submitDraft);
  document.querySelector("[data-chat-form]")?.addEventListener("submit", submitChatMessage);
  document.querySelector("[data-import-file]")?.addEventListener("change", importFiles);
  document.querySelector("[data-search-field]")?.addEventListener("input", searchAsTyped);
  document.querySelector("[data-offline-login-form]")?.addEventListener("submit", submitSignIn);
  for (const form of document.querySelectorAll("[data-settings-form], [data-offline-login-form]")) {
    form.addEventListener("input", noteEdit);
    form.addEventListener("change", noteEdit);
  }

  window.addEventListener("online", () => {
    render();
    if (state.settings.autoSync === true) runSyncCheck();
  });
  // Offline, a retry would only find no connection; coming online starts a check at once.
  window.addEventListener("offline", () => {
    cancelRetry();
    render();
  });
  // The desktop switching between light and dark changes no state, only what the look shows.
  desktopPrefersDark.addEventListener("change", () => renderTheme());
}

const initialRoute = location.hash.slice(1) || "dashboard";

async function startUp() {
  // The stored workspace is shown as soon as it is read, on the view asked for: nothing of that
  // waits for the key, the secret store or the service, which draw again when they answer.
  await openWorkspace();
  attachListeners();
  render();
  const known = Array.from(document.querySelectorAll("[data-view]")).some((view) => view.dataset.view === initialRoute);
  routeTo(known ? initialRoute : "dashboard");
  // For the benchmarks: when the stored workspace was first drawn.
  performance.mark?.("workspace-drawn");
  try {
    const upgrading = ensureWorkspaceId();
    await ensureDeviceIdentity();
    await restoreSession(upgrading);
  } catch {
    // Without a device identity the page still opens, signed out, on what it has stored.
  }
  // The first start writes the workspace here, with its new device identity (and what moved in).
  commit();
  // Beside the chain, not awaited: the tidying of import contents writes and draws by itself.
  settleImportContents();
  await refreshOfflineStatus({ silent: true });
  // Start-up has ended once memory holds every unfinished action too.
  await whenActiveRead();
}

drawWith(render);

// The one surface the host, the stories and the benchmarks reach the page through; nothing else of
// the page is theirs to call or read.
// - startedUp: settles once the start-up's status refresh has answered (or failed) and memory holds every
//   unfinished action;
// - whenWritten(): resolves once every write handed to storage so far has ended (the host's close
//   waits for it);
// - readStoredQueue(offset, limit): resolves with that window of the stored queue, newest first
//   (memory holds only the actions that are not complete);
// - routeTo(view): shows a view (the host's notification click);
// - cancelRetry(): drops the retry a failed sync check scheduled;
// - state: the workspace record as it is now, to read.
window.brightloom = Object.freeze({
  startedUp: startUp(),
  whenWritten,
  readStoredQueue,
  routeTo,
  // Drops the retry a failed sync check scheduled, for a caller that runs every check itself.
  cancelRetry,
  get state() {
    return state;
  },
});
