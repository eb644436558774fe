'use strict';
// The desktop's own services on the sandbox's session bus, stood in with python3-dbusmock:
//
// - the Settings portal: the sandbox starts one for the whole run (settings_portal.py); a story
//   switches its color-scheme with setColorScheme(value) (0 none, 1 dark, 2 light) and its version
//   with setPortalVersion(n), and puts both back with resetPortal().
// - the notification daemon: startNotificationDaemon() starts dbusmock's template for one story
//   and resolves with { notifications(), closed(), invoke(id, action), close() }.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { waitFor } = require('./wait');

// The system's python, which has python3-dbusmock (the one on PATH may not).
const PYTHON = '/usr/bin/python3';
const PORTAL = ['--dest', 'org.freedesktop.portal.Desktop', '--object-path', '/org/freedesktop/portal/desktop'];
const NOTIFICATIONS = ['--dest', 'org.freedesktop.Notifications', '--object-path', '/org/freedesktop/Notifications'];

function busCall(target, method, ...args) {
  return execFileSync('gdbus', ['call', '--session', ...target, '--method', method, ...args.map(String)],
    { encoding: 'utf8', timeout: 5000 });
}

function setColorScheme(value) {
  busCall(PORTAL, 'org.freedesktop.DBus.Mock.SetColorScheme', value);
}

function setPortalVersion(version) {
  busCall(PORTAL, 'org.freedesktop.DBus.Mock.SetVersion', version);
}

function resetPortal() {
  setPortalVersion(1);
  setColorScheme(0);
}

function nameOwned(name) {
  const answer = busCall(['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus'],
    'org.freedesktop.DBus.NameHasOwner', name);
  return /true/.test(answer);
}

// One Notify call from the daemon's log: "<time> Notify "app" 0 "icon" "summary" "body" [...] {...} -1".
function parseNotify(line) {
  const texts = [...line.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((match) => match[1]);
  return { appName: texts[0], icon: texts[1], summary: texts[2], body: texts[3], line };
}

async function startNotificationDaemon() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'brightloom-notifications-'));
  const log = path.join(folder, 'calls.log');
  const child = spawn(PYTHON, ['-m', 'dbusmock', '--session', '--template', 'notification_daemon', '-l', log],
    { stdio: 'ignore' });
  await waitFor(() => nameOwned('org.freedesktop.Notifications'), { what: 'the notification daemon stand-in' });
  const calls = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  return {
    // Every notification shown so far, in order: { appName, icon, summary, body, line }.
    notifications: () => calls().filter((line) => / Notify /.test(line)).map(parseNotify),
    calls,
    // The ids of every notification withdrawn so far.
    closed: () => calls().filter((line) => / CloseNotification /.test(line)).map((line) => Number(line.split(' ').pop())),
    // The daemon's answer to the user clicking the notification (action "default") or one of its buttons.
    invoke(id, action = 'default') {
      busCall(NOTIFICATIONS, 'org.freedesktop.DBus.Mock.EmitSignal', 'org.freedesktop.Notifications', 'ActionInvoked',
        'us', `[<uint32 ${id}>, <'${action}'>]`);
    },
    async close() {
      child.kill();
      await waitFor(() => child.exitCode !== null || child.signalCode !== null, { what: 'the notification daemon to end' });
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

module.exports = { setColorScheme, setPortalVersion, resetPortal, startNotificationDaemon };
