'use strict';
// User stories about the app at home on the desktop: it follows the desktop's dark style, tells
// the user through the desktop's notifications what failed while they were elsewhere, answers
// the keyboard, and comes back at the size it was left. The desktop's services are stand-ins on
// the sandbox's bus (support/desktop-services.js).

// Functions handed to executeScript run in the page, where the page script's globals live.
/* global state */

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');

const { useStory, setColorScheme, setPortalVersion, resetPortal } = require('./support');

const STORY = { timeout: 120000 };

const isNight = () => document.querySelector('[data-shell]').classList.contains('is-night');
const isDay = () => !document.querySelector('[data-shell]').classList.contains('is-night');

describe('The desktop switches between its light and dark style', STORY, () => {
  const story = useStory();
  let app;
  before(async () => {
    resetPortal();
    app = await story.startApp({ online: false, env: { TZ: 'Etc/GMT-12' } });
  });
  after(() => resetPortal());

  it('a new workspace follows the desktop within a second, either way, whatever the hour', async () => {
    assert.equal(await app.executeScript(() => state.settings.look), 'desktop');
    assert.equal(await app.executeScript(isDay), true, 'no preference shows the day look');
    setColorScheme(1);
    await app.waitFor(isNight, { timeout: 1000, what: 'the night look after the desktop turned dark' });
    assert.equal(await app.executeScript(() => matchMedia('(prefers-color-scheme: dark)').matches), true);
    setColorScheme(2);
    await app.waitFor(isDay, { timeout: 1000, what: 'the day look after the desktop turned light' });
  });

  it('starts dark on a dark desktop, asking a portal that knows ReadOne', async () => {
    setPortalVersion(2);
    setColorScheme(1);
    app = await app.restart();
    assert.equal(await app.executeScript(isNight), true);
  });

  it('keeps the look the user chose, whatever the desktop does', async () => {
    await app.clickHook('route', 'settings');
    await app.fillForm('settings-form', { look: 'day' });
    await app.submitForm('settings-form');
    await app.waitFor(isDay, { what: 'the day look chosen' });
    setColorScheme(0);
    setColorScheme(1);
    await app.waitFor(() => matchMedia('(prefers-color-scheme: dark)').matches, { what: 'the engine to see the dark desktop' });
    assert.equal(await app.executeScript(isDay), true);
  });
});
