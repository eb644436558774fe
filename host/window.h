#pragma once

// A window of the application and the web view inside it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gobject_ptr.h"
#include "manifest.h"
#include "window_plan.h"

namespace brightloom {

/// What the web view is built from.
struct WebViewSetup {
  WebKitWebContext* context = nullptr;
  /// Set only in the WebDriver build, where a test session drives the view.
  bool controlled_by_automation = false;
};

/// The application the window belongs to, and the identifier the desktop
/// knows the app by (its launcher entry's name).
struct WindowOwner {
  GtkApplication* application = nullptr;
  std::string_view identifier;
};

/// Gives every window of the process `icon` (which must outlive them: the
/// compiled-in pixels are used as they are). Called once, before the first
/// window is made.
void set_default_window_icon(const RawIcon& icon);

/// A window of the application: a toplevel laid out from its window
/// definition, with one web view configured from the definition's web view
/// properties.
class AppWindow {
 public:
  /// Builds the window without showing it (see show()). `on_destroyed` runs
  /// once when the window is gone (closed by the user or destroyed with this
  /// object).
  AppWindow(const WindowDefinition& definition, const WebViewSetup& setup, const WindowOwner& owner,
            std::function<void()> on_destroyed);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  /// The web view, or nullptr once the page has closed it.
  WebKitWebView* web_view() const { return web_view_.get(); }

  /// Brings the window to the front and gives it the focus, as a second
  /// launch of the app asks.
  void present();

  /// The toolkit window, or nullptr once it is gone.
  GtkWindow* toplevel() const { return window_ ? GTK_WINDOW(window_.get()) : nullptr; }

  /// Closes the window as its user would with the title bar's button.
  void close();

  /// The definition's label.
  std::string_view label() const { return label_; }

  /// Starts loading the definition's content page in the web view.
  void load_content();

  /// Shows the window if its definition makes it visible, focused if the
  /// definition says so.
  void show();

 private:
  static void on_destroy(GtkWidget* widget, gpointer data);

  std::string_view label_;
  std::string content_url_;
  bool visible_;
  bool focused_;
  std::string identifier_;
  GObjectPtr<GtkWidget> window_;
  GWeakPtr<WebKitWebView> web_view_;  // owned by the window
  std::function<void()> on_destroyed_;
  SignalConnection destroy_connection_;
};

}  // namespace brightloom
