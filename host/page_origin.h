#pragma once

// The app content scheme's name and the origin the page runs under. The
// asset rules answer for it, the scheme handler registers it, the window
// loads from it, and the bridge and the navigation rules trust it alone.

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

/// Whether a URI belongs to the page origin: that scheme and host exactly,
/// with no port and no user information.
bool is_page_origin(std::string_view uri);

}  // namespace brightloom
