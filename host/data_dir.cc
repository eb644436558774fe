#include "data_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

namespace brightloom {

std::optional<std::string> web_data_directory(std::string_view identifier, const char* xdg_data_home,
                                              const char* home) {
  // A relative XDG_DATA_HOME is ignored, as the base directory rules say,
  // rather than resolved against whatever the working directory happens to be.
  if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
    std::string path(xdg_data_home);
    if (!path.ends_with('/')) path.push_back('/');
    return path.append(identifier);
  }
  if (home != nullptr && home[0] != '\0') {
    std::string path(home);
    if (!path.ends_with('/')) path.push_back('/');
    return path.append(".local/share/").append(identifier);
  }
  return std::nullopt;
}

std::optional<std::string> web_data_directory_from_environment(std::string_view identifier) {
  // g_get_home_dir() prefers $HOME and falls back to the password database.
  return web_data_directory(identifier, g_getenv("XDG_DATA_HOME"), g_get_home_dir());
}

std::optional<std::string> default_web_data_directory(std::string_view identifier) {
  return web_data_directory(identifier, nullptr, g_get_home_dir());
}

Result<std::string> ensure_directory(const std::string& path) {
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0) {
    int error = errno;
    return Error{"unable to create the web data directory " + path + ": " + std::strerror(error)};
  }
  return path;
}

}  // namespace brightloom
