#include "bridge_protocol.h"

#include <algorithm>

namespace brightloom::bridge {
namespace {

const Member* find_member(const Message& message, std::string_view name) {
  for (const Member& member : message.members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

std::optional<Request> parse_notify(const Message& message) {
  if (message.members.size() != 4) return std::nullopt;
  const Member* topic = find_member(message, "topic");
  const Member* title = find_member(message, "title");
  const Member* body = find_member(message, "body");
  if (topic == nullptr || !topic->text || title == nullptr || !title->text || body == nullptr || !body->text) {
    return std::nullopt;
  }
  if (*topic->text != kSyncTopic && *topic->text != kSignInTopic) return std::nullopt;
  if (title->text->size() > kMaxNotificationTitle || body->text->size() > kMaxNotificationBody) return std::nullopt;
  // A withdrawal says nothing: a body without a title would be shown nowhere.
  if (title->text->empty() && !body->text->empty()) return std::nullopt;
  return NotifyRequest{*topic->text, *title->text, *body->text};
}

}  // namespace

std::optional<Request> parse_request(const Message& message, std::span<const std::string_view> operations) {
  if (!message.is_plain_object) return std::nullopt;
  const Member* op = find_member(message, "op");
  if (op == nullptr || !op->text) return std::nullopt;
  if (std::find(operations.begin(), operations.end(), *op->text) == operations.end()) return std::nullopt;

  if (*op->text == kLoadOperation && message.members.size() == 1) return LoadRequest{};
  if (*op->text == kStoreOperation && message.members.size() == 2) {
    const Member* token = find_member(message, "token");
    if (token != nullptr && token->text) return StoreRequest{*token->text};
  }
  if (*op->text == kNotifyOperation) return parse_notify(message);
  return std::nullopt;
}

}  // namespace brightloom::bridge
