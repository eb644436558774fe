// The keyboard shortcuts as a table, and the pure steps from a key press to a shortcut: what the
// overlay lists and what a press means. Carrying a shortcut out is actions.js's.

// The eight views in the order of Ctrl+1 to Ctrl+8: the top bar's, then the sidebar's.
const shortcutViews = [
  ["dashboard", "Workspace"],
  ["mail", "Mail"],
  ["suite", "Suite"],
  ["chat", "Chat/Meet"],
  ["calendar", "Calendar"],
  ["contacts", "Contacts"],
  ["sync", "Sync queue"],
  ["settings", "Settings"],
];

// Every shortcut, as the overlay lists it: its chords, what it does, and the command that does it
// (actions.js carries them out). The ones without a command are the host's: Ctrl+Q closes the
// window before the page sees the key.
export const shortcutTable = [
  ...shortcutViews.map(([route, title], index) => ({ chords: [`Ctrl+${index + 1}`], does: `Show ${title}`, command: "route", view: route })),
  { chords: ["F5", "Ctrl+R"], does: "Run a sync check", command: "sync" },
  { chords: ["Ctrl+N"], does: "Start a new mail draft", command: "draft" },
  { chords: ["Ctrl+F"], does: "Search the workspace", command: "search" },
  { chords: ["Ctrl+,"], does: "Open Settings", command: "route", view: "settings" },
  { chords: ["Ctrl+Q"], does: "Close the window" },
  { chords: ["Ctrl+?", "F1"], does: "Show these shortcuts", command: "shortcuts" },
];

// A key press as a chord: "Ctrl+1", "F5", "Ctrl+?"; "" for presses with Alt or Super, which belong
// to the desktop and the input methods. Shift counts for letters, digits and function keys only:
// it is how "?" is typed.
export function chordOf({ key, ctrlKey = false, shiftKey = false, altKey = false, metaKey = false }) {
  if (altKey || metaKey || typeof key !== "string" || key === "") return "";
  const named = key.length === 1 ? key.toUpperCase() : key;
  const shifted = shiftKey && /^([A-Z0-9]|F\d+)$/.test(named) ? "Shift+" : "";
  return `${ctrlKey ? "Ctrl+" : ""}${shifted}${named}`;
}

// The shortcut a chord stands for, or null. In a text field only the Ctrl chords act: no field uses
// them, while a bare key (F1, F5) might be meant for the field.
export function shortcutFor(chord, inTextField) {
  if (!chord || (inTextField && !chord.startsWith("Ctrl+"))) return null;
  return shortcutTable.find((shortcut) => shortcut.chords.includes(chord)) ?? null;
}
