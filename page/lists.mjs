// The windowed lists: only the rows in view (and a few either side) are drawn, placed in the
// whole list for screen readers, with the keys and the focus kept as the user moves.

import { isRecord } from "./values.mjs";
import { assumedRowPitch, listMargin, listWindow, movedRow, rowGap } from "./list-window.mjs";
import { replaceMarkup } from "./dom.mjs";

function cacheEntry(source, index) {
  const entry = source[index];
  return isRecord(entry) ? entry : {};
}

// What each drawn list holds: its drawn rows by position (markup, element, key), the measured row
// pitch, and the current row (the list's one Tab stop, or the row whose control is).
export const listViews = new WeakMap();

function listRowAt(list, source, index) {
  const entry = list.entry ? list.entry(source, index) : cacheEntry(source, index);
  return { markup: list.row(entry), key: list.key ? list.key(entry) : (source[index] ?? index) };
}

// The row's own markup with its place in the list: the hook the keyboard and the redraw find it
// by, and its position for assistive technology.
function positionedRow(markup, index, count) {
  return markup.replace(
    /^<div /,
    `<div role="listitem" aria-setsize="${count}" aria-posinset="${index + 1}" data-list-row="${index}" tabindex="-1" `,
  );
}

function newListView(element, list) {
  element.textContent = "";
  const view = { list, drawn: new Map(), pitch: assumedRowPitch, measured: false, current: 0 };
  element.setAttribute("role", "list");
  element.setAttribute("aria-label", list.name);
  listViews.set(element, view);
  return view;
}

export function drawList(element, list) {
  const source = list.source();
  const count = source.length;
  let view = listViews.get(element);
  if (count === 0) {
    if (view) {
      listViews.delete(element);
      element.removeAttribute("role");
      element.removeAttribute("aria-label");
      element.textContent = "";
    }
    replaceMarkup(element, list.empty ?? "");
    return;
  }
  // Rows taken out since (by anything else) are drawn again below.
  if (!view) view = newListView(element, list);
  const focus = focusedListRow(element, view);
  drawWindow(element, view, source, count);
  if (focus && !element.contains(document.activeElement)) refocusRow(element, view, source, focus);
}

export function drawWindow(element, view, source, count) {
  // A list in a hidden view has no height of its own yet; the window's height bounds it.
  const viewport = element.clientHeight || window.innerHeight;
  const { first, last } = listWindow({ count, offset: element.scrollTop, viewport, pitch: view.pitch, margin: listMargin });
  // A source read from elsewhere (the stored queue) is asked for the rows this window shows.
  source.want?.(first, last);
  for (const [index, row] of view.drawn) {
    if (index < first || index >= last) {
      row.element.remove();
      view.drawn.delete(index);
    }
  }
  view.current = Math.min(view.current, count - 1);
  const template = document.createElement("template");
  let before = null;
  for (let index = first; index < last; index += 1) {
    const { markup, key } = listRowAt(view.list, source, index);
    const full = positionedRow(markup, index, count);
    let row = view.drawn.get(index);
    if (!row || row.markup !== full || row.element.parentNode !== element) {
      template.innerHTML = full;
      const drawn = template.content.firstElementChild;
      if (row?.element.parentNode === element) row.element.replaceWith(drawn);
      else if (before) before.after(drawn);
      else element.prepend(drawn);
      row = { markup: full, element: drawn, key };
      view.drawn.set(index, row);
    }
    row.key = key;
    before = row.element;
  }
  setTabStop(view, first, last);
  placeDrawnRows(view, first, last, count);
  view.first = first;
  view.last = last;
  if (!view.measured) measurePitch(element, view, source, count);
}

// The pitch is measured once a row is laid out (and again after the window is resized): the
// distance from one row to the next.
function measurePitch(element, view, source, count) {
  const rows = [...view.drawn.values()].map((row) => row.element);
  if (rows.length === 0 || rows[0].offsetHeight === 0) return;
  const pitch = rows.length > 1 ? Math.abs(rows[1].offsetTop - rows[0].offsetTop) : rows[0].offsetHeight + rowGap;
  view.measured = true;
  if (pitch > 0 && Math.abs(pitch - view.pitch) >= 0.5) {
    view.pitch = pitch;
    drawWindow(element, view, source, count);
  }
}

// The focused row (or the button in it) before a redraw, to give the focus back should the redraw
// replace it.
function focusedListRow(element, view) {
  const active = document.activeElement;
  const row = active instanceof Element && element.contains(active) ? active.closest("[data-list-row]") : null;
  if (!row) return null;
  const index = Number(row.dataset.listRow);
  // A control in the row is known by its place among the row's controls: rows of one kind have the
  // same ones ("Open", or a failed action's own buttons).
  return { index, key: view.drawn.get(index)?.key, control: active === row ? -1 : rowControls(row).indexOf(active) };
}

