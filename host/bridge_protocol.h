#pragma once

// The rules of the page bridge, apart from the engine: which messages are
// well formed and which page may use them.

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

using Request = std::variant<LoadRequest, StoreRequest>;

/// Accepts exactly {op:"load"} and {op:"store", token:<string>}, each only
/// when `operations` names it; any other shape, operation, member or member
/// type gives nullopt.
std::optional<Request> parse_request(const Message& message, std::span<const std::string_view> operations);

}  // namespace brightloom::bridge
