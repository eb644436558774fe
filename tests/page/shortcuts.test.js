"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { withPage } = require("./harness.js");

test("key presses become chords, and chords the shortcuts the table names", async () => {
  const { chordOf, shortcutFor } = await import("../../page/shortcuts.mjs");
  const cases = [
    // key, modifiers, in a text field, the shortcut's description (null: none)
    ["1", { ctrlKey: true }, false, "Show Workspace"],
    ["8", { ctrlKey: true }, false, "Show Settings"],
    ["7", { ctrlKey: true }, true, "Show Sync queue"],
    ["9", { ctrlKey: true }, false, null],
    ["1", {}, false, null],
    ["F5", {}, false, "Run a sync check"],
    ["F5", {}, true, null],
    ["r", { ctrlKey: true }, false, "Run a sync check"],
    ["r", { ctrlKey: true }, true, "Run a sync check"],
    ["R", { ctrlKey: true, shiftKey: true }, false, null],
    ["n", { ctrlKey: true }, true, "Start a new mail draft"],
    ["f", { ctrlKey: true }, true, "Search the workspace"],
    [",", { ctrlKey: true }, false, "Open Settings"],
    ["q", { ctrlKey: true }, false, "Close the window"],
    ["?", { ctrlKey: true, shiftKey: true }, true, "Show these shortcuts"],
    ["F1", {}, false, "Show these shortcuts"],
    ["F1", {}, true, null],
    ["n", { ctrlKey: true, altKey: true }, false, null],
    ["1", { ctrlKey: true, metaKey: true }, false, null],
    ["a", { ctrlKey: true }, true, null],
  ];
  for (const [key, modifiers, inField, does] of cases) {
    const found = shortcutFor(chordOf({ key, ...modifiers }), inField)?.does ?? null;
    assert.equal(found, does, `${JSON.stringify({ key, ...modifiers })} ${inField ? "in a field" : ""}`);
  }
});

test("the shortcuts do what the overlay says, and only the Ctrl ones act inside a text field", async (t) => {
  const page = await withPage(t, { online: false });
  const { document, window } = page;
  const press = (target, key, modifiers = {}) => {
    const event = new window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...modifiers });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const shown = () => document.querySelector("[data-view].is-active").dataset.view;
  const views = ["dashboard", "mail", "suite", "chat", "calendar", "contacts", "sync", "settings"];
  for (const [index, view] of views.entries()) {
    assert.equal(press(document.body, String(index + 1), { ctrlKey: true }), true);
    assert.equal(shown(), view, `Ctrl+${index + 1}`);
  }

  press(document.body, ",", { ctrlKey: true });
  assert.equal(shown(), "settings");
  const apiBase = document.querySelector('[data-settings-form] [name="apiBase"]');
  apiBase.focus();
  assert.equal(press(apiBase, "n", { ctrlKey: true }), true);
  assert.equal(shown(), "mail");
  const subject = document.querySelector('[data-draft-form] [name="subject"]');
  assert.equal(document.activeElement, subject, "the draft's subject has the focus");

  // Offline, a sync check marks what it would send: a draft shows whether one ran.
  page.run('queueAction("mail.draft.send", { subject: "Hi" })');
  assert.equal(press(subject, "F5"), false, "F5 is the field's");
  assert.equal(page.wholeQueue()[0].status, "offline-queued");
  page.run("state.queue[0] = { ...state.queue[0], status: 'queued-awaiting-worker' }; commit();");
  assert.equal(press(subject, "F5"), false);
  assert.equal(page.wholeQueue()[0].status, "queued-awaiting-worker");
  assert.equal(press(document.body, "F5"), true);
  assert.equal(page.wholeQueue()[0].status, "offline-queued");

  const dialog = document.querySelector("[data-shortcuts-dialog]");
  assert.equal(press(subject, "F1"), false);
  assert.equal(dialog.open, false);
  assert.equal(press(subject, "?", { ctrlKey: true, shiftKey: true }), true);
  assert.equal(dialog.open, true);
  const rows = [...dialog.querySelectorAll("dt")].map((row) => row.textContent);
  assert.deepEqual(rows.slice(0, 2), ["Ctrl+1", "Ctrl+2"]);
  assert.ok(rows.includes("F5 Ctrl+R") && rows.includes("Ctrl+Q") && rows.includes("Ctrl+? F1") && rows.includes("Ctrl+F"));
  page.click("[data-close-shortcuts]");
  assert.equal(dialog.open, false);

  // The host closes the window on Ctrl+Q; the page leaves the key alone.
  assert.equal(press(document.body, "q", { ctrlKey: true }), false);
});
