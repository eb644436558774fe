#pragma once

// The running application: built from the manifest, it opens the main
// window when the main loop starts and ends the loop when that window goes.

#include <glib.h>

#include <memory>
#include <optional>

#include "automation.h"
#include "gobject_ptr.h"
#include "manifest.h"
#include "result.h"

namespace brightloom {

class Bridge;
class MainWindow;
class PointerInput;
class TokenStore;
class ViewPolicy;

/// Owns everything that lives for the run: the web context, the window and
/// the handlers attached to its web view, and the token store.
class Application {
 public:
  /// `automation` is null in the product; the WebDriver build passes its wiring.
  Application(const Manifest& manifest, std::unique_ptr<AutomationSupport> automation);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// Runs the main loop until the main window is closed. Returns 0 then,
  /// or 101 after reporting a failure to open the window.
  int run();

 private:
  std::optional<Error> open_main_window();

  Manifest manifest_;
  std::unique_ptr<AutomationSupport> automation_;
  GMainLoop* loop_ = nullptr;
  int exit_status_ = 0;

  GObjectPtr<WebKitWebContext> context_;
  std::unique_ptr<TokenStore> token_store_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<ViewPolicy> view_policy_;
  std::unique_ptr<PointerInput> pointer_input_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace brightloom
