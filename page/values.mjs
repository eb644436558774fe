
//
// The small helpers every section uses to read, compare and show what the record and the service
// hold.

export function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The values the page shows or compares: text, numbers and booleans. Whatever else the service or
// the stored record holds in such a place reads as absent, so that an object whose toString is
// not a function can never make a render or a comparison throw.
export function scalar(value) {
  return typeof value === "string" || typeof value === "number" || typeof value === "boolean" ? value : undefined;
}

// The first of the values that is a filled scalar; the fall-through of "empty counts as missing".
export function firstFilled(...values) {
  return values.find((value) => scalar(value) !== undefined && Boolean(value));
}

export function escapeHtml(value) {
  return String(value ?? "")
    .replaceAll("&", "&amp;")
    .replaceAll("<", "&lt;")
    .replaceAll(">", "&gt;")
    .replaceAll('"', "&quot;")
    .replaceAll("'", "&#039;");
}

// "Ada Lovelace" → "AL"; "ada.lovelace@example.com" → "AL"; "" → "B" (from "Brightloom").
export function initials(nameOrEmail) {
  const source = (text(nameOrEmail) || "Brightloom").trim();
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

export function formatTime(value) {
  if (scalar(value) === undefined) return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return text(value);
  return currentTimeFormat().format(date);
}

export function currentTimeFormat() {
  timeFormat ??= new Intl.DateTimeFormat(undefined, {
    year: "numeric",
    month: "numeric",
    day: "numeric",
    hour: "numeric",
    minute: "numeric",
    second: "numeric",
  });
  return timeFormat;
}

// A render starts with a new formatter, so that it follows a change of the user's time zone or
// locale.
export function forgetTimeFormat() {
  timeFormat = null;
}

export function text(value) {
  return scalar(value) === undefined ? "" : String(value);
}

export function isFilled(value) {
  return scalar(value) !== undefined && value !== "";
}

// The platform the engine names in its user agent ("Linux x86_64" of "(X11; Linux x86_64)"), or
// the one it reports through client hints where it has them. navigator.platform, which said the
// same, is deprecated and may be frozen or emptied by an engine update.
export function enginePlatform({ userAgentData, userAgent } = {}) {
  if (typeof userAgentData?.platform === "string" && userAgentData.platform !== "") return userAgentData.platform;
  const inside = /\(([^)]*)\)/.exec(String(userAgent ?? ""));
  if (!inside) return "";
  const parts = inside[1].split(";").map((part) => part.trim()).filter(Boolean);
  return parts.at(-1) ?? "";
}

export function messageOf(error) {
  return error?.message || String(error);
}

export function now() {
  return new Date().toISOString();
}

export function randomHex() {
  // The digits after the point of a random number in base 16; their count varies.
  return Math.random().toString(16).slice(2);
}

// Sets each member, or removes it when the value is undefined, so that a member the service left
// out of an answer is absent afterwards rather than kept from an earlier answer.
export function assignMembers(target, members) {
  for (const [name, value] of Object.entries(members)) {
    if (value === undefined) delete target[name];
    else target[name] = value;
  }
}

// The number of bytes a base64 text stands for: three per four characters, less the padding.
export function base64Size(base64) {
  const padding = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
  return Math.max(0, Math.floor((base64.length * 3) / 4) - padding);
}

// Bytes of a text as UTF-8, without building the bytes.
export function utf8Length(text) {
  let length = text.length;
  for (let index = 0; index < text.length; index += 1) {
    const code = text.charCodeAt(index);
    if (code >= 0x800 && (code < 0xd800 || code > 0xdfff)) length += 2;
    else if (code >= 0x80) length += 1;
  }
  return length;
}

export function removeEntry(list, entry) {
  const index = list.indexOf(entry);
  if (index >= 0) list.splice(index, 1);
}
