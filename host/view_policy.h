#pragma once

// Wires the web view's navigation, new-window and close requests to the
// decisions in policy.h.

#include <webkit2/webkit2.h>

#include "gobject_ptr.h"

namespace brightloom {

/// Connects "decide-policy", "create" and "close" on a web view for as long
/// as this object lives.
class ViewPolicy {
 public:
  explicit ViewPolicy(WebKitWebView* web_view);
  ~ViewPolicy() = default;
  ViewPolicy(const ViewPolicy&) = delete;
  ViewPolicy& operator=(const ViewPolicy&) = delete;

 private:
  static gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static GtkWidget* on_create(WebKitWebView* web_view, WebKitNavigationAction* action, gpointer data);
  static void on_close(WebKitWebView* web_view, gpointer data);

  SignalConnection decide_policy_;
  SignalConnection create_;
  SignalConnection close_;
};

}  // namespace brightloom
