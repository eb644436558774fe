'use strict';
// A user story about a service that answers with markup: every text of its answers that the page
// shows (names, e-mail, error texts, provider status and messages) must appear as the text it is
// and never become part of the page. Each text carries an image whose error handler would record
// that it ran.
// Functions handed to executeScript run in the page, where the page script's globals live.
/* global state */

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
    chat = await app.waitFor(() => state.queue.find((action) => action.type === 'chat.message.send'), { what: 'the chat message to be queued' });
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
