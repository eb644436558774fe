#include "notifications.h"

#include <gtest/gtest.h>

namespace brightloom::notifications {
namespace {

using Kind = Plan::Kind;

TEST(Notifications, ShowOnlyWhileTheWindowIsElsewhereAndWithdrawAlways) {
  const struct {
    bridge::NotifyRequest request;
    bool focused;
    Plan expected;
  } cases[] = {
      {{"sync", "3 actions could not be sent", "Offline"}, false, {Kind::kShow, "brightloom-sync", kSyncView}},
      {{"sync", "3 actions could not be sent", "Offline"}, true, {Kind::kNothing, "brightloom-sync", kSyncView}},
      {{"sync", "", ""}, false, {Kind::kWithdraw, "brightloom-sync", kSyncView}},
      {{"sync", "", ""}, true, {Kind::kWithdraw, "brightloom-sync", kSyncView}},
      {{"sign-in", "Signed out", ""}, false, {Kind::kShow, "brightloom-sign-in", kSettingsView}},
      {{"sign-in", "", ""}, true, {Kind::kWithdraw, "brightloom-sign-in", kSettingsView}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan(c.request, c.focused), c.expected)
        << c.request.topic << " '" << c.request.title << "' " << c.focused;
  }
}

TEST(Notifications, TheActionShowsOnlyItsViews) {
  EXPECT_TRUE(is_known_view("sync"));
  EXPECT_TRUE(is_known_view("settings"));
  for (const char* other : {"", "mail", "Sync", "sync ", "javascript:alert(1)"})
    EXPECT_FALSE(is_known_view(other)) << other;
}

}  // namespace
}  // namespace brightloom::notifications
