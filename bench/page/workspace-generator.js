'use strict';
// A year of work, written straight into the page's workspace database: `count` queued actions of
// every kind a user queues, with text outside Latin-1 in every payload ("Grüße", "€", an emoji),
// in the states a queue passes through. `completeShare` of them are complete (synced and
// confirmed), as a queue that nobody cleared for a year is. The record is left as it is.
//
// plantWorkspaceInPage runs inside the page (hand it to executeAsyncScript); it writes in chunks
// of 5,000 actions, one transaction each, and resolves with the number written. A reload then
// starts the page on the planted workspace.

function plantWorkspaceInPage(count, completeShare) {
  const kinds = [
    ['mail.draft.send', (i) => ({ to: `kollegin${i}@example.com`, subject: `Grüße zum Quartal ${i} – Zahlen in €`, body: 'Anbei die Zahlen 📊; das zweite Blatt hat die Aufteilung nach Regionen. Viele Grüße' })],
    ['chat.message.send', (i) => ({ room: 'Brightloom team chat', message: `Ich komme zehn Minuten später zum Termin um ${i % 24} Uhr 🚆` })],
    ['calendar.create', (i) => ({ id: `event-${1765000000000 + i}`, title: `Entwurfsprüfung ${i} ✏️`, when: 'Pending date', detail: 'Created locally and queued for calendar sync.' })],
    ['contacts.create', (i) => ({ id: `contact-${1765000000000 + i}`, name: `Zoë Müller ${i}`, email: `zoe${i}@example.com` })],
    ['files.refresh', () => ({ source: 'desktop-ui', folder: 'Dokumente – 2026' })],
    ['open.Dokumente für 2026 €', () => ({ source: 'desktop-ui', title: 'Dokumente für 2026 €' })],
    ['settings.update', () => ({ offlineCache: true, autoSync: true, timeTheme: true, note: 'Geändert unterwegs 🚆' })],
  ];
  const created = Date.parse('2026-03-14T08:00:00.000Z');
  const hex = (i) => (i * 2654435761 % 4294967296).toString(16);
  const action = (i) => {
    const [type, payload] = kinds[i % kinds.length];
    const entry = {
      id: `${type}-${created - i * 60000}-${hex(i)}a`,
      clientActionId: `${type}-${created - i * 60000}-${hex(i)}b`,
      type,
      payload: payload(i),
      status: 'queued-awaiting-worker',
      createdAt: new Date(created - i * 60000).toISOString(),
      seq: count - i,
    };
    if (i >= count * (1 - completeShare)) {
      Object.assign(entry, {
        status: 'complete', serverActionId: `srv-${i}`, providerStatus: 'confirmed', providerConfirmedAt: new Date(created - i * 60000 + 30000).toISOString(),
        syncedAt: new Date(created - i * 60000 + 30000).toISOString(), result: { message: 'Vom Anbieter bestätigt ✓' }, error: '',
      });
    } else if (i % 3 === 1) {
      Object.assign(entry, { status: 'pending_provider', serverActionId: `srv-${i}`, providerStatus: 'waiting_for_provider', providerAttemptCount: 2, providerNextRunAt: new Date(created + 3600000).toISOString(), result: {}, error: '' });
    }
    return entry;
  };
  return new Promise((resolve, reject) => {
    const request = indexedDB.open('brightloom.groupware');
    request.onerror = () => reject(request.error);
    request.onsuccess = async () => {
      const database = request.result;
      const chunk = 5000;
      for (let start = 0; start < count; start += chunk) {
        await new Promise((done, fail) => {
          const transaction = database.transaction('queue', 'readwrite');
          const queue = transaction.objectStore('queue');
          for (let i = start; i < Math.min(count, start + chunk); i += 1) {
            const entry = action(i);
            queue.put(entry, entry.id);
          }
          transaction.oncomplete = done;
          transaction.onabort = () => fail(transaction.error);
        });
      }
      database.close();
      resolve(count);
    };
  });
}

module.exports = { plantWorkspaceInPage };
