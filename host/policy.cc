#include "policy.h"

#include <glib.h>

#include <algorithm>
#include <string>

namespace brightloom::policy {

NavigationDecision decide_navigation(std::string_view) {
  // No navigation hook refuses anything; an unparsable URL is allowed too,
  // so the engine gets to report it instead of the host hiding it.
  return NavigationDecision::kAllow;
}

NewWindowDecision decide_new_window(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return NewWindowDecision::kRefuse;
  std::string scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool has_host = host != nullptr && host[0] != '\0';
  g_uri_unref(parsed);
  // The browser only ever gets web addresses: handing the desktop a file:
  // or an arbitrary scheme would let a page start local programs.
  bool web = g_ascii_strcasecmp(scheme.c_str(), "http") == 0 || g_ascii_strcasecmp(scheme.c_str(), "https") == 0;
  return web && has_host ? NewWindowDecision::kOpenInBrowser : NewWindowDecision::kRefuse;
}

std::optional<int> dom_button_for_mouse_button(unsigned int gdk_button) {
  switch (gdk_button) {
    case 8:
      return 3;
    case 9:
      return 4;
    default:
      return std::nullopt;
  }
}

bool is_file_list(const std::vector<std::string>& uris) {
  return !uris.empty() && std::all_of(uris.begin(), uris.end(), [](const std::string& uri) {
    return g_ascii_strncasecmp(uri.c_str(), "file:", 5) == 0;
  });
}

}  // namespace brightloom::policy
