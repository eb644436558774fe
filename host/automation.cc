#include "automation.h"

#include <string>

#include "gobject_ptr.h"

namespace brightloom {
namespace {

class WebDriverSupport final : public AutomationSupport {
 public:
  void attach(WebKitWebContext* context, const Identity& identity, std::function<WebKitWebView*()> main_view) override {
    name_ = identity.product_name;
    version_ = identity.version;
    main_view_ = std::move(main_view);
    webkit_web_context_set_automation_allowed(context, TRUE);
    started_ = connect_signal(context, "automation-started", on_automation_started, this);
  }

 private:
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<WebDriverSupport*>(data);
    CPtr<WebKitApplicationInfo, webkit_application_info_unref> info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), self->name_.c_str());
    webkit_application_info_set_version(info.get(), self->version_.major, self->version_.minor, self->version_.patch);
    webkit_automation_session_set_application_info(session, info.get());
    // The session lives as long as the context keeps it; the handler's data
    // (this object) lives as long as the application.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  // A session drives the one main view; it never gets a window of its own.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<WebDriverSupport*>(data)->main_view_();
  }

  std::string name_;
  SemanticVersion version_;
  std::function<WebKitWebView*()> main_view_;
  SignalConnection started_;
};

}  // namespace

std::unique_ptr<AutomationSupport> make_webdriver_support() { return std::make_unique<WebDriverSupport>(); }

}  // namespace brightloom
