'use strict';
// What a user sees of the app's windows on the X display, read with the standard X utilities.

const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');

function run(command, args) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The visible top-level windows of one process (toolkits set _NET_WM_PID on them). Windows that
// bypass the window manager (override-redirect) are not among them: GTK maps a 1 × 1 one off the
// screen for its own use once it has taken part in a drag and drop.
function findWindows(pid) {
  const result = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' });
  // xdotool exits 1 when nothing matched yet.
  return result.stdout.split('\n').filter(Boolean).map(Number).filter((id) => {
    const info = spawnSync('xwininfo', ['-id', String(id)], { encoding: 'utf8' });
    return info.status === 0 && /Override Redirect State: no/.test(info.stdout);
  });
}

// Position (absolute, on the screen), size and title of a window, and the minimum size it asks
// the window manager to enforce (WM_NORMAL_HINTS).
function windowInfo(id) {
  const info = run('xwininfo', ['-id', String(id)]);
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  const props = run('xprop', ['-id', String(id), '_NET_WM_NAME', 'WM_NAME', 'WM_NORMAL_HINTS']);
  const title = /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props) || /WM_NAME\(\w+\) = "(.*)"/.exec(props);
  const min = /program specified minimum size: (\d+) by (\d+)/.exec(props);
  const max = /program specified maximum size: (\d+) by (\d+)/.exec(props);
  return {
    x: number('Absolute upper-left X'),
    y: number('Absolute upper-left Y'),
    width: number('Width'),
    height: number('Height'),
    mapped: /Map State: IsViewable/.test(info),
    title: title ? title[1] : null,
    minSize: min ? { width: Number(min[1]), height: Number(min[2]) } : null,
    maxSize: max ? { width: Number(max[1]), height: Number(max[2]) } : null,
  };
}

// The window's WM_CLASS: [instance, class]. Desktop shells match it against a launcher entry's
// StartupWMClass.
function windowClass(id) {
  const match = /WM_CLASS\(STRING\) = "(.*)", "(.*)"/.exec(run('xprop', ['-id', String(id), 'WM_CLASS']));
  return match ? [match[1], match[2]] : null;
}

// The sizes of the pictures in the window's icon property (_NET_WM_ICON), in the order given.
function iconSizes(id) {
  const lines = run('/usr/bin/python3', [path.join(__dirname, 'icon-sizes.py'), String(id)]);
  return lines.split('\n').filter(Boolean).map((line) => {
    const [width, height] = line.split('x').map(Number);
    return { width, height };
  });
}

function screenSize() {
  const info = run('xwininfo', ['-root']);
  return {
    width: Number(/Width:\s+(\d+)/.exec(info)[1]),
    height: Number(/Height:\s+(\d+)/.exec(info)[1]),
  };
}

// Sends WM_DELETE_WINDOW, as a window manager does when the user clicks the close button.
function closeWindow(id) {
  run('/usr/bin/python3', [path.join(__dirname, 'close-window.py'), String(id)]);
}

// Takes the window off the screen (unmaps it), as minimising does under a window manager.
function hideWindow(id) {
  run('xdotool', ['windowunmap', '--sync', String(id)]);
}

// The window that has the keyboard focus.
function focusedWindow() {
  return Number(run('xdotool', ['getwindowfocus', '-f']).trim());
}

// Gives the window the keyboard focus, as a window manager does when the user clicks it.
function focusWindow(id) {
  run('xdotool', ['windowfocus', '--sync', String(id)]);
}

// Takes the keyboard focus from every window, as when the user works in another application.
function focusNothing() {
  run('/usr/bin/python3', ['-c', 'from Xlib import X, display; d = display.Display(); d.set_input_focus(X.NONE, X.RevertToNone, X.CurrentTime); d.sync()']);
}

// Gives the window the keyboard focus and types a key chord into it through XTEST, the way real
// key presses arrive (synthetic XSendEvent key events are often ignored by toolkits).
function pressKeys(id, ...chords) {
  run('xdotool', ['windowfocus', '--sync', String(id)]);
  for (const chord of chords) run('xdotool', ['key', '--clearmodifiers', chord]);
}

// Moves the pointer to (x, y) inside the window and clicks a mouse button there through XTEST
// (8 and 9 are the side buttons that mean back and forward).
function clickMouse(id, button, { x = 640, y = 420 } = {}) {
  run('xdotool', ['mousemove', '--window', String(id), String(x), String(y)]);
  run('xdotool', ['click', String(button)]);
}

module.exports = {
  findWindows, windowInfo, windowClass, iconSizes, screenSize, closeWindow, hideWindow, focusedWindow, focusWindow, focusNothing, pressKeys, clickMouse,
};
