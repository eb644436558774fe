'use strict';
// The queues the benchmarks work on, made in one place: queueInPage runs inside the page (hand it to
// executeAsyncScript with a count and one of QUEUES, or a shape of your own) and resolves with the
// number of actions it made. What a shape says:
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
//   ids       'page': named as the page names a new action (makeActionId: time and random digits);
//             'fixed': from the action's time and place, the same in every run
//   seq       'none'; 'page': above every stored action, as the page numbers a new one (nextSeq);
//             'count': from `count` for the newest down to 1
//   created   'minutes': one a minute back from 2026-03-14 08:00 UTC; 'now': all at once, now
//   into      'memory': the page's queue, in place of what it held (`commit`: also written and
//             drawn, as a change is); 'database': written straight into the workspace database in
//             chunks of 5,000 actions, one transaction each, below what is there (the workspace
//             record is left as it is; a reload then starts the page on it)
//
// Imported files are never made: each carries its whole file.

// The queues of the benchmarks: a long queue of everything (render-bench.js), a year of work
// (capacity-bench.js, list-bench.js) and unsent messages (sync-bench.js).
const QUEUES = {
  everyday: { kinds: 'every', text: 'latin1', statuses: 'cycle', ids: 'page', seq: 'none', created: 'minutes', into: 'memory', commit: false },
  year: { kinds: 'every', text: 'beyond-latin1', statuses: 'aged', completeShare: 0.9, ids: 'fixed', seq: 'count', created: 'minutes', into: 'database' },
  messages: { kinds: 'messages', text: 'latin1', statuses: 'waiting', ids: 'page', seq: 'page', created: 'now', into: 'memory', commit: true },
};

async function queueInPage(count, shape) {
  const words = {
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
  }[shape.text];
  const body = 'Hello team,\n\nPlease find the numbers for this quarter below. '.repeat(4);
  const kinds = shape.kinds === 'messages'
    ? [
      ['mail.draft.send', (i) => ({ to: `colleague${i}@fernhold.ph`, subject: `Quarterly numbers ${i}`, body })],
      ['chat.message.send', (i) => ({ room: 'Brightloom team chat', message: `Message ${i}: on my way.` })],
    ]
    : words.kinds;
  const kindOf = shape.kinds === 'messages' ? (i) => kinds[i % 4 === 3 ? 1 : 0] : (i) => kinds[i % kinds.length];

  const { makeActionId } = await import('./queue-rules.mjs');
  const { nextSeq } = await import('./storage.mjs');
  const start = Date.parse('2026-03-14T08:00:00.000Z');
  const now = new Date().toISOString();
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
  const action = (i) => {
    const [type, payload] = kindOf(i);
    const fixed = `${type}-${start - i * 60000}-${hex(i)}`;
    const entry = {
      id: shape.ids === 'fixed' ? `${fixed}a` : makeActionId(type),
      clientActionId: shape.ids === 'fixed' ? `${fixed}b` : makeActionId(type),
      type,
      payload: payload(i),
      status: 'queued-awaiting-worker',
      createdAt: createdAt(i),
    };
    if (shape.seq === 'page') entry.seq = nextSeq();
    else if (shape.seq === 'count') entry.seq = count - i;
    return Object.assign(entry, statusOf(i));
  };

  if (shape.into === 'memory') {
    const { state } = await import('./state.mjs');
    state.queue = Array.from({ length: count }, (_, i) => action(i));
    if (shape.commit) (await import('./workspace.mjs')).commit();
    return state.queue.length;
  }
  const database = await new Promise((resolve, reject) => {
    const request = indexedDB.open('brightloom.groupware');
    request.onerror = () => reject(request.error);
    request.onsuccess = () => resolve(request.result);
  });
  const chunk = 5000;
  for (let first = 0; first < count; first += chunk) {
    await new Promise((done, fail) => {
      const transaction = database.transaction('queue', 'readwrite');
      const queue = transaction.objectStore('queue');
      for (let i = first; i < Math.min(count, first + chunk); i += 1) {
        const entry = action(i);
        queue.put(entry, entry.id);
      }
      transaction.oncomplete = done;
      transaction.onabort = () => fail(transaction.error);
    });
  }
  database.close();
  return count;
}

module.exports = { QUEUES, queueInPage };
