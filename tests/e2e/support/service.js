'use strict';
// A stand-in for the groupware service's offline API, small enough to read in one sitting.
//
// It answers the four endpoints the page calls, with CORS for the page origin only, and records
// every request. By default it behaves like a plausible service: any e-mail and password sign in,
// the status and sync endpoints want a token it issued, a sync batch answers one result per action
// ("pending_provider" unless told otherwise), and the list endpoint returns what it has recorded.
// A story changes that with answerNext (the next answer of one endpoint, a redirect among them),
// onAction (the result for matching actions) and confirm (the provider later confirms an action).
//
// A misbehaving service, for the stories of a bad network: answerNext takes `hang: true` (the
// request is read and never answered, until the service closes), `delay` (answer late), any
// `status` with `headers` (such as { 'Retry-After': '1' }, which every answer exposes to the page
// through Access-Control-Expose-Headers). refuseSync(answer) answers every batch so until
// refuseSync(null); bodyLimit(bytes) refuses larger requests with 413, as a proxy's body limit does.
//
// By hand: node tests/e2e/support/service.js --port 8787

const http = require('node:http');
const crypto = require('node:crypto');

const PAGE_ORIGIN = 'brightloom://localhost';

const ENDPOINTS = {
  login: { method: 'POST', path: '/offline/auth/login' },
  status: { method: 'GET', path: '/offline/status' },
  sync: { method: 'POST', path: '/offline/sync/actions' },
  list: { method: 'GET', path: '/offline/sync/actions' },
};

function endpointOf(method, pathname) {
  return Object.keys(ENDPOINTS).find((name) =>
    ENDPOINTS[name].method === method && ENDPOINTS[name].path === pathname);
}

function corsHeaders() {
  return {
    'Access-Control-Allow-Origin': PAGE_ORIGIN,
    'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    'Access-Control-Allow-Headers': 'Authorization, Content-Type',
    'Access-Control-Expose-Headers': 'Retry-After',
    'Vary': 'Origin',
  };
}

function wait(delay) {
  if (!delay) return Promise.resolve();
  return typeof delay === 'number' ? new Promise((resolve) => setTimeout(resolve, delay)) : Promise.resolve(delay);
}

