// The search bar: Ctrl+F (or the top bar's Search) opens a field above the workspace. What is
// typed is looked up in the store's index once typing pauses, and the hits are listed by kind, a
// window at a time like the other long lists, with the matched words marked. Opening a hit
// changes the view, which is actions.js's.

import { escapeHtml, isRecord, messageOf, utf8Length } from "./values.mjs";
import { markMatches, resultKinds, resultText, searchTokens } from "./search-text.mjs";
import { searchStore } from "./storage.mjs";
import { drawList, drawWindow, focusListRow, listViews } from "./lists.mjs";

// A pause in typing this long starts a search: one search for a word typed, not one per key.
export const searchDelayMs = 150;
// The store takes a query of at most this many bytes of UTF-8; a longer one is not sent.
const longestQueryBytes = 1024;
// Hits are read this many at a time, and the blocks this many either side of the one last read
// are kept, as the queue list keeps its rows.
const rowsPerRead = 100;
const keptBlocksAround = 4;

const bar = {
  // The pause after the last key, before its search starts.
  timer: null,
  // Counts every search asked and every clear: an answer for an older one is dropped, so that a
  // slow answer for "mee" never replaces the one for "meeting".
  asked: 0,
  // Where the focus was before the bar opened; it goes back there when the bar closes.
  returnFocus: null,
};

// What a query found, as it is shown: its tokens (to mark), the counts by kind, whether the index
// was still being built, a note in place of the count (a refusal), and the blocks of hits read.
function answerFor(query, members = {}) {
  return { query, tokens: searchTokens(query), counts: {}, total: 0, indexing: false, note: "", blocks: new Map(), reading: new Set(), rows: new WeakMap(), ...members };
}

let shown = answerFor("");

