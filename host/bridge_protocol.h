#pragma once

// The rules of the page bridge, apart from the engine: which messages are
// well formed and which page may use them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "token_store.h"
#include "workspace_database.h"

namespace brightloom::bridge {

/// The names the page posts to: window.webkit.messageHandlers.sessionToken
/// for its session token, .notify for desktop notifications, and
/// .workspaceStore for the workspace kept in the host's database.
inline constexpr std::string_view kSessionTokenHandler = "sessionToken";
inline constexpr std::string_view kNotifyHandler = "notify";
inline constexpr std::string_view kWorkspaceStoreHandler = "workspaceStore";

/// The operations the page posts as `op`. The manifest lists the ones each
/// handler answers.
inline constexpr std::string_view kLoadOperation = "load";
inline constexpr std::string_view kStoreOperation = "store";
inline constexpr std::string_view kNotifyOperation = "notify";
inline constexpr std::string_view kOpenOperation = "open";
inline constexpr std::string_view kActiveOperation = "active";
inline constexpr std::string_view kCommitOperation = "commit";
inline constexpr std::string_view kCommitPartOperation = "commitPart";
inline constexpr std::string_view kWindowOperation = "window";
inline constexpr std::string_view kContentsOperation = "contents";
inline constexpr std::string_view kSweepOperation = "sweep";
inline constexpr std::string_view kExportOperation = "export";
inline constexpr std::string_view kSearchOperation = "search";
inline constexpr std::string_view kPositionOperation = "position";

/// The longest search query or action id a message carries, in bytes. The
/// database takes queries of at most 1 KiB and says so; this only bounds
/// what the host holds for one message.
inline constexpr std::size_t kMaxSearchText = std::size_t{64} * 1024;

/// The longest list of import keys a contents request takes, in bytes of
/// JSON text: thousands of keys, far more than one view shows.
inline constexpr std::size_t kMaxContentKeys = std::size_t{1024} * 1024;

/// What a notification is about; each has one notification at a time.
inline constexpr std::string_view kSyncTopic = "sync";
inline constexpr std::string_view kSignInTopic = "sign-in";

/// The longest title and body a notification takes, in bytes: a line and a
/// short paragraph, as notification bubbles show them.
inline constexpr std::size_t kMaxNotificationTitle = 200;
inline constexpr std::size_t kMaxNotificationBody = 1000;

/// The one value of a load's `adopt` member: take over the item an earlier
/// build stored for the whole desktop account.
inline constexpr std::string_view kAdoptEarlierItem = "earlier-item";

/// One own member of a posted object; `text` is set when its value is a string.
struct Member {
  std::string name;
  std::optional<std::string> text;
};

/// A posted value, reduced to what the rules look at.
struct Message {
  bool is_plain_object = false;
  std::vector<Member> members;
};

/// {op: "load", workspace, origin} or, once after an upgrade,
/// {op: "load", workspace, origin, adopt: "earlier-item"}.
struct LoadRequest {
  TokenOwner owner;
  bool adopt_earlier_item = false;
  bool operator==(const LoadRequest&) const = default;
};

/// {op: "store", workspace, origin, token: <string>}; an empty token removes
/// the stored one.
struct StoreRequest {
  TokenOwner owner;
  std::string token;
  bool operator==(const StoreRequest&) const = default;
};

/// {op: "notify", topic: "sync"|"sign-in", title: <string>, body: <string>};
/// an empty title (with an empty body) withdraws the topic's notification.
struct NotifyRequest {
  std::string topic;
  std::string title;
  std::string body;
  bool operator==(const NotifyRequest&) const = default;
};

/// {op: "open"}: the workspace as stored.
struct OpenWorkspaceRequest {
  bool operator==(const OpenWorkspaceRequest&) const = default;
};

/// {op: "commit", change: <JSON text of at most kMaxWorkspaceChange bytes>}.
/// The change's own shape is the database's to check.
struct CommitRequest {
  std::string change;
  bool operator==(const CommitRequest&) const = default;
};

/// {op: "commitPart", change: <JSON text of at most kMaxWorkspaceChange
/// bytes>}: held for the next commit, which applies it in its transaction.
struct CommitPartRequest {
  std::string change;
  bool operator==(const CommitPartRequest&) const = default;
};

/// {op: "window", offset: <decimal>, limit: <decimal 1 to kMaxWindowLimit>}:
/// the stored actions newest first. Both are written as JavaScript's
/// String(n) writes a whole number: digits alone, no leading zero; an
/// offset has at most 15 of them, below 2^53.
struct WindowRequest {
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  bool operator==(const WindowRequest&) const = default;
};

/// {op: "contents", keys: <JSON text of at most kMaxContentKeys bytes>}.
struct ContentsRequest {
  std::string keys;
  bool operator==(const ContentsRequest&) const = default;
};

/// {op: "active"}: every action that is not complete, newest first.
struct ActiveRequest {
  bool operator==(const ActiveRequest&) const = default;
};

/// {op: "sweep"}: the imports nothing refers to are removed.
struct SweepRequest {
  bool operator==(const SweepRequest&) const = default;
};

/// {op: "export", report: <JSON text of at most kMaxWorkspaceChange bytes>}.
struct ExportRequest {
  std::string report;
  bool operator==(const ExportRequest&) const = default;
};

/// {op: "search", query: <text of at most kMaxSearchText bytes>, offset,
/// limit}, the numbers as a window's: a window of what the query finds.
struct SearchRequest {
  std::string query;
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  bool operator==(const SearchRequest&) const = default;
};

/// {op: "position", id: <text of at most kMaxSearchText bytes>}: where an
/// action stands in the list newest first.
struct PositionRequest {
  std::string id;
  bool operator==(const PositionRequest&) const = default;
};

using Request = std::variant<LoadRequest, StoreRequest, NotifyRequest, OpenWorkspaceRequest, CommitRequest,
                             CommitPartRequest, WindowRequest, ContentsRequest, ActiveRequest, SweepRequest,
                             ExportRequest, SearchRequest, PositionRequest>;

/// A workspace identifier as the page makes them: 1 to 64 ASCII letters,
/// digits and hyphens ("ws-" and a UUID).
bool is_workspace_id(std::string_view text);

/// A service origin as the page records it: "http://" or "https://", a host
/// of letters, digits, dots and hyphens (or a bracketed IPv6 address), an
/// optional port of 1 to 5 digits, and nothing else; at most 255 characters.
bool is_service_origin(std::string_view text);

/// Accepts exactly the shapes above, each only when `operations` names it:
/// a load's or store's workspace and origin must pass the checks above, a
/// notify's topic must be known and its texts within their lengths, the
/// workspace store's texts within theirs and a window's numbers in range;
/// any other shape, operation, member, member type or value gives nullopt. The host checks these before anything
/// reaches the keyring or the desktop: a page can only ever name a well-formed owner, and a malformed one is refused
/// whole.
std::optional<Request> parse_request(const Message& message, std::span<const std::string_view> operations);

/// What a handler answers a message it refuses for its shape: the shapes of
/// the operations it takes ("notify accepts {op: "notify", topic, title,
/// body}").
std::string shapes_accepted(std::string_view handler, std::span<const std::string_view> operations);

}  // namespace brightloom::bridge
