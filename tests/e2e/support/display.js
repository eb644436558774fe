'use strict';
// The display server a run uses, and what a user does with the app's window there, the same way on
// both.
//
// - X11 (the default): Xvfb without a window manager; windows are read and driven with the X
//   utilities (x11.js).
// - Wayland (run-in-sandbox.sh --wayland): Weston nested in the X display, covering it whole at
//   its origin. Windows are read from the compositor's own scene graph (weston-debug), and input
//   goes in through the compositor's seat: Weston takes its pointer and keyboard from its X window,
//   so a pointer click sent to the X display at (x, y) reaches the Wayland client under (x, y) of
//   Weston's output as a real mouse's click would.
//
// Stories that only one display server can show say so in their names and take x11Only(reason)
// or waylandOnly(reason) as test options: the other run skips them, with the reason.

const { execFileSync, spawnSync } = require('node:child_process');

const x11 = require('./x11');
const { waitFor } = require('./wait');

const DISPLAY_SERVER = process.env.BRIGHTLOOM_E2E_DISPLAY === 'wayland' ? 'wayland' : 'x11';

function onWayland() {
  return DISPLAY_SERVER === 'wayland';
}

function x11Only(reason) {
  return onWayland() ? { skip: `X11 only: ${reason}` } : {};
}

function waylandOnly(reason) {
  return onWayland() ? {} : { skip: `Wayland only: ${reason}` };
}

// --- Wayland: the compositor's view ---------------------------------------------------------------

const box = (x1, y1, x2, y2) => ({ x: Number(x1), y: Number(y1), width: x2 - x1, height: y2 - y1 });

// Every top-level window in Weston's scene graph: { pid, title, appId, surface, frame }. surface is
// the client's whole surface (shadows included); frame is its opaque part, which for a toolkit
// that draws its own decorations is the title bar and the content, without the shadow.
function toplevels() {
  const result = spawnSync('weston-debug', ['scene-graph'], { encoding: 'utf8', timeout: 5000 });
  if (result.status !== 0) throw new Error(`weston-debug scene-graph failed: ${result.stderr || result.error}`);
  const views = result.stdout.split(/\n(?=\tView )/).slice(1);
  return views.filter((view) => /role xdg_toplevel/.test(view)).map((view) => {
    const head = /PID (\d+).*?top-level window(?: '(.*?)')?(?: of (\S+?))?, 0x/.exec(view);
    const position = /position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)/.exec(view);
    const opaque = /\[opaque: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)\]/.exec(view);
    return {
      pid: head ? Number(head[1]) : null,
      title: head && head[2] !== undefined ? head[2] : null,
      appId: head && head[3] !== undefined ? head[3] : null,
      surface: position ? box(...position.slice(1).map(Number)) : null,
      frame: opaque ? box(...opaque.slice(1).map(Number)) : null,
    };
  });
}

function xdotool(...args) {
  execFileSync('xdotool', args.map(String), { stdio: ['ignore', 'pipe', 'pipe'] });
}

// --- The same on both -----------------------------------------------------------------------------

// The app's visible top-level windows: X window ids, or the compositor's records of them.
function windowsOf(pid) {
  return onWayland() ? toplevels().filter((view) => view.pid === pid && view.frame) : x11.findWindows(pid);
}

function windowTitle(window) {
  return onWayland() ? window.title : x11.windowInfo(window).title;
}

function waitForWindow(pid, timeout = 20000) {
  return waitFor(() => windowsOf(pid)[0], { timeout, what: 'the app window on the display' });
}

// Clicks a mouse button over the middle of the app's window (8 and 9 are the side buttons that
// mean back and forward).
async function clickMouseOn(pid, button) {
  const window = await waitForWindow(pid);
  if (!onWayland()) {
    x11.clickMouse(window, button);
    return;
  }
  const { frame } = window;
  xdotool('mousemove', Math.round(frame.x + frame.width / 2), Math.round(frame.y + frame.height / 2));
  xdotool('click', button);
}

// Types key chords into the app's window. On Wayland the compositor gives the keyboard to the
// window it activated last, which is the app's newest window.
async function pressKeysOn(pid, ...chords) {
  const window = await waitForWindow(pid);
  if (!onWayland()) {
    x11.pressKeys(window, ...chords);
    return;
  }
  const { frame } = window;
  xdotool('mousemove', Math.round(frame.x + frame.width / 2), Math.round(frame.y + frame.height / 2));
  for (const chord of chords) xdotool('key', '--clearmodifiers', chord);
}

// Closes the app's window as its user would. On X11 that is the window manager's WM_DELETE_WINDOW;
// on Wayland the toolkit draws the title bar itself, so the click goes to its close button, at the
// right end of the title bar (GTK's default title bar: a button of about 24 pixels, centred in a
// bar of about 37, with a 6-pixel margin).
async function closeWindowOf(pid) {
  const window = await waitForWindow(pid);
  if (!onWayland()) {
    x11.closeWindow(window);
    return;
  }
  const { frame } = window;
  xdotool('mousemove', frame.x + frame.width - 18, frame.y + 18);
  xdotool('click', 1);
}

module.exports = {
  DISPLAY_SERVER, onWayland, x11Only, waylandOnly, toplevels, windowsOf, windowTitle, waitForWindow, clickMouseOn, pressKeysOn,
  closeWindowOf,
};
