#pragma once

// A window closes only once its page has handed its last changes over.
// The page sends each change to the workspace store as it makes it, and the
// store finishes whatever it was handed before the run ends; but a message
// the page posted a moment before the close (a draft queued just before a
// logout's SIGTERM) may still be on its way from the web process, and
// destroying the view would drop it. So a close is held while the page is
// asked to see its writes answered (`window.brightloom.whenWritten()`),
// which also brings every message it posted before, for at most a few
// seconds: a page that hangs or has no such function must never keep the
// window open.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

#include "gobject_ptr.h"

namespace brightloom {

/// How long a close waits for the page's writes at most.
inline constexpr std::chrono::milliseconds kCloseWriteLimit{3000};

/// Holds the closes of one window (its title bar's button, Ctrl+Q, a
/// signal: they all go through "delete-event") until its page's writes
/// have ended. Pages of another origin are not asked.
class CloseAfterWrites {
 public:
  /// `on_closing` runs once, when the window's first close begins: from then
  /// on the window goes, whatever its page does.
  CloseAfterWrites(GtkWindow* window, WebKitWebView* web_view, std::function<void()> on_closing = {},
                   std::chrono::milliseconds limit = kCloseWriteLimit);
  ~CloseAfterWrites();
  CloseAfterWrites(const CloseAfterWrites&) = delete;
  CloseAfterWrites& operator=(const CloseAfterWrites&) = delete;

 private:
  enum class Stage { kOpen, kWaiting, kClosing };

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_written(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_limit(gpointer data);
  void close_now();

  GWeakPtr<GtkWindow> window_;
  GWeakPtr<WebKitWebView> web_view_;
  std::function<void()> on_closing_;
  std::chrono::milliseconds limit_;
  Stage stage_ = Stage::kOpen;
  GObjectPtr<GCancellable> cancellable_;
  unsigned limit_source_ = 0;
  SignalConnection delete_;
};

}  // namespace brightloom
