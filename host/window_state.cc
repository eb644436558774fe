#include "window_state.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>

namespace brightloom {
namespace window_state {
namespace {

using KeyFilePtr = CPtr<GKeyFile, g_key_file_unref>;

constexpr const char* kWidth = "width";
constexpr const char* kHeight = "height";
constexpr const char* kMaximized = "maximized";

// The file is written by the host alone, but read as anything might be in it.
std::optional<int> positive(GKeyFile* file, const char* group, const char* key) {
  GErrorPtr error;
  int value = g_key_file_get_integer(file, group, key, error.out_param());
  if (error || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<State> parse(std::string_view text, std::string_view group) {
  KeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  std::string name(group);
  std::optional<int> width = positive(file.get(), name.c_str(), kWidth);
  std::optional<int> height = positive(file.get(), name.c_str(), kHeight);
  GErrorPtr error;
  bool maximized = g_key_file_get_boolean(file.get(), name.c_str(), kMaximized, error.out_param()) != FALSE;
  if (!width || !height || error) return std::nullopt;
  return State{{*width, *height}, maximized};
}

std::string format(const State& state, std::string_view group) {
  KeyFilePtr file(g_key_file_new());
  std::string name(group);
  g_key_file_set_integer(file.get(), name.c_str(), kWidth, state.size.width);
  g_key_file_set_integer(file.get(), name.c_str(), kHeight, state.size.height);
  g_key_file_set_boolean(file.get(), name.c_str(), kMaximized, state.maximized ? TRUE : FALSE);
  GCharPtr text(g_key_file_to_data(file.get(), nullptr, nullptr));
  return text.get();
}

Size fit(Size stored, Size minimum, std::optional<Size> monitor) {
  Size size = stored;
  if (monitor) {
    size.width = std::min(size.width, monitor->width);
    size.height = std::min(size.height, monitor->height);
  }
  size.width = std::max(size.width, minimum.width);
  size.height = std::max(size.height, minimum.height);
  return size;
}

}  // namespace window_state

namespace {

// The work area of the monitor the window opens on: the primary one, or on
// Wayland, which names none, the first.
std::optional<window_state::Size> monitor_work_area(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return window_state::Size{area.width, area.height};
}

}  // namespace

WindowMemory::WindowMemory(GtkWindow* window, std::string path, std::string group, window_state::Size minimum)
    : window_(window), path_(std::move(path)), group_(std::move(group)) {
  gtk_window_get_default_size(window, &normal_size_.width, &normal_size_.height);
  GCharPtr text;
  gsize length = 0;
  if (g_file_get_contents(path_.c_str(), text.out_param(), &length, nullptr)) {
    if (auto stored = window_state::parse(std::string_view(text.get(), length), group_)) {
      normal_size_ = window_state::fit(stored->size, minimum, monitor_work_area(window));
      gtk_window_set_default_size(window, normal_size_.width, normal_size_.height);
      if (stored->maximized) gtk_window_maximize(window);
    }
  }
  configure_connection_ = connect_signal(window, "configure-event", on_configure, this);
  delete_connection_ = connect_signal(window, "delete-event", on_delete, this);
}

WindowMemory::~WindowMemory() = default;

gboolean WindowMemory::on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowMemory*>(data);
  // A maximized window's size is the screen's; the one to come back to is
  // the size it had before.
  GtkWindow* window = GTK_WINDOW(widget);
  if (!gtk_window_is_maximized(window))
    gtk_window_get_size(window, &self->normal_size_.width, &self->normal_size_.height);
  return FALSE;
}

gboolean WindowMemory::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<const WindowMemory*>(data)->save();
  return FALSE;
}

void WindowMemory::save() const {
  GtkWindow* window = window_.get();
  if (window == nullptr) return;
  window_state::State state{normal_size_, gtk_window_is_maximized(window) != FALSE};
  std::string text = window_state::format(state, group_);
  // Only this user's: the file says nothing secret, but the folder's other
  // files are the workspace's and none is for others to read.
  GErrorPtr error;
  if (!g_file_set_contents_full(path_.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out_param())) {
    // Not worth stopping the close for: the next start opens at the default size.
    std::fprintf(stderr, "the window's size could not be kept: %s\n", error->message);
  }
}

}  // namespace brightloom
