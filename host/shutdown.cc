#include "shutdown.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "gobject_ptr.h"

namespace brightloom {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

std::string read_first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

namespace {

// Kept by the signal handler alone. The handler is our own rather than
// GLib's signal source, because that one folds signals that arrive before
// the loop gets to them into one, and runs only when the loop is free: a
// signal that means "now" has to end the process even then.
//
// The process has threads, and a signal meant for the process may run the
// handler on any of them, so two handlers can run at once (SIGTERM and
// SIGHUP sent back to back). A spin lock on a lock-free flag, which a signal
// handler may use, keeps the history whole; no handler can wait on itself,
// since each blocks the three signals while it runs.
std::atomic_flag history_lock = ATOMIC_FLAG_INIT;
SignalHistory received;
int wake_fd = -1;

std::chrono::milliseconds monotonic_now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // safe in a signal handler
  return std::chrono::seconds(now.tv_sec) + std::chrono::milliseconds(now.tv_nsec / 1000000);
}

extern "C" void on_signal(int signal_number) {
  const int saved_errno = errno;
  const std::chrono::milliseconds now = monotonic_now();
  while (history_lock.test_and_set(std::memory_order_acquire)) {
  }
  const SignalStep step = decide_on_signal(received, signal_number, now);
  if (step != SignalStep::kEndNow) received = record_signal(received, signal_number, now);
  history_lock.clear(std::memory_order_release);

  if (step == SignalStep::kEndNow) {
    // The signal's own default action. It is blocked while this handler
    // runs, so it ends the process as the handler returns; the engine's
    // processes see their parent gone and end too. Both calls are safe in a
    // signal handler.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal_number, &fallback, nullptr);
    raise(signal_number);
  } else if (step == SignalStep::kClose) {
    const char byte = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

SignalStep decide_on_signal(const SignalHistory& history, int signal_number, std::chrono::milliseconds now) noexcept {
  if (history.seen == 0) return SignalStep::kClose;
  if (now - history.first_at >= kCloseDeadline) return SignalStep::kEndNow;
  const bool again =
      signal_number >= 0 && signal_number < 32 && (history.seen & (std::uint32_t{1} << signal_number)) != 0;
  return again ? SignalStep::kEndNow : SignalStep::kIgnore;
}

SignalHistory record_signal(SignalHistory history, int signal_number, std::chrono::milliseconds now) noexcept {
  if (history.seen == 0) history.first_at = now;
  if (signal_number >= 0 && signal_number < 32) history.seen |= std::uint32_t{1} << signal_number;
  return history;
}

CloseOnSignals::CloseOnSignals(std::function<void()> close) : close_(std::move(close)) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    std::fprintf(stderr,
                 "SIGTERM, SIGHUP and SIGINT will end the app at once, without closing its window: "
                 "no pipe to hear them on (%s)\n",
                 std::strerror(error));
    return;
  }
  read_fd_ = fds[0];
  wake_fd = fds[1];
  source_ = g_unix_fd_add(read_fd_, G_IO_IN, on_wake, this);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) sigaddset(&action.sa_mask, signal_number);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kSignals) {
    // A signal the starter ignores stays ignored: nohup's SIGHUP, and
    // SIGINT in a shell's background job.
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

CloseOnSignals::~CloseOnSignals() {
  if (read_fd_ < 0) return;
  for (int signal_number : kSignals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == on_signal) {
      std::signal(signal_number, SIG_DFL);
    }
  }
  g_source_remove(source_);
  close(read_fd_);
  close(std::exchange(wake_fd, -1));
}

gboolean CloseOnSignals::on_wake(gint fd, GIOCondition, gpointer data) {
  char bytes[16];
  while (read(fd, bytes, sizeof bytes) > 0) {
  }
  auto* self = static_cast<CloseOnSignals*>(data);
  if (self->close_) std::exchange(self->close_, nullptr)();
  return G_SOURCE_CONTINUE;
}

std::optional<pid_t> parent_in_stat(std::string_view stat_line) {
  std::size_t name_end = stat_line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // After the name: " S 42 ...", the state and then the parent.
  std::string_view rest = stat_line.substr(name_end + 1);
  std::size_t state = rest.find_first_not_of(' ');
  if (state == std::string_view::npos) return std::nullopt;
  std::size_t parent = rest.find_first_not_of(' ', rest.find(' ', state));
  if (parent == std::string_view::npos) return std::nullopt;
  pid_t value = 0;
  std::size_t digits = 0;
  for (; parent + digits < rest.size() && rest[parent + digits] >= '0' && rest[parent + digits] <= '9'; ++digits) {
    value = value * 10 + (rest[parent + digits] - '0');
  }
  if (digits == 0 || (parent + digits < rest.size() && rest[parent + digits] != ' ')) return std::nullopt;
  return value;
}

bool is_engine_helper(std::string_view executable_path) {
  std::string_view name = executable_path.substr(executable_path.rfind('/') + 1);
  return name.starts_with("WebKit") && name.ends_with("Process");
}

std::vector<pid_t> engine_helpers() {
  std::vector<pid_t> helpers;
  const pid_t self = getpid();
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return helpers;
  while (const dirent* entry = readdir(proc.get())) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string base = "/proc/" + name;
    if (parent_in_stat(read_first_line(base + "/stat")) != self) continue;
    GCharPtr executable(g_file_read_link((base + "/exe").c_str(), nullptr));
    if (executable && is_engine_helper(executable.get())) helpers.push_back(std::stoi(name));
  }
  return helpers;
}

bool wait_for_processes(const std::vector<pid_t>& processes, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when its process ends, whoever reaps it (the
  // engine's own child watch does), so no wait() here competes with it.
  struct Watch {
    int fd = -1;
    unsigned source = 0;
    bool ended = false;
    std::size_t* left = nullptr;
  };
  std::size_t left = 0;
  bool timed_out = false;
  std::vector<std::unique_ptr<Watch>> watches;
  for (pid_t process : processes) {
    // Through syscall(): Debian 12's <sys/pidfd.h> declares pidfd_open
    // without C linkage, so C++ cannot link against it.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, process, 0));
    if (fd < 0) continue;  // already gone
    auto& watch = watches.emplace_back(std::make_unique<Watch>(Watch{fd, 0, false, &left}));
    ++left;
    watch->source = g_unix_fd_add(
        fd, G_IO_IN,
        +[](int, GIOCondition, gpointer data) -> gboolean {
          auto* ended = static_cast<Watch*>(data);
          ended->ended = true;
          --*ended->left;
          return G_SOURCE_REMOVE;
        },
        watch.get());
  }
  unsigned timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (left > 0 && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  for (const auto& watch : watches) {
    if (!watch->ended) g_source_remove(watch->source);
    close(watch->fd);
  }
  return left == 0;
}

}  // namespace brightloom
