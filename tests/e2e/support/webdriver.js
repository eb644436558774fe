'use strict';
// A small W3C WebDriver client over node's http module: just the commands our stories use.
// Every command is one JSON request to the driver; errors come back as WebDriverError with the
// driver's own error code ("no such element", "no such alert", ...) so a story can tell them apart.

const http = require('node:http');

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

class WebDriverError extends Error {
  constructor(code, message, command) {
    super(`${command}: ${code}: ${message}`);
    this.name = 'WebDriverError';
    this.code = code;
  }
}

function request(baseUrl, method, path, body) {
  const url = new URL(path, baseUrl);
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(url, {
      method,
      headers: payload === undefined ? {} : {
        'Content-Type': 'application/json; charset=utf-8',
        'Content-Length': Buffer.byteLength(payload),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed;
        try {
          parsed = text ? JSON.parse(text) : {};
        } catch {
          reject(new WebDriverError('invalid response', text.slice(0, 200), `${method} ${path}`));
          return;
        }
        const value = parsed && parsed.value;
        // A W3C driver reports every error with an HTTP error status. A script's own result may
        // well be a record with an "error" member (a queued action has one), which is no error.
        if (res.statusCode >= 400) {
          reject(new WebDriverError(value && value.error || `HTTP ${res.statusCode}`,
            value && value.message || text.slice(0, 200), `${method} ${path}`));
          return;
        }
        resolve(value);
      });
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// A script may be given as a function: it is sent as its source and called with the arguments,
// so stories read like plain JavaScript instead of strings.
function scriptSource(script) {
  return typeof script === 'function' ? `return (${script}).apply(null, arguments);` : script;
}

// The async variant hands the function a callback as its last argument: the function may instead
// return a promise, whose value (or error text) goes to that callback.
function asyncScriptSource(script) {
  if (typeof script !== 'function') return script;
  return `const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    Promise.resolve().then(() => (${script}).apply(null, args))
      .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error && error.stack || error) }));`;
}

class Element {
  constructor(session, id, selector) {
    this.session = session;
    this.id = id;
    this.selector = selector;
  }

  toJSON() {
    return { [ELEMENT_KEY]: this.id };
  }

  command(method, suffix, body) {
    return this.session.command(method, `/element/${this.id}${suffix}`, body);
  }

  click() { return this.command('POST', '/click', {}); }
  clear() { return this.command('POST', '/clear', {}); }
  sendKeys(text) { return this.command('POST', '/value', { text: String(text) }); }
  text() { return this.command('GET', '/text'); }
  property(name) { return this.command('GET', `/property/${encodeURIComponent(name)}`); }
  attribute(name) { return this.command('GET', `/attribute/${encodeURIComponent(name)}`); }
  css(name) { return this.command('GET', `/css/${encodeURIComponent(name)}`); }
  rect() { return this.command('GET', '/rect'); }
  isDisplayed() { return this.command('GET', '/displayed'); }
  isEnabled() { return this.command('GET', '/enabled'); }
  tagName() { return this.command('GET', '/name'); }

  async find(css) {
    const value = await this.command('POST', '/element', { using: 'css selector', value: css });
    return new Element(this.session, value[ELEMENT_KEY], css);
  }

  async findAll(css) {
    const values = await this.command('POST', '/elements', { using: 'css selector', value: css });
    return values.map((value) => new Element(this.session, value[ELEMENT_KEY], css));
  }
}

class Session {
  constructor(baseUrl, id, capabilities) {
    this.baseUrl = baseUrl;
    this.id = id;
    this.capabilities = capabilities;
  }

  static async create(baseUrl, capabilities) {
    const value = await request(baseUrl, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(baseUrl, value.sessionId, value.capabilities);
  }

  command(method, suffix, body) {
    return request(this.baseUrl, method, `/session/${this.id}${suffix}`, body);
  }

  navigate(url) { return this.command('POST', '/url', { url }); }
  url() { return this.command('GET', '/url'); }
  title() { return this.command('GET', '/title'); }
  refresh() { return this.command('POST', '/refresh', {}); }
  back() { return this.command('POST', '/back', {}); }

  async find(css) {
    const value = await this.command('POST', '/element', { using: 'css selector', value: css });
    return new Element(this, value[ELEMENT_KEY], css);
  }

  async findAll(css) {
    const values = await this.command('POST', '/elements', { using: 'css selector', value: css });
    return values.map((value) => new Element(this, value[ELEMENT_KEY], css));
  }

  // Elements are chosen by their data-* hooks: hook('route', 'settings') finds [data-route="settings"].
  hook(name, value) { return this.find(hookSelector(name, value)); }
  hooks(name, value) { return this.findAll(hookSelector(name, value)); }

  async activeElement() {
    const value = await this.command('GET', '/element/active');
    return new Element(this, value[ELEMENT_KEY], ':focus');
  }

  executeScript(script, ...args) {
    return this.command('POST', '/execute/sync', { script: scriptSource(script), args });
  }

  async executeAsyncScript(script, ...args) {
    const value = await this.command('POST', '/execute/async', { script: asyncScriptSource(script), args });
    if (typeof script !== 'function') return value;
    if (!value.ok) throw new Error(`script failed in the page: ${value.error}`);
    return value.value;
  }

  alertText() { return this.command('GET', '/alert/text'); }
  acceptAlert() { return this.command('POST', '/alert/accept', {}); }
  dismissAlert() { return this.command('POST', '/alert/dismiss', {}); }
  sendAlertText(text) { return this.command('POST', '/alert/text', { text: String(text) }); }

  windowRect() { return this.command('GET', '/window/rect'); }
  setWindowRect(rect) { return this.command('POST', '/window/rect', rect); }
  maximize() { return this.command('POST', '/window/maximize', {}); }

  async screenshot() {
    return Buffer.from(await this.command('GET', '/screenshot'), 'base64');
  }

  delete() { return this.command('DELETE', '', undefined); }
}

function hookSelector(name, value) {
  const attribute = `data-${name}`;
  return value === undefined ? `[${attribute}]` : `[${attribute}="${String(value).replace(/["\\]/g, '\\$&')}"]`;
}

module.exports = { Session, Element, WebDriverError, hookSelector, request, ELEMENT_KEY };
