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

/// Creates the directory with all missing parents, as 0700.
Result<std::string> ensure_directory(const std::string& path);

/// Takes group and other permissions off the directory and everything in it
/// (without following symbolic links), so a folder made by an earlier build,
/// or by hand, ends up 0700 with 0600 files like a new one. Returns how many
/// entries it narrowed; entries it can't change are left as they are.
std::size_t make_private(const std::string& path);

/// Makes everything this process and the engine's processes (which inherit
/// it) create from now on readable by the user alone: umask 077.
void keep_new_files_private();

}  // namespace brightloom
