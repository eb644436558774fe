#pragma once

// The running application: built from the manifest, it registers the
// workspace's application identifier, opens the windows the manifest creates
// at start-up when it is first activated, brings the main window forward
// when a second launch activates it again, and ends when the last window
// goes.

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "automation.h"
#include "gobject_ptr.h"
#include "manifest.h"
#include "result.h"
#include "single_instance.h"

namespace brightloom {

class Bridge;
class AppWindow;
class CloseAfterWrites;
class CloseOnSignals;
class CloseShortcut;
class ColorSchemeWatch;
class DesktopNotifications;
class PageRecovery;
class PointerInput;
class TokenStore;
class ViewPolicy;
class WindowMemory;
class WorkspaceStore;

/// Exit statuses of the process besides 0.
inline constexpr int kStartupFailure = 101;
/// Another process has the workspace open. Not a start-up failure: nothing
/// is broken, and starting again once the other window is closed works.
/// (EX_TEMPFAIL of sysexits.h.)
inline constexpr int kWorkspaceBusy = 75;

/// Owns everything that lives for the run: the toolkit application, the
/// workspace lock, the workspace store, the web context, the windows and
/// the handlers attached to their web views, and the token store.
class Application {
 public:
  /// `automation` is null in the product; the WebDriver build passes its wiring.
  Application(Manifest manifest, std::unique_ptr<AutomationSupport> automation);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// Runs until the last window is closed, or SIGTERM, SIGHUP or SIGINT
  /// closed them, and returns 0 then, once the engine's processes have
  /// ended (or a few seconds have passed). A launch that
  /// finds the workspace's application already running hands over to it and
  /// returns 0 at once; one that comes while it is closing waits for it to
  /// end and opens the workspace itself. Returns kWorkspaceBusy or
  /// kStartupFailure after reporting why no window was opened.
  int run();

 private:
  static void on_activate(GApplication* application, gpointer data);
  static gboolean on_lock_retry(gpointer data);
  void start_up(void (Application::*step)()) noexcept;
  void activate();
  bool owns_workspace_name() const;
  void wait_for_workspace();
  void retry_lock();
  bool keep_lock(std::variant<WorkspaceLock, WorkspaceBusy, Error> lock);
  void open_workspace();
  void report_failure(const Error& failure);
  void report_unexpected_failure(const char* what) noexcept;
  std::optional<Error> open_windows();
  void open_window(const WindowDefinition& definition, WebKitWebContext* context);
  void on_window_closing(std::size_t index);
  void on_window_destroyed(std::size_t index);
  void let_go_of_name_if_ending();
  void close_windows();
  void end_engine();
  WebKitWebView* main_view() const;
  bool main_window_focused() const;
  void show_view(std::string_view view);

  Manifest manifest_;
  std::unique_ptr<AutomationSupport> automation_;
  std::optional<std::string> data_directory_;
  GObjectPtr<GtkApplication> application_;
  SignalConnection activate_connection_;
  int exit_status_ = 0;
  bool activated_ = false;
  bool name_let_go_ = false;

  // A launch that found the workspace's lock held by an app that is closing
  // tries again until this time.
  bool waiting_for_lock_ = false;
  std::chrono::steady_clock::time_point lock_wait_until_;
  unsigned lock_retry_source_ = 0;

  WorkspaceLock workspace_lock_;
  // Declared after the lock, so that it has finished its work and closed
  // the database before the lock is let go, on every way out.
  std::unique_ptr<WorkspaceStore> workspace_store_;
  GObjectPtr<WebKitWebContext> context_;
  std::unique_ptr<TokenStore> token_store_;
  std::unique_ptr<ColorSchemeWatch> color_scheme_;
  std::unique_ptr<DesktopNotifications> notifications_;
  std::unique_ptr<CloseShortcut> close_shortcut_;

  // One window and the handlers on its web view. The handlers are declared
  // after the window, so they go before the view they are attached to.
  struct OpenWindow {
    std::unique_ptr<AppWindow> window;
    std::unique_ptr<WindowMemory> memory;
    std::unique_ptr<ViewPolicy> view_policy;
    std::unique_ptr<PointerInput> pointer_input;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<PageRecovery> page_recovery;
    std::unique_ptr<CloseAfterWrites> close_after_writes;
  };
  // How each window (by its place in windows_) is ending. Kept apart from
  // the windows and declared before them, because a window that goes while
  // they are being destroyed still says so.
  struct WindowEnd {
    bool closing = false;
    bool gone = false;
  };
  std::vector<WindowEnd> window_ends_;
  std::vector<OpenWindow> windows_;
  std::size_t windows_left_ = 0;
  std::unique_ptr<CloseOnSignals> close_on_signals_;
};

}  // namespace brightloom
