#pragma once

// The rules of the page bridge, apart from the engine: which messages are
// well formed and which page may use them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brightloom::bridge {

/// The name the page posts to: window.webkit.messageHandlers.sessionToken.
inline constexpr std::string_view kHandlerName = "sessionToken";

/// The operations the page posts as `op`. The manifest lists the ones the
/// page may call.
inline constexpr std::string_view kLoadOperation = "load";
inline constexpr std::string_view kStoreOperation = "store";
inline constexpr std::string_view kNotifyOperation = "notify";

/// What a notification is about; each has one notification at a time.
inline constexpr std::string_view kSyncTopic = "sync";
inline constexpr std::string_view kSignInTopic = "sign-in";

/// The longest title and body a notification takes, in bytes: a line and a
/// short paragraph, as notification bubbles show them.
inline constexpr std::size_t kMaxNotificationTitle = 200;
inline constexpr std::size_t kMaxNotificationBody = 1000;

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

/// {op: "load"}
struct LoadRequest {
  bool operator==(const LoadRequest&) const = default;
};

/// {op: "store", token: <string>}; an empty token removes the stored one.
struct StoreRequest {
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

using Request = std::variant<LoadRequest, StoreRequest, NotifyRequest>;

/// Accepts exactly {op:"load"}, {op:"store", token:<string>} and
/// {op:"notify", topic, title, body} (a known topic, texts within their
/// lengths), each only when `operations` names it; any other shape,
/// operation, member, member type or length gives nullopt.
std::optional<Request> parse_request(const Message& message, std::span<const std::string_view> operations);

}  // namespace brightloom::bridge
