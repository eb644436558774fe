'use strict';
// User stories about people who use the workspace by keyboard, with a screen reader, at night or
// with motion turned off: an axe-core audit of every view in both looks at the window's default
// and minimum sizes, a contrast check of every shown text (axe cannot judge text on gradients), the
// Tab order and focus rings, the stage switcher's arrow keys, where the focus goes on a route
// change, reduced motion, and the accessible tree as it reaches the desktop's accessibility bus.
//
// Functions handed to executeScript run in the page, and reach it only through its one surface,
// window.brightloom (`brightloom` there).

const { describe, it, before } = require('node:test');
const assert = require('node:assert/strict');

const {
  useStory, setViewport, startLivedIn, auditPage, measurePage,
  pressKey, focusedControl, accessibleEnv, accessibleNodes, preferReducedMotion, x11Only,
} = require('./support');

const STORY = { timeout: 600000 };
const VIEWS = ['dashboard', 'mail', 'suite', 'chat', 'calendar', 'contacts', 'sync', 'settings'];
const SIZES = [{ name: 'default', width: 1280, height: 840 }, { name: 'minimum', width: 960, height: 680 }];
const LOOKS = [{ name: 'day', hour: 12 }, { name: 'night', hour: 22 }];

// axe findings that stay, by rule, with the reason. Only "moderate" or "minor" ones may be listed
// here; a serious or critical finding always fails.
const ACCEPTED_FINDINGS = {};

// Texts that may stay below WCAG AA contrast, by where they are, with the reason.
const CONTRAST_EXEMPT = [
  // The row's letter icon is white on its gradient in both looks, as the design fixes it, and the
  // night gradient is light. It only repeats what the row's detail says (folder, document, ...),
  // so it is decoration: hidden from assistive technology, and exempt from the contrast rule.
  { where: /span\.list-icon$/, reason: 'decorative letter icon, hidden from assistive technology' },
];

// The logo's colours that need no contrast: its teal accent in the wordmark is the brand's own
// colour and part of a logotype, which WCAG exempts; it reads the same against the night look's
// logo plate as against the day's white top bar.
const LOGO_EXEMPT = ['#00A7B3'];

// A workspace with something in every place the audit should see: a long account name, an error
// in the status banners, rows with "Open" buttons and queued actions in several states.
function livedIn(stored) {
  const queued = (type, payload, extra) => ({
    id: `${type}-1765000000000-a1`, clientActionId: `${type}-1765000000000-b2`, type, payload, createdAt: '2026-03-14T08:00:00.000Z', ...extra,
  });
  return {
    ...stored,
    account: { ...stored.account, name: 'Ada Lovelace', email: 'ada.lovelace@fernhold.ph' },
    session: { ...stored.session, lastCheckedAt: '2026-03-14T09:26:53.589Z', lastError: 'Brightloom request failed with 503.' },
    queue: [
      queued('mail.draft.send', { subject: 'Quarterly report' }, {
        status: 'pending_provider', providerStatus: 'waiting_for_mailbox', providerNextRunAt: '2026-03-14T10:00:00.000Z',
      }),
      queued('files.refresh', { source: 'desktop-ui' }, { status: 'sync-failed', error: 'Brightloom request failed with 503.' }),
    ],
  };
}

// Shows a view with its route button and waits until the style sheet's transitions have settled.
async function show(app, view) {
  await (await app.find(`button[data-route="${view}"]`)).click();
  await app.waitFor((name) => document.querySelector(`[data-view="${name}"]`).classList.contains('is-active')
    && document.getAnimations().every((animation) => animation.playState !== 'running'), { args: [view], what: `the ${view} view` });
}

function describeFindings(findings) {
  return findings.map((finding) => `${finding.where}: ${finding.id} (${finding.impact}) ${finding.help}\n    ${finding.nodes.map((node) => node.target).join('\n    ')}`).join('\n');
}

