#pragma once

// Ctrl+Q closes the main window. The page cannot do it itself: its
// window.close() only lets the web view go (see view_policy.cc), and the
// window stays until the user closes it.

#include <gtk/gtk.h>

#include <functional>

#include "gobject_ptr.h"

namespace brightloom {

/// The application action "app.close-window" with the accelerator
/// <Control>q. The toolkit handles an application's accelerators before the
/// focused widget sees the key, so the page never gets it.
class CloseShortcut {
 public:
  CloseShortcut(GtkApplication* application, std::function<void()> close_window);
  ~CloseShortcut();
  CloseShortcut(const CloseShortcut&) = delete;
  CloseShortcut& operator=(const CloseShortcut&) = delete;

 private:
  static void on_activate(GSimpleAction* action, GVariant* parameter, gpointer data);

  GWeakPtr<GtkApplication> application_;
  std::function<void()> close_window_;
  GObjectPtr<GSimpleAction> action_;
  SignalConnection activate_connection_;
};

}  // namespace brightloom
