'use strict';
// The search bench's part in the real engine (search-bench.js runs it inside the stories' sandbox):
// a year of work and a full cache planted into the app's database, the app started on it, the
// search bar opened, and each query given to the field as typing does, round after round. Timed in
// the page from the pause (the page marks "search-asked" when it asks the store) to the drawn
// results ("search-drawn", the list and counts written) and to the frame that shows them.

const { QUEUES, cacheOf, plantQueue } = require('../workspace-generator');

const SCRIPT_TIMEOUT_MS = 1800000;

// In the page: the search bar opened, `query` typed into it as one input, and the marks the page
// leaves around its search read once the answer has been drawn; then the frame that shows it. The
// field is emptied first, so that the query is a new search.
async function searchInPage(query) {
  const field = document.querySelector('[data-search-field]');
  if (document.querySelector('[data-search-bar]').hidden) document.querySelector('[data-open-search]').click();
  const type = (text) => {
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  type('');
  await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 50)));
  performance.clearMarks('search-asked');
  performance.clearMarks('search-drawn');
  type(query);
  while (performance.getEntriesByName('search-drawn').length === 0) await new Promise((done) => setTimeout(done, 1));
  const asked = performance.getEntriesByName('search-asked')[0].startTime;
  const drawn = performance.getEntriesByName('search-drawn')[0].startTime;
  await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  const shown = performance.now();
  return { drawn: drawn - asked, framed: shown - asked, status: document.querySelector('[data-search-status]').textContent };
}

async function pagePart({ actions, rounds }, queries) {
  const { startApp, removeProfile, changeStore, sqlText } = require('../../tests/e2e/support');
  const { median } = require('../common');
  let app = await startApp({ online: false });
  try {
    await plantQueue(app, actions, QUEUES.year);
    changeStore(app.profile, `UPDATE record SET json = json_set(json, '$.cache', json(${sqlText(JSON.stringify(cacheOf()))})) WHERE key = 'record';`);
    app = await app.restart({ online: false });
    await app.command('POST', '/timeouts', { script: SCRIPT_TIMEOUT_MS, pageLoad: SCRIPT_TIMEOUT_MS });
    await app.waitForStartup(undefined, SCRIPT_TIMEOUT_MS);
    const engine = await app.executeScript(() => navigator.userAgent);
    const searches = [];
    for (const query of queries) {
      const drawn = [];
      const framed = [];
      let status = '';
      // The first round warms the engine up.
      for (let round = 0; round <= rounds; round += 1) {
        const figures = await app.executeScript(searchInPage, query);
        if (round === 0) continue;
        drawn.push(figures.drawn);
        framed.push(figures.framed);
        status = figures.status;
      }
      searches.push({ query, ms: drawn, framedMs: framed, status });
      console.error(`"${query}": ${median(drawn).toFixed(1)} ms drawn, ${median(framed).toFixed(1)} ms to its frame (${status})`);
    }
    return { engine, searches };
  } finally {
    await app.quit();
    removeProfile(app.profile);
  }
}

module.exports = { pagePart };
