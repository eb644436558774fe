
//
// A year of work is a hundred thousand actions. Drawn whole, the engine spends seconds styling and
// laying out rows nobody sees, at every change. So a long list draws only the rows in its view and
// a few either side; a margin above the first drawn row and below the last stands for the rest, so
// the scroll bar and the scroll range are those of the whole list, and the list's children are its
// drawn rows alone. (Not the list's own padding: a scroll box's padding is never inside its
// max-height, so the box would grow to the whole list.) Every drawn row says where it stands in the whole list
// (aria-posinset of aria-setsize), so a screen reader reads "row 4,812 of 100,000". Rows are
// compared one by one with what is drawn: a change to one action rewrites at most its row.

// Rows drawn beyond those in view on either side, so that a short scroll or a key press finds them.
export const listMargin = 8;
// A row's height with the gap below it until a drawn row has been measured (the style sheet's
// .list-item: 54 px at least, and 8 px between rows).
export const assumedRowPitch = 62;
export const rowGap = 8;

// The rows to draw, first to last (last not included), for a list of `count` rows of `pitch`
// pixels each seen through `viewport` pixels scrolled by `offset`, with `margin` rows either side.
// A stale offset beyond the end (the list got shorter) draws the last rows.
export function listWindow({ count, offset, viewport, pitch, margin }) {
  if (!(count > 0) || !(pitch > 0)) return { first: 0, last: 0 };
  const inView = Math.ceil(Math.max(0, viewport) / pitch) + 1;
  const top = Math.min(Math.floor(Math.max(0, offset) / pitch), Math.max(0, count - inView));
  return { first: Math.max(0, top - margin), last: Math.min(count, top + inView + margin) };
}

// Up, Down, Page Up, Page Down, Home and End on a focused row: the row they move to, in the whole
// list, or null for another key.
const listKeys = { ArrowUp: -1, ArrowDown: 1, PageUp: "pageUp", PageDown: "pageDown", Home: "first", End: "last" };
export function movedRow(index, key, count, pageRows) {
  const step = listKeys[key];
  if (step === undefined || count === 0) return null;
  const page = Math.max(1, pageRows);
  const target =
    step === "first" ? 0
    : step === "last" ? count - 1
    : step === "pageUp" ? index - page
    : step === "pageDown" ? index + page
    : index + step;
  return Math.min(count - 1, Math.max(0, target));
}
