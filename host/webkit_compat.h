#pragma once

// Calls whose status differs between WebKitGTK releases, kept in one place.

#include <webkit2/webkit2.h>

namespace brightloom::compat {

/// Draws the engine's own scrollbars instead of the desktop theme's. The
/// call is deprecated in the WebKitGTK 2.50 headers but still honoured by
/// the 4.1 API, so its deprecation warning is silenced here and nowhere else.
inline void disable_system_scrollbars(WebKitWebContext* context) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_web_context_set_use_system_appearance_for_scrollbars(context, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace brightloom::compat
