#pragma once

// WebDriver support for the test build: lets WebKitWebDriver start a
// session on the application and drive its main web view. The product
// executable does not contain this code.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "manifest.h"

namespace brightloom {

/// Hooks a test build adds to the web context before any web view exists.
class AutomationSupport {
 public:
  virtual ~AutomationSupport() = default;
  /// Allows automation on `context` and answers the sessions it starts with
  /// the view that `main_view` returns. Called before any web view exists.
  virtual void attach(WebKitWebContext* context, const Identity& identity,
                      std::function<WebKitWebView*()> main_view) = 0;
};

/// The WebDriver wiring, for the executable started with --automation.
std::unique_ptr<AutomationSupport> make_webdriver_support();

}  // namespace brightloom
