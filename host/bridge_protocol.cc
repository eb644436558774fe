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
  return std::nullopt;
}

}  // namespace brightloom::bridge
