// Made-up content for the rendered regions, used only when they are empty.
(() => {
  const fill = (hook, html) => {
    document.querySelectorAll(`[${hook}]`).forEach((el) => {
      // An empty queue shows one note, which unlike a row has no title.
      const blank = !el.innerHTML.trim() || (el.children.length === 1 && !el.firstElementChild.querySelector("strong"));
      if (blank) el.innerHTML = html;
      else if (el.matches("[data-mail-list]")) el.insertAdjacentHTML("beforeend", html);
    });
  };
  const row = (icon, title, detail, action) =>
    `<div class="list-item"><span class="list-icon">${icon}</span><span><strong>${title}</strong><span>${detail}</span></span>` +
    (action ? `<button type="button" class="secondary" data-queue-action="open.${title}">${action}</button>` : "") +
    "</div>";
  const tiles = [
    ["mail", "Mail", "Secure mail, offline drafts, app-password aware client setup, encryption readiness, and Brightloom API send queue.", "email_tile", ["API", "draft queue", "privacy"]],
    ["suite", "Suite", "Files-first document workspace with OpenDocument staging, provider-safe sync, and online editor handoff.", "documents_tile", ["ODF", "Files API", "handoff"]],
    ["chat", "Chat/Meet", "Rooms, guest meetings, LiveKit handoff, participant-safe meeting flow, and offline message queue.", "groupware_tile", ["Guest", "LiveKit", "queue"]],
    ["calendar", "Calendar", "Local event creation with replay-safe Brightloom Calendar synchronization.", "calendar_tile", ["cache", "sync"]],
    ["contacts", "Contacts", "Local contacts cache with Brightloom API replay and provider-confirmed synchronization.", "contacts_tile", ["cache", "sync"]],
  ];
  fill("data-app-grid", tiles.map(([route, title, body, icon, badges]) =>
    `<button type="button" class="app-card" data-route="${route}"><img src="./assets/${icon}.svg" alt="" aria-hidden="true">` +
    `<h3>${title}</h3><p>${body}</p><span class="badge-row">${badges.map((b) => `<span class="badge">${b}</span>`).join("")}</span></button>`).join(""));
  fill("data-stage-copy", '<span class="eyebrow">Current stage</span><h3>Desktop 1.0: integrated shell</h3><p>Version 1.0 provides the unified branded app shell, account identity, app navigation, direct Brightloom launch points, responsive layout, and a single settings area.</p>');
  fill("data-status-banner", "<small>Last checked 17/12/2025, 09:41:07</small><em>Brightloom could not be reached (HTTP 503).</em>");
  fill("data-connectivity-note", "Offline: Mail, Files, Suite, Chat/Meet, Calendar, Contacts, and server-side settings cannot refresh. Actions stay on this device until Brightloom is reachable.");
  fill("data-mail-list", row("M", "Welcome to Brightloom Mail", "Brightloom Team - Your mailbox is ready for offline drafts.") +
    row("M", "Quarterly planning notes with an exceptionally long subject line that must be cut", "Alex Morgan - Agenda and the notes from last week's planning session, with more text than fits"));
  fill("data-file-list", row("F", "Projects", "folder - 4 KB - Today", "Open") + row("D", "Roadmap.odt", "document - 18 KB - Yesterday", "Open"));
  fill("data-room-list", row("R", "Brightloom team chat", "Daily coordination", "Open"));
  fill("data-calendar-list", row("C", "Design review", "Tomorrow 10:00 - Room 2"));
  fill("data-contact-list", row("P", "Alex Morgan", "alex.morgan@fernhold.ph"));
  fill("data-queue-list", row("Q", "mail.draft.send", "Hello - pending_provider - provider: queued - next check 17/12/2025, 10:00:00 - 17/12/2025, 09:40:00") +
    row("Q", "files.import", "files.import - complete - 17/12/2025, 09:30:00"));
})();
