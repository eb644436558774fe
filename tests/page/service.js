"use strict";

// A signed-in page in front of a scripted service, for the sync stories.

const { withPage } = require("./harness.js");

const batchPath = "/offline/sync/actions";
const reconcilePath = "/offline/sync/actions?limit=200";
const statusPath = "/offline/status";

/**
 * Opens a page signed in with `token` (default "tok") on a workspace of `stored` with `queue`.
 * Once its start-up has ended, its service answers the batch (POST), the reconciliation and the
 * status request with `batch`, `reconcile` and `status` (request) => answer, and anything else, or
 * what it is not given, with an empty answer. The start-up's requests and writes are not in
 * page.requests and page.transactions. Other options go to the harness as they are.
 */
async function servicePage(t, { queue, stored, batch, reconcile, status, token = "tok", ...options }) {
  const answers = { [`POST ${batchPath}`]: batch, [`GET ${reconcilePath}`]: reconcile, [`GET ${statusPath}`]: status };
  let started = false;
  const page = await withPage(t, {
    ...options,
    token,
    stored: { ...stored, queue },
    service: (request) => {
      const url = new URL(request.url);
      const answer = started && answers[`${request.method} ${url.pathname}${url.search}`];
      return answer ? answer(request) : { body: {} };
    },
  });
  started = true;
  page.requests.length = 0;
  await page.window.brightloom.whenWritten();
  page.transactions.length = 0;
  return page;
}

module.exports = { servicePage, batchPath, reconcilePath, statusPath };
