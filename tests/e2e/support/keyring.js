'use strict';
// The session token as the host keeps it: one Secret Service item with the attribute
// application = ph.fernhold.groupware. The sandbox gives the run its own unlocked keyring, so
// stories may plant, read and clear it freely.

const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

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

// A session bus of its own on which no program offers the Secret Service and none can be started
// for it: a minimal desktop without a keyring. Resolves with { address, close() }; give the
// address to an app as DBUS_SESSION_BUS_ADDRESS.
async function startBusWithoutKeyring() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brightloom-bare-bus-'));
  const config = path.join(dir, 'session.conf');
  // No <servicedir> and no <standard_session_servicedirs/>: nothing is activated on demand.
  fs.writeFileSync(config, [
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"',
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">',
    '<busconfig>',
    '  <type>session</type>',
    `  <listen>unix:path=${path.join(dir, 'bus')}</listen>`,
    '  <policy context="default">',
    '    <allow send_destination="*" eavesdrop="true"/>',
    '    <allow eavesdrop="true"/>',
    '    <allow own="*"/>',
    '  </policy>',
    '</busconfig>',
    '',
  ].join('\n'));
  const daemon = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    daemon.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    daemon.once('error', reject);
    daemon.once('exit', (code) => reject(new Error(`dbus-daemon ended with ${code} before it listened`)));
  });
  return {
    address,
    close() {
      daemon.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { APP_ID, readStoredToken, storeToken, clearStoredToken, countStoredItems, startBusWithoutKeyring };
