#pragma once

// Pointer input the host handles itself on the web view: the mouse's back
// and forward buttons, and files dropped onto the window.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gobject_ptr.h"
#include "policy.h"

namespace brightloom {

/// Turns mouse buttons 8 and 9 into page events and history steps and,
/// when `take_file_drops` is set, keeps file drops away from the page, for
/// as long as this object lives.
class PointerInput {
 public:
  PointerInput(WebKitWebView* web_view, bool take_file_drops);
  ~PointerInput() = default;
  PointerInput(const PointerInput&) = delete;
  PointerInput& operator=(const PointerInput&) = delete;

 private:
  static gboolean on_button(GtkWidget* widget, GdkEventButton* event, gpointer data);
  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
  static void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                    GtkSelectionData* selection, guint info, guint time, gpointer data);

  bool tracking(GdkDragContext* context) const { return drag_context_.get() == context; }

  // The drag the window shell is looking at, and what it turned out to be.
  // Held weakly: a drag that leaves without a drop ends, and its context
  // goes with it, without waiting for the next drag to replace it here.
  GWeakPtr<GdkDragContext> drag_context_;
  policy::DragKind drag_kind_ = policy::DragKind::kUnknown;
  // A drop that came before the URI list, and where it was made.
  bool drop_pending_ = false;
  gint drop_x_ = 0;
  gint drop_y_ = 0;

  SignalConnection button_press_;
  SignalConnection button_release_;
  SignalConnection drag_motion_;
  SignalConnection drag_leave_;
  SignalConnection drag_drop_;
  SignalConnection drag_data_received_;
};

}  // namespace brightloom
