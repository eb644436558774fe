#include "policy.h"

#include <gtest/gtest.h>

namespace brightloom::policy {
namespace {

TEST(Navigation, StaysOnThePageOriginAndSendsWebAddressesToTheBrowser) {
  struct Case {
    const char* uri;
    NavigationDecision decision;
  };
  const Case cases[] = {
      // The page itself: its root, routes, fragments, queries, its own blob: URLs.
      {"brightloom://localhost/", NavigationDecision::kAllow},
      {"brightloom://localhost", NavigationDecision::kAllow},
      {"brightloom://localhost/#dashboard", NavigationDecision::kAllow},
      {"brightloom://localhost/?frame=920#settings", NavigationDecision::kAllow},
      {"blob:brightloom://localhost/6f1c7a2e-0d1b-4c55-9a51-0b7c2b8e3f10", NavigationDecision::kAllow},
      // Web addresses elsewhere (a dropped link, a link without a target,
      // location = …) leave for the browser.
      {"https://cloud.fernhold.ph/apps/", NavigationDecision::kOpenInBrowser},
      {"http://127.0.0.1:8080/", NavigationDecision::kOpenInBrowser},
      {"HTTPS://EVIL.EXAMPLE/login", NavigationDecision::kOpenInBrowser},
      // Look-alikes of the page origin are other origins.
      {"brightloom://localhost:8080/", NavigationDecision::kRefuse},
      {"brightloom://localhost.evil/", NavigationDecision::kRefuse},
      {"brightloom://localhost@evil/", NavigationDecision::kRefuse},
      {"brightloom://other/", NavigationDecision::kRefuse},
      {"blob:https://evil.example/6f1c7a2e", NavigationDecision::kRefuse},
      {"blob:null/6f1c7a2e", NavigationDecision::kRefuse},
      // Everything else opens nothing, here or anywhere.
      {"about:blank", NavigationDecision::kRefuse},
      {"about:srcdoc", NavigationDecision::kRefuse},
      {"data:text/html,<form action=https://evil.example>", NavigationDecision::kRefuse},
      {"file:///etc/passwd", NavigationDecision::kRefuse},
      {"javascript:alert(1)", NavigationDecision::kRefuse},
      {"mailto:support@fernhold.ph", NavigationDecision::kRefuse},
      {"ftp://example.com/", NavigationDecision::kRefuse},
      {"https:///path", NavigationDecision::kRefuse},
      {"not a url at all", NavigationDecision::kRefuse},
      {"http://[::1", NavigationDecision::kRefuse},
      {"", NavigationDecision::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_navigation(c.uri), c.decision) << c.uri;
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

TEST(FileDrops, OnlyListsOfLocalFilesAreFiles) {
  struct Case {
    std::vector<std::string> uris;
    DragKind kind;
  };
  const Case cases[] = {
      {{"file:///home/user/report.pdf"}, DragKind::kFiles},
      {{"file:///a", "FILE:///b"}, DragKind::kFiles},
      {{}, DragKind::kOther},
      {{"https://cloud.fernhold.ph/"}, DragKind::kOther},
      {{"file:///a", "https://cloud.fernhold.ph/"}, DragKind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drag_kind_for(c.uris), c.kind) << (c.uris.empty() ? "(empty)" : c.uris.back());
  }
}

// A drop arrives either after the URI list (the kind is known) or before it
// (unknown: held, then decided again with the kind the list shows). A link
// must reach the engine either way; files never do.
TEST(FileDrops, DropDecisions) {
  struct Case {
    const char* what;
    bool tracked;
    DragKind kind;
    DropDecision decision;
  };
  const Case cases[] = {
      {"a drag without a URI list, or from the page", false, DragKind::kUnknown, DropDecision::kEngine},
      {"files dropped after their list arrived", true, DragKind::kFiles, DropDecision::kTakeFiles},
      {"a link dropped after its list arrived", true, DragKind::kOther, DropDecision::kEngine},
      {"anything dropped before its list arrived", true, DragKind::kUnknown, DropDecision::kWait},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_drop(c.tracked, c.kind), c.decision) << c.what;
  }
  // A held drop is decided again once the list has come.
  EXPECT_EQ(decide_drop(true, drag_kind_for({"https://cloud.fernhold.ph/mail/"})), DropDecision::kEngine);
  EXPECT_EQ(decide_drop(true, drag_kind_for({"file:///home/user/report.pdf"})), DropDecision::kTakeFiles);
}

// The first end reloads; a second one within ten seconds of the one before
// shows the message; one later than that is another one-off and reloads.
TEST(WebProcessEnded, ReloadsOnceThenShowsTheMessage) {
  using std::chrono::milliseconds;
  const struct {
    std::optional<milliseconds> since_last_end;
    AfterWebProcessEnded step;
  } cases[] = {
      {std::nullopt, AfterWebProcessEnded::kReload},           {milliseconds{0}, AfterWebProcessEnded::kShowMessage},
      {milliseconds{300}, AfterWebProcessEnded::kShowMessage}, {milliseconds{9999}, AfterWebProcessEnded::kShowMessage},
      {milliseconds{10000}, AfterWebProcessEnded::kReload},    {milliseconds{3600000}, AfterWebProcessEnded::kReload},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_after_web_process_ended(c.since_last_end), c.step)
        << (c.since_last_end ? c.since_last_end->count() : -1);
  }
}

}  // namespace
}  // namespace brightloom::policy
