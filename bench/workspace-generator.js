'use strict';
// The queues the benchmarks work on, made in one place and planted where the app keeps them: the
// host's SQLite database (workspace.sqlite3 in the app's data folder), written beside the running
// app by Debian's sqlite3 program in one transaction, through its standard input
// (tests/e2e/support/store.js). The page reads the database only when it starts, so a plant is
// followed by a reload or a restart of the app; the record (settings, session, device) is left as
// it is, and every stored action is replaced.
//
//   await plantQueue(app, count, QUEUES.year)   resolves with { count, bytes, ms }
//   actionsOf(count, shape)                     the actions alone, newest first
//
// What a shape says:
//
//   kinds     'every': the seven kinds a user queues (mail drafts, chat messages, events, contacts,
//             file index refreshes, row openings, settings), in turn;
//             'messages': mail drafts of everyday size, every fourth a chat message instead
//   text      'latin1', or 'beyond-latin1': text outside Latin-1 in every payload ("Grüße", "€", an
//             emoji), with 'every' only
//   statuses  'cycle': waiting, waiting for the provider (with a next check), confirmed (with a
//             confirmation time and a result message), failed (with an error), in turn;
//             'aged': the oldest `completeShare` of them confirmed, as a queue nobody cleared for a
//             year; of the rest every third waits for the provider, the others wait;
//             'waiting': every one waits for the worker, unsent
//   ids       'fixed': from the action's time and place, the same in every plant;
//             'fresh': as the page names a new action (its type, the time, hex digits), new at
//             every plant, so that a service that saw earlier ones takes these as new
//   created   'minutes': one a minute back from 2026-03-14 08:00 UTC; 'now': all at once, now
//
// Every action gets a seq from `count` for the newest down to 1, and is stored with the same id,
// seq and status in its columns as in its JSON, as the host stores what the page hands it; the
// host's triggers keep its tally of them. Imported files are never made: each carries its whole file.

const crypto = require('node:crypto');

// The queues of the benchmarks: a long queue of everything (render-bench.js), a year of work
// (capacity-bench.js, list-bench.js) and unsent messages (sync-bench.js).
const QUEUES = {
  everyday: { kinds: 'every', text: 'latin1', statuses: 'cycle', ids: 'fixed', created: 'minutes' },
  year: { kinds: 'every', text: 'beyond-latin1', statuses: 'aged', completeShare: 0.9, ids: 'fixed', created: 'minutes' },
  messages: { kinds: 'messages', text: 'latin1', statuses: 'waiting', ids: 'fresh', created: 'now' },
};

// Rows per INSERT statement: a statement of a few hundred kilobytes, parsed at once, and all of
// them in the one transaction.
const ROWS_PER_STATEMENT = 500;

const WORDS = {
  latin1: {
    kinds: [
      ['mail.draft.send', (i) => ({ to: `colleague${i}@example.com`, subject: `Quarterly figures, part ${i}`, body: 'Here are the numbers we talked about; the second sheet has the regional split.' })],
      ['chat.message.send', (i) => ({ room: 'Brightloom team chat', message: `Running ten minutes late for the ${i} o'clock call.` })],
      ['calendar.create', (i) => ({ id: `event-${1765000000000 + i}`, title: `Design review ${i}`, when: 'Pending date', detail: 'Created locally and queued for calendar sync.' })],
      ['contacts.create', (i) => ({ id: `contact-${1765000000000 + i}`, name: `Contact ${i}`, email: `contact${i}@example.com` })],
      ['files.refresh', () => ({ source: 'desktop-ui' })],
      ['open.Documents', () => ({ source: 'desktop-ui' })],
      ['settings.update', () => ({ offlineCache: true, autoSync: true, timeTheme: true })],
    ],
    confirmed: 'Accepted by the provider',
  },
  'beyond-latin1': {
    kinds: [
      ['mail.draft.send', (i) => ({ to: `kollegin${i}@example.com`, subject: `Grüße zum Quartal ${i} – Zahlen in €`, body: 'Anbei die Zahlen 📊; das zweite Blatt hat die Aufteilung nach Regionen. Viele Grüße' })],
      ['chat.message.send', (i) => ({ room: 'Brightloom team chat', message: `Ich komme zehn Minuten später zum Termin um ${i % 24} Uhr 🚆` })],
      ['calendar.create', (i) => ({ id: `event-${1765000000000 + i}`, title: `Entwurfsprüfung ${i} ✏️`, when: 'Pending date', detail: 'Created locally and queued for calendar sync.' })],
      ['contacts.create', (i) => ({ id: `contact-${1765000000000 + i}`, name: `Zoë Müller ${i}`, email: `zoe${i}@example.com` })],
      ['files.refresh', () => ({ source: 'desktop-ui', folder: 'Dokumente – 2026' })],
      ['open.Dokumente für 2026 €', () => ({ source: 'desktop-ui', title: 'Dokumente für 2026 €' })],
      ['settings.update', () => ({ offlineCache: true, autoSync: true, timeTheme: true, note: 'Geändert unterwegs 🚆' })],
    ],
    confirmed: 'Vom Anbieter bestätigt ✓',
  },
};

const MESSAGE_BODY = 'Hello team,\n\nPlease find the numbers for this quarter below. '.repeat(4);
const MESSAGES = [
  ['mail.draft.send', (i) => ({ to: `colleague${i}@fernhold.ph`, subject: `Quarterly numbers ${i}`, body: MESSAGE_BODY })],
  ['chat.message.send', (i) => ({ room: 'Brightloom team chat', message: `Message ${i}: on my way.` })],
];

