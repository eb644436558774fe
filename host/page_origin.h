#pragma once

// The app content scheme's name and the origin the page runs under. The
// asset rules answer for it, the scheme handler registers it, the window
// loads from it, and the bridge and the navigation rules trust it alone.

#include <optional>
#include <string>
#include <string_view>

namespace brightloom {

/// The name of the app content scheme.
inline constexpr std::string_view kAppScheme = "brightloom";

/// The origin the page runs under: the scheme's name and "://localhost".
inline constexpr std::string_view kPageOrigin = "brightloom://localhost";

/// The URL a web view loads for a content page of the manifest. The page
/// "index.html" is addressed as the scheme's root itself
/// ("brightloom://localhost/"), so the page's address carries no file name;
/// any other page is named under the root.
std::string content_url(std::string_view content_page);

/// What follows the page origin in `uri` ("/app.js?v=2" for
/// "brightloom://localhost/app.js?v=2"), or nothing when `uri` is not spelled
/// as of the origin. The engine hands out normalised URIs, so the origin
/// must be spelled exactly and followed by the end, a path, a query or a
/// fragment: "brightloom://localhost:8080/", "brightloom://localhost.evil/"
/// and "brightloom://localhost@evil/" are other origins. The one rule both
/// the scheme's answers and the checks of is_page_origin() go by.
constexpr std::optional<std::string_view> after_page_origin(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  return rest;
}

/// Whether a URI belongs to the page origin: spelled so (after_page_origin)
/// and a well-formed URI with that scheme and host exactly, no port and no
/// user information.
bool is_page_origin(std::string_view uri);

}  // namespace brightloom
