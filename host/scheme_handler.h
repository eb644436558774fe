#pragma once

// Serves the embedded asset table to the web view over the app content
// scheme: requests arrive on the main thread, are resolved and decompressed
// on worker threads, and are finished back on the main thread.

#include <webkit2/webkit2.h>

#include <string_view>

#include "assets.h"

namespace brightloom {

/// Registers the app content scheme on `context`: first as a secure scheme
/// (so the page is a secure context), then with a handler that answers from
/// `table`, each answer carrying `content_security_policy` (none when
/// empty). Call once per context, before the first load.
void register_app_scheme(WebKitWebContext* context, assets::Table table, std::string_view content_security_policy);

}  // namespace brightloom
