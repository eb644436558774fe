'use strict';
// What the accessibility stories need beyond the other helpers: real key presses, the page's
// focus as a user perceives it, the app's accessible tree as the desktop's accessibility bus holds
// it, and a profile whose desktop asks for reduced motion.
//
// The accessibility bus: the sandbox's D-Bus session starts it on demand (at-spi-bus-launcher and
// the registry are D-Bus activated services of at-spi2-core), but the sandbox also sets
// NO_AT_BRIDGE=1 so that the other stories' apps don't talk to it. An app started with
// accessibleEnv() leaves that out, and its toolkit and web engine join the bus.

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { waitFor } = require('./wait');

// W3C WebDriver's codes for the keys the stories press.
const KEYS = {
  Tab: '\uE004', Enter: '\uE007', Space: ' ', Home: '\uE011', End: '\uE010',
  ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015',
};

// Presses and releases a key (a name from KEYS or a character) as the keyboard does, through
// WebDriver's input actions, so the engine runs its own key handling (focus moves, :focus-visible).
async function pressKey(app, key) {
  const value = KEYS[key] ?? key;
  await app.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value }, { type: 'keyUp', value }] }],
  });
  await app.command('DELETE', '/actions');
}

// In the page: the focused element as a user perceives it: its role, accessible name as the
// markup gives it, and whether a focus ring is drawn around it (or around the control it sits in).
function focusedControl() {
  const element = document.activeElement;
  if (!element || element === document.body) return null;
  const labelled = element.getAttribute('aria-labelledby');
  const name = element.getAttribute('aria-label')
    || (labelled && document.getElementById(labelled)?.textContent.trim())
    || element.innerText.trim().replace(/\s+/g, ' ');
  const ringed = (box) => {
    const style = getComputedStyle(box);
    return style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
  };
  return {
    tag: element.localName,
    role: element.getAttribute('role') || '',
    name,
    ring: ringed(element) || Boolean(element.closest('label') && ringed(element.closest('label'))),
  };
}

// The environment for an app that is to join the accessibility bus.
function accessibleEnv() {
  return { NO_AT_BRIDGE: undefined };
}

const TREE_SCRIPT = path.join(__dirname, 'atspi-tree.py');

function readTreeOnce(pid) {
  return new Promise((resolve, reject) => {
    // The system Python has the GObject bindings that pyatspi needs; a Python on the PATH may not.
    execFile('/usr/bin/python3', [TREE_SCRIPT, String(pid)], { timeout: 60000, maxBuffer: 32 * 1024 * 1024 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`reading the accessible tree failed (${error.code}): ${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

// Every node of the app's accessible tree as { role, name, text, position }, flattened in document
// order.
function flatten(node, into = []) {
  into.push({ role: node.role, name: node.name, text: node.text, position: node.position });
  for (const child of node.children) flatten(child, into);
  return into;
}

// The app's accessible tree, flattened, once the web content has reached it and `ready` accepts
// it (the page's content arrives over the bus a moment after the window does). With
// { page: false } the tree may have no web content (the page's process has died).
async function accessibleNodes(app, ready = () => true, { page = true } = {}) {
  return waitFor(async () => {
    const nodes = flatten(await readTreeOnce(app.pid));
    return (!page || nodes.some((node) => node.role === 'document web')) && ready(nodes) && nodes;
  }, { timeout: 30000, interval: 500, what: 'the app\'s accessible tree on the accessibility bus' });
}

// Makes the profile's desktop settings ask for reduced motion, as the desktop's "animations off"
// switch does: GTK reads it from settings.ini, and the web engine follows GTK for the media query.
function preferReducedMotion(profile) {
  const dir = path.join(profile.configHome, 'gtk-3.0');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
}

module.exports = { KEYS, pressKey, focusedControl, accessibleEnv, accessibleNodes, preferReducedMotion };
