'use strict';
// Start-up and memory, side by side: the product, a bare WebKitGTK shell of our own (the floor) and
// Chromium in --app mode (what users would otherwise run), each on the same UI files at 1280 × 840,
// on X11 and on Wayland.
//
//   node bench/startup/startup-bench.js [--rounds 5] [--modes default,no-dmabuf,wayland,wayland-no-dmabuf]
//                                       [--contenders product,bare,bare-never,browser] [--quiet 1500]
//                                       [--out FILE.json] [--shots DIR] [--frames DIR]
//                                       [--candidate NAME=BINARY[,NAME=BINARY...]]
//
// --candidate adds contenders that are other builds of the host (a change that is meant to make
// start-up faster, say), each measured in the same interleaved rounds as the product and named
// NAME in the contender list: --candidate icon=/tmp/b/host/brightloom-groupware --contenders
// product,icon,bare.
//
// Runs in the e2e sandbox (its own X display, D-Bus session and unlocked keyring, and a network
// namespace); started outside it, it starts itself inside. Needs root, the Release build with the
// benchmark programs (bench/run builds it; BRIGHTLOOM_BUILD_DIR names another build) and the
// Debian package chromium.
//
// How one launch is measured, from outside the process, so the product runs exactly as shipped:
//   1. first-render-watch (bench/shell) starts watching the display and says "ready";
//   2. the contender is launched in a session of its own with a fresh profile (home, data, config
//      and cache folders), on a desktop whose style is dark: a new workspace then draws its night
//      look, and that look exists only once the page's script has rendered the workspace, so
//      the watcher waits for a large area of its panel colour before it accepts a still picture;
//   3. start-up = launch → the last change of the picture that touched at least 1 % of the window,
//      once the picture has stayed the same for --quiet ms. Smaller changes after it do not move
//      the finish line: the engines' overlay scroll bars show on the first layout and fade out
//      over about two seconds, a few thousand pixels at a time. (The time until the picture is
//      completely still is kept in the JSON as still_ms.)
//   4. memory = proportional set size (Pss, /proc/PID/smaps_rollup) summed over every process of
//      the contender's session (the host and the engine's web and network processes; every browser
//      process), read right after the picture has settled;
//   5. the whole session is ended and the profile removed.
// Each mode runs one warm-up launch per contender (not counted), then the rounds interleaved:
// product, bare shell, browser; product, bare shell, browser; ...
//
// Modes: the engine's default renderer and WEBKIT_DISABLE_DMABUF_RENDERER=1, each on X11 (the
// sandbox's Xvfb, no window manager) and on Wayland ("wayland", "wayland-no-dmabuf": the GTK
// contenders with GDK_BACKEND=wayland under Weston, which the benchmark starts nested in the same
// X display for those modes only, tests/e2e/support/start-weston.sh). On Wayland the same watcher
// watches the compositor's output window: what it sees is what Weston has composited, the picture a
// user would see, so the compositor's own frame (at most one refresh, 16.7 ms, plus its drawing)
// is part of the figure. Weston's own memory is not counted, as the X server's is not. Chromium is
// not run on Wayland: the GTK contenders are the point there.
// Nothing is asserted: the figures are printed and written as JSON for bench/run's table.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const { ROOT, PAGE, BENCH_BUILD_DIR: BUILD_DIR, readOptions, runInsideSandbox, median, summary, run } = require('../common');

const WIDTH = 1280;
const HEIGHT = 840;

const OPTIONS = {
  rounds: { type: 'number', default: 5, min: 1 },
  modes: { type: 'strings', default: ['default', 'no-dmabuf', 'wayland', 'wayland-no-dmabuf'] },
  contenders: { type: 'strings', default: ['product', 'bare', 'bare-never', 'browser'] },
  quiet: { type: 'number', default: 1500 },
  out: { type: 'string', value: 'FILE.json' },
  shots: { type: 'string', value: 'DIR' },
  // Keeps every distinct picture of every launch, to see what was drawn when (large: 6 MB each).
  frames: { type: 'string', value: 'DIR' },
  candidate: { type: 'strings', default: [], value: 'NAME=BINARY[,NAME=BINARY...]' },
};
const options = readOptions(OPTIONS);
const ROUNDS = options.rounds;
const MODES = options.modes;
const CONTENDERS = options.contenders;
const CANDIDATES = options.candidate.map((pair) => pair.split('='));
const QUIET_MS = options.quiet;
const OUT = options.out;
const SHOTS = options.shots;
const FRAMES = options.frames;