for (const look of LOOKS) {
  describe(`The workspace in its ${look.name} look, audited`, STORY, () => {
    const story = useStory();
    let app;
    before(async () => {
      app = await startLivedIn(story, look.hour, livedIn);
      assert.equal(await app.executeScript(() => document.querySelector('[data-shell]').classList.contains('is-night')), look.name === 'night');
    });

    for (const size of SIZES) {
      it(`at its ${size.name} size (${size.width} × ${size.height}): axe finds nothing serious on any view`, async () => {
        await setViewport(app, size.width, size.height);
        const findings = [];
        for (const view of VIEWS) {
          await show(app, view);
          for (const violation of await auditPage(app)) findings.push({ ...violation, where: `${look.name} ${size.name} ${view}` });
        }
        const failing = findings.filter((finding) => ['serious', 'critical'].includes(finding.impact) || !ACCEPTED_FINDINGS[finding.id]);
        assert.equal(failing.length, 0, `axe findings:\n${describeFindings(failing)}`);
      });
    }

    it('every text on every view reaches WCAG AA contrast, over gradients too', async () => {
      await setViewport(app, 1280, 840);
      const failing = [];
      let measured = 0;
      for (const view of VIEWS) {
        await show(app, view);
        const { texts, logo } = await measurePage(app);
        measured += texts.length;
        for (const text of texts) {
          if (text.ratio < text.needed && !CONTRAST_EXEMPT.some((exempt) => exempt.where.test(text.where))) {
            failing.push(`${view}: "${text.text}" at ${text.where}: ${text.ratio}:1, needs ${text.needed}:1`);
          }
        }
        for (const { colour, ratio } of logo) {
          if (ratio < 4.5 && !LOGO_EXEMPT.includes(colour)) failing.push(`${view}: the logo's ${colour} lettering: ${ratio}:1, needs 4.5:1`);
        }
      }
      assert.ok(measured > 100, `the check saw the page's texts (${measured})`);
      assert.deepEqual(failing, []);
    });
  });
}

describe('The workspace by keyboard', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp({ online: false }); });

  it('Tab goes through the top bar, the sidebar and the view in reading order, with a ring on every stop', async () => {
    await app.executeScript(() => document.querySelector('a[data-route="dashboard"]').focus());
    const stops = [await app.executeScript(focusedControl)];
    for (let i = 0; i < 25; i += 1) {
      await pressKey(app, 'Tab');
      stops.push(await app.executeScript(focusedControl));
    }
    const names = stops.map((stop) => stop.name);
    assert.deepEqual(names.slice(0, 21), [
      'Open dashboard', 'Workspace', 'Mail', 'Suite', 'Chat/Meet', 'Calendar', 'Contacts', 'Search', 'NC Brightloom account Not connected',
      '1.0', 'Overview', 'Sync queue', 'Settings',
      'Apps launcher', 'Brightloom Mail', 'Brightloom Suite', 'Chat/Meet', 'Calendar', 'Contacts',
      'Connect account', 'Run sync check',
    ]);
    // The app tiles, named by all they say: title, description and badges.
    const tiles = names.slice(21);
    ['Mail', 'Suite', 'Chat/Meet', 'Calendar', 'Contacts'].forEach((title, i) => {
      assert.ok(tiles[i].startsWith(`${title} `), `tile ${i + 1} is ${title}: ${tiles[i]}`);
    });
    assert.deepEqual(stops.filter((stop) => !stop.ring).map((stop) => stop.name), [], 'every stop shows a focus ring');
  });

  it('the stage switcher is a tab set: one Tab stop, arrow keys, Home and End select a stage', async () => {
    const tabs = () => app.executeScript(() => [...document.querySelectorAll('[data-stage]')].map((tab) => ({
      role: tab.getAttribute('role'), selected: tab.getAttribute('aria-selected'), tabIndex: tab.tabIndex,
    })));
    assert.deepEqual(await tabs(), [
      { role: 'tab', selected: 'true', tabIndex: 0 },
      { role: 'tab', selected: 'false', tabIndex: -1 },
      { role: 'tab', selected: 'false', tabIndex: -1 },
    ]);
    await app.executeScript(() => document.querySelector('[data-stage="1"]').focus());
    for (const [key, stage] of [['ArrowRight', '2'], ['ArrowRight', '3'], ['ArrowRight', '1'], ['ArrowLeft', '3'], ['Home', '1'], ['End', '3']]) {
      await pressKey(app, key);
      const now = await app.executeScript(() => ({
        focused: document.activeElement.dataset.stage,
        selected: [...document.querySelectorAll('[data-stage][aria-selected="true"]')].map((tab) => tab.dataset.stage),
        stored: brightloom.state.activeStage,
        label: document.querySelector('[data-stage-label]').textContent,
      }));
      assert.deepEqual(now, { focused: stage, selected: [stage], stored: stage, label: `${stage}.0` }, `after ${key}`);
    }
    await pressKey(app, 'Tab');
    assert.equal((await app.executeScript(focusedControl)).name, 'Overview', 'Tab leaves the tab set after the selected stage');
  });

  it('a route chosen by keyboard shows the view, hides the others from assistive technology and moves the focus to the view', async () => {
    await app.executeScript(() => document.querySelector('nav [data-route="mail"]').focus());
    await pressKey(app, 'Enter');
    const after = await app.executeScript(() => {
      const main = document.querySelector('main');
      return {
        focused: document.activeElement === main,
        name: document.getElementById(main.getAttribute('aria-labelledby'))?.textContent,
        hidden: [...document.querySelectorAll('[data-view]')].filter((view) => view.hidden).map((view) => view.dataset.view),
        current: [...document.querySelectorAll('[aria-current="page"]')]
          .map((control) => `${control.closest('nav') ? 'navigation' : control.closest('[data-app-grid]') ? 'tile' : 'other'} ${control.dataset.route}`),
      };
    });
    assert.deepEqual(after, {
      focused: true,
      name: 'Unified Brightloom Mail',
      hidden: VIEWS.filter((view) => view !== 'mail'),
      current: ['navigation mail', 'tile mail'],
    });
    // Reading and typing carry on in the view the focus moved to.
    await pressKey(app, 'Tab');
    assert.equal((await app.executeScript(focusedControl)).name, 'New draft');
  });

  it('the import control is reached by Tab and wears the focus ring, though its file input is invisible', async () => {
    await show(app, 'suite');
    const stops = [];
    for (let i = 0; i < 3; i += 1) {
      await pressKey(app, 'Tab');
      stops.push(await app.executeScript(focusedControl));
    }
    assert.deepEqual(stops.map(({ tag, name, ring }) => ({ tag, name, ring })), [
      { tag: 'button', name: 'Create ODT', ring: true },
      { tag: 'input', name: 'Import file', ring: true },
      { tag: 'button', name: 'Open Documents', ring: true },
    ]);
  });
});

