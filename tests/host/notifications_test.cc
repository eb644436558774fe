/*
 * Checks what is done with a notification request, how its text is made fit to show, and which
 * views its action may open. The plan depends only on the request and the window's focus, so no
 * notification is sent here.
 */
#include "notifications.h"

#include <gtest/gtest.h>

#include <string>

namespace brightloom::notifications {
namespace {

using Kind = Plan::Kind;

TEST(Notifications, ShowOnlyWhileTheWindowIsElsewhereAndWithdrawAlways) {
  const struct {
    // The fields are topic, title and body. An empty title is what asks for withdrawal, and focus
    // then makes no difference; focus only turns a show into nothing.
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

TEST(Notifications, BodiesGoAsPlainTextWithinTheirLength) {
  std::string euros_and_ampersands;
  // Each pair is 4 bytes here but 8 once & becomes &amp;, so 1000 bytes would grow to 2000. The
  // limit therefore applies to the escaped text: 124 pairs make 992 bytes, and the last euro sign
  // and the ellipsis add 3 each.
  for (int i = 0; i < 250; ++i) euros_and_ampersands += "\u20ac&";  // 1000 bytes
  std::string cut_to_fit;
  for (int i = 0; i < 124; ++i) cut_to_fit += "\u20ac&amp;";
  cut_to_fit += "\u20ac\u2026";  // 998 bytes: the next entity and the ellipsis would not fit
  const struct {
    std::string text;
    std::string body;
  } cases[] = {
      {"Brightloom is down for maintenance.", "Brightloom is down for maintenance."},
      {"<b>Down</b> & <a href=\"https://203.0.113.9/\">sign in</a>",
       "&lt;b&gt;Down&lt;/b&gt; &amp; &lt;a href=\"https://203.0.113.9/\"&gt;sign in&lt;/a&gt;"},
      {"3 < 4 and 5 > 4", "3 &lt; 4 and 5 &gt; 4"},
      // An entity in the page's text is text too, and shows as written.
      {"&amp; &#x41;", "&amp;amp; &amp;#x41;"},
      {"Grüße, 東京 ✓", "Grüße, 東京 ✓"},
      {"bad \xff byte, cut \xe2\x82", "bad \ufffd byte, cut \ufffd\ufffd"},
      {std::string("a\0b", 3), "a\ufffdb"},
      {std::string(1000, 'x'), std::string(1000, 'x')},
      {std::string(999, 'x') + "&", std::string(997, 'x') + "\u2026"},
      {euros_and_ampersands, cut_to_fit},
  };
  for (const auto& c : cases) {
    std::string body = plain_text_body(c.text);
    EXPECT_EQ(body, c.body) << c.text.substr(0, 60);
    // The size is in bytes, not characters. For 999 x's and an ampersand the escaped text is 1004
    // bytes, so it is cut to 997 plus a 3-byte ellipsis, exactly 1000.
    EXPECT_LE(body.size(), bridge::kMaxNotificationBody);
    // Catches a cut in the middle of a multi-byte character. With an explicit length GLib also
    // rejects NUL bytes, so the "a\0b" case is covered too.
    EXPECT_TRUE(g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr));
  }
}

TEST(Notifications, TheActionShowsOnlyItsViews) {
  EXPECT_TRUE(is_known_view("sync"));
  EXPECT_TRUE(is_known_view("settings"));
  // The match is exact: a capital letter or a trailing space is enough to make a view unknown.
  for (const char* other : {"", "mail", "Sync", "sync ", "javascript:alert(1)"})
    EXPECT_FALSE(is_known_view(other)) << other;
}

}  // namespace
}  // namespace brightloom::notifications
