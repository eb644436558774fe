// The text of search: what a query's words are, how a found item's text marks them, and what each
// kind of result shows. Pure: search.mjs asks the store and draws.
//
// The store's index compares tokens, runs of letters and digits, case-folded and without their
// diacritics; the marks must fall where it matched, so the page folds the same way: "Café" is
// "cafe", "Zoë Müller" is "zoe muller". Each query token marks the start of every token it begins
// ("besprech" marks <mark>Besprech</mark>ung), mapped back to the characters as they were written.

import { escapeHtml, firstFilled, isRecord, text } from "./values.mjs";

const token = /[\p{L}\p{N}\p{Co}]+/gu;
const diacritic = /\p{M}/u;

// One character as the index compares it. A character at a time, as the index folds: a capital
// sigma is "σ" wherever it stands. Most text is ASCII, which needs no normalising.
function foldCharacter(character) {
  if (character.charCodeAt(0) < 0x80) return character.toLowerCase();
  return character.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

// The folded text, and for each of its characters the span of the written text it came from.
function foldText(written) {
  let folded = "";
  const from = [];
  const to = [];
  let at = 0;
  for (const character of written) {
    const fold = foldCharacter(character);
    for (let i = 0; i < fold.length; i += 1) {
      from.push(at);
      to.push(at + character.length);
    }
    folded += fold;
    at += character.length;
  }
  return { folded, from, to };
}

// The query's tokens, folded, each once: "Zoë  o'clock" → ["zoe", "o", "clock"]. A word of
// punctuation alone has none, as the index leaves it out.
export function searchTokens(query) {
  const tokens = foldText(text(query)).folded.match(token) ?? [];
  return [...new Set(tokens)];
}

// Where the query's tokens begin a token of `written`: [start, end) spans of the written text. A
// diacritic written apart from its letter ("e" then U+0301) is marked with it.
function matchedSpans(written, tokens) {
  if (tokens.length === 0 || written === "") return [];
  const { folded, from, to } = foldText(written);
  const spans = [];
  for (const found of folded.matchAll(token)) {
    const longest = tokens.reduce((best, each) => (each.length > best.length && found[0].startsWith(each) ? each : best), "");
    if (longest === "") continue;
    let end = to[found.index + longest.length - 1];
    while (end < written.length) {
      const next = String.fromCodePoint(written.codePointAt(end));
      if (!diacritic.test(next)) break;
      end += next.length;
    }
    spans.push([from[found.index], end]);
  }
  return spans;
}

// `written` as markup: every piece escaped, the matched starts of its tokens in <mark>.
export function markMatches(written, tokens) {
  const source = text(written);
  let markup = "";
  let at = 0;
  for (const [start, end] of matchedSpans(source, tokens)) {
    markup += `${escapeHtml(source.slice(at, start))}<mark>${escapeHtml(source.slice(start, end))}</mark>`;
    at = end;
  }
  return markup + escapeHtml(source.slice(at));
}

// A long text from a little before its first match, so that a match deep in a mail's body shows
// in a row one line high ("…the quarterly budget review is…"), and no longer than a row can show:
// a body of megabytes is not marked and drawn whole for one line. (Only its first 64 KiB are looked
// through for the match; a match beyond shows the body's start.)
const excerptLead = 24;
const excerptLength = 240;
const excerptSearched = 64 * 1024;
export function excerptAround(written, tokens) {
  const source = text(written);
  const first = matchedSpans(source.slice(0, excerptSearched), tokens)[0]?.[0] ?? 0;
  let start = 0;
  if (first > excerptLead * 2) {
    // From the start of a word, where there is one near.
    const space = source.lastIndexOf(" ", first - excerptLead);
    start = space >= first - excerptLead * 2 ? space + 1 : first - excerptLead;
  }
  let end = Math.min(source.length, start + excerptLength);
  // Never between a character's two halves.
  if (/[\udc00-\udfff]/.test(source[start] ?? "")) start += 1;
  if (/[\ud800-\udbff]/.test(source[end - 1] ?? "")) end -= 1;
  return `${start > 0 ? "…" : ""}${source.slice(start, end)}${end < source.length ? "…" : ""}`;
}

// What each kind of result is called, alone and as a group, with its list's icon letter, and
// what its row shows: a title, a short lead and the longer text where a match may be deep inside
// (a mail's preview, an action's body), from the item as the store answered it.
export const resultKinds = {
  mail: { name: "Mail", group: "Mail", icon: "M", shows: (m) => [m.subject, m.from, m.preview] },
  files: { name: "File", group: "Files", icon: "D", shows: (f) => [f.name, f.type, ""] },
  rooms: { name: "Room", group: "Rooms", icon: "R", shows: (r) => [r.name, "", r.description] },
  calendar: { name: "Event", group: "Calendar", icon: "C", shows: (c) => [c.title, c.when, c.detail] },
  contacts: { name: "Contact", group: "Contacts", icon: "P", shows: (p) => [p.name, p.email, ""] },
  actions: { name: "Action", group: "Sync queue", icon: "Q", shows: actionShows },
};

// An action by what the user wrote in it (a subject, a file's name), else by its type; its detail
// says what it is and where it stands, then its body.
function actionShows(action) {
  const payload = isRecord(action.payload) ? action.payload : {};
  const title = firstFilled(payload.subject, payload.filename, payload.message, payload.title) ?? action.type;
  return [title, [action.type, action.status].map(text).filter(Boolean).join(" · "), payload.body];
}

// A result's title and detail as text ("from — preview"), the detail's long part cut to show the
// first match of `tokens`. An item the store answered that is not a record shows empty.
export function resultText(kind, item, tokens) {
  const shows = Object.hasOwn(resultKinds, kind) ? resultKinds[kind].shows : () => [];
  const [title, lead, long] = shows(isRecord(item) ? item : {}).map(text);
  return [title ?? "", [lead, excerptAround(long, tokens)].filter(Boolean).join(" — ")];
}
