#include "view_policy.h"

#include <gio/gio.h>

#include "policy.h"

namespace brightloom {
namespace {

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

void on_browser_launched(GObject*, GAsyncResult* result, gpointer) {
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri_finish(result, error.out_param())) {
    g_warning("The link could not be opened in the web browser: %s", error->message);
  }
}

// The browser starts from the bare address, so the page it shows has no
// opener and receives no referrer. The launch context of the view's display
// carries the click's time and, on Wayland, an activation token: without
// them the compositor may keep the browser's window behind the app's.
void open_in_browser(WebKitWebView* web_view, const char* uri) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(web_view));
  auto context = GObjectPtr<GdkAppLaunchContext>::adopt(gdk_display_get_app_launch_context(display));
  gdk_app_launch_context_set_timestamp(context.get(), gtk_get_current_event_time());
  g_app_info_launch_default_for_uri_async(uri, G_APP_LAUNCH_CONTEXT(context.get()), nullptr, on_browser_launched,
                                          nullptr);
}

// Opens a new-window request in the desktop's default browser when the
// decision allows it.
void open_new_window(WebKitWebView* web_view, const char* uri) {
  if (policy::decide_new_window(uri) == policy::NewWindowDecision::kOpenInBrowser) open_in_browser(web_view, uri);
}

}  // namespace

ViewPolicy::ViewPolicy(WebKitWebView* web_view)
    : decide_policy_(connect_signal(web_view, "decide-policy", on_decide_policy, this)),
      create_(connect_signal(web_view, "create", on_create, this)),
      close_(connect_signal(web_view, "close", on_close, this)) {}

gboolean ViewPolicy::on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // Every frame's navigations arrive here, and the engine does not say
      // which frame is navigating. The page's own frames are held to its
      // origin by its content security policy anyway, so one rule serves.
      const char* uri = request_uri(action);
      switch (policy::decide_navigation(uri)) {
        case policy::NavigationDecision::kAllow:
          webkit_policy_decision_use(decision);
          break;
        case policy::NavigationDecision::kOpenInBrowser:
          open_in_browser(web_view, uri);
          webkit_policy_decision_ignore(decision);
          break;
        case policy::NavigationDecision::kRefuse:
          webkit_policy_decision_ignore(decision);
          break;
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // A link with target "_blank" arrives here. No window is made in the
      // app; the address may go to the browser instead.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      open_new_window(web_view, request_uri(action));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
    default:
      // Responses keep the engine's own decision.
      return FALSE;
  }
}

GtkWidget* ViewPolicy::on_create(WebKitWebView* web_view, WebKitNavigationAction* action, gpointer) {
  // window.open() with "noopener" skips the new-window decision and asks
  // for a view directly. Returning no view opens nothing in the app.
  open_new_window(web_view, request_uri(action));
  return nullptr;
}

void ViewPolicy::on_close(WebKitWebView* web_view, gpointer) {
  // The page asked to close its window: the view goes, the window stays
  // until the user closes it.
  gtk_widget_destroy(GTK_WIDGET(web_view));
}

}  // namespace brightloom
