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

const { execFileSync, spawn, spawnSync } = require('node:child_process');
const path = require('node:path');

const x11 = require('./x11');
const { sleep, waitFor, within } = require('./wait');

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

// Puts Weston's pointer at (x, y) of its output. Weston moves its pointer by the difference between
// two X motion events and stops it at the output's edges, so once it has been stopped there while
// the X pointer went on (or moved while Weston looked away), every later move lands off by the
// same amount; it was seen to happen in long runs. Going to two opposite corners first stops both
// pointers together at each edge, whatever the difference was, and from there they move as one.
function movePointerOnWayland(x, y) {
  const { width, height } = x11.screenSize();
  xdotool('mousemove', 0, 0);
  xdotool('mousemove', width - 1, height - 1);
  xdotool('mousemove', Math.round(x), Math.round(y));
}

// Brings the app's window to the top, as its user would with Super+Tab (Weston's window switcher),
// so that a click at its title bar lands on it and not on a window in front of it. The scene graph
// lists windows from the top down.
async function raiseOnWayland(pid) {
  for (let attempt = 0; attempt < 6; attempt++) {
    const top = toplevels().find((view) => view.frame);
    if (top && top.pid === pid) return top;
    xdotool('key', 'super+Tab');
    await sleep(300);
  }
  throw new Error(`could not bring the window of process ${pid} to the top with Super+Tab`);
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
  const { frame } = await raiseOnWayland(pid);
  movePointerOnWayland(frame.x + frame.width / 2, frame.y + frame.height / 2);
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
  const { frame } = await raiseOnWayland(pid);
  movePointerOnWayland(frame.x + frame.width / 2, frame.y + frame.height / 2);
  for (const chord of chords) xdotool('key', '--clearmodifiers', chord);
}

// Queues a draft titled "Logout" from the keyboard (Ctrl+N opens a draft with its subject field
// focused, Return in the field queues it; the engine hands a window's keys to the page one at a
// time, so the subject is typed well before), then 50 ms later sends the app the SIGTERM and SIGHUP
// a logout sends together. Resolves with how the app ended, or undefined when it had not in 20 s.
async function queueDraftAndLogOut(product) {
  await pressKeysOn(product.pid, 'ctrl+n', 'L', 'o', 'g', 'o', 'u', 't');
  await sleep(1000);
  await pressKeysOn(product.pid, 'Return');
  await sleep(50);
  product.child.kill('SIGTERM');
  product.child.kill('SIGHUP');
  return within(product.exited, 20000);
}

// Closes the app's window as its user would. On X11 that is the window manager's WM_DELETE_WINDOW;
// on Wayland the toolkit draws the title bar itself, so the window is brought to the top and the
// click goes to its close button, at the right end of the title bar (GTK's default title bar: a
// button of about 24 pixels, centred in a bar of about 37, with a 6-pixel margin). A click that
// leaves the window there after a while (longer than the app may take to finish its writes) is
// tried again, as a user would, after saying on standard error where it went and what the
// compositor showed.
async function closeWindowOf(pid) {
  const window = await waitForWindow(pid);
  if (!onWayland()) {
    x11.closeWindow(window);
    return;
  }
  for (let attempt = 1; ; attempt++) {
    const { frame } = await raiseOnWayland(pid);
    const at = [frame.x + frame.width - 18, frame.y + 18];
    movePointerOnWayland(...at);
    xdotool('click', 1);
    if (attempt === 3) return;
    const gone = await waitFor(() => windowsOf(pid).length === 0, { timeout: 5000, what: 'the window to go' })
      .then(() => true, () => false);
    if (gone) return;
    const scene = spawnSync('weston-debug', ['scene-graph'], { encoding: 'utf8', timeout: 5000 }).stdout;
    const windows = spawnSync('xwininfo', ['-root', '-children'], { encoding: 'utf8', timeout: 5000 }).stdout;
    process.stderr.write(`a click at (${at}) left the window of process ${pid} open; the compositor showed:\n${scene}\n`
      + `and the X display held:\n${windows}\n`);
  }
}

// The part of the app's window that a user sees: { x, y, width, height } on the screen (on
// Wayland, the frame: title bar and content, without the shadow).
async function frameOf(pid) {
  const window = await waitForWindow(pid);
  if (onWayland()) return window.frame;
  const { x, y, width, height } = x11.windowInfo(window);
  return { x, y, width, height };
}

const inside = (point, area) => point.x >= area.x && point.x < area.x + area.width
  && point.y >= area.y && point.y < area.y + area.height;

// Starts drag-source.py on this display: a window that offers a file ('file', PATH) or a text
// ('text', WORDS) to drag. Resolves once it is shown with { pid, output(), ended (resolves with the
// output once the drag has ended), stop() }.
async function startDragSource(kind, value) {
  const child = spawn('/usr/bin/python3', [path.join(__dirname, 'drag-source.py'), kind, value],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill();
  };
  try {
    await waitFor(() => /^ready$/m.test(output), { timeout: 20000, what: 'the drag source to show' });
    await waitForWindow(child.pid);
  } catch (error) {
    stop();
    error.message += `\nThe drag source wrote: ${output}`;
    throw error;
  }
  const ended = waitFor(() => /^drag-end$/m.test(output) && output, { timeout: 20000, what: 'the drag to end' });
  ended.catch(() => {}); // a story that fails before it looks at the drag's end must not fail twice
  return { pid: child.pid, output: () => output, ended, stop };
}

// Drags with the left button from the middle of one process's window to a point of another's
// window that the first does not cover, in small steps as a hand does, and lets go there.
async function dragBetween(fromPid, toPid) {
  const from = await frameOf(fromPid);
  const to = await frameOf(toPid);
  const start = { x: Math.round(from.x + from.width / 2), y: Math.round(from.y + from.height / 2) };
  const end = [[0.5, 0.5], [0.5, 0.75], [0.75, 0.5], [0.25, 0.75]]
    .map(([fx, fy]) => ({ x: Math.round(to.x + to.width * fx), y: Math.round(to.y + to.height * fy) }))
    .find((point) => !inside(point, from));
  if (onWayland()) movePointerOnWayland(start.x, start.y);
  else xdotool('mousemove', start.x, start.y);
  await sleep(200);
  xdotool('mousedown', 1);
  const steps = 20;
  for (let step = 1; step <= steps; step++) {
    xdotool('mousemove', Math.round(start.x + ((end.x - start.x) * step) / steps),
      Math.round(start.y + ((end.y - start.y) * step) / steps));
    await sleep(40);
  }
  // A last small move over the target, so that it has seen the drag there before the drop.
  await sleep(300);
  xdotool('mousemove', end.x + 2, end.y + 2);
  await sleep(500);
  xdotool('mouseup', 1);
}

module.exports = {
  startDragSource, dragBetween,
  DISPLAY_SERVER, onWayland, x11Only, waylandOnly, toplevels, windowsOf, windowTitle, waitForWindow, clickMouseOn, pressKeysOn, queueDraftAndLogOut,
  closeWindowOf,
};
