#include "policy.h"

#include <glib.h>

#include <algorithm>
#include <string>

#include "gobject_ptr.h"
#include "page_origin.h"

namespace brightloom::policy {

NavigationDecision decide_navigation(std::string_view uri) {
  // A blob: URL carries the origin of the document that made it:
  // "blob:brightloom://localhost/0b1c…" is one of the page's own.
  constexpr std::string_view kBlob = "blob:";
  std::string_view origin_part = uri.starts_with(kBlob) ? uri.substr(kBlob.size()) : uri;
  if (is_page_origin(origin_part)) return NavigationDecision::kAllow;
  // A foreign page in this window would look like the app, with no address
  // bar to tell them apart, and could ask for the password or keep cookies
  // in the workspace's folder. A web address is the user's to open in the
  // browser; nothing else leaves the app.
  return decide_new_window(uri) == NewWindowDecision::kOpenInBrowser ? NavigationDecision::kOpenInBrowser
                                                                     : NavigationDecision::kRefuse;
}

NewWindowDecision decide_new_window(std::string_view uri) {
  std::string text(uri);
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!parsed) return NewWindowDecision::kRefuse;
  std::string scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  bool has_host = host != nullptr && host[0] != '\0';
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

DragKind drag_kind_for(const std::vector<std::string>& uris) {
  bool files = !uris.empty() && std::all_of(uris.begin(), uris.end(), [](const std::string& uri) {
    return g_ascii_strncasecmp(uri.c_str(), "file:", 5) == 0;
  });
  return files ? DragKind::kFiles : DragKind::kOther;
}

DropDecision decide_drop(bool tracked, DragKind kind) {
  if (!tracked) return DropDecision::kEngine;
  switch (kind) {
    case DragKind::kUnknown:
      return DropDecision::kWait;
    case DragKind::kFiles:
      return DropDecision::kTakeFiles;
    case DragKind::kOther:
      return DropDecision::kEngine;
  }
  return DropDecision::kEngine;
}

AfterWebProcessEnded decide_after_web_process_ended(std::optional<std::chrono::milliseconds> since_last_end) {
  if (since_last_end && *since_last_end < kWebProcessEndsTooClose) return AfterWebProcessEnded::kShowMessage;
  return AfterWebProcessEnded::kReload;
}

}  // namespace brightloom::policy
