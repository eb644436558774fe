#include "application.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "bridge.h"
#include "close_after_writes.h"
#include "close_shortcut.h"
#include "color_scheme.h"
#include "data_dir.h"
#include "gobject_ptr.h"
#include "notifications.h"
#include "page_origin.h"
#include "page_recovery.h"
#include "pointer_input.h"
#include "scheme_handler.h"
#include "shutdown.h"
#include "token_store.h"
#include "view_policy.h"
#include "web_context.h"
#include "window.h"
#include "window_state.h"
#include "workspace_store.h"

namespace brightloom {
namespace {

// The end of a run waits for the engine's processes for at most
// kEngineEndLimit. They end within a few hundred milliseconds of the context
// going; the limit only matters when one hangs, and then the process ends
// anyway (and so do they, once they see it gone). A signal after the whole
// close's time ends the process at once, so that time must cover both waits.
static_assert(kCloseDeadline >= kCloseWriteLimit + kEngineEndLimit);

// A session that WebKitWebDriver starts must get a process of its own: a
// launch that handed over to a running app would leave the driver with no
// browser to talk to. The directory lock still keeps two processes off one
// workspace.
GApplicationFlags flags_for(const ApplicationSettings& settings, bool automation) {
  bool unique = settings.register_toolkit_application_id && !automation;
  return unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
}

}  // namespace

Application::Application(Manifest manifest, std::unique_ptr<AutomationSupport> automation)
    : manifest_(std::move(manifest)),
      automation_(std::move(automation)),
      data_directory_(web_data_directory_from_environment(manifest_.identity.identifier)) {
  std::string id = application_id_for_workspace(manifest_.identity.identifier, data_directory_,
                                                default_web_data_directory(manifest_.identity.identifier));
  application_ = GObjectPtr<GtkApplication>::adopt(
      gtk_application_new(id.c_str(), flags_for(manifest_.application, automation_ != nullptr)));
  activate_connection_ = connect_signal(application_.get(), "activate", on_activate, this);
}

Application::~Application() {
  if (lock_retry_source_ != 0) g_source_remove(lock_retry_source_);
  windows_.clear();
}

int Application::run() {
  GApplication* application = G_APPLICATION(application_.get());
  // Registering asks the session bus whether the workspace's application
  // already runs. Without a session bus it succeeds as a lone instance, and
  // the directory lock taken on activation is what keeps a second one out.
  GErrorPtr error;
  if (!g_application_register(application, nullptr, error.out_param())) {
    std::fprintf(stderr, "failed to run %s: %s\n", std::string(manifest_.identity.product_name).c_str(),
                 error->message);
    return kStartupFailure;
  }
  // In a second launch this only asks the running instance to activate,
  // which brings its window forward, and returns 0. The toolkit gets no
  // arguments, so none is interpreted here either.
  close_on_signals_ = std::make_unique<CloseOnSignals>([this] { close_windows(); });
  int status = g_application_run(application, 0, nullptr);
  end_engine();
  close_on_signals_.reset();
  return exit_status_ != 0 ? exit_status_ : status;
}

void Application::on_activate(GApplication*, gpointer data) {
  static_cast<Application*>(data)->start_up(&Application::activate);
}

// The toolkit's C code calls each step of start-up, so nothing may be thrown
// past it: what start-up throws (memory running out, most likely) ends as a
// start-up failure with its report, like any other.
void Application::start_up(void (Application::*step)()) noexcept {
  try {
    (this->*step)();
  } catch (const std::exception& failure) {
    report_unexpected_failure(failure.what());
  } catch (...) {
    report_unexpected_failure("an unknown error");
  }
}

void Application::activate() {
  if (activated_) {
    // A later launch of the same workspace: show the window we have.
    for (OpenWindow& open : windows_) {
      if (open.window->label() == kMainWindowLabel) open.window->present();
    }
    return;
  }
  activated_ = true;
  // With no window added, the application has nothing holding it, so
  // g_application_run() returns as soon as this handler does.
  if (data_directory_) {
    // The one place the folder is made. One that is already there is made
    // private too, as a new one is: it holds the workspace and its cookies.
    Result<std::string> created = ensure_directory(*data_directory_);
    if (!created) return report_failure(created.error());
    if (std::size_t narrowed = make_private(*data_directory_); narrowed > 0) {
      std::fprintf(stderr, "%s: made %zu entries of %s readable by you alone\n",
                   std::string(manifest_.identity.package_name).c_str(), narrowed, data_directory_->c_str());
    }
    // Taken before the engine touches the directory.
    auto lock = lock_workspace(*data_directory_);
    if (std::holds_alternative<WorkspaceBusy>(lock) && owns_workspace_name()) return wait_for_workspace();
    if (!keep_lock(std::move(lock))) return;
  }
  open_workspace();
}

// Whether this process holds the workspace's name on the session bus. An app
// that has the workspace open holds both its name and its lock, and lets go
// of the name first when it closes (let_go_of_name_if_ending); so a launch
// that got the name and finds the lock taken has met an app that is
// closing.
bool Application::owns_workspace_name() const {
  GApplication* application = G_APPLICATION(application_.get());
  return (g_application_get_flags(application) & G_APPLICATION_NON_UNIQUE) == 0 &&
         g_application_get_dbus_connection(application) != nullptr;
}

// The closing app lets go of the lock once the engine has let go of the
// folder, which a close may take kCloseDeadline for; the launch waits as long,
// held open with no window, and then opens the workspace as it would have.
void Application::wait_for_workspace() {
  g_application_hold(G_APPLICATION(application_.get()));
  waiting_for_lock_ = true;
  lock_wait_until_ = std::chrono::steady_clock::now() + kCloseDeadline;
  lock_retry_source_ = g_timeout_add(100, on_lock_retry, this);
}

gboolean Application::on_lock_retry(gpointer data) {
  auto* self = static_cast<Application*>(data);
  self->start_up(&Application::retry_lock);
  // Waiting on, unless the lock was taken, the wait gave up, or start-up
  // failed: then the windows, if any, hold the application from here on.
  if (self->waiting_for_lock_ && self->exit_status_ == 0) return G_SOURCE_CONTINUE;
  self->waiting_for_lock_ = false;
  self->lock_retry_source_ = 0;
  g_application_release(G_APPLICATION(self->application_.get()));
  return G_SOURCE_REMOVE;
}

void Application::retry_lock() {
  auto lock = lock_workspace(*data_directory_);
  if (std::holds_alternative<WorkspaceBusy>(lock) && std::chrono::steady_clock::now() < lock_wait_until_) return;
  waiting_for_lock_ = false;
  if (keep_lock(std::move(lock))) open_workspace();
}

// Keeps the workspace's lock for the run. A lock that can't be taken at all
// (a file system without locks) does not stop the app: the session bus
// still makes launches unique. It is said, though, since without a session
// bus nothing else keeps a second process out. Returns false, after saying
// why, when another process has the workspace.
bool Application::keep_lock(std::variant<WorkspaceLock, WorkspaceBusy, Error> lock) {
  if (const auto* busy = std::get_if<WorkspaceBusy>(&lock)) {
    std::fprintf(stderr, "%s\n", busy_report(manifest_.identity.product_name, *busy).c_str());
    exit_status_ = kWorkspaceBusy;
    return false;
  }
  if (const auto* failed = std::get_if<Error>(&lock)) {
    g_warning("The workspace runs without its lock: %s", failed->message.c_str());
  }
  if (auto* held = std::get_if<WorkspaceLock>(&lock)) workspace_lock_ = std::move(*held);
  return true;
}

void Application::open_workspace() {
  // The store opens its database on its own thread while the engine starts,
  // so that the page's first question finds it open. Only now: the
  // workspace's lock is held, so no other process has the file open.
  workspace_store_ = std::make_unique<WorkspaceStore>(data_directory_);
  // Asked before the page loads, so that its first frame is mostly drawn in
  // the desktop's style already.
  color_scheme_ = std::make_unique<ColorSchemeWatch>();
  if (std::optional<Error> failure = open_windows()) report_failure(*failure);
}

void Application::report_unexpected_failure(const char* what) noexcept {
  std::fprintf(stderr, "failed to run %.*s: %s\n", static_cast<int>(manifest_.identity.product_name.size()),
               manifest_.identity.product_name.data(), what);
  exit_status_ = kStartupFailure;
  windows_.clear();
}

void Application::report_failure(const Error& failure) {
  std::fprintf(stderr, "failed to run %s: %s\n", std::string(manifest_.identity.product_name).c_str(),
               failure.message.c_str());
  exit_status_ = kStartupFailure;
  windows_.clear();
}

std::optional<Error> Application::open_windows() {
  const Identity& identity = manifest_.identity;

  context_ = create_web_context(data_directory_);
  WebKitWebContext* web_context = context_.get();

  // Automation must be allowed before the first web view exists.
  if (automation_) automation_->attach(web_context, identity, [this] { return main_view(); });
  register_app_scheme(web_context, manifest_.content.table, manifest_.security.content_security_policy.value_or(""));

  token_store_ = std::make_unique<TokenStore>(identity.identifier);
  set_default_window_icon(manifest_.window_icon);
  notifications_ = std::make_unique<DesktopNotifications>(
      G_APPLICATION(application_.get()),
      DesktopNotifications::Hooks{[this] { return main_window_focused(); },
                                  [this](std::string_view view) { show_view(view); }});
  // Closing goes the way of the title bar's button, as the signals' does: each
  // window keeps its state and is destroyed, and the run ends.
  close_shortcut_ = std::make_unique<CloseShortcut>(application_.get(), [this] { close_windows(); });
  for (const WindowDefinition* definition : windows_at_startup(manifest_.windows)) {
    open_window(*definition, web_context);
  }
  // With no window the application would end before anything is shown.
  if (windows_.empty()) return Error{"the manifest creates no window at start-up"};
  return std::nullopt;
}

void Application::open_window(const WindowDefinition& definition, WebKitWebContext* context) {
  ++windows_left_;
  const std::size_t index = windows_.size();
  window_ends_.resize(index + 1);
  OpenWindow& open = windows_.emplace_back();
  open.window = std::make_unique<AppWindow>(definition, WebViewSetup{context, automation_ != nullptr},
                                            WindowOwner{application_.get(), manifest_.identity.identifier},
                                            [this, index] { on_window_destroyed(index); });
  if (data_directory_) {
    GCharPtr path(g_build_filename(data_directory_->c_str(), std::string(window_state::kFileName).c_str(), nullptr));
    WindowPlan plan = plan_window(definition);
    open.memory = std::make_unique<WindowMemory>(open.window->toplevel(), path.get(), std::string(definition.label),
                                                 window_state::Size{plan.min_width, plan.min_height});
  }
  WebKitWebView* web_view = open.window->web_view();
  open.view_policy = std::make_unique<ViewPolicy>(web_view);
  open.pointer_input = std::make_unique<PointerInput>(web_view, definition.web_view.host_handles_file_drops);
  open.bridge =
      std::make_unique<Bridge>(web_view, *token_store_, *workspace_store_, manifest_.security.page_commands,
                               [this](const bridge::NotifyRequest& request) { notifications_->handle(request); });
  open.page_recovery = std::make_unique<PageRecovery>(web_view);
  open.close_after_writes = std::make_unique<CloseAfterWrites>(open.window->toplevel(), web_view,
                                                               [this, index] { on_window_closing(index); });
  // The load goes first: the engine starts its web and network processes
  // and fetches the page while the toolkit realises and maps the window,
  // instead of after it.
  open.window->load_content();
  open.window->show();
}

void Application::close_windows() {
  // Each window goes as if its user had closed it; the last one ends the run.
  bool any = false;
  for (OpenWindow& open : windows_) {
    if (open.window) {
      open.window->close();
      any = true;
    }
  }
  if (!any || windows_left_ == 0) g_application_quit(G_APPLICATION(application_.get()));
}

// The workspace lock is let go only once the engine's own processes for the
// data folder have ended. Its network process writes web storage behind and
// keeps its databases open; an app started right after this one must not
// open them beside it. The processes end when nothing holds the web
// context any more (their connection to this process closes), so the views
// and the context are dropped first and the processes waited for, with a
// limit, while the main context keeps dispatching. The workspace store
// works on meanwhile: with the views gone nothing more is asked of it, and
// what the page asked before is all written, however long that takes,
// before the store closes the database and the lock goes.
void Application::end_engine() {
  windows_.clear();
  context_.reset();
  wait_for_processes(engine_helpers(), kEngineEndLimit);
  workspace_store_.reset();
  workspace_lock_ = WorkspaceLock();
}

void Application::on_window_closing(std::size_t index) {
  window_ends_[index].closing = true;
  let_go_of_name_if_ending();
}

void Application::on_window_destroyed(std::size_t index) {
  window_ends_[index].gone = true;
  let_go_of_name_if_ending();
  if (windows_left_ > 0 && --windows_left_ == 0) g_application_quit(G_APPLICATION(application_.get()));
}

// A launch while the run ends must open the workspace again, not bring
// forward a window that is going away and then leave nothing. So once every
// window is on its way out, the workspace's name on the bus is let go: the
// next launch becomes the application itself and waits for workspace.lock,
// which this process keeps until the engine has let go of the folder
// (end_engine). The other way, this process noting the launch and starting
// the program again once it has ended, would start it from a process on its
// way out, with that process's environment and outside the launcher's
// session scope; and a launch that waits needs nothing from the one ending.
void Application::let_go_of_name_if_ending() {
  if (name_let_go_ || !owns_workspace_name()) return;
  for (const WindowEnd& end : window_ends_) {
    if (!end.closing && !end.gone) return;
  }
  name_let_go_ = true;
  GApplication* application = G_APPLICATION(application_.get());
  g_dbus_connection_call(g_application_get_dbus_connection(application), "org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", g_application_get_application_id(application)), G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

bool Application::main_window_focused() const {
  WebKitWebView* view = main_view();
  GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  return GTK_IS_WINDOW(top) && gtk_window_is_active(GTK_WINDOW(top));
}

// A notification's click: the window comes forward on the view that shows
// what it was about. The view's name is one of the action's known ones.
void Application::show_view(std::string_view view) {
  for (OpenWindow& open : windows_) {
    if (open.window->label() == kMainWindowLabel) open.window->present();
  }
  WebKitWebView* web_view = main_view();
  const char* uri = web_view != nullptr ? webkit_web_view_get_uri(web_view) : nullptr;
  if (uri == nullptr || !is_page_origin(uri)) return;
  // The view's name goes in as the function's argument, never into its text.
  std::string name(view);
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "view", g_variant_new_string(name.c_str()));
  CPtr<GVariant, g_variant_unref> owned(g_variant_ref_sink(g_variant_builder_end(&arguments)));
  webkit_web_view_call_async_javascript_function(web_view, "window.brightloom.routeTo(view);", -1, owned.get(), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

WebKitWebView* Application::main_view() const {
  for (const OpenWindow& open : windows_) {
    if (open.window->label() == kMainWindowLabel) return open.window->web_view();
  }
  return nullptr;
}

}  // namespace brightloom
