'use strict';
// User stories about how the host ends and how its window outlives the page's web process: a
// logout's SIGTERM closes the app as its user would, without losing the last change, and a
// crashed page comes back with the workspace.

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');

const {
  useStory, queueDraft, queueRows, showView, waitFor, within, sleep, accessibleEnv, accessibleNodes, childPids,
  processAlive, holdStoreWriteLock, storedAction,
} = require('./support');

const STORY = { timeout: 180000 };

// The engine's processes the app started, by their executables' names: its children, or with
// `descendants` its whole tree, where a web process in the engine's bubblewrap sandbox is found.
function descendants(pid) {
  return childPids(pid).flatMap((child) => [child, ...descendants(child)]);
}

function engineProcesses(pid, processes = childPids) {
  return processes(pid).map((child) => {
    try {
      return { pid: child, name: fs.readlinkSync(`/proc/${child}/exe`).split('/').pop() };
    } catch {
      return null;
    }
  }).filter((process) => process && /^WebKit\w+Process$/.test(process.name));
}

function signal(pid, name) {
  try { process.kill(pid, name); } catch { /* already gone */ }
}

describe('A logout or a terminal ends Brightloom Groupware', STORY, () => {
  const story = useStory();

  it('keeps a draft queued just before SIGTERM, even while its write waits behind another, and shows it after a restart', async () => {
    let app = await story.startApp();
    // Another program holds the workspace database's write lock for two seconds, as a backup tool
    // or a busy disk might, and the draft is queued meanwhile: its commit waits behind the lock (the
    // host waits for a lock longer than that), so it is still on its way when the signal comes.
    await showView(app, 'mail');
    await app.whenWritten();
    const lock = await holdStoreWriteLock(app.profile, 2000);
    const draft = await app.executeScript(() => {
      const form = document.querySelector('[data-draft-form]');
      form.elements.subject.value = 'Sent just before logout';
      form.requestSubmit();
      return brightloom.state.queue[0];
    });
    assert.equal(draft.payload?.subject, 'Sent just before logout');
    const { pid } = app;
    signal(pid, 'SIGTERM');
    await waitFor(() => !processAlive(pid), { timeout: 15000, what: 'the app to end on SIGTERM' });
    await lock.released;
    assert.equal(storedAction(app.profile, draft.id)?.payload.subject, 'Sent just before logout', 'committed before the app ended');

    app = await app.restart();
    await showView(app, 'sync');
    const rows = await queueRows(app);
    assert.ok(rows.some((row) => row.includes('Sent just before logout')), `the queue after the restart: ${rows}`);
    assert.equal(await app.executeScript(() => brightloom.state.queue[0].id), draft.id);
  });

  it('closes on SIGTERM, SIGHUP or SIGINT with status 0, after the engine\'s processes, so the next launch starts', async () => {
    let product = await story.launchProduct();
    for (const name of ['SIGTERM', 'SIGHUP', 'SIGINT']) {
      await product.window();
      const engine = await waitFor(() => {
        const found = engineProcesses(product.pid);
        return found.some((p) => p.name === 'WebKitNetworkProcess') && found;
      }, { timeout: 20000, what: 'the engine\'s web and network processes' });
      product.child.kill(name);
      const exit = await within(product.exited, 15000);
      // Checked at the moment the app's exit is seen: the network process that kept the folder's
      // databases open is gone before the lock is let go.
      const left = engine.filter((p) => processAlive(p.pid)).map((p) => p.name);
      assert.ok(exit, `the app ended on ${name}`);
      assert.equal(exit.signal, null, `${name}: ended by its signal instead of closing`);
      assert.equal(exit.code, 0, `${name}: exit status; stderr: ${exit.stderr}`);
      assert.deepEqual(left, [], `${name}: engine processes still running when the app had exited`);
      // The same workspace opens again at once: not "already running".
      product = await story.launchProduct({ profile: product.profile });
    }
    await product.window();
    assert.equal((await product.close()).code, 0);
  });

  it('ends at once on a second signal, even while the close waits for a stuck engine', async () => {
    const product = await story.launchProduct();
    await product.window();
    const network = await waitFor(() => engineProcesses(product.pid).find((p) => p.name === 'WebKitNetworkProcess'),
      { timeout: 20000, what: 'the engine\'s network process' });
    signal(network.pid, 'SIGSTOP');
    try {
      product.child.kill('SIGTERM');
      // The window goes, and the app waits for the stopped network process to end.
      assert.equal(await within(product.exited, 1500), undefined, 'the first signal waits for the engine');
      const asked = Date.now();
      product.child.kill('SIGTERM');
      const exit = await within(product.exited, 3000);
      assert.ok(exit, 'the app did not end on the second signal');
      assert.equal(exit.signal, 'SIGTERM');
      assert.ok(Date.now() - asked < 3000);
    } finally {
      signal(network.pid, 'SIGKILL');
      signal(network.pid, 'SIGCONT');
    }
  });
});

// WebDriver ends its session when the page's process dies, so what the window shows after that is
// read as a screen reader reads it, from the accessibility bus. The new page joins the bus a moment
// after it has loaded, and a read before that can miss it for good, so a read waits a little first.
async function readsAgain(app, ready) {
  await sleep(3000);
  return accessibleNodes(app, ready);
}
describe('The page\'s web process dies', STORY, () => {
  const story = useStory();

  it('comes back with its queue; a second death within 10 s shows a message whose "Reload" brings it back', async () => {
    const app = await story.startApp({ env: accessibleEnv() });
    await queueDraft(app, { subject: 'Survives a crash' });
    await showView(app, 'sync');
    const webProcess = () => engineProcesses(app.pid, descendants).find((p) => p.name === 'WebKitWebProcess');
    const shows = (text) => (nodes) => nodes.some((node) => node.name.includes(text) || node.text.includes(text));
    assert.ok((await queueRows(app)).some((row) => row.includes('Survives a crash')));
    // After that, the Sync view's row of the queued draft as the accessibility bus shows it: its
    // action type.
    const queued = shows('mail.draft.send');

    const first = webProcess();
    signal(first.pid, 'SIGKILL');
    await waitFor(() => webProcess() && webProcess().pid !== first.pid, { timeout: 20000, what: 'a new web process' });
    await readsAgain(app, queued);
    assert.match(app.driverOutput.text, /web process ended because it crashed; loading the page again/);

    const second = webProcess();
    signal(second.pid, 'SIGKILL');
    const nodes = await accessibleNodes(app, shows('stopped working twice'), { page: false });
    assert.ok(nodes.some((node) => node.role === 'push button' && node.name === 'Reload'), 'a "Reload" button');
    assert.equal(webProcess(), undefined, 'the page is not loaded again by itself');
    if (process.env.BRIGHTLOOM_LOOK) execFileSync('import', ['-window', 'root', process.env.BRIGHTLOOM_LOOK]);

    await app.pressKeys('Return');
    await waitFor(webProcess, { timeout: 20000, what: 'the page to be loaded again after "Reload"' });
    await readsAgain(app, (tree) => queued(tree) && !shows('stopped working twice')(tree));
  });
});
