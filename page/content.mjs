import { enginePlatform } from "./values.mjs";

// Brightloom Groupware: the whole workspace page. Everything the user sees is drawn from one record,
// `state`, kept in IndexedDB; work for the service is queued and replayed by a sync check.
// Sections, in reading order: constants, state and persistence, storage, service client, session
// and device, action queue, imported file contents, sync, rendering, actions, event wiring, start-up.


export const serviceOrigin = "https://cloud.fernhold.ph";
const supportMailbox = "support@fernhold.ph";
export const sampleContactEmail = "name@example.com";
// The build puts the project's version here when it compiles this file into the host.
const appVersion = "@BRIGHTLOOM_VERSION@";
// Where versions before IndexedDB kept the workspace; read once at start-up, merged, then removed.
export const legacyStorageKey = "brightloom.groupware.desktop.v3";

export const maxOfflineFileBytes = 8 * 1024 * 1024;
export const documentExtensions = ["odt", "ods", "odp", "docx", "xlsx", "pptx", "pdf"];

// How long an exported file's object URL outlives the click that starts its download. The engine
// reads the blob when the download actually begins, which is after the click's task has ended.
export const objectUrlLifetimeMs = 10_000;

// The page's looks: the desktop's dark style, the local hour (night from 18:00 to 06:00), or one
// of the two always.
export const looks = ["desktop", "time", "day", "night"];

export const defaultState = {
  // Made once for each workspace (ensureWorkspaceId) and kept in its record: the secret store keeps
  // each token under the workspace that stored it, so that two workspaces on one desktop account
  // never read, send or remove each other's.
  workspaceId: "",
  account: { name: "Brightloom account", email: "", apiBase: serviceOrigin },
  session: { offlineToken: "", lastCheckedAt: "", lastError: "", services: {}, mailAccounts: [] },
  device: {
    id: "",
    publicKey: "",
    name: "Brightloom Groupware Desktop",
    platform: enginePlatform(globalThis.navigator) || "desktop",
    appVersion,
  },
  settings: { offlineCache: true, autoSync: true, timeTheme: true, look: "desktop" },
  activeStage: "1",
  cache: {
    mail: [
      {
        id: "mail-welcome",
        from: "Brightloom",
        subject: "Welcome to Brightloom Groupware Desktop",
        preview: "Mail, Suite, Chat/Meet, Calendar, and Contacts are available from one desktop shell.",
      },
    ],
    files: [
      { id: "file-documents", name: "Documents", type: "folder", size: "-", modified: "Local workspace" },
      { id: "file-templates", name: "Templates", type: "folder", size: "-", modified: "Local workspace" },
    ],
    rooms: [
      {
        id: "room-team",
        name: "Brightloom team chat",
        description: "Chat history is cached locally; calls open through Brightloom Chat/Meet.",
      },
    ],
    calendar: [
      { id: "event-sync", title: "Brightloom sync review", when: "Today", detail: "Local calendar item staged for sync." },
    ],
    contacts: [{ id: "contact-support", name: "Brightloom Support", email: supportMailbox }],
  },
  queue: [],
};

export const appCatalog = [
  {
    route: "mail",
    title: "Mail",
    body: "Secure mail, offline drafts, app-password aware client setup, encryption readiness, and Brightloom API send queue.",
    icon: "./assets/email_tile.svg",
    badges: ["API", "draft queue", "privacy"],
  },
  {
    route: "suite",
    title: "Suite",
    body: "Files-first document workspace with OpenDocument staging, provider-safe sync, and online editor handoff.",
    icon: "./assets/documents_tile.svg",
    badges: ["ODF", "Files API", "handoff"],
  },
  {
    route: "chat",
    title: "Chat/Meet",
    body: "Rooms, guest meetings, LiveKit handoff, participant-safe meeting flow, and offline message queue.",
    icon: "./assets/groupware_tile.svg",
    badges: ["Guest", "LiveKit", "queue"],
  },
  {
    route: "calendar",
    title: "Calendar",
    body: "Local event creation with replay-safe Brightloom Calendar synchronization.",
    icon: "./assets/calendar_tile.svg",
    badges: ["cache", "sync"],
  },
  {
    route: "contacts",
    title: "Contacts",
    body: "Local contacts cache with Brightloom API replay and provider-confirmed synchronization.",
    icon: "./assets/contacts_tile.svg",
    badges: ["cache", "sync"],
  },
];

export const stageCopy = {
  1: {
    title: "Desktop 1.0: integrated shell",
    body: "Version 1.0 provides the unified branded Linux app shell, account identity, app navigation, direct Brightloom launch points, responsive layout, and a single settings area for Mail, Suite, Chat/Meet, Calendar, and Contacts.",
  },
  2: {
    title: "Desktop 2.0: offline cache and sync foundation",
    body: "Version 2.0 adds local cache structures, offline draft queues, queued chat/calendar/contact/file operations, sync diagnostics, and conflict-aware state markers. Server replay workers accept durable action receipts through the Brightloom API.",
  },
  3: {
    title: "Desktop 3.x: provider-confirmed Groupware",
    body: "Version 3.x keeps Brightloom as the API boundary for desktop work. Mail, Suite, Chat/Meet, Calendar, Contacts, settings, and provider handoffs use durable receipts and provider-confirmation updates. Full offline editing still requires a packaged local ODF engine.",
  },
};

export const connectivityNotes = {
  online:
    "Online: your account status can refresh from Brightloom. Queued server-side settings, mail drafts, staged files, chat messages, calendar events, and contacts can replay through the Brightloom API.",
  offline:
    "Offline: Mail, Files, Suite, Chat/Meet, Calendar, Contacts, and server-side settings cannot refresh. Actions stay on this device until Brightloom is reachable.",
};