describe('Motion', STORY, () => {
  const story = useStory();

  it('runs the buttons\' transitions, unless the desktop asks for reduced motion (X11 only)',
    x11Only('the story asks through GTK\'s settings.ini, which GTK reads on X11; on Wayland it follows the desktop\'s own settings'), async () => {
    for (const reduced of [false, true]) {
      const profile = story.makeProfile();
      if (reduced) preferReducedMotion(profile);
      const app = await story.startApp({ online: false, profile });
      // The top navigation, the side links, and "Connect account" and "Run sync check".
      const controls = 'nav [data-route], [data-side-link], [data-sync-now], [data-view="dashboard"] button[data-route="settings"]';
      const motion = await app.executeScript((selector) => ({
        query: matchMedia('(prefers-reduced-motion: reduce)').matches,
        durations: [...new Set([...document.querySelectorAll(selector)]
          .map((control) => getComputedStyle(control).transitionDuration))],
      }), controls);
      await app.quit();
      assert.deepEqual(motion, reduced
        ? { query: true, durations: ['0s'] }
        : { query: false, durations: ['0.14s, 0.14s, 0.14s'] });
    }
  });
});

describe('The workspace on the desktop\'s accessibility bus', STORY, () => {
  const story = useStory();
  let app;
  before(async () => { app = await story.startApp({ online: false, env: accessibleEnv() }); });

  const named = (nodes, role) => nodes.filter((node) => node.role === role).map((node) => node.name);

  it('a screen reader finds the top navigation and the sign-in form\'s fields by name, and nothing of the hidden views', async () => {
    await show(app, 'settings');
    const nodes = await accessibleNodes(app, (tree) => tree.some((node) => node.name === 'Connect to Brightloom'));
    const buttons = named(nodes, 'push button');
    for (const name of ['Workspace', 'Mail', 'Suite', 'Chat/Meet', 'Calendar', 'Contacts', 'Sign in and check account', 'Refresh status']) {
      assert.ok(buttons.includes(name), `a button named "${name}" (buttons: ${buttons.join(', ')})`);
    }
    assert.deepEqual(named(nodes, 'entry').slice(0, 2), ['Brightloom ID', 'Device name']);
    assert.deepEqual(named(nodes, 'password text'), ['Password']);
    assert.deepEqual(named(nodes, 'page tab'), ['1.0', '2.0', '3.0']);
    assert.ok(!buttons.includes('Queue draft'), 'the hidden Mail view is not in the tree');

    await show(app, 'mail');
    const mail = await accessibleNodes(app, (tree) => tree.some((node) => node.name === 'Queue draft'));
    assert.ok(!mail.some((node) => node.name === 'Connect to Brightloom'), 'the Settings view left the tree');
    assert.deepEqual(named(mail, 'entry'), ['To', 'Subject', 'Message']);
  });
});
