#pragma once

// The web context that the main web view runs in: persistent, with its
// website data and cookies under the web data directory.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "gobject_ptr.h"
#include "result.h"

namespace brightloom {

/// Creates the web data directory (with missing parents) and a persistent
/// context keeping website data, caches and the text cookie file "cookies"
/// there. With no directory the engine's default location is used. Fails
/// only when the directory can't be created.
Result<GObjectPtr<WebKitWebContext>> create_web_context(const std::optional<std::string>& data_directory);

}  // namespace brightloom
