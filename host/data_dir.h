#pragma once

// Where the web engine keeps the page's website data.

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace brightloom {

/// The web data directory: `xdg_data_home` joined with the identifier when it
/// is an absolute path, else ".local/share/<identifier>" under `home`;
/// nullopt when neither gives a location. Null pointers mean "unset".
std::optional<std::string> web_data_directory(std::string_view identifier, const char* xdg_data_home, const char* home);

/// The web data directory for this process's environment.
std::optional<std::string> web_data_directory_from_environment(std::string_view identifier);

/// Where the web data directory is when XDG_DATA_HOME is not set: the one
/// the desktop's launcher opens by default.
std::optional<std::string> default_web_data_directory(std::string_view identifier);

/// Creates the directory with all missing parents.
Result<std::string> ensure_directory(const std::string& path);

}  // namespace brightloom
