// A window of the application: a toplevel laid out from its window
// definition (window_plan.h), holding one web view with the engine settings
// the definition asks for. Nothing here decides anything about the page;
// the handlers on the view live in their own files (view_policy, pointer_input,
// bridge).

#include "window.h"

#include <string>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "acceleration.h"

namespace brightloom {
namespace {

GObjectPtr<GdkPixbuf> pixbuf_from_raw(const RawIcon& icon) {
  // Wraps the compiled-in pixels as they are: nothing is decoded or copied.
  return GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4, nullptr, nullptr));
}

GObjectPtr<WebKitSettings> settings_for(const WebViewProperties& properties) {
  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), properties.javascript_enabled);
  webkit_settings_set_enable_webgl(settings.get(), TRUE);
  webkit_settings_set_enable_webaudio(settings.get(), TRUE);
  webkit_settings_set_enable_page_cache(settings.get(), TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), properties.developer_tools.value_or(false));
  if (acceleration::choose(acceleration::has_render_node(), acceleration::switches_from_environment()) ==
      acceleration::Choice::kNever) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // With no value the engine reports its own default user agent.
  webkit_settings_set_user_agent(settings.get(),
                                 properties.user_agent ? std::string(*properties.user_agent).c_str() : nullptr);
  return settings;
}

void apply_window_definition(GtkWindow* window, const WindowDefinition& definition, const WindowPlan& plan) {
  gtk_window_set_title(window, plan.title.c_str());
  gtk_window_set_default_size(window, plan.width, plan.height);
  if (definition.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, definition.resizable);
  gtk_window_set_deletable(window, definition.closable);
  gtk_window_set_decorated(window, definition.decorations);
  gtk_window_set_keep_above(window, definition.always_on_top);
  gtk_window_set_keep_below(window, definition.always_below);
  gtk_window_set_skip_taskbar_hint(window, definition.skip_taskbar);
  gtk_window_set_accept_focus(window, definition.focusable);
  gtk_window_set_focus_on_map(window, definition.focused);
  if (definition.visible_on_all_workspaces) gtk_window_stick(window);
  if (definition.starts_maximized) gtk_window_maximize(window);
  if (definition.starts_fullscreen) gtk_window_fullscreen(window);
  if (plan.max_width && plan.max_height) {
    GdkGeometry geometry{};
    geometry.max_width = *plan.max_width;
    geometry.max_height = *plan.max_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MAX_SIZE);
  }
}

// A Wayland shell finds the launcher entry of a window by its app id, so the
// compositor is told the identifier the launcher entry is named after. The
// toolkit on its own sends the program name, and the application's id would
// carry a workspace suffix outside the default folder; the window is this
// app's either way. (X11 matches by WM_CLASS, which the program name gives.)
void show_identifier_to_compositor([[maybe_unused]] GtkWindow* window, [[maybe_unused]] std::string_view identifier) {
#ifdef GDK_WINDOWING_WAYLAND
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr || !GDK_IS_WAYLAND_WINDOW(surface)) return;
  gdk_wayland_window_set_application_id(surface, std::string(identifier).c_str());
#endif
}

}  // namespace

void set_default_window_icon(const RawIcon& icon) {
  // A process-wide setting: every window without an icon of its own takes
  // it, the engine's dialogs (file chooser, prompts) included.
  GObjectPtr<GdkPixbuf> pixbuf = pixbuf_from_raw(icon);
  GList icons{.data = pixbuf.get(), .next = nullptr, .prev = nullptr};
  gtk_window_set_default_icon_list(&icons);  // takes references of its own
}

AppWindow::AppWindow(const WindowDefinition& definition, const WebViewSetup& setup, const WindowOwner& owner,
                     std::function<void()> on_destroyed)
    : label_(definition.label),
      visible_(definition.visible),
      focused_(definition.focused),
      identifier_(owner.identifier),
      on_destroyed_(std::move(on_destroyed)) {
  WindowPlan plan = plan_window(definition);
  content_url_ = plan.content_url;
  window_ = GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = GTK_WINDOW(window_.get());
  apply_window_definition(window, definition, plan);
  // Belonging to the application keeps it running while the window is open,
  // and lets a second launch find the window to present.
  if (owner.application != nullptr) gtk_window_set_application(window, owner.application);
  destroy_connection_ = connect_signal(window, "destroy", on_destroy, this);

  GObjectPtr<WebKitSettings> settings = settings_for(definition.web_view);
  // "is-controlled-by-automation" can only be given at construction.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context, "settings",
                                            settings.get(), "is-controlled-by-automation",
                                            static_cast<gboolean>(setup.controlled_by_automation), nullptr));
  web_view_ = GWeakPtr<WebKitWebView>(WEBKIT_WEB_VIEW(view));

  // Composition text from an input method is not drawn inside the page.
  if (WebKitInputMethodContext* input = webkit_web_view_get_input_method_context(web_view_.get())) {
    webkit_input_method_context_set_enable_preedit(input, FALSE);
  }

  // The minimum applies to the inner area, so it is set on the view rather
  // than as a window geometry hint, which would include decorations.
  gtk_widget_set_size_request(view, plan.min_width, plan.min_height);
  // In an overlay, so that a message can be shown over the page when its
  // web process is gone (page_recovery.h).
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);  // sinks the view's floating reference
  gtk_container_add(GTK_CONTAINER(window), overlay);
}

AppWindow::~AppWindow() {
  // Destroying the window here (if the user has not) still tells the owner.
  if (window_) gtk_widget_destroy(window_.get());
}

void AppWindow::present() {
  if (window_) gtk_window_present(GTK_WINDOW(window_.get()));
}

void AppWindow::close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_.get()));
}

void AppWindow::load_content() {
  if (web_view_) webkit_web_view_load_uri(web_view_.get(), content_url_.c_str());
}

void AppWindow::show() {
  if (!window_ || !visible_) return;
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_widget_show_all(window_.get());
  if (focused_) gtk_window_present(window);
  show_identifier_to_compositor(window, identifier_);
}

void AppWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<AppWindow*>(data);
  self->destroy_connection_.disconnect();
  if (self->on_destroyed_) {
    auto callback = std::move(self->on_destroyed_);
    callback();
  }
}

}  // namespace brightloom
