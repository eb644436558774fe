#include "single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "gobject_ptr.h"

namespace brightloom {
namespace {

constexpr std::size_t kSuffixDigits = 16;

// The same directory spelled with a trailing "/", a doubled "/" or a "."
// segment is still the same workspace. Symbolic links are not followed: two
// spellings that only meet through a link get two identifiers, and the
// directory lock still keeps the second process out.
std::string canonical(const std::string& path) {
  GCharPtr text(g_canonicalize_filename(path.c_str(), "/"));
  return text.get();
}

}  // namespace

std::string application_id_for_workspace(std::string_view identifier, const std::optional<std::string>& directory,
                                         const std::optional<std::string>& default_directory) {
  std::string id(identifier);
  if (!directory) return id;
  std::string path = canonical(*directory);
  if (default_directory && path == canonical(*default_directory)) return id;
  // An element of an application identifier may not begin with a digit,
  // hence the word in front of the digits.
  GCharPtr digest(g_compute_checksum_for_string(G_CHECKSUM_SHA256, path.c_str(), static_cast<gssize>(path.size())));
  return id.append(".workspace_").append(std::string_view(digest.get()).substr(0, kSuffixDigits));
}

WorkspaceLock::WorkspaceLock(WorkspaceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WorkspaceLock::~WorkspaceLock() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) close(fd_);
}

std::variant<WorkspaceLock, WorkspaceBusy, Error> lock_workspace(const std::string& directory) {
  std::string path = directory + "/workspace.lock";
  // Close-on-exec matters: a flock belongs to the open file, so a web engine
  // helper or a browser started from the app that inherited the descriptor
  // would keep the workspace locked after the app has gone.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    return Error{"unable to open " + path + ": " + std::strerror(error)};
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return WorkspaceBusy{directory};
    return Error{"unable to lock " + path + ": " + std::strerror(error)};
  }
  return WorkspaceLock(fd);
}

std::string busy_report(std::string_view product_name, const WorkspaceBusy& busy) {
  std::string product(product_name);
  return product + " is already running with the workspace in " + busy.directory +
         ". Switch to its window, or close it before starting " + product + " again.";
}

}  // namespace brightloom
