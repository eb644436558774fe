#include "application.h"

#include <cstdio>
#include <string>

#include "bridge.h"
#include "data_dir.h"
#include "gobject_ptr.h"
#include "pointer_input.h"
#include "scheme_handler.h"
#include "token_store.h"
#include "view_policy.h"
#include "web_context.h"
#include "window.h"

namespace brightloom {

Application::Application(const Manifest& manifest, std::unique_ptr<AutomationSupport> automation)
    : manifest_(manifest), automation_(std::move(automation)), loop_(g_main_loop_new(nullptr, FALSE)) {}

Application::~Application() {
  // Handlers go before the window whose view they are attached to.
  bridge_.reset();
  pointer_input_.reset();
  view_policy_.reset();
  window_.reset();
  g_main_loop_unref(loop_);
}

int Application::run() {
  // The window is opened from the loop itself, once it runs.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Application*>(data);
        if (std::optional<Error> failure = self->open_main_window()) {
          std::fprintf(stderr, "failed to run %s: %s\n", std::string(self->manifest_.identity.product_name).c_str(),
                       failure->message.c_str());
          self->exit_status_ = 101;
          self->window_.reset();
          g_main_loop_quit(self->loop_);
        }
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  return exit_status_;
}

std::optional<Error> Application::open_main_window() {
  const Identity& identity = manifest_.identity;
  const WindowDefinition& definition = manifest_.main_window;

  Result<GObjectPtr<WebKitWebContext>> context =
      create_web_context(web_data_directory_from_environment(identity.identifier));
  if (!context) return context.error();
  context_ = std::move(context.value());
  WebKitWebContext* web_context = context_.get();

  // Automation must be allowed before the first web view exists.
  if (automation_) {
    automation_->attach(web_context, identity, [this] { return window_ ? window_->web_view() : nullptr; });
  }
  register_app_scheme(web_context, manifest_.content.table);

  token_store_ = std::make_unique<TokenStore>(identity.identifier);
  window_ = std::make_unique<MainWindow>(definition, manifest_.window_icon,
                                         WebViewSetup{web_context, automation_ != nullptr},
                                         [this] { g_main_loop_quit(loop_); });
  WebKitWebView* web_view = window_->web_view();
  view_policy_ = std::make_unique<ViewPolicy>(web_view);
  pointer_input_ = std::make_unique<PointerInput>(web_view, definition.web_view.host_handles_file_drops);
  bridge_ = std::make_unique<Bridge>(web_view, *token_store_);

  // The content page is the scheme's root itself, not "/index.html".
  window_->load(std::string(assets::kPageOrigin) + "/");
  return std::nullopt;
}

}  // namespace brightloom
