#pragma once

// The web context that the main web view runs in: persistent, with its
// website data and cookies under the web data directory, its web content in
// the engine's sandbox, and its network settings.

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "gobject_ptr.h"

namespace brightloom {

/// Whether the engine's sandbox can start with this session bus address:
/// it binds each `unix:path=` of the address into the sandbox, and ends the
/// whole app when one is missing. Null (no address) is fine: the engine then
/// finds the bus, or goes without it, by itself.
bool sandbox_can_bind_session_bus(const char* address, const std::function<bool(const std::string&)>& exists);

/// A persistent context keeping website data, caches and the text cookie file
/// "cookies" in the web data directory, which must exist (the application
/// makes it, before it locks it). With no directory the engine's default
/// location is used. Web content runs in the engine's sandbox, and the
/// service on this machine is never reached through a proxy.
GObjectPtr<WebKitWebContext> create_web_context(const std::optional<std::string>& data_directory);

}  // namespace brightloom
