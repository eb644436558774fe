#pragma once

// One running app per workspace. Two processes on one web data directory
// cannot see each other's web storage while they run, and each writes the
// whole workspace record back on every change, so the last one to save would
// drop what the other queued. The desktop's own uniqueness (the application
// identifier on the session bus) brings a second launch to the running
// window; a lock on the directory keeps a second process out where there is
// no session bus to ask.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "result.h"

namespace brightloom {

/// The identifier the application registers on the session bus for a web
/// data directory. The default directory (`default_directory`, where the
/// workspace lives when XDG_DATA_HOME is unset) keeps the plain `identifier`,
/// which the launcher entry and the desktop know. Any other directory is
/// another workspace and gets its own identifier: `identifier` followed by
/// ".workspace_" and 16 hexadecimal digits of the SHA-256 of the directory's
/// canonical path. With no directory at all the plain identifier is used.
std::string application_id_for_workspace(std::string_view identifier, const std::optional<std::string>& directory,
                                         const std::optional<std::string>& default_directory);

/// An exclusive lock on a workspace, held until this object is destroyed.
class WorkspaceLock {
 public:
  WorkspaceLock() = default;
  explicit WorkspaceLock(int fd) : fd_(fd) {}
  WorkspaceLock(WorkspaceLock&& other) noexcept;
  WorkspaceLock& operator=(WorkspaceLock&& other) noexcept;
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Another process holds the workspace.
struct WorkspaceBusy {
  std::string directory;
};

/// Takes the lock file "workspace.lock" in `directory` (which must exist)
/// without waiting: the lock, WorkspaceBusy when another open of the file
/// holds it, or an Error when the file can't be opened or locked at all.
std::variant<WorkspaceLock, WorkspaceBusy, Error> lock_workspace(const std::string& directory);

/// The report for standard error when the workspace is busy.
std::string busy_report(std::string_view product_name, const WorkspaceBusy& busy);

}  // namespace brightloom
