'use strict';
// The desktop shell matches the app's window to its launcher entry, and so shows the entry's icon
// and name for it and groups it with the entry: on Wayland by the application id that the window
// gives the compositor, which must be the entry's file name; on X11 by the window's WM_CLASS, which
// must match the entry's StartupWMClass. The app is started as the launcher starts it: on the
// default web data folder (no XDG_DATA_HOME, the user's home; here a temporary one).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { useStory, windowClass, waitFor, waylandOnly, x11Only, ROOT } = require('./support');

const STORY = { timeout: 120000 };
const LAUNCHER = path.join(ROOT, 'packaging', 'ph.fernhold.groupware.desktop');

function launcherKey(key) {
  const match = new RegExp(`^${key}=(.*)$`, 'm').exec(fs.readFileSync(LAUNCHER, 'utf8'));
  return match ? match[1].trim() : null;
}

// The last value of a request in a WAYLAND_DEBUG trace (the client's side of the protocol).
function lastRequest(trace, request) {
  const calls = [...trace.matchAll(new RegExp(`-> xdg_toplevel@\\d+\\.${request}\\((.*)\\)`, 'g'))];
  return calls.length > 0 ? calls[calls.length - 1][1] : null;
}

describe('On Wayland, the compositor knows the window as the launcher entry\'s app (Wayland only)',
  { ...STORY, ...waylandOnly('the application id is a Wayland request') }, () => {
    const story = useStory();
    let product;
    let shown;
    before(async () => {
      product = await story.launchProduct({ env: { XDG_DATA_HOME: undefined, WAYLAND_DEBUG: '1' } });
      shown = await product.window();
      await waitFor(() => lastRequest(product.stderrSoFar(), 'set_min_size'), { what: 'the window to tell its minimum' });
    });

    it('is given the launcher entry\'s name, ph.fernhold.groupware, as its application id', () => {
      const launcherId = path.basename(LAUNCHER, '.desktop');
      assert.equal(launcherId, 'ph.fernhold.groupware');
      assert.equal(lastRequest(product.stderrSoFar(), 'set_app_id'), JSON.stringify(launcherId), 'what the app asked for');
      assert.equal(shown.appId, launcherId, 'what the compositor holds');
    });

    it('tells the compositor a minimum that keeps the page at 960 × 680 under the title bar, and no maximum', () => {
      const trace = product.stderrSoFar();
      // The toolkit draws the title bar inside the window, so the window's minimum includes it.
      const titleBar = shown.frame.height - 840;
      assert.equal(lastRequest(trace, 'set_min_size'), `960, ${680 + titleBar}`);
      assert.ok([null, '0, 0'].includes(lastRequest(trace, 'set_max_size')), `maximum: ${lastRequest(trace, 'set_max_size')}`);
    });
  });

describe('On X11, the window\'s class is the launcher entry\'s StartupWMClass (X11 only)',
  { ...STORY, ...x11Only('WM_CLASS is an X window property') }, () => {
    const story = useStory();

    it('names StartupWMClass in WM_CLASS, where desktop shells look for it', async () => {
      const product = await story.launchProduct({ env: { XDG_DATA_HOME: undefined } });
      const startupClass = launcherKey('StartupWMClass');
      assert.ok(startupClass, 'the launcher entry names a StartupWMClass');
      const [instance, className] = windowClass(await product.windowId());
      assert.ok([instance, className].includes(startupClass), `WM_CLASS "${instance}", "${className}" against ${startupClass}`);
    });
  });