function countOf(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

// The hits of the answer on screen as the list reads them: `at(index)` is undefined while that
// hit's block is being read, and `want(first, last)` reads the blocks a drawing needs.
const searchResults = {
  get length() {
    return shown.total;
  },
  at(index) {
    return shown.blocks.get(Math.floor(index / rowsPerRead))?.[index % rowsPerRead];
  },
  want(first, last) {
    const answer = shown;
    for (let block = Math.floor(first / rowsPerRead); block * rowsPerRead < last; block += 1) {
      if (answer.blocks.has(block) || answer.reading.has(block)) continue;
      answer.reading.add(block);
      searchStore(answer.query, block * rowsPerRead, rowsPerRead).then(
        (read) => {
          answer.reading.delete(block);
          if (answer !== shown || !Array.isArray(read?.rows)) return;
          answer.blocks.set(block, read.rows);
          for (const kept of answer.blocks.keys()) {
            if (Math.abs(kept - block) > keptBlocksAround) answer.blocks.delete(kept);
          }
          drawResults();
        },
        () => answer.reading.delete(block),
      );
    }
  },
};

const resultList = {
  name: "Search results",
  source: () => searchResults,
  entry: (results, index) => results.at(index),
  row: resultRow,
  // A hit still being read has no key: the focus stays at its place until it is drawn.
  key: (result) => (isRecord(result) ? `${result.kind}/${result.place}` : undefined),
};

// A hit's row: its title and detail with the query's words marked, and what kind of item it is.
// Rows are remembered per hit for as long as its answer is shown.
function resultRow(result) {
  if (!isRecord(result)) {
    return `<div class="list-item search-row"><span class="list-icon" aria-hidden="true"></span><span><strong></strong><span>Reading…</span></span></div>`;
  }
  let markup = shown.rows.get(result);
  if (markup === undefined) {
    const kind = Object.hasOwn(resultKinds, result.kind) ? resultKinds[result.kind] : { name: "", icon: "" };
    const [title, detail] = resultText(result.kind, result.item, shown.tokens);
    markup =
      `<div class="list-item search-row" data-search-result><span class="list-icon" aria-hidden="true">${escapeHtml(kind.icon)}</span>` +
      `<span><strong>${markMatches(title, shown.tokens)}</strong><span>${markMatches(detail, shown.tokens)}</span></span>` +
      `<small class="search-kind">${escapeHtml(kind.name)}</small></div>`;
    shown.rows.set(result, markup);
  }
  return markup;
}

// What the live region says of an answer: the count, or that nothing was found for the text, and
// that hits may be missing while the index is being built.
function describeAnswer(answer) {
  if (answer.note) return answer.note;
  if (answer.query === "") return "";
  const found = answer.total === 0 ? `No results for “${answer.query}”` : `${answer.total} ${answer.total === 1 ? "result" : "results"}`;
  return answer.indexing ? `${found}. Search is still indexing your workspace; some results may be missing.` : found;
}

// A chip per kind that has hits, with its count; each moves to its group's first row, as hits
// are listed kind after kind.
function groupChips(answer) {
  let start = 0;
  const chips = [];
  for (const [kind, { group }] of Object.entries(resultKinds)) {
    const count = answer.counts[kind] ?? 0;
    if (count > 0) chips.push(`<button type="button" class="search-group" data-search-group="${start}">${escapeHtml(group)} <span>${count}</span></button>`);
    start += count;
  }
  return chips.join("");
}

function drawResults() {
  const list = document.querySelector("[data-search-list]");
  if (list) drawList(list, resultList);
}

function show(answer) {
  const changed = answer !== shown;
  shown = answer;
  const status = document.querySelector("[data-search-status]");
  const said = describeAnswer(answer);
  // The live region is written only when what it says changed, or it is read out again.
  if (status && status.textContent !== said) status.textContent = said;
  const groups = document.querySelector("[data-search-groups]");
  if (groups) groups.innerHTML = groupChips(answer);
  const list = document.querySelector("[data-search-list]");
  const view = list ? listViews.get(list) : undefined;
  if (changed && list) {
    // A new answer is read from its top.
    list.scrollTop = 0;
    if (view) view.current = 0;
  }
  drawResults();
}

function fieldQuery() {
  return document.querySelector("[data-search-field]")?.value.trim() ?? "";
}

// Asks the store for the query's first hits; an empty query shows nothing and asks nothing.
// Resolves once the answer is shown (or dropped, a newer search having been asked meanwhile).
function runSearch(query) {
  clearTimeout(bar.timer);
  bar.timer = null;
  bar.asked += 1;
  const asked = bar.asked;
  if (query === "") {
    show(answerFor(""));
    return Promise.resolve();
  }
  if (utf8Length(query) > longestQueryBytes) {
    show(answerFor(query, { note: "The search text is too long: shorten it to at most 1 KiB." }));
    return Promise.resolve();
  }
  // For the benchmarks: when a search was asked, and (below) when its answer was drawn.
  performance.mark?.("search-asked");
  return searchStore(query, 0, rowsPerRead).then(
    (answer) => {
      if (asked !== bar.asked) return;
      const counts = Object.fromEntries(Object.keys(resultKinds).map((kind) => [kind, countOf(answer?.counts?.[kind])]));
      const total = Object.values(counts).reduce((sum, count) => sum + count, 0);
      const found = answerFor(query, { counts, total, indexing: answer?.indexing === true });
      if (Array.isArray(answer?.rows)) found.blocks.set(0, answer.rows);
      show(found);
      performance.mark?.("search-drawn");
    },
    (error) => {
      if (asked === bar.asked) show(answerFor(query, { note: `Search could not be done: ${messageOf(error)}.` }));
    },
  );
}

// The field's input: searched once typing pauses. A cleared field clears the results at once;
// any answer still on its way is for an older text, and is dropped.
export function searchAsTyped() {
  const query = fieldQuery();
  if (query === "") {
    runSearch("");
    return;
  }
  clearTimeout(bar.timer);
  bar.asked += 1;
  bar.timer = setTimeout(() => runSearch(query), searchDelayMs);
}

// Opens the bar with the focus in its field, its text selected to be typed over; the text left
// from before is searched again, as the workspace may have changed since. Pressed again while the
// bar is open, the shortcut only brings the focus back to the field.
export function openSearchBar() {
  const element = document.querySelector("[data-search-bar]");
  const field = document.querySelector("[data-search-field]");
  if (!element || !field) return;
  if (element.hidden) {
    const active = document.activeElement;
    bar.returnFocus = active instanceof Element && active !== document.body ? active : null;
    element.hidden = false;
    document.querySelector("[data-open-search]")?.setAttribute("aria-expanded", "true");
    runSearch(fieldQuery());
  }
  field.focus();
  field.select();
}

// Closes the bar, its text kept for the next time. The focus goes back to where it was before the
// bar opened, unless the caller moves it (opening a hit focuses the hit's own row).
export function closeSearchBar({ giveFocusBack = true } = {}) {
  const element = document.querySelector("[data-search-bar]");
  if (!element || element.hidden) return;
  clearTimeout(bar.timer);
  bar.timer = null;
  bar.asked += 1;
  const back = bar.returnFocus;
  bar.returnFocus = null;
  element.hidden = true;
  document.querySelector("[data-open-search]")?.setAttribute("aria-expanded", "false");
  if (!giveFocusBack) return;
  const target = back?.isConnected && !back.closest("[hidden]") ? back : document.querySelector("[data-workspace]");
  target?.focus({ preventScroll: true });
}

// In the bar: Escape closes it; Down in the field moves to the first hit, Up on the first hit back
// to the field. (Enter, which opens a hit, is actions.js's; the other keys in the list are the
// list's own.)
export function moveInSearch(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target?.closest("[data-search-bar]") || event.defaultPrevented || event.isComposing) return;
  if (event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
  if (event.key === "Escape") {
    // Also keeps a search field from clearing itself.
    event.preventDefault();
    closeSearchBar();
  } else if (event.key === "ArrowDown" && target.matches("[data-search-field]")) {
    if (focusListRow(document.querySelector("[data-search-list]"), 0)) event.preventDefault();
  } else if (event.key === "ArrowUp" && target.matches('[data-search-list] > [data-list-row="0"]')) {
    event.preventDefault();
    document.querySelector("[data-search-field]")?.focus();
  }
}

// A group's chip: the focus moves to the group's first hit.
export function showSearchGroup(chip) {
  focusListRow(document.querySelector("[data-search-list]"), Number(chip.dataset.searchGroup));
}

// The hit a row of the list shows, or undefined while it is being read.
export function resultOfRow(element) {
  const index = Number(element.closest("[data-list-row]")?.dataset.listRow);
  return Number.isInteger(index) ? searchResults.at(index) : undefined;
}

// The first hit for what the field holds now. When typing has not paused yet, or the answer on
// screen is for an older text, it is searched at once.
export async function firstSearchResult() {
  const query = fieldQuery();
  if (bar.timer !== null || shown.query !== query) await runSearch(query);
  return shown.query === query ? searchResults.at(0) : undefined;
}

// The list after the window was resized: its rows are measured again.
export function redrawSearchResults() {
  const list = document.querySelector("[data-search-list]");
  const view = list ? listViews.get(list) : undefined;
  if (!view) return;
  view.measured = false;
  drawWindow(list, view, searchResults, searchResults.length);
}
