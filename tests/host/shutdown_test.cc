#include "shutdown.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace brightloom {
namespace {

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
