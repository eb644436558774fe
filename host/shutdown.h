#pragma once

// How the host ends when it is asked to by a signal, and what it waits for
// before it lets the workspace go.
//
// A session logout, `systemctl --user stop` or Ctrl+C in a terminal sends
// SIGTERM, SIGHUP or SIGINT. Left to their default, they end the process on
// the spot, and with it the engine's chance to finish what the page just
// wrote. So the first of them closes the windows as their user would (the
// web views go, the engine flushes) and the run ends with status 0; a second
// one is taken as "now": the signal's default action ends the process at once.

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace brightloom {

/// Turns the first SIGTERM, SIGHUP or SIGINT into a call of `close` on the
/// main loop; a second one ends the process at once, whatever the loop is
/// doing. One per process, for as long as it lives. Main thread only.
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
