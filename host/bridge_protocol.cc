#include "bridge_protocol.h"

#include <glib.h>

#include "assets.h"

namespace brightloom::bridge {
namespace {

const Member* find_member(const Message& message, std::string_view name) {
  for (const Member& member : message.members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

}  // namespace

std::optional<Request> parse_request(const Message& message) {
  if (!message.is_plain_object) return std::nullopt;
  const Member* op = find_member(message, "op");
  if (op == nullptr || !op->text) return std::nullopt;

  if (*op->text == "load" && message.members.size() == 1) return LoadRequest{};
  if (*op->text == "store" && message.members.size() == 2) {
    const Member* token = find_member(message, "token");
    if (token != nullptr && token->text) return StoreRequest{*token->text};
  }
  return std::nullopt;
}

bool is_page_origin(std::string_view uri) {
  // The engine hands out normalised URIs, so the origin must be spelled
  // exactly: "brightloom://localhost" followed by the end, a path, a query
  // or a fragment. "brightloom://localhost:8080/", "brightloom://localhost.evil/"
  // and "brightloom://localhost@evil/" all fail here.
  std::string_view origin = assets::kPageOrigin;
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return false;

  // It must also be a URI at all, so that nothing half-formed slips through.
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (parsed == nullptr) return false;
  bool same = g_strcmp0(g_uri_get_host(parsed), "localhost") == 0 && g_uri_get_port(parsed) == -1 &&
              g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return same;
}

}  // namespace brightloom::bridge