runInsideSandbox();

const { setOnline } = require('../../tests/e2e/support/network');

const WATCH = path.join(BUILD_DIR, 'bench', 'shell', 'first-render-watch');
const CHROMIUM = process.env.BRIGHTLOOM_CHROMIUM || '/usr/bin/chromium';

// The night look's panel colour (--night-800 in styles.css) and how much of it a finished
// workspace shows: about 575,000 of the window's 1,075,200 pixels are within two steps of it.
const READY = '101924:250000:2';
// A change smaller than this (1 % of the window) is not a render of the workspace.
const RENDER_PIXELS = Math.round(WIDTH * HEIGHT * 0.01);

// A new workspace follows the desktop's style, so every contender is told the desktop is dark:
// WebKitGTK reads it from GTK_THEME (in the product and the bare shell alike, before the page asks),
// Chromium from --force-dark-mode.
const DARK_DESKTOP = { GTK_THEME: 'Adwaita:dark' };

function makeProfile() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'brightloom-bench-'));
  const dirs = { root, home: `${root}/home`, data: `${root}/data`, config: `${root}/config`, cache: `${root}/cache` };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true });
  return dirs;
}

// --- The browser's files: page/ served from memory on loopback -------------------------------

// A module script is run only when it is served with a JavaScript type.
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

function readPage(dir, prefix = '') {
  const files = new Map();
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) for (const [key, value] of readPage(file, `${prefix}/${entry.name}`)) files.set(key, value);
    else files.set(`${prefix}/${entry.name}`, { body: fs.readFileSync(file), type: TYPES[path.extname(entry.name)] || 'application/octet-stream' });
  }
  return files;
}

function startFileServer() {
  const files = readPage(PAGE);
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, 'http://localhost').pathname;
    const file = files.get(name === '/' ? '/index.html' : name) || files.get('/index.html');
    response.writeHead(200, { 'Content-Type': file.type, 'Content-Length': file.body.length });
    response.end(file.body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// --- Contenders ----------------------------------------------------------------------------------

function contenders(serverPort) {
  const candidates = Object.fromEntries(CANDIDATES.map(([name, binary]) => [name, {
    label: `candidate ${name}`,
    command: () => [path.resolve(binary), []],
  }]));
  return {
    ...candidates,
    product: {
      label: 'Brightloom Groupware',
      command: () => [path.join(BUILD_DIR, 'host', 'brightloom-groupware'), []],
    },
    bare: {
      label: 'bare WebKitGTK shell',
      command: () => [path.join(BUILD_DIR, 'bench', 'shell', 'bare-shell'), []],
    },
    // The floor the product meets on a machine without a GPU render node, where it turns hardware
    // acceleration off: the same shell drawing the same way.
    'bare-never': {
      label: 'bare WebKitGTK shell, acceleration "never"',
      command: () => [path.join(BUILD_DIR, 'bench', 'shell', 'bare-shell'), ['--acceleration-never']],
    },
    browser: {
      label: 'Chromium --app',
      command: (profile) => [CHROMIUM, [
        `--app=http://127.0.0.1:${serverPort}/`,
        // The window's outer size: without a window manager Chromium draws no frame of its own
        // around an app window, so this is also its viewport (checked in the README's pictures).
        `--window-size=${WIDTH},${HEIGHT}`,
        `--window-position=${(1920 - WIDTH) / 2},${(1080 - HEIGHT) / 2}`,
        `--user-data-dir=${profile.root}/chromium`,
        '--no-first-run',
        '--force-dark-mode',
        '--no-default-browser-check',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-quic',
        ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      ]],
    },
  };
}

// --- Processes -------------------------------------------------------------------------------------

function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const fields = text.slice(close + 2).split(' ');
    return { pid, comm: text.slice(text.indexOf('(') + 1, close), state: fields[0], ppid: Number(fields[1]), session: Number(fields[3]) };
  } catch {
    return null;
  }
}

