#pragma once

// A data folder of a test's own for the workspace's database, removed with
// everything in it when the test ends.

#include <glib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gobject_ptr.h"
#include "workspace_database.h"

namespace brightloom {

class TempFolder {
 public:
  TempFolder() {
    GErrorPtr error;
    GCharPtr path(g_dir_make_tmp("workspace-store-XXXXXX", error.out_param()));
    path_ = path.get();
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }
  std::string database() const { return file(kWorkspaceDatabaseName); }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace brightloom
