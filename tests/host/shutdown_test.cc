/*
 * Checks the decisions made while the app shuts down: what a signal does given those before it,
 * which process is the parent in a /proc stat line, and which executables are engine helpers.
 * These are functions of plain values, so the tests raise no signals and start no processes.
 */
#include "shutdown.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string_view>
#include <vector>

namespace brightloom {
namespace {

using std::chrono::milliseconds;
using Step = SignalStep;

// A signal of a kind already received ends the app at once, however soon it comes. One of a new
// kind is ignored until the close deadline, counted from the first signal, and ends the app from
// that exact moment on.
TEST(Shutdown, SignalsSentTogetherAreOneRequestToClose) {
  struct Received {
    int signal_number;
    milliseconds at;
  };
  // The monotonic clock counts from boot: a close late in a long session
  // is no different.
  constexpr milliseconds kDayOne{86'400'000};
  const struct {
    const char* what;
    // Signals already received, oldest first; the one being decided is not among them.
    std::vector<Received> before;
    int signal_number;
    milliseconds now;
    Step step;
  } cases[] = {
      {"the first closes", {}, SIGTERM, kDayOne, Step::kClose},
      {"a logout's SIGHUP right after its SIGTERM",
       {{SIGTERM, kDayOne}},
       SIGHUP,
       kDayOne + milliseconds(50),
       Step::kIgnore},
      {"and SIGINT on top", {{SIGTERM, kDayOne}, {SIGHUP, kDayOne}}, SIGINT, kDayOne + milliseconds(60), Step::kIgnore},
      {"Ctrl+C twice", {{SIGINT, kDayOne}}, SIGINT, kDayOne + milliseconds(300), Step::kEndNow},
      {"SIGTERM again after SIGTERM and SIGHUP",
       {{SIGTERM, kDayOne}, {SIGHUP, kDayOne}},
       SIGTERM,
       kDayOne + milliseconds(2000),
       Step::kEndNow},
      {"SIGHUP again after SIGTERM and SIGHUP",
       {{SIGTERM, kDayOne}, {SIGHUP, kDayOne}},
       SIGHUP,
       kDayOne + milliseconds(2000),
       Step::kEndNow},
      {"another kind just before the close's deadline",
       {{SIGTERM, kDayOne}},
       SIGHUP,
       kDayOne + kCloseDeadline - milliseconds(1),
       Step::kIgnore},
      {"another kind once the close is past its deadline",
       {{SIGTERM, kDayOne}},
       SIGHUP,
       kDayOne + kCloseDeadline,
       Step::kEndNow},
      {"the deadline counts from the first, not the last",
       {{SIGTERM, kDayOne}, {SIGHUP, kDayOne + milliseconds(7000)}},
       SIGINT,
       kDayOne + kCloseDeadline,
       Step::kEndNow},
  };
  for (const auto& c : cases) {
    SignalHistory history;
    // Each call returns the updated history, which must be carried forward. It has to remember
    // more than the latest kind: after SIGTERM and SIGHUP, a second SIGTERM still counts as a
    // repeat.
    for (const Received& received : c.before) history = record_signal(history, received.signal_number, received.at);
    EXPECT_EQ(decide_on_signal(history, c.signal_number, c.now), c.step) << c.what;
  }
}

// The name may itself hold ") ", so the fields are found after the last one: "1234 (a) b) S 42 0"
// leaves "S 42 0", state and then parent. A parent that isn't wholly a number, such as 4x2, gives
// no value.
TEST(Shutdown, ParentInStat) {
  const struct {
    std::string_view line;
    std::optional<pid_t> parent;
  } cases[] = {
      {"1234 (WebKitNetworkPr) S 42 1234 1234 0 -1", 42},
      {"1234 (a) b) S 42 0", 42},           // a name with ") " in it
      {"1234 (x (y)) R 7 0", 7},            // and with parentheses
      {"1234 (WebKitWebProces) Z 1 0", 1},  // ended, not yet reaped
      {"1234 (x) S", std::nullopt},
      {"1234 (x) S 4x2 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_in_stat(c.line), c.parent) << c.line;
}

// Only the last path component counts, so a bare WebKitGPUProcess matches and
// /tmp/WebKitProcess/sh does not. Neither the WebKit prefix nor the helpers' directory is enough
// alone, as WebKitWebDriver and MiniBrowser show.
TEST(Shutdown, EngineHelpersByExecutable) {
  for (std::string_view path : {"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitNetworkProcess",
                                "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess", "WebKitGPUProcess"}) {
    EXPECT_TRUE(is_engine_helper(path)) << path;
  }
  // A browser the app opened a link in is its child too, and is not waited for.
  for (std::string_view path : {"/usr/bin/firefox-esr", "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser",
                                "/usr/bin/WebKitWebDriver", "/tmp/WebKitProcess/sh", ""}) {
    EXPECT_FALSE(is_engine_helper(path)) << path;
  }
}

}  // namespace
}  // namespace brightloom
