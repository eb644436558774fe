'use strict';
// The axe-core accessibility engine, run inside the app's own page.
//
// The page may only run scripts it serves itself (its content security policy allows no inline
// script and no eval), so axe is not added as a <script> element: its source goes in as the body
// of a WebDriver "execute script" command, which the engine runs on behalf of the automation
// session and not as page content. The source assigns window.axe; later commands call it.

const fs = require('node:fs');

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Puts axe into the page unless it is there already (a reload or a new document drops it).
async function injectAxe(app) {
  const present = await app.executeScript(() => typeof window.axe === 'object');
  if (present) return;
  await app.executeScript(`${axeSource}\nreturn typeof window.axe;`);
  const version = await app.executeScript(() => window.axe && window.axe.version);
  if (!version) throw new Error('axe-core did not load into the page');
}

// Runs axe over the whole document and resolves with its violations, each reduced to what a
// failure message needs: { id, impact, help, nodes: [{ target, summary }] }.
async function auditPage(app, options = {}) {
  await injectAxe(app);
  return app.executeAsyncScript(async (runOptions) => {
    const results = await window.axe.run(document, runOptions);
    return results.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      help: violation.help,
      nodes: violation.nodes.map((node) => ({ target: node.target.join(' '), summary: node.failureSummary })),
    }));
  }, options);
}

module.exports = { injectAxe, auditPage };
