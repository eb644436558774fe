'use strict';
// The session token as the host keeps it: one Secret Service item with the attribute
// application = ph.fernhold.groupware. The sandbox gives the run its own unlocked keyring, so
// stories may plant, read and clear it freely.

const { execFileSync, spawnSync } = require('node:child_process');

const APP_ID = 'ph.fernhold.groupware';

function readStoredToken() {
  // secret-tool exits 1 when nothing matches; that is "no token", not a failure.
  const result = spawnSync('secret-tool', ['lookup', 'application', APP_ID], { encoding: 'utf8' });
  if (result.error) throw result.error;
  return result.status === 0 ? result.stdout : '';
}

function storeToken(token) {
  execFileSync('secret-tool', ['store', '--label=Brightloom Groupware session token', 'application', APP_ID],
    { input: token, stdio: ['pipe', 'ignore', 'pipe'] });
}

function clearStoredToken() {
  spawnSync('secret-tool', ['clear', 'application', APP_ID], { stdio: 'ignore' });
}

// How many items the store holds for the app (storing the same token twice must leave one).
function countStoredItems() {
  const result = spawnSync('secret-tool', ['search', '--all', 'application', APP_ID], { encoding: 'utf8' });
  return (result.stdout.match(/^\[/gm) || []).length;
}

module.exports = { APP_ID, readStoredToken, storeToken, clearStoredToken, countStoredItems };