// The actions of a queue of `count`, newest first (index 0 is the newest, with seq `count`).
function actionsOf(count, shape) {
  const words = WORDS[shape.text];
  const kindOf = shape.kinds === 'messages' ? (i) => MESSAGES[i % 4 === 3 ? 1 : 0] : (i) => words.kinds[i % words.kinds.length];
  const start = Date.parse('2026-03-14T08:00:00.000Z');
  const now = new Date().toISOString();
  // The page names an action by its type, the time and random hex digits; here the digits are one
  // plant's own and the action's place, so no two are alike.
  const stamp = Date.now();
  const nonce = crypto.randomBytes(4).toString('hex');
  const hex = (i) => (i * 2654435761 % 4294967296).toString(16);
  const createdAt = (i) => (shape.created === 'now' ? now : new Date(start - i * 60000).toISOString());
  const pending = (i) => ({
    status: 'pending_provider', serverActionId: `srv-${i}`, providerStatus: 'waiting_for_provider', providerAttemptCount: 2,
    providerNextRunAt: new Date(start + 3600000).toISOString(), result: {}, error: '',
  });
  const statusOf = {
    cycle: (i) => [
      {},
      pending(i),
      { status: 'complete', serverActionId: `srv-${i}`, providerStatus: 'confirmed', providerConfirmedAt: new Date(start + 60000).toISOString(), result: { message: words.confirmed }, error: '' },
      { status: 'sync-failed', error: 'Brightloom request failed with 503.' },
    ][i % 4],
    aged: (i) => {
      if (i >= count * (1 - shape.completeShare)) {
        const confirmedAt = new Date(start - i * 60000 + 30000).toISOString();
        return { status: 'complete', serverActionId: `srv-${i}`, providerStatus: 'confirmed', providerConfirmedAt: confirmedAt, syncedAt: confirmedAt, result: { message: words.confirmed }, error: '' };
      }
      return i % 3 === 1 ? pending(i) : {};
    },
    waiting: () => ({}),
  }[shape.statuses];
  return Array.from({ length: count }, (_, i) => {
    const [type, payload] = kindOf(i);
    const name = shape.ids === 'fixed' ? `${type}-${start - i * 60000}-${hex(i)}` : `${type}-${stamp}-${nonce}${i.toString(16)}`;
    return Object.assign({
      id: `${name}a`,
      clientActionId: `${name}b`,
      type,
      payload: payload(i),
      status: 'queued-awaiting-worker',
      createdAt: createdAt(i),
      seq: count - i,
    }, statusOf(i));
  });
}

// The SQL that replaces every stored action with these, for one transaction.
function plantSql(actions, sqlText) {
  const statements = ['DELETE FROM actions;'];
  for (let first = 0; first < actions.length; first += ROWS_PER_STATEMENT) {
    const rows = actions.slice(first, first + ROWS_PER_STATEMENT)
      .map((action) => `(${sqlText(action.id)},${action.seq},${sqlText(action.status)},${sqlText(JSON.stringify(action))})`);
    statements.push(`INSERT INTO actions(id, seq, status, json) VALUES\n${rows.join(',\n')};`);
  }
  return statements.join('\n');
}

// Plants a queue into the app's database once the page's own writes have ended (a write of the page
// would otherwise wait behind the plant's lock). Reload or restart the app afterwards: the page
// holds what it read at its start, and the seqs of its next actions come from there.
async function plantQueue(app, count, shape) {
  const { changeStore, sqlText } = require('../tests/e2e/support/store');
  const started = Date.now();
  const sql = plantSql(actionsOf(count, shape), sqlText);
  await app.whenWritten();
  changeStore(app.profile, sql);
  return { count, bytes: Buffer.byteLength(sql), ms: Date.now() - started };
}

// A full cache: the record's cached lists as a year of use leaves them, newest first, with the
// same text outside Latin-1 as the year's actions. Sizes per list.
const FULL_CACHE = { mail: 2000, files: 2000, rooms: 200, calendar: 2000, contacts: 2000 };

function cacheOf(sizes = FULL_CACHE) {
  const list = (name, make) => Array.from({ length: sizes[name] ?? 0 }, (_, i) => make(i));
  return {
    mail: list('mail', (i) => ({ id: `mail-${i}`, from: i % 2 ? `Zoë Müller ${i}` : `Café Nord ${i}`, subject: `Besprechung Nummer ${i} – Entwürfe`, preview: 'Bitte bestätigen Sie den Termin; die Unterlagen folgen.' })),
    files: list('files', (i) => ({ id: `file-${i}`, name: `Bericht ${i} Prüfung.odt`, type: 'file', size: '24 KB', modified: 'Local workspace' })),
    rooms: list('rooms', (i) => ({ id: `room-${i}`, name: `Projektraum ${i}`, description: 'Abstimmung für das Quartal; Anrufe über Chat/Meet.' })),
    calendar: list('calendar', (i) => ({ id: `event-${i}`, title: `Entwurfsprüfung ${i}`, when: 'Pending date', detail: 'Raum 4, Erdgeschoß' })),
    contacts: list('contacts', (i) => ({ id: `contact-${i}`, name: `Renée Dubois ${i}`, email: `renee${i}@example.com` })),
  };
}

module.exports = { QUEUES, FULL_CACHE, actionsOf, cacheOf, plantQueue };
