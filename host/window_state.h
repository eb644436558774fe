#pragma once

// The size and maximized state the main window had when it was last closed,
// kept in a small key file of the host's own in the workspace's data
// folder, and applied at the next start. Not the position: Wayland does not
// tell a client where its window is.

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "gobject_ptr.h"

namespace brightloom {

namespace window_state {

/// The key file's name in the data folder.
inline constexpr std::string_view kFileName = "window-state.ini";

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct State {
  /// The window's size when it was last not maximized.
  Size size;
  bool maximized = false;
  bool operator==(const State&) const = default;
};

/// The state kept under `group` (the window definition's label) in a key
/// file's text, or nullopt when the group, a size or the flag is missing or
/// unreadable, or a size is not positive.
std::optional<State> parse(std::string_view text, std::string_view group);

/// The key file's text for one window.
std::string format(const State& state, std::string_view group);

/// The size to open at: the stored one, no larger than the monitor's work
/// area (when known) and never smaller than the window's minimum, which wins
/// over a monitor too small for it.
Size fit(Size stored, Size minimum, std::optional<Size> monitor);

}  // namespace window_state

/// Applies the stored state to a window before it is shown, follows its
/// size while it is not maximized, and writes the state when the window is
/// closed. Without a stored state the window keeps its definition's size.
class WindowMemory {
 public:
  WindowMemory(GtkWindow* window, std::string path, std::string group, window_state::Size minimum);
  ~WindowMemory();
  WindowMemory(const WindowMemory&) = delete;
  WindowMemory& operator=(const WindowMemory&) = delete;

 private:
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  void save() const;

  GWeakPtr<GtkWindow> window_;
  std::string path_;
  std::string group_;
  window_state::Size normal_size_;
  SignalConnection configure_connection_;
  SignalConnection delete_connection_;
};

}  // namespace brightloom
