/*
 * Checks how a failed keyring request is sorted into "no Secret Service" or "unreadable". The
 * decision takes the step that failed together with the GLib error's domain and code, so each case
 * is plain data and needs neither a bus nor a keyring. Timeouts count as unreadable at both steps,
 * since something may be there that was merely slow.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "token_store.h"

namespace brightloom {
namespace {

using Step = KeyringStep;
using Failure = KeyringFailure;

// What the page is told when the keyring can't be asked: signed out on a
// desktop that has no Secret Service at all, "could not be read" on one
// whose Secret Service is there and failed.
TEST(KeyringFailure, OnlyAMissingBusOrProviderMeansNoSecretService) {
  const struct {
    const char* what;
    // The step can change the answer for the same error: G_IO_ERROR_NOT_FOUND means no Secret
    // Service while connecting to the bus, but unreadable once the service is being asked.
    Step step;
    // A code means nothing without its domain, as each domain numbers its own: G_IO_ERROR_FAILED
    // and G_DBUS_ERROR_FAILED are both 0. The domain macros call functions that return a quark, so
    // this table can't be constexpr.
    GQuark domain;
    int code;
    Failure failure;
  } cases[] = {
      {"no bus address at all (\"Cannot autolaunch D-Bus\")", Step::kSessionBus, G_IO_ERROR, G_IO_ERROR_FAILED,
       Failure::kNoSecretService},
      {"no socket at the bus address", Step::kSessionBus, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, Failure::kNoSecretService},
      {"nobody listening at it", Step::kSessionBus, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED,
       Failure::kNoSecretService},
      {"a bus that does not let us in", Step::kSessionBus, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
       Failure::kUnreadable},
      {"a bus too slow to answer", Step::kSessionBus, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, Failure::kUnreadable},

      {"no provider and no service file", Step::kSecretService, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN,
       Failure::kNoSecretService},
      {"the name has no owner", Step::kSecretService, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER,
       Failure::kNoSecretService},
      {"no service to start through the helper", Step::kSecretService, G_DBUS_ERROR,
       G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, Failure::kNoSecretService},
      {"a keyring that did not answer in time", Step::kSecretService, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
       Failure::kUnreadable},
      {"the bus gave up waiting for it", Step::kSecretService, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT,
       Failure::kUnreadable},
      {"it left the bus without answering", Step::kSecretService, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY,
       Failure::kUnreadable},
      {"a provider that failed to start", Step::kSecretService, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED,
       Failure::kUnreadable},
      {"a provider's own error", Step::kSecretService, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, Failure::kUnreadable},
      {"a locked collection", Step::kSecretService, SECRET_ERROR, SECRET_ERROR_IS_LOCKED, Failure::kUnreadable},
      {"the connection closed under it", Step::kSecretService, G_IO_ERROR, G_IO_ERROR_CLOSED, Failure::kUnreadable},
      // These mean a missing bus only while connecting to it.
      {"a socket error once connected", Step::kSecretService, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, Failure::kUnreadable},
      {"any other failure", Step::kSecretService, G_IO_ERROR, G_IO_ERROR_FAILED, Failure::kUnreadable},
  };
  // The label is printed on a mismatch because the step, domain and code would show only as bare
  // numbers.
  for (const auto& c : cases) EXPECT_EQ(classify_keyring_failure(c.step, c.domain, c.code), c.failure) << c.what;
}

}  // namespace
}  // namespace brightloom
