#pragma once

// The variables the product takes out of its environment before the web
// engine starts: the engine's remote inspector listens wherever
// WEBKIT_INSPECTOR_* says, and any client reaching it (from any origin) could
// read the page, session token and all.

#include <string>
#include <string_view>
#include <vector>

namespace brightloom {

/// The names among `environment` ("NAME=value" entries) to remove: every
/// WEBKIT_INSPECTOR_* variable, except WEBKIT_INSPECTOR_SERVER when
/// `automation_build`, since WebKitWebDriver reaches the test build through it.
std::vector<std::string> inspector_variables(const std::vector<std::string_view>& environment, bool automation_build);

/// Removes those variables from this process's environment and says on
/// standard error, once, which it ignored. Call before any thread starts.
void scrub_inspector_environment(bool automation_build);

}  // namespace brightloom
