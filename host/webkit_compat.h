#pragma once

// Calls whose status differs between WebKitGTK releases, and those that
// lean on the engine's insides, kept in one place.

#include <webkit2/webkit2.h>

namespace brightloom::compat {

/// Draws the engine's own scrollbars instead of the desktop theme's. The
/// call is deprecated in the WebKitGTK 2.50 headers but still honoured by
/// the 4.1 API, so its deprecation warning is silenced here and nowhere else.
inline void disable_system_scrollbars(WebKitWebContext* context) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  webkit_web_context_set_use_system_appearance_for_scrollbars(context, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

/// Gives the web view a drag's motion and drop directly, through its class's
/// handlers, as if nothing had held them back (pointer_input.cc holds them
/// until it knows what is dragged). Returns whether the view took the drop.
/// This leans on how the view handles drags inside: its drag_motion
/// handler must accept a first motion at the drop point (it starts the
/// drag's entry there) and its drag_drop handler must finish the drop
/// itself when it returns TRUE. Checked against WebKitGTK 2.50.6 (Debian
/// 12's libwebkit2gtk-4.1-0 2.50.6-1~deb12u2), by the host story that drags a text onto the page;
/// look again when the engine moves to another release series.
inline bool replay_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time) {
  GtkWidgetClass* engine = GTK_WIDGET_GET_CLASS(view);
  if (engine->drag_motion != nullptr) engine->drag_motion(view, context, x, y, time);
  return engine->drag_drop != nullptr && engine->drag_drop(view, context, x, y, time);
}

}  // namespace brightloom::compat