class TestService {
  constructor() {
    this.requests = [];
    this.tokens = new Set();
    this.results = new Map(); // clientActionId → the latest action result
    this.scripted = { login: [], status: [], sync: [], list: [] };
    this.actionRules = [];
    this.waiters = [];
    this.account = { name: 'Ada Lovelace', email: 'ada@fernhold.ph' };
    this.nextId = 1;
    this.syncRefusal = null;
    this.maxBodyBytes = Infinity;
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => {
        this.port = this.server.address().port;
        this.url = `http://127.0.0.1:${this.port}`;
        resolve(this);
      });
    });
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  // The next request to `endpoint` (login, status, sync, list) gets this answer instead of the
  // default one: { status = 200, body (an object sent as JSON), raw (text sent as it is, for
  // answers that are not JSON), redirect (an address: a 307 to it, with the CORS headers, so that
  // the page may read that it was redirected), delay (milliseconds, or a promise to wait for),
  // headers (added to the answer), hang (true: never answer) }.
  // Queued answers are used in order. With only `delay`, the default answer is sent after waiting.
  answerNext(endpoint, answer) {
    if (!this.scripted[endpoint]) throw new Error(`unknown endpoint ${endpoint}`);
    this.scripted[endpoint].push(answer);
    return this;
  }

  // Actions matched by `match` (an action type, a clientActionId, or a function of the request's
  // action entry) get `fields` merged into their result in sync answers: { status: 'skipped' },
  // { status: undefined } for a result without status, { error: 'Mailbox full.' }.
  // `fields` = null leaves matching actions out of the answer altogether.
  onAction(match, fields) {
    const test = typeof match === 'function' ? match
      : (action) => action.type === match || action.clientActionId === match;
    this.actionRules.push({ test, fields });
    return this;
  }

  // The provider confirms an action: from now on the list endpoint reports it "synced" (plus any
  // fields given). Actions are named by clientActionId, or by type for the newest of that type.
  confirm(actionIdOrType, fields = {}) {
    const entry = this.results.get(actionIdOrType)
      || [...this.results.values()].reverse().find((result) => result.type === actionIdOrType);
    if (!entry) throw new Error(`the service has seen no action ${actionIdOrType}`);
    Object.assign(entry.result, {
      status: 'synced',
      providerStatus: 'delivered',
      providerConfirmedAt: new Date().toISOString(),
      error: undefined,
      providerLastError: undefined,
      result: { message: 'Confirmed by provider.' },
    }, fields);
    return entry.result;
  }

  // Every batch gets `answer` (as answerNext takes it) until refuseSync(null); answers queued with
  // answerNext come first.
  refuseSync(answer) {
    this.syncRefusal = answer;
    return this;
  }

  // Requests whose body is longer than `bytes` are refused with 413 and not looked at.
  bodyLimit(bytes = Infinity) {
    this.maxBodyBytes = bytes;
    return this;
  }

  // Makes a token valid, as if the service had issued it (for a token planted in the keyring).
  acceptToken(token) {
    this.tokens.add(token);
    return this;
  }

  revokeTokens() {
    this.tokens.clear();
    return this;
  }

  requestsTo(endpoint) {
    const { method, path } = ENDPOINTS[endpoint];
    return this.requests.filter((r) => r.method === method && r.pathname === path);
  }

  // Resolves with the request once `endpoint` has received `count` requests in all.
  waitForRequest(endpoint, { count = 1, timeout = 15000 } = {}) {
    return new Promise((resolve, reject) => {
      let timer;
      const waiter = () => {
        const seen = this.requestsTo(endpoint);
        if (seen.length < count) return false;
        clearTimeout(timer);
        resolve(seen[count - 1]);
        return true;
      };
      if (waiter()) return;
      timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`the service saw ${this.requestsTo(endpoint).length} ${endpoint} request(s), not ${count}`));
      }, timeout);
      this.waiters.push(waiter);
    });
  }

  async handle(req, res) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const rawBody = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://127.0.0.1');
    let body;
    try {
      body = rawBody ? JSON.parse(rawBody) : undefined;
    } catch {
      body = undefined;
    }
    const record = {
      method: req.method, path: req.url, pathname: url.pathname, query: Object.fromEntries(url.searchParams),
      headers: req.headers, body, rawBody, at: new Date().toISOString(),
    };
    this.requests.push(record);
    this.waiters = this.waiters.filter((waiter) => !waiter());

    if (req.method === 'OPTIONS') {
      res.writeHead(204, { ...corsHeaders(), 'Access-Control-Max-Age': '0' });
      res.end();
      return;
    }

    const endpoint = endpointOf(req.method, url.pathname);
    let scripted = endpoint && this.scripted[endpoint].shift();
    if (!scripted && endpoint === 'sync' && this.syncRefusal) scripted = this.syncRefusal;
    // A request read whole and never answered: the connection stays open until the service closes.
    if (scripted && scripted.hang) return;
    await wait(scripted && scripted.delay);
    let answer;
    if (Buffer.byteLength(rawBody) > this.maxBodyBytes) {
      answer = { status: 413, body: { error: 'The request is larger than this service takes.' } };
    } else if (scripted && scripted.redirect !== undefined) {
      answer = { status: 307, redirect: scripted.redirect };
    } else if (scripted && (scripted.status !== undefined || scripted.body !== undefined || scripted.raw !== undefined)) {
      answer = { status: scripted.status ?? 200, body: scripted.body, raw: scripted.raw, headers: scripted.headers };
    } else if (endpoint) {
      answer = this[endpoint](record);
    } else {
      answer = { status: 404, body: { error: `No such endpoint: ${req.method} ${url.pathname}` } };
    }
    this.send(res, answer);
  }

  send(res, { status, body, raw, redirect, headers = {} }) {
    if (res.destroyed) return;
    if (redirect !== undefined) {
      res.writeHead(status, { ...corsHeaders(), Location: redirect });
      res.end();
      return;
    }
    if (raw !== undefined) {
      res.writeHead(status, { ...corsHeaders(), ...headers, 'Content-Type': 'text/html; charset=utf-8' });
      res.end(raw);
      return;
    }
    res.writeHead(status, { ...corsHeaders(), ...headers, 'Content-Type': 'application/json; charset=utf-8' });
    res.end(body === undefined ? '' : JSON.stringify(body));
  }

  bearer(record) {
    const match = /^Bearer (.+)$/.exec(record.headers.authorization || '');
    return match && this.tokens.has(match[1]) ? match[1] : null;
  }

  unauthorized() {
    return { status: 401, body: { error: 'Your Brightloom session has expired. Sign in again.' } };
  }

  accountAnswer(device) {
    return {
      user: { name: this.account.name, email: this.account.email },
      account: { name: this.account.name, fernholdEmail: this.account.email },
      services: { mail: true, suite: true, chat: true, calendar: true, contacts: true },
      mailAccounts: [{ email: this.account.email, primary: true }],
      device,
    };
  }

  login(record) {
    const request = record.body || {};
    if (!request.email || !request.password) {
      return { status: 400, body: { error: 'Enter your Brightloom ID and password.' } };
    }
    const token = `brt-${crypto.randomBytes(12).toString('hex')}`;
    this.tokens.add(token);
    this.account = { ...this.account, email: request.email };
    return {
      status: 200,
      body: {
        offlineToken: token,
        ...this.accountAnswer({
          id: `device-${this.nextId++}`,
          deviceName: request.deviceName,
          platform: request.platform,
          appVersion: request.appVersion,
        }),
      },
    };
  }

  status(record) {
    return this.bearer(record) ? { status: 200, body: this.accountAnswer() } : this.unauthorized();
  }

  sync(record) {
    if (!this.bearer(record)) return this.unauthorized();
    const actions = record.body && Array.isArray(record.body.actions) ? record.body.actions : [];
    const results = [];
    for (const action of actions) {
      let result = {
        clientActionId: action.clientActionId,
        id: this.results.get(action.clientActionId)?.result.id || `srv-${this.nextId++}`,
        status: 'pending_provider',
        providerStatus: 'queued',
        providerAttemptCount: 0,
        providerNextRunAt: new Date(Date.now() + 5 * 60 * 1000).toISOString(),
        result: { message: 'Accepted for the provider.' },
      };
      let omitted = false;
      for (const rule of this.actionRules) {
        if (!rule.test(action)) continue;
        if (rule.fields === null) omitted = true;
        else result = { ...result, ...rule.fields };
      }
      if (omitted) continue;
      this.results.set(action.clientActionId, { type: action.type, result });
      results.push(result);
    }
    return { status: 200, body: { results: JSON.parse(JSON.stringify(results)), serverTime: new Date().toISOString() } };
  }

  list(record) {
    if (!this.bearer(record)) return this.unauthorized();
    const limit = Number(record.query.limit) || 200;
    const actions = [...this.results.values()].reverse().slice(0, limit).map((entry) => entry.result);
    return { status: 200, body: { actions: JSON.parse(JSON.stringify(actions)), serverTime: new Date().toISOString() } };
  }
}

async function startService({ port = 0 } = {}) {
  return new TestService().listen(port);
}

module.exports = { startService, TestService, PAGE_ORIGIN, ENDPOINTS };

if (require.main === module) {
  const index = process.argv.indexOf('--port');
  const port = index > 0 ? Number(process.argv[index + 1]) : 0;
  startService({ port }).then((service) => {
    console.log(`Test service listening on ${service.url}`);
    console.log(`In the app: Settings → API base URL → ${service.url}, then sign in with any ID and password.`);
    service.server.on('request', (req) => console.log(`${new Date().toISOString()} ${req.method} ${req.url}`));
  });
}
