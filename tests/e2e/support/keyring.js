'use strict';
// The session tokens as the host keeps them: one Secret Service item per workspace and service,
// with the attributes application = ph.fernhold.groupware, workspace (the identifier in the
// workspace's record) and origin (the service that issued the token). readStoredToken() and
// clearStoredToken() match every item of the app; storeToken() plants an item as a version before
// workspace identifiers kept it (the application attribute alone); storedItems() lists them all.
// The sandbox gives the run its own unlocked keyring, so stories may plant, read and clear it
// freely.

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
  return storedItems().length;
}

// Every item of the app: [{ secret, attributes: { application, workspace, origin } }].
function storedItems() {
  // secret-tool writes each item's path, label and secret to standard output and its attributes to
  // standard error; unbuffered into one pipe, they come in the order written, item after item.
  const result = spawnSync('sh', ['-c', `stdbuf -o0 secret-tool search --all --unlock application ${APP_ID} 2>&1`],
    { encoding: 'utf8' });
  return result.stdout.split(/^\[/m).slice(1).map((block) => {
    const item = { attributes: {} };
    for (const line of block.split('\n')) {
      const match = /^(\S+) = (.*)$/.exec(line);
      if (!match) continue;
      if (match[1] === 'secret') item.secret = match[2];
      else if (match[1].startsWith('attribute.')) item.attributes[match[1].slice('attribute.'.length)] = match[2];
    }
    return item;
  });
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

// A Secret Service on the bus at `address` (one of startBusWithoutKeyring()'s) that never answers:
// a process takes the service's name and then stops, as a keyring hung on a prompt or swapped out
// does. Calls to it wait until D-Bus gives up on them (25 s each). Resolves with { close() }.
async function startSilentSecretService(address) {
  const script = [
    'import os, signal, sys',
    'from gi.repository import Gio, GLib',
    'bus = Gio.DBusConnection.new_for_address_sync(sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT'
      + ' | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)',
    "bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',"
      + " GLib.Variant('(su)', ('org.freedesktop.secrets', 4)), GLib.VariantType('(u)'), 0, -1, None)",
    "print('ready', flush=True)",
    'os.kill(os.getpid(), signal.SIGSTOP)',
  ].join('\n');
  const child = spawn('/usr/bin/python3', ['-c', script, address], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    child.once('exit', (code) => reject(new Error(`the silent Secret Service ended with ${code} before it took its name`)));
  });
  return {
    close() {
      // A stopped process still ends on SIGKILL.
      child.kill('SIGKILL');
    },
  };
}

module.exports = {
  APP_ID, readStoredToken, storeToken, clearStoredToken, countStoredItems, storedItems, startBusWithoutKeyring,
  startSilentSecretService,
};
