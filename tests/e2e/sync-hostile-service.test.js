'use strict';
// A user story about a service that answers with markup: every text of its answers that the page
// shows (names, e-mail, error texts, provider status and messages) must appear as the text it is
// and never become part of the page. Each text carries an image whose error handler would record
// that it ran.
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');

const { useStory, showView, signIn, queueDraft, queueRows, shownText, bannerTexts, waitForStatus } = require('./support');

const STORY = { timeout: 180000 };

// A text that would run script if it were ever parsed as markup, with quotes and ampersands too.
function hostile(where) {
  return `<img src=x onerror="window.hostileRan=(window.hostileRan||[]).concat('${where}')"> Tom & "Jerry" O'Brien &amp; ${where}`;
}

describe('A service whose answers hold markup', STORY, () => {
  const story = useStory();
  let service;
  let app;
  let draft;
  let chat;

  before(async () => {
    service = await story.startService();
    app = await story.startApp();
    await showView(app, 'settings');
    await app.fillForm('settings-form', { apiBase: service.url });
    await app.submitForm('settings-form');
  });

  it('shows a refused sign-in\'s error as text', async () => {
    service.answerNext('login', { status: 403, body: { error: hostile('sign-in error') } });
    await signIn(app, { email: 'ada@fernhold.ph', password: 'pw' });

    for (const banner of await bannerTexts(app)) assert.ok(banner.includes(hostile('sign-in error')), banner);
  });

  it('shows the account\'s name, e-mail and device name as text', async () => {
    service.acceptToken('brt-hostile');
    service.answerNext('login', {
      body: {
        offlineToken: 'brt-hostile',
        user: { name: hostile('user name') },
        account: { fernholdEmail: hostile('account e-mail') },
        device: { id: 'device-1', deviceName: hostile('device name') },
      },
    });
    await signIn(app, { email: 'ada@fernhold.ph', password: 'pw' });

    assert.equal(await shownText(app, 'account-name'), hostile('user name'));
    assert.equal(await shownText(app, 'account-email'), hostile('account e-mail'));
    assert.deepEqual(await app.executeScript(() => {
      const fields = document.querySelector('[data-offline-login-form]').elements;
      return [fields.namedItem('loginEmail').value, fields.namedItem('deviceName').value];
    }), [hostile('account e-mail'), hostile('device name')]);
  });

  it('shows the provider\'s status, messages, times and errors on the queued actions as text', async () => {
    draft = await queueDraft(app, { subject: hostile('typed subject') });
    await showView(app, 'chat');
    await app.fillForm('chat-form', { message: 'Lunch?' });
    await app.submitForm('chat-form');
    chat = await app.waitFor(() => brightloom.state.queue.find((action) => action.type === 'chat.message.send'), { what: 'the chat message to be queued' });
    service.onAction('mail.draft.send', {
      providerStatus: hostile('provider status'), providerNextRunAt: hostile('next run'), result: { message: hostile('result message') },
    });
    service.onAction('chat.message.send', {
      status: hostile('status'), error: hostile('action error'), providerConfirmedAt: hostile('confirmed at'),
    });

    await showView(app, 'dashboard');
    await app.clickHook('sync-now');
    await waitForStatus(app, draft.id, 'pending_provider');
    await waitForStatus(app, chat.id, hostile('status'));
    await showView(app, 'sync');
    const rows = (await queueRows(app)).join('\n');
    for (const where of ['typed subject', 'provider status', 'next run', 'result message', 'status', 'action error', 'confirmed at']) {
      assert.ok(rows.includes(hostile(where)), `the queue shows the ${where} as text`);
    }
  });

  it('shows a refused batch\'s error as text, in the banners and on each action', async () => {
    service.answerNext('sync', { status: 500, body: { error: hostile('batch error') } });
    await showView(app, 'dashboard');
    await app.clickHook('sync-now');
    await waitForStatus(app, draft.id, 'sync-failed');

    for (const banner of await bannerTexts(app)) assert.ok(banner.includes(hostile('batch error')), banner);
    await showView(app, 'sync');
    const rows = await queueRows(app);
    assert.ok(rows.filter((row) => row.includes(hostile('batch error'))).length >= 2, rows.join('\n'));
  });

  it('ran none of it and added no image to the page', async () => {
    // The same kind of image, put into a detached element on purpose, does fail and come to its
    // handler in this engine, which the page's content security policy then refuses to run: so a
    // handler of the service's texts would have come that far by now as well.
    await app.executeScript(() => {
      window.controlRefused = false;
      document.addEventListener('securitypolicyviolation', (event) => {
        if (event.effectiveDirective === 'script-src-attr') window.controlRefused = true;
      });
      document.createElement('div').innerHTML = '<img src=x onerror="window.controlRan=true">';
    });
    await app.waitFor(() => window.controlRefused === true, { what: 'the control image to fail and have its handler refused' });
    assert.equal(await app.executeScript(() => window.controlRan ?? null), null);

    assert.equal(await app.executeScript(() => window.hostileRan ?? null), null);
    assert.equal(await app.executeScript(() => document.querySelectorAll('img[src="x"], img[onerror]').length), 0);
  });
});

