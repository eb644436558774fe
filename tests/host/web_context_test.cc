/*
 * Checks sandbox_can_bind_session_bus against a table of D-Bus addresses, with a fixed set of
 * paths in place of the disk, so the answers do not depend on the machine.
 */
#include "web_context.h"

#include <gtest/gtest.h>

#include <set>

namespace brightloom {
namespace {

TEST(SandboxSessionBus, EveryUnixPathOfTheAddressMustBeThere) {
  const std::set<std::string> present = {"/run/user/1000/bus", "/tmp/dbus-abc"};
  auto exists = [&](const std::string& path) { return present.contains(path); };
  // In a list split by semicolons one absent path spoils the whole; null, empty and tcp addresses
  // name no unix path and pass.
  const struct {
    const char* address;
    bool fits;
  } cases[] = {
      {nullptr, true},
      {"unix:path=/run/user/1000/bus", true},
      {"unix:path=/nonexistent/bus", false},
      {"unix:abstract=/tmp/dbus-xyz,guid=0123", true},  // nothing on disk to bind
      {"unix:path=/tmp/dbus-abc,guid=0123", true},
      {"unix:guid=0123,path=/nonexistent/bus", false},
      {"tcp:host=127.0.0.1,port=1234;unix:path=/run/user/1000/bus", true},
      {"unix:path=/run/user/1000/bus;unix:path=/gone", false},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sandbox_can_bind_session_bus(c.address, exists), c.fits) << (c.address ? c.address : "(null)");
  }
}

}  // namespace
}  // namespace brightloom