function allProcesses() {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number).map(stat).filter(Boolean);
}

// The contender's processes: its session (it was started as a session leader), and any descendant
// that has started a session of its own.
function processTree(leader) {
  const processes = allProcesses();
  const tree = new Set(processes.filter((p) => p.session === leader).map((p) => p.pid));
  let grew = true;
  while (grew) {
    grew = false;
    for (const p of processes) {
      if (!tree.has(p.pid) && tree.has(p.ppid)) {
        tree.add(p.pid);
        grew = true;
      }
    }
  }
  return processes.filter((p) => tree.has(p.pid) && p.state !== 'Z');
}

function rollup(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (name) => Number((new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text) || [])[1] || 0);
    return { pss: kb('Pss'), rss: kb('Rss') };
  } catch {
    return null;
  }
}

// A process's name for the breakdown: its executable's, and for a browser process its role
// ("chromium renderer", "chromium utility network.mojom.NetworkService").
function nameOf(p) {
  let name = p.comm;
  try {
    name = path.basename(fs.readlinkSync(`/proc/${p.pid}/exe`));
    const args = fs.readFileSync(`/proc/${p.pid}/cmdline`, 'utf8').split('\0');
    const role = args.find((arg) => arg.startsWith('--type='));
    const service = args.find((arg) => arg.startsWith('--utility-sub-type='));
    if (role) name += ` ${role.slice('--type='.length)}${service ? ` ${service.slice('--utility-sub-type='.length)}` : ''}`;
  } catch {
    // Gone meanwhile, or not ours to read: the short name will do.
  }
  return name;
}

function memoryOf(leader) {
  const processes = [];
  for (const p of processTree(leader)) {
    const memory = rollup(p.pid);
    if (memory) processes.push({ comm: nameOf(p), pid: p.pid, pss_kb: memory.pss, rss_kb: memory.rss });
  }
  return { pss_kb: processes.reduce((sum, p) => sum + p.pss_kb, 0), processes };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function endSession(leader) {
  const signal = (name) => {
    for (const p of processTree(leader)) {
      try { process.kill(p.pid, name); } catch { /* gone already */ }
    }
  };
  signal('SIGTERM');
  for (let i = 0; i < 50 && processTree(leader).length > 0; i++) await sleep(100);
  signal('SIGKILL');
  for (let i = 0; i < 50 && processTree(leader).length > 0; i++) await sleep(100);
}

// --- One launch --------------------------------------------------------------------------------------

function startWatcher(shot, frames) {
  const args = ['--quiet', String(QUIET_MS), '--timeout', '60000', '--ready', READY];
  if (shot) args.push('--shot', shot);
  if (frames) {
    fs.mkdirSync(frames, { recursive: true });
    args.push('--frames', frames);
  }
  const watcher = spawn(WATCH, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: watcher.stdout });
  const iterator = lines[Symbol.asyncIterator]();
  return { watcher, next: async () => (await iterator.next()).value };
}

