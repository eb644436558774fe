'use strict';
// The page's own account of start-up, as a cross-check of the outside stopwatch
// (startup-bench.js): the test build of the host (the product plus the WebDriver wiring) is started
// under WebKitWebDriver, and the page reports its timeline through the engine's performance API.
//
//   node bench/startup/page-timing.js [--rounds 5] [--out FILE.json]
//
// Per launch, in milliseconds from the moment the host process started (read from /proc, to about
// 10 ms):
//   navigation   the page's navigation start (performance.timeOrigin)
//   response     the page's bytes have arrived (navigation entry responseEnd)
//   dom          DOMContentLoaded has run: the style sheet and the page's modules are in
//   load         the load event has ended: the images are in too
//   paint        the first contentful paint (the page as the markup and style sheet draw it)
//   startup      the page has drawn the stored workspace and shown the routed view, whose
//                workspace has the focus (the page does so as soon as the workspace is read; the
//                device identity, session token and silent status refresh follow behind it):
//                checked on every animation frame from the moment the document exists, so it is
//                dated to the frame
// Runs in the e2e sandbox like the stories (it starts itself inside when needed). Nothing is
// asserted. The test build answers WebDriver as well, so its figures are not the product's; they
// show where the time goes between the process start and the finished workspace.

const fs = require('node:fs');

const { BENCH_BUILD_DIR, readOptions, runInsideSandbox, median, run } = require('../common');

const OPTIONS = {
  rounds: { type: 'number', default: 5, min: 1 },
  out: { type: 'string', value: 'FILE.json' },
};
const { rounds: ROUNDS, out: OUT } = readOptions(OPTIONS);

runInsideSandbox();

// The stories' support starts the test build it finds there.
process.env.BRIGHTLOOM_BUILD_DIR = BENCH_BUILD_DIR;
const { startApp, removeProfile, setOnline } = require('../../tests/e2e/support');

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

// When a process started, in Unix milliseconds (to about 10 ms: /proc counts in clock ticks).
function processStartedAt(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const ticks = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const bootedAt = Date.now() - uptime * 1000;
  return bootedAt + (ticks / TICKS_PER_SECOND) * 1000;
}

// In the page: resolves once the page's modules have run (its surface, window.brightloom, is there)
// and the routed workspace has the focus, checking on every animation frame, with the page's own
// timeline; null while the app's page is not loaded yet.
function pageTimeline() {
  if (location.protocol !== 'brightloom:') return Promise.resolve(null);
  return new Promise((resolve) => {
    const check = () => {
      const done = document.readyState === 'complete' && typeof window.brightloom === 'object'
        && document.activeElement !== null && document.activeElement.tagName === 'MAIN';
      if (!done) {
        requestAnimationFrame(check);
        return;
      }
      const navigation = performance.getEntriesByType('navigation')[0];
      const paint = performance.getEntriesByType('paint').find((entry) => entry.name === 'first-contentful-paint');
      resolve({
        timeOrigin: performance.timeOrigin,
        response: navigation.responseEnd,
        dom: navigation.domContentLoadedEventEnd,
        load: navigation.loadEventEnd,
        paint: paint ? paint.startTime : null,
        startup: performance.now(),
      });
    };
    check();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function measureOnce() {
  // Returns as soon as the session exists, before the page has loaded, so that the check in the
  // page starts early enough to see the end of start-up as it happens.
  const app = await startApp({ ready: 'none', capabilities: { pageLoadStrategy: 'none' } });
  try {
    const startedAt = processStartedAt(app.pid);
    let timeline = null;
    for (let attempt = 0; attempt < 500 && !timeline; attempt++) {
      try {
        timeline = await app.executeAsyncScript(pageTimeline);
      } catch (error) {
        // The first document (about:blank) was replaced while the script ran: try again.
        if (process.env.DEBUG) console.error(error.message);
      }
      if (!timeline) await sleep(10);
    }
    if (!timeline) throw new Error('the page did not finish start-up');
    const navigation = timeline.timeOrigin - startedAt;
    const at = (value) => (value === null ? null : navigation + value);
    return {
      navigation, response: at(timeline.response), dom: at(timeline.dom), load: at(timeline.load),
      paint: at(timeline.paint), startup: at(timeline.startup),
    };
  } finally {
    await app.quit();
    removeProfile(app.profile);
  }
}

// Under load, WebKitWebDriver now and then drops a session whose page answers too slowly ("page
// crash or hang"); such a launch is tried once more, and said so.
async function measureWithRetry() {
  try {
    return await measureOnce();
  } catch (error) {
    console.error(`a launch failed and is tried again: ${error.message.split('\n')[0]}`);
    return measureOnce();
  }
}

async function main() {
  setOnline(true);
  await measureWithRetry(); // warm-up, not counted
  const launches = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const launch = await measureWithRetry();
    launches.push(launch);
    console.error(`round ${round}: ${Object.entries(launch).map(([k, v]) => `${k} ${v === null ? '-' : v.toFixed(0)}`).join(', ')} ms`);
  }
  const names = Object.keys(launches[0]);
  const medians = Object.fromEntries(names.map((name) => [name, median(launches.map((l) => l[name]))]));
  console.log(`The page's own timeline in the test build, ms from the process start (medians of ${ROUNDS}):`);
  for (const name of names) console.log(`  ${name.padEnd(11)} ${medians[name] === null ? '-' : medians[name].toFixed(0).padStart(6)}`);
  const report = { bench: 'page-timing', rounds: ROUNDS, medians, launches };
  if (OUT) fs.writeFileSync(OUT, `${JSON.stringify(report)}\n`);
  console.log(JSON.stringify(report));
}

run(main);