// The focus goes back to the row of the same action, wherever the redraw moved it, or to the row
// that took its place when it is gone.
function refocusRow(element, view, source, focus) {
  const count = source.length;
  // A row still being read (the stored queue's) has no key yet: the focus stays at its place, not
  // on the first other row still being read.
  let index = focus.key === undefined ? -1 : rowIndexOf(view.list, source, focus.key, focus.index);
  if (index < 0) index = Math.min(focus.index, count - 1);
  showListRow(element, view, index);
  const row = view.drawn.get(index)?.element;
  if (!row) return;
  (rowControls(row)[focus.control] ?? row).focus({ preventScroll: true });
}

function rowControls(row) {
  return [...row.querySelectorAll("button, a[href], input, select, textarea")];
}

// Near where it was first: an action queued or cleared moves the others by a few rows.
function rowIndexOf(list, source, key, near) {
  const keyAt = (index) => listRowKey(list, source, index);
  for (let distance = 0; distance <= 64; distance += 1) {
    for (const index of [near - distance, near + distance]) {
      if (index >= 0 && index < source.length && keyAt(index) === key) return index;
    }
  }
  for (let index = 0; index < source.length; index += 1) {
    if (keyAt(index) === key) return index;
  }
  return -1;
}

function listRowKey(list, source, index) {
  if (!list.key) return source[index] ?? index;
  return list.key(list.entry ? list.entry(source, index) : cacheEntry(source, index));
}

// Makes the row at `index` the list's current one, scrolled into view and drawn.
function showListRow(element, view, index) {
  view.current = index;
  const top = index * view.pitch;
  const height = element.clientHeight || window.innerHeight;
  if (top < element.scrollTop) element.scrollTop = top;
  else if (top + view.pitch > element.scrollTop + height) element.scrollTop = top + view.pitch - height;
  const source = view.list.source();
  drawWindow(element, view, source, source.length);
}

// Scrolls the drawn list to the row at `index` (the last row for an index past the end) and gives
// that row the focus. A row still being read (the stored queue's) takes the focus at its place and
// keeps it when it is drawn read (drawList). False when the list has no such row to focus.
export function focusListRow(element, index) {
  const view = element ? listViews.get(element) : undefined;
  const count = view ? view.list.source().length : 0;
  if (!view || count === 0) return false;
  const target = Math.min(Math.max(0, index), count - 1);
  showListRow(element, view, target);
  const row = view.drawn.get(target)?.element;
  row?.focus({ preventScroll: true });
  return Boolean(row);
}

// On a row, or on a control in it: the focus moves to that row, or to the same control in it. A
// key another listener took (the search bar's Up on its first row) is left to it.
export function moveInList(event) {
  const target = event.target instanceof Element ? event.target : null;
  const row = target?.closest("[data-list-row]");
  if (!row || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
  const control = target === row ? -1 : rowControls(row).indexOf(target);
  if (target !== row && control < 0) return;
  const element = row.parentElement;
  const view = listViews.get(element);
  if (!view) return;
  const count = view.list.source().length;
  const pageRows = Math.floor((element.clientHeight || window.innerHeight) / view.pitch) - 1;
  const index = movedRow(Number(row.dataset.listRow), event.key, count, pageRows);
  if (index === null) return;
  event.preventDefault();
  showListRow(element, view, index);
  const moved = view.drawn.get(index)?.element;
  if (moved) (rowControls(moved)[control] ?? moved).focus({ preventScroll: true });
}

// The first drawn row stands below the rows above it, the last above the rows below it.
function placeDrawnRows(view, first, last, count) {
  const [top, bottom] = [view.drawn.get(first)?.element, view.drawn.get(last - 1)?.element];
  if (view.top && view.top !== top) view.top.style.marginTop = "";
  if (view.bottom && view.bottom !== bottom) view.bottom.style.marginBottom = "";
  Object.assign(view, { top, bottom });
  const [above, below] = [`${first * view.pitch}px`, `${(count - last) * view.pitch + rowGap}px`];
  if (top && top.style.marginTop !== above) top.style.marginTop = above;
  if (bottom && bottom.style.marginBottom !== below) bottom.style.marginBottom = below;
}

// A list of rows without controls is one Tab stop: the current row, or the first drawn one while
// the current one is out of view. Where rows have controls ("Open"), those are the Tab stops, as
// they always were, and the rows are reached by the arrow keys from them or by a click.
function setTabStop(view, first, last) {
  const current = view.current >= first && view.current < last ? view.current : first;
  for (const [index, drawn] of view.drawn) {
    drawn.element.tabIndex = index === current && rowControls(drawn.element).length === 0 ? 0 : -1;
  }
}

// A row that gets the focus (a click, Tab), or a control in it, makes it the current row.
export function followListFocus(event) {
  const row = event.target instanceof Element ? event.target.closest("[data-list-row]") : null;
  const view = row ? listViews.get(row.parentElement) : undefined;
  if (!view) return;
  view.current = Number(row.dataset.listRow);
  setTabStop(view, view.first, view.last);
}

// Scrolling draws the rows that come into view, in the same frame.
export function scrollList(event) {
  const view = event.target instanceof Element ? listViews.get(event.target) : undefined;
  if (!view) return;
  const source = view.list.source();
  drawWindow(event.target, view, source, source.length);
}