async function launch(contender, env, shot, frames) {
  const profile = makeProfile();
  const { watcher, next } = startWatcher(shot, frames);
  const ready = await next();
  if (!ready || !ready.startsWith('ready')) throw new Error(`first-render-watch did not start: ${ready}`);

  const [binary, args] = contender.command(profile);
  const log = fs.openSync(path.join(profile.root, 'output.log'), 'w');
  const launchedAt = process.hrtime.bigint();
  const launchedAtUnixMs = Date.now(); // to line a launch up with other tools' logs
  const child = spawn(binary, args, {
    detached: true, // a session of its own: its processes are found, and ended, as one
    stdio: ['ignore', log, log],
    env: {
      ...env,
      HOME: profile.home,
      XDG_DATA_HOME: profile.data,
      XDG_CONFIG_HOME: profile.config,
      XDG_CACHE_HOME: profile.cache,
      ...DARK_DESKTOP,
    },
  });
  fs.closeSync(log);
  const result = JSON.parse(await next());
  const memory = memoryOf(child.pid);
  await endSession(child.pid);
  watcher.kill();
  const output = fs.readFileSync(path.join(profile.root, 'output.log'), 'utf8');
  fs.rmSync(profile.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  if (!result.settled) {
    throw new Error(`${contender.label}: the picture did not settle on the finished workspace within 60 s `
      + `(${result.ready_pixels} ready pixels). Its output:\n${output.slice(-4000)}`);
  }
  const ms = (ns) => Number(BigInt(ns) - launchedAt) / 1e6;
  const renders = result.changes.filter((change) => change.pixels >= RENDER_PIXELS);
  return {
    launched_at_unix_ms: launchedAtUnixMs,
    startup_ms: ms(renders[renders.length - 1].time_ns),
    still_ms: ms(result.changes[result.changes.length - 1].time_ns),
    changes: result.changes.map((change) => ({ ms: Math.round(ms(change.time_ns)), pixels: change.pixels })),
    ...memory,
  };
}

// --- Figures -------------------------------------------------------------------------------------

// Median Pss of each kind of process (by its command name) over the rounds.
function processBreakdown(launches) {
  const names = [...new Set(launches.flatMap((l) => l.processes.map((p) => p.comm)))];
  return Object.fromEntries(names.map((name) => [name,
    median(launches.map((l) => l.processes.filter((p) => p.comm === name).reduce((sum, p) => sum + p.pss_kb, 0)))]));
}

const MODE_SETTINGS = {
  default: { wayland: false, dmabuf: true, label: "X11, engine's default renderer" },
  'no-dmabuf': { wayland: false, dmabuf: false, label: 'X11, WEBKIT_DISABLE_DMABUF_RENDERER=1' },
  wayland: { wayland: true, dmabuf: true, label: "Wayland (nested Weston), engine's default renderer" },
  'wayland-no-dmabuf': { wayland: true, dmabuf: false, label: 'Wayland (nested Weston), WEBKIT_DISABLE_DMABUF_RENDERER=1' },
};
const WAYLAND_CONTENDERS = new Set(['product', 'bare', 'bare-never', ...CANDIDATES.map(([name]) => name)]);
const WESTON_SOCKET = 'brightloom-bench';

function modeSettings(mode) {
  const settings = MODE_SETTINGS[mode];
  if (!settings) throw new Error(`unknown mode ${mode} (modes: ${Object.keys(MODE_SETTINGS).join(', ')})`);
  return settings;
}

function modeEnv(mode) {
  const { wayland, dmabuf } = modeSettings(mode);
  const env = { ...process.env };
  for (const name of ['WEBKIT_DISABLE_DMABUF_RENDERER', 'WAYLAND_DISPLAY', 'GDK_BACKEND']) delete env[name];
  if (!dmabuf) env.WEBKIT_DISABLE_DMABUF_RENDERER = '1';
  if (wayland) Object.assign(env, { WAYLAND_DISPLAY: WESTON_SOCKET, GDK_BACKEND: 'wayland' });
  return env;
}

// Weston on the sandbox's X display, covering it, for the Wayland modes; resolves once its
// desktop has been drawn.
async function startWeston() {
  const runtime = process.env.XDG_RUNTIME_DIR;
  const log = path.join(runtime, `${WESTON_SOCKET}.log`);
  fs.rmSync(log, { force: true });
  const weston = spawn(path.join(ROOT, 'tests', 'e2e', 'support', 'start-weston.sh'), [WESTON_SOCKET, '1920', '1080'],
    { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    const started = fs.existsSync(path.join(runtime, WESTON_SOCKET))
      && fs.existsSync(log) && /launching '.*weston-desktop-shell'/.test(fs.readFileSync(log, 'utf8'));
    if (started) {
      await sleep(1000);
      return weston;
    }
    if (weston.exitCode !== null) break;
    await sleep(100);
  }
  weston.kill();
  throw new Error(`Weston did not start; its log:\n${fs.existsSync(log) ? fs.readFileSync(log, 'utf8').slice(-2000) : '(none)'}`);
}

async function stopWeston(weston) {
  if (weston.exitCode !== null) return;
  const exited = new Promise((resolve) => weston.once('exit', resolve));
  weston.kill('SIGTERM');
  await Promise.race([exited, sleep(5000)]);
}

// One mode: a warm-up launch per contender, then the interleaved rounds; the figures per contender.
async function runMode(mode, env, chosen, all) {
  const launches = Object.fromEntries(chosen.map((name) => [name, []]));
  for (const name of chosen) {
    const shot = SHOTS ? path.join(SHOTS, `${mode}-${name}.ppm`) : null;
    const warm = await launch(all[name], env, shot, FRAMES && path.join(FRAMES, `${mode}-${name}-warm-up`));
    console.error(`[${mode}] warm-up ${name}: ${warm.startup_ms.toFixed(0)} ms, ${(warm.pss_kb / 1024).toFixed(1)} MiB`);
  }
  for (let round = 1; round <= ROUNDS; round++) {
    for (const name of chosen) {
      const result = await launch(all[name], env, null, FRAMES && path.join(FRAMES, `${mode}-${name}-${round}`));
      launches[name].push(result);
      const big = result.changes.filter((change) => change.pixels >= RENDER_PIXELS).map((change) => change.ms);
      console.error(`[${mode}] round ${round} ${name}: ${result.startup_ms.toFixed(0)} ms, ${(result.pss_kb / 1024).toFixed(1)} MiB`
        + ` (renders at ${big.join(', ')} ms; ${result.changes.length - big.length} small changes until ${result.still_ms.toFixed(0)} ms)`);
    }
  }
  return Object.fromEntries(chosen.map((name) => [name, {
    label: all[name].label,
    startup_ms: summary(launches[name].map((l) => l.startup_ms)),
    pss_mib: summary(launches[name].map((l) => l.pss_kb / 1024)),
    pss_kb_by_process: processBreakdown(launches[name]),
    still_ms: summary(launches[name].map((l) => l.still_ms)),
    changes: launches[name].map((l) => l.changes),
    launched_at_unix_ms: launches[name].map((l) => l.launched_at_unix_ms),
  }]));
}

async function main() {
  setOnline(true);
  const server = await startFileServer();
  const all = contenders(server.address().port);
  const chosen = CONTENDERS.map((name) => {
    if (!all[name]) throw new Error(`unknown contender ${name} (contenders: ${Object.keys(all).join(', ')})`);
    return name;
  });
  for (const name of chosen) {
    const binary = all[name].command({ root: os.tmpdir() })[0];
    if (!fs.existsSync(binary)) throw new Error(`${binary} is missing: build first (bench/run builds everything)`);
  }
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });

  const report = { bench: 'startup-memory', rounds: ROUNDS, quiet_ms: QUIET_MS, window: `${WIDTH}x${HEIGHT}`, modes: {} };
  try {
    for (const mode of MODES) {
      const env = modeEnv(mode);
      const { wayland } = modeSettings(mode);
      const contending = chosen.filter((name) => !wayland || WAYLAND_CONTENDERS.has(name));
      const weston = wayland ? await startWeston() : null;
      try {
        report.modes[mode] = await runMode(mode, env, contending, all);
      } finally {
        if (weston) await stopWeston(weston);
      }
    }
  } finally {
    server.close();
  }

  for (const [mode, results] of Object.entries(report.modes)) {
    console.log(`${modeSettings(mode).label} (medians of ${ROUNDS} rounds):`);
    for (const r of Object.values(results)) {
      const floor = results.bare;
      const ratio = (a, b) => (b ? ` ${(a / b).toFixed(2)}×` : '');
      console.log(`  ${r.label.padEnd(22)} start-up ${r.startup_ms.median.toFixed(0).padStart(6)} ms`
        + ` (${r.startup_ms.min.toFixed(0)}–${r.startup_ms.max.toFixed(0)})${floor ? ratio(r.startup_ms.median, floor.startup_ms.median) : ''}`
        + `   Pss ${r.pss_mib.median.toFixed(1).padStart(6)} MiB (${r.pss_mib.min.toFixed(1)}–${r.pss_mib.max.toFixed(1)})`
        + `${floor ? ratio(r.pss_mib.median, floor.pss_mib.median) : ''}`);
    }
  }
  const json = JSON.stringify(report);
  if (OUT) fs.writeFileSync(OUT, `${json}\n`);
  console.log(json);
}

run(main);
