#include "policy.h"

#include <gtest/gtest.h>

namespace brightloom::policy {
namespace {

TEST(Navigation, EveryNavigationIsAllowed) {
  // The page may send its main frame anywhere, and a URL that does not
  // parse is allowed rather than refused.
  for (const char* uri :
       {"brightloom://localhost/#dashboard", "https://cloud.fernhold.ph/apps/", "http://127.0.0.1:8080/",
        "file:///etc/passwd", "about:blank", "not a url at all", "", "http://[::1"}) {
    EXPECT_EQ(decide_navigation(uri), NavigationDecision::kAllow) << uri;
  }
}

TEST(NewWindow, OnlyWebAddressesGoToTheBrowser) {
  struct Case {
    const char* uri;
    NewWindowDecision decision;
  };
  const Case cases[] = {
      {"https://cloud.fernhold.ph/apps/", NewWindowDecision::kOpenInBrowser},
      {"https://cloud.fernhold.ph/portal/#calendar", NewWindowDecision::kOpenInBrowser},
      {"http://example.com/path?q=1", NewWindowDecision::kOpenInBrowser},
      {"HTTPS://CLOUD.FERNHOLD.PH/", NewWindowDecision::kOpenInBrowser},
      {"https://user@cloud.fernhold.ph:8443/x", NewWindowDecision::kOpenInBrowser},
      // Local files, scripts, inline documents, our own scheme and any
      // handler the desktop might run are refused.
      {"file:///etc/passwd", NewWindowDecision::kRefuse},
      {"FILE:///home/user/.ssh/id_rsa", NewWindowDecision::kRefuse},
      {"javascript:alert(1)", NewWindowDecision::kRefuse},
      {"data:text/html,<script>1</script>", NewWindowDecision::kRefuse},
      {"blob:brightloom://localhost/0b1c", NewWindowDecision::kRefuse},
      {"brightloom://localhost/", NewWindowDecision::kRefuse},
      {"about:blank", NewWindowDecision::kRefuse},
      {"mailto:support@fernhold.ph", NewWindowDecision::kRefuse},
      {"ftp://example.com/", NewWindowDecision::kRefuse},
      {"smb://server/share", NewWindowDecision::kRefuse},
      {"x-terminal-emulator://run", NewWindowDecision::kRefuse},
      // Web schemes without a host, and text that is no URL.
      {"https:", NewWindowDecision::kRefuse},
      {"https:///path", NewWindowDecision::kRefuse},
      {"http:relative", NewWindowDecision::kRefuse},
      {"//cloud.fernhold.ph/apps/", NewWindowDecision::kRefuse},
      {"cloud.fernhold.ph", NewWindowDecision::kRefuse},
      {"", NewWindowDecision::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_new_window(c.uri), c.decision) << c.uri;
  }
}

TEST(MouseButtons, BackAndForwardBecomeDomButtonsThreeAndFour) {
  EXPECT_EQ(dom_button_for_mouse_button(8), 3);
  EXPECT_EQ(dom_button_for_mouse_button(9), 4);
  for (unsigned int other : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 10u}) {
    EXPECT_EQ(dom_button_for_mouse_button(other), std::nullopt) << other;
  }
}

TEST(FileDrops, OnlyListsOfLocalFilesCount) {
  EXPECT_TRUE(is_file_list({"file:///home/user/report.pdf"}));
  EXPECT_TRUE(is_file_list({"file:///a", "FILE:///b"}));
  EXPECT_FALSE(is_file_list({}));
  EXPECT_FALSE(is_file_list({"https://cloud.fernhold.ph/"}));
  EXPECT_FALSE(is_file_list({"file:///a", "https://cloud.fernhold.ph/"}));
}

}  // namespace
}  // namespace brightloom::policy
