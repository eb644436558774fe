#pragma once

// How the host ends when it is asked to by a signal, and what it waits for
// before it lets the workspace go.
//
// A session logout, `systemctl --user stop` or Ctrl+C in a terminal sends
// SIGTERM, SIGHUP or SIGINT. Left to their default, they end the process on
// the spot, and with it the engine's chance to finish what the page just
// wrote. So the first of them closes the windows as their user would (the
// web views go, the engine flushes) and the run ends with status 0. Senders
// often send more than one: a login manager ends a session with SIGTERM and
// SIGHUP back to back, and those are one request to close. Only the same
// signal again (Ctrl+C pressed twice), or any of them once the close has had
// all the time it may take, is taken as "now": the signal's default action
// ends the process at once.

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace brightloom {

/// The longest a close takes, from its first signal to the end of the
/// process: the page's last writes (close_after_writes.h) and then the
/// engine's processes (`wait_for_processes`), each with its own limit.
inline constexpr std::chrono::milliseconds kEngineEndLimit{5000};
inline constexpr std::chrono::milliseconds kCloseDeadline{8000};

/// What a closing signal does, given the ones that came before it.
enum class SignalStep {
  kClose,   // the first: the windows close as their user would close them
  kIgnore,  // another kind while the close is on its way: part of the same request
  kEndNow,  // the same kind again, or any once the close is past its deadline
};

/// The closing signals received so far. Plain values, so the signal handler
/// can keep and read it.
struct SignalHistory {
  /// One bit per signal number received (all three are below 32).
  std::uint32_t seen = 0;
  /// When the first came, on the monotonic clock.
  std::chrono::milliseconds first_at{0};
};

/// The rule above: the first signal closes; the same signal again, or any
/// at or after `kCloseDeadline` from the first, ends at once; any other is
/// part of the close already under way. Safe in a signal handler.
SignalStep decide_on_signal(const SignalHistory& history, int signal_number, std::chrono::milliseconds now) noexcept;

/// The history with `signal_number` received at `now` added.
SignalHistory record_signal(SignalHistory history, int signal_number, std::chrono::milliseconds now) noexcept;

/// Turns the first SIGTERM, SIGHUP or SIGINT into a call of `close` on the
/// main loop; a signal that `decide_on_signal` takes as "now" ends the
/// process at once, whatever the loop is doing. One per process, for as long
/// as it lives. Main thread only.
class CloseOnSignals {
 public:
  explicit CloseOnSignals(std::function<void()> close);
  ~CloseOnSignals();
  CloseOnSignals(const CloseOnSignals&) = delete;
  CloseOnSignals& operator=(const CloseOnSignals&) = delete;

 private:
  static gboolean on_wake(gint fd, GIOCondition condition, gpointer data);

  std::function<void()> close_;
  int read_fd_ = -1;
  unsigned source_ = 0;
};

/// The parent process id in a line of /proc/PID/stat ("1234 (name) S 42 ..."),
/// read after the last ")" since the name may hold spaces and parentheses.
std::optional<pid_t> parent_in_stat(std::string_view stat_line);

/// Whether an executable is one of the web engine's own helper processes
/// (WebKitWebProcess, WebKitNetworkProcess, ...), by its file name.
bool is_engine_helper(std::string_view executable_path);

/// The engine's helper processes that this process started and that still run.
std::vector<pid_t> engine_helpers();

/// Waits, while the main context goes on dispatching (a second signal still
/// ends the process), until every process in `processes` has ended or
/// `limit` has passed. Returns whether they all ended.
bool wait_for_processes(const std::vector<pid_t>& processes, std::chrono::milliseconds limit);

}  // namespace brightloom
