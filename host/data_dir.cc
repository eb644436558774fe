#include "data_dir.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

namespace {

// Narrows one entry when it grants anything to the group or others.
bool narrow(const std::filesystem::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
  if ((info.st_mode & 077) == 0) return false;
  return chmod(path.c_str(), info.st_mode & 07700) == 0;
}

}  // namespace

std::size_t make_private(const std::string& path) {
  // The error_code overloads throw nothing: a folder that can't be read is
  // simply walked no further.
  std::size_t narrowed = narrow(path) ? 1 : 0;
  std::error_code error;
  std::filesystem::recursive_directory_iterator entries(
      path, std::filesystem::directory_options::skip_permission_denied, error);
  for (std::filesystem::recursive_directory_iterator end; !error && entries != end; entries.increment(error)) {
    if (narrow(entries->path())) ++narrowed;
  }
  return narrowed;
}

void keep_new_files_private() { umask(077); }

}  // namespace brightloom
