/*
 * Checks a message posted by the page and turns it into one typed request, or into nothing when
 * any part is off. parse_request picks a parser by the message's "op", after making sure the
 * handler offers that operation. The parsers share one rule: each expected member is found by name
 * and the member count must match, so a message with an extra member is refused as surely as one
 * with a member missing. Nothing is kept between calls. shapes_accepted words the accepted forms
 * for the error that a refused message is answered with.
 */
#include "bridge_protocol.h"

#include <algorithm>

namespace brightloom::bridge {
namespace {

// Changing one of these limits stops the build here, because the texts "16 MiB", "1 MiB" and
// "1000" in shapes_accepted are written by hand and would otherwise go on telling the page the old
// numbers.
static_assert(kMaxWorkspaceChange == std::size_t{16} * 1024 * 1024 && kMaxContentKeys == std::size_t{1024} * 1024 &&
                  kMaxWindowLimit == 1000,
              "shapes_accepted names the limits in words");

// The result points into the message, so it holds only as long as the message does. Null means
// that no member has the name; a member that is there but isn't a string is returned with an empty
// text, which callers check separately.
const Member* find_member(const Message& message, std::string_view name) {
  for (const Member& member : message.members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

std::optional<Request> parse_notify(const Message& message) {
  // The op counts as a member too: op, topic, title and body make four. With the three lookups
  // below succeeding, the count leaves no room for a member under another name.
  if (message.members.size() != 4) return std::nullopt;
  const Member* topic = find_member(message, "topic");
  const Member* title = find_member(message, "title");
  const Member* body = find_member(message, "body");
  if (topic == nullptr || !topic->text || title == nullptr || !title->text || body == nullptr || !body->text) {
    return std::nullopt;
  }
  if (*topic->text != kSyncTopic && *topic->text != kSignInTopic) return std::nullopt;
  // The sizes are bytes of the text, not characters, so a title in a non-Latin script reaches the
  // limit with fewer letters.
  if (title->text->size() > kMaxNotificationTitle || body->text->size() > kMaxNotificationBody) return std::nullopt;
  // A withdrawal says nothing: a body without a title would be shown nowhere.
  if (title->text->empty() && !body->text->empty()) return std::nullopt;
  return NotifyRequest{*topic->text, *title->text, *body->text};
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host as the engine serialises it in an origin: lower-case names and
// IPv4 addresses, or an IPv6 address in brackets.
bool is_origin_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // At least three characters, so "[]" is refused, and so is a lone "[", whose only character
    // would otherwise have to serve as both brackets.
    if (host.size() < 3 || host.back() != ']') return false;
    std::string_view inside = host.substr(1, host.size() - 2);
    return std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; });
}

// The members of a token owner, when both are there and well formed.
std::optional<TokenOwner> owner_of(const Message& message) {
  // A missing member, one that isn't a string and one that is badly formed are all refused alike.
  // The member count is left to parse_request, because it differs between load and store.
  const Member* workspace = find_member(message, "workspace");
  const Member* origin = find_member(message, "origin");
  if (workspace == nullptr || !workspace->text || !is_workspace_id(*workspace->text)) return std::nullopt;
  if (origin == nullptr || !origin->text || !is_service_origin(*origin->text)) return std::nullopt;
  return TokenOwner{*workspace->text, *origin->text};
}

// A whole number as String(n) writes it: "0", or digits without a leading
// zero; at most `max_digits` of them.
std::optional<std::uint64_t> decimal(std::string_view text, std::size_t max_digits) {
  // The length is checked before any arithmetic, and that is what keeps the sum below from
  // overflowing: 19 digits always fit in 64 bits, and the callers allow 15 and 4. "0" passes,
  // while "007" and "" don't.
  if (text.empty() || text.size() > max_digits || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "250" the value goes 2, 25, 250.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The one member a workspace operation takes besides its op, when the
// message has exactly that one, as a string of at most `max_size` bytes.
const std::string* sole_text(const Message& message, std::string_view name, std::size_t max_size) {
  // The count of two is the op and the named member. The returned pointer refers to the message's
  // own text, so callers copy the text into the request they return.
  const Member* member = find_member(message, name);
  if (message.members.size() != 2 || member == nullptr || !member->text || member->text->size() > max_size) {
    return nullptr;
  }
  return &*member->text;
}

// The workspace store's operations. Their texts are JSON that only the
// database takes apart; here they are only bounded, so that a page can't
// make the host hold more than a change's worth of text per message.
std::optional<Request> parse_workspace(const Message& message, std::string_view op) {
  if (op == kOpenOperation || op == kActiveOperation || op == kSweepOperation) {
    // These three take nothing besides the op, so a message with any other member is refused.
    if (message.members.size() != 1) return std::nullopt;
    if (op == kOpenOperation) return OpenWorkspaceRequest{};
    return op == kActiveOperation ? Request(ActiveRequest{}) : Request(SweepRequest{});
  }
  if (op == kCommitOperation || op == kCommitPartOperation) {
    const std::string* change = sole_text(message, "change", kMaxWorkspaceChange);
    if (change == nullptr) return std::nullopt;
    return op == kCommitOperation ? Request(CommitRequest{*change}) : Request(CommitPartRequest{*change});
  }
  if (op == kContentsOperation) {
    if (const std::string* keys = sole_text(message, "keys", kMaxContentKeys)) return ContentsRequest{*keys};
    return std::nullopt;
  }
  if (op == kExportOperation) {
    if (const std::string* report = sole_text(message, "report", kMaxWorkspaceChange)) return ExportRequest{*report};
    return std::nullopt;
  }
  if (op == kPositionOperation) {
    // An id shares the size limit of a search text.
    if (const std::string* id = sole_text(message, "id", kMaxSearchText)) return PositionRequest{*id};
    return std::nullopt;
  }
  // A window, of the actions or of what a search finds: an offset below
  // 10^15 (within 2^53) and a limit of 1 to kMaxWindowLimit.
  const bool search = op == kSearchOperation;
  // Whatever reaches this point is read as a window or a search, which relies on the caller
  // letting through only the names in is_workspace_operation.
  const Member* offset = find_member(message, "offset");
  const Member* limit = find_member(message, "limit");
  const Member* query = search ? find_member(message, "query") : nullptr;
  // Op, offset and limit make three members, and a search adds the query. A window message that
  // carries a query fails on the count, as the query is looked up only for a search.
  if (message.members.size() != (search ? 4U : 3U) || offset == nullptr || !offset->text || limit == nullptr ||
      !limit->text || (search && (query == nullptr || !query->text || query->text->size() > kMaxSearchText))) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> from = decimal(*offset->text, 15);
  std::optional<std::uint64_t> most = decimal(*limit->text, 4);
  // Four digits still allow up to 9999, so the range is checked as well: "1000" passes, "1001" and
  // "0" don't. The bound also makes the narrowing to 32 bits below lossless.
  if (!from || !most || *most < 1 || *most > kMaxWindowLimit) return std::nullopt;
  if (search) return SearchRequest{*query->text, *from, static_cast<std::uint32_t>(*most)};
  return WindowRequest{*from, static_cast<std::uint32_t>(*most)};
}

// Keep this list in step with parse_workspace. A name missing here would be treated as a token
// operation and refused for want of an owner; a name added here without a branch there would be
// parsed as a window.
bool is_workspace_operation(std::string_view op) {
  return op == kOpenOperation || op == kActiveOperation || op == kCommitOperation || op == kCommitPartOperation ||
         op == kWindowOperation || op == kContentsOperation || op == kSweepOperation || op == kExportOperation ||
         op == kSearchOperation || op == kPositionOperation;
}

}  // namespace

// Letters of either case, digits and "-", from 1 to 64 characters.
bool is_workspace_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Accepts a scheme, a host and an optional port, and nothing after them. A path, a query or a user
// name fails because "/", "?" and "@" are not among the characters a host may have. The scheme
// must be in lower case.
bool is_service_origin(std::string_view text) {
  if (text.size() > 255) return false;
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  // The port follows the last colon after the host; an IPv6 host keeps its
  // colons inside the brackets.
  std::string_view host = rest;
  std::size_t bracket = rest.rfind(']');
  std::size_t colon = rest.rfind(':');
  // In "[::1]:8080" the last colon, at 5, lies after the bracket at 4, so "8080" is the port and
  // "[::1]" the host. In "[::1]" the last colon, at 2, lies before the bracket, so there is no
  // port and the whole text is the host.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    host = rest.substr(0, colon);
  }
  return is_origin_host(host);
}

// The order matters: the op must be on the handler's own list before any parser runs, so an
// operation meant for another handler is refused even when its members are right. Notify and
// workspace messages branch off before the owner is looked for, because they carry none.
std::optional<Request> parse_request(const Message& message, std::span<const std::string_view> operations) {
  if (!message.is_plain_object) return std::nullopt;
  const Member* op = find_member(message, "op");
  if (op == nullptr || !op->text) return std::nullopt;
  if (std::find(operations.begin(), operations.end(), *op->text) == operations.end()) return std::nullopt;
  // A notification names no token owner; its members are checked on their own.
  if (*op->text == kNotifyOperation) return parse_notify(message);
  if (is_workspace_operation(*op->text)) return parse_workspace(message, *op->text);
  std::optional<TokenOwner> owner = owner_of(message);
  if (!owner) return std::nullopt;

  if (*op->text == kLoadOperation) {
    // With op, workspace and origin already found, three members means exactly those. A fourth is
    // accepted only if it is "adopt" with the one expected text; a non-string "adopt" has no text
    // and so compares unequal.
    if (message.members.size() == 3) return LoadRequest{std::move(*owner), false};
    const Member* adopt = find_member(message, "adopt");
    if (message.members.size() == 4 && adopt != nullptr && adopt->text == kAdoptEarlierItem) {
      return LoadRequest{std::move(*owner), true};
    }
    return std::nullopt;
  }
  if (*op->text == kStoreOperation && message.members.size() == 4) {
    const Member* token = find_member(message, "token");
    if (token != nullptr && token->text) return StoreRequest{std::move(*owner), *token->text};
  }
  // A store with the wrong number of members or without a string token ends here, as does an
  // operation that no branch above handles.
  return std::nullopt;
}

// Names the operations in the order the handler lists them. An operation added to the protocol
// needs its own branch here too, with wording that matches what its parser accepts.
std::string shapes_accepted(std::string_view handler, std::span<const std::string_view> operations) {
  std::string text(handler);
  text += " accepts ";
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // Three operations read "a, b or c": the second gets ", " and the last " or ". A single one
    // gets no separator.
    if (i > 0) text += i + 1 == operations.size() ? " or " : ", ";
    if (operations[i] == kLoadOperation) {
      text += R"({op: "load", workspace, origin})";
    } else if (operations[i] == kStoreOperation) {
      text += R"({op: "store", workspace, origin, token: <string>})";
    } else if (operations[i] == kNotifyOperation) {
      text += R"({op: "notify", topic, title, body})";
    } else if (operations[i] == kOpenOperation) {
      text += R"({op: "open"})";
    } else if (operations[i] == kActiveOperation) {
      text += R"({op: "active"})";
    } else if (operations[i] == kCommitOperation) {
      text += R"({op: "commit", change: <JSON text of at most 16 MiB>})";
    } else if (operations[i] == kCommitPartOperation) {
      text += R"({op: "commitPart", change: <JSON text of at most 16 MiB>})";
    } else if (operations[i] == kWindowOperation) {
      text += R"({op: "window", offset: <decimal>, limit: <decimal from 1 to 1000>})";
    } else if (operations[i] == kContentsOperation) {
      text += R"({op: "contents", keys: <JSON text of at most 1 MiB>})";
    } else if (operations[i] == kSweepOperation) {
      text += R"({op: "sweep"})";
    } else if (operations[i] == kExportOperation) {
      text += R"({op: "export", report: <JSON text of at most 16 MiB>})";
    } else if (operations[i] == kSearchOperation) {
      text += R"({op: "search", query: <text>, offset: <decimal>, limit: <decimal from 1 to 1000>})";
    } else if (operations[i] == kPositionOperation) {
      text += R"({op: "position", id: <text>})";
    }
  }
  return text;
}

}  // namespace brightloom::bridge