// In the page: `count` unsent drafts at the front of the queue, typed one by one into the Mail
// view's draft form and queued with its "Queue draft" button.
function queueManyDrafts(count) {
  const form = document.querySelector('[data-draft-form]');
  for (let i = 0; i < count; i++) {
    form.elements.namedItem('subject').value = `Bulk ${i}`;
    form.querySelector('[type="submit"]').click();
  }
  return brightloom.state.queue.slice(0, count).map((action) => action.id);
}

describe('A service on a bad network: it hangs, is down for maintenance, and refuses a batch', STORY, () => {
  const story = useStory();
  let service;
  let app;

  before(async () => {
    ({ service, app } = await story.startSignedIn());
  });

  it('ends a batch the service never answers at its deadline, and sends it again under the same identity', async () => {
    const draft = await queueDraft(app, { subject: 'Hotel wifi' });
    service.answerNext('sync', { hang: true });
    const seen = service.requestsTo('sync').length;
    await showView(app, 'dashboard');
    await app.clickHook('sync-now');

    const failed = await waitForStatus(app, draft.id, 'sync-failed', { timeout: 60000 });
    assert.match(failed.error, /^Brightloom did not answer in time/);
    await app.waitFor(() => [...document.querySelectorAll('[data-status-banner]')]
      .every((banner) => /Brightloom did not answer in time.*Trying again in \d+ s/.test(banner.textContent)), { what: 'the banners to say when the next try is' });
    // "Sync when online" is on: the retry comes by itself.
    await waitForStatus(app, draft.id, 'pending_provider', { timeout: 30000 });
    const sent = service.requestsTo('sync').slice(seen).map((request) => request.body.actions.map((action) => action.clientActionId));
    assert.equal(sent.length, 2, JSON.stringify(sent));
    for (const ids of sent) assert.ok(ids.includes(draft.clientActionId), JSON.stringify(sent));
  });

  it('tries again by itself after a 503 with Retry-After, without a click', async () => {
    const draft = await queueDraft(app, { subject: 'Maintenance window' });
    service.answerNext('sync', { status: 503, headers: { 'Retry-After': '1' }, body: { error: 'Brightloom is down for maintenance.' } });
    const seen = service.requestsTo('sync').length;
    await showView(app, 'dashboard');
    await app.clickHook('sync-now');
    // Told by the service, not by looking at the page: on a loaded machine one look can take
    // longer than the two seconds the action stays "sync-failed" before the retry.
    await service.waitForRequest('sync', { count: seen + 2, timeout: 30000 });
    const sent = service.requestsTo('sync').slice(seen).map((request) => request.body.actions.map((action) => action.clientActionId));
    for (const ids of sent) assert.ok(ids.includes(draft.clientActionId), JSON.stringify(sent));
    await waitForStatus(app, draft.id, 'pending_provider', { timeout: 30000 });
    await app.waitFor(() => !brightloom.state.session.lastError, { what: 'the check to end well' });
    for (const banner of await bannerTexts(app)) assert.doesNotMatch(banner, /maintenance|Trying again/);
  });

  it('takes a 200 answer without results as a refusal: nothing stays "syncing", and the draft goes again as it was', async () => {
    const draft = await queueDraft(app, { subject: 'Said too little' });
    service.answerNext('sync', { status: 200, body: {} });
    const seen = service.requestsTo('sync').length;
    await showView(app, 'dashboard');
    await app.clickHook('sync-now');
    const failed = await waitForStatus(app, draft.id, 'sync-failed');
    assert.equal(failed.error, 'Brightloom answered the sync request without its results.');
    for (const banner of await bannerTexts(app)) assert.match(banner, /without its results/);

    await app.clickHook('sync-now');
    await waitForStatus(app, draft.id, 'pending_provider');
    const sent = service.requestsTo('sync').slice(seen).map((request) => request.body.actions.map((action) => action.clientActionId));
    assert.equal(sent.length, 2, JSON.stringify(sent));
    for (const ids of sent) assert.ok(ids.includes(draft.clientActionId), JSON.stringify(sent));
  });

  it('sends one batch for five quick presses, each action once', async () => {
    const first = await queueDraft(app, { subject: 'Quick one' });
    const second = await queueDraft(app, { subject: 'Quick two' });
    service.answerNext('sync', { delay: 1500 });
    const seen = service.requestsTo('sync').length;
    await showView(app, 'dashboard');
    await app.executeScript(() => {
      for (let i = 0; i < 5; i++) document.querySelector('[data-sync-now]').click();
    });
    await waitForStatus(app, first.id, 'pending_provider');
    await waitForStatus(app, second.id, 'pending_provider');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const batches = service.requestsTo('sync').slice(seen).map((request) => request.body.actions.map((action) => action.clientActionId));
    // One batch, with each action once (actions still "pending_provider" from before go again too).
    assert.equal(batches.length, 1, JSON.stringify(batches));
    assert.equal(new Set(batches[0]).size, batches[0].length);
    for (const action of [first, second]) assert.ok(batches[0].includes(action.clientActionId));
  });

  it('sends a long queue in batches of 200; a refused batch fails only its own actions', async () => {
    await showView(app, 'dashboard');
    await app.executeScript(queueManyDrafts, 450);
    // Actions still "pending_provider" from the stories before are sent again too.
    const replayable = await app.executeScript(() => brightloom.state.queue.filter((action) => action.status !== 'complete' && action.status !== 'synced').length);
    const seen = service.requestsTo('sync').length;
    service.answerNext('sync', { delay: 1 }).answerNext('sync', { status: 500, body: { error: 'This batch was refused.' } });
    await app.clickHook('sync-now');
    await app.waitFor(() => {
      const counts = {};
      for (const action of brightloom.state.queue) counts[action.status] = (counts[action.status] || 0) + 1;
      return counts['pending_provider'] >= 250 && counts['sync-failed'] === 200 && !counts['syncing'];
    }, { timeout: 60000, what: 'the batches to be answered' });
    const sizes = service.requestsTo('sync').slice(seen).map((request) => request.body.actions.length);
    assert.deepEqual(sizes, [200, 200, replayable - 400]);
  });

  it('lets the user retry or discard a failed action from its row', async () => {
    await showView(app, 'sync');
    const failedIds = await app.executeScript(() => brightloom.state.queue.filter((action) => action.status === 'sync-failed').map((action) => action.id));
    const [retried, discarded] = failedIds;
    // The list draws only the rows in its view: the action's row is scrolled to first, as a user
    // scrolls down to it, and then brought to the middle. Its place is the one in the stored queue,
    // whose rows the list shows, complete actions among them.
    const bringIntoView = async (selector, id) => {
      await app.executeAsyncScript(async (actionId) => {
        const list = document.querySelector('[data-queue-list]');
        const rows = [...list.querySelectorAll('[aria-posinset]')];
        const pitch = rows.length > 1 ? rows[1].getBoundingClientRect().top - rows[0].getBoundingClientRect().top : 62;
        const index = (await brightloom.readStoredQueue(0, 1000)).findIndex((action) => action.id === actionId);
        list.scrollTop = Math.max(0, index * pitch - list.clientHeight / 2);
      }, id);
      await app.waitFor((found) => {
        const control = document.querySelector(found);
        control?.scrollIntoView({ block: 'center' });
        return Boolean(control);
      }, { args: [selector], what: `the row of ${id} to be drawn` });
    };
    await bringIntoView(`[data-retry-action="${retried}"]`, retried);
    await app.saveScreenshot('sync-failed-row-controls');
    await (await app.find(`[data-retry-action="${retried}"]`)).click();
    await waitForStatus(app, retried, 'pending_provider');
    // The retry's check has ended once its last draw takes the sync pill back from "Sending".
    await app.waitFor(() => !document.querySelector('[data-sync-state]').textContent.startsWith('Sending'), { what: 'the retry to end' });

    await bringIntoView(`[data-discard-action="${discarded}"]`, discarded);
    await (await app.find(`[data-discard-action="${discarded}"]`)).click();
    await app.waitFor(() => document.querySelector('[data-discard-dialog]').open, { what: 'the confirmation' }).catch(async (error) => {
      const seen = await app.executeScript((id) => [document.activeElement?.outerHTML, brightloom.state.queue.find((action) => action.id === id)?.status], discarded);
      throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
    });
    const asked = await app.executeScript(() => document.querySelector('[data-discard-text]').textContent);
    assert.match(asked, /^“Bulk \d+” may not have reached Brightloom/);
    await app.saveScreenshot('discard-confirmation');
    await (await app.find('[data-discard-confirm]')).click();
    await app.waitFor((id) => !brightloom.state.queue.some((action) => action.id === id), { args: [discarded], what: 'the action to go' });
    const stored = await app.storedState();
    assert.ok(!stored.queue.some((action) => action.id === discarded));
    assert.equal(stored.queue.filter((action) => action.status === 'sync-failed').length, 198);
  });
});
