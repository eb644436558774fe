#pragma once

// The window outlives its page's web process. When the engine reports that
// the process ended (a crash, or the system ended it for its memory), the
// reason goes to standard error and the page is loaded again, in a new
// process; the workspace is stored, so nothing is lost. If it ends again
// soon after, the window shows a plain message with a "Reload" button
// instead of loading it over and over (policy::decide_after_web_process_ended).
// The message is the toolkit's, over the view: it needs no web process, and
// no document of another origin ever commits in the view, so the token
// bridge's rule (it answers only the page origin's committed document) holds
// for the page loaded again.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>

#include "gobject_ptr.h"

namespace brightloom {

/// Watches one web view, which sits in a GtkOverlay (the window's) for the
/// message. A view outside one has no place to show it: its page is loaded
/// again each time instead, and standard error says why.
class PageRecovery {
 public:
  explicit PageRecovery(WebKitWebView* web_view);
  ~PageRecovery();
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

 private:
  static void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                        gpointer data);
  static void on_response(GtkInfoBar* bar, gint response, gpointer data);
  /// Whether the message is shown (or already was).
  bool show_message();

  GWeakPtr<WebKitWebView> web_view_;
  GWeakPtr<GtkWidget> message_;  // owned by the overlay
  std::optional<std::chrono::steady_clock::time_point> last_end_;
  SignalConnection terminated_;
  SignalConnection response_;
};

}  // namespace brightloom
