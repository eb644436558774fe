#include "page_origin.h"

#include <glib.h>

#include <string>

#include "gobject_ptr.h"

namespace brightloom {

std::string content_url(std::string_view content_page) {
  std::string url = std::string(kPageOrigin) + "/";
  if (content_page != "index.html") url.append(content_page);
  return url;
}

bool is_page_origin(std::string_view uri) {
  if (!after_page_origin(uri)) return false;

  // It must also be a URI at all, so that nothing half-formed slips through.
  std::string text(uri);
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!parsed) return false;
  return g_strcmp0(g_uri_get_host(parsed.get()), "localhost") == 0 && g_uri_get_port(parsed.get()) == -1 &&
         g_uri_get_userinfo(parsed.get()) == nullptr;
}

}  // namespace brightloom
