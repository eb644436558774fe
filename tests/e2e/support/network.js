'use strict';
// Online and offline for real. The whole e2e run lives in a network namespace of its own
// (run-in-sandbox.sh). With only `lo` up the engine's network monitor reports no connection;
// a veth pair that stays inside the namespace plus a default route makes it report one. Loopback
// works either way, so the test service stays reachable while the page believes it is offline.
// 192.0.2.0/24 is a documentation range: no packet leaves the namespace.

const { execFileSync } = require('node:child_process');

function namespace() {
  const name = process.env.BRIGHTLOOM_E2E_NETNS;
  if (!name) {
    // Without the sandbox these commands would change the machine's own routing table.
    throw new Error('not inside the e2e sandbox: run the stories through tests/e2e/support/run-in-sandbox.sh (scripts/test e2e)');
  }
  return name;
}

function ip(...args) {
  return execFileSync('ip', ['netns', 'exec', namespace(), 'ip', ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

function isOnline() {
  return ip('route', 'show', 'default').trim() !== '';
}

function setOnline(online) {
  const hasVeth = ip('-o', 'link', 'show').includes('veth0');
  if (online) {
    if (!hasVeth) {
      ip('link', 'add', 'veth0', 'type', 'veth', 'peer', 'name', 'veth1');
      ip('link', 'set', 'veth0', 'up');
      ip('link', 'set', 'veth1', 'up');
      ip('addr', 'add', '192.0.2.10/24', 'dev', 'veth0');
    }
    if (!isOnline()) ip('route', 'add', 'default', 'via', '192.0.2.11', 'dev', 'veth0');
  } else if (hasVeth) {
    // Deleting one end removes the pair and the route through it: only lo is left.
    ip('link', 'del', 'veth0');
  }
}

function inSandbox() {
  return Boolean(process.env.BRIGHTLOOM_E2E_NETNS);
}

module.exports = { setOnline, isOnline, inSandbox };
