/*
 * Reacts each time a web view's process ends: the time since the previous end goes to the policy,
 * which picks between reloading at once and asking first. Asking puts an info bar over the view,
 * whose button reloads the page; if the bar can't be placed, the page is reloaded anyway. The view
 * and the bar are held weakly, since the widget tree may drop either one first.
 */
#include "page_recovery.h"

#include <cstdio>

#include "policy.h"

namespace brightloom {
namespace {

constexpr int kReloadResponse = 1;

const char* describe(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it used more memory than it may";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the host ended it";
  }
  return "of an unknown reason";
}

}  // namespace

PageRecovery::PageRecovery(WebKitWebView* web_view)
    : web_view_(web_view),
      terminated_(connect_signal(web_view, "web-process-terminated", on_web_process_terminated, this)) {}

// The overlay may outlive this object, so a bar still up is taken down here; the weak pointer is
// null if it has already gone.
PageRecovery::~PageRecovery() {
  if (GtkWidget* message = message_.get()) gtk_widget_destroy(message);
}

void PageRecovery::on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                                             gpointer data) {
  auto* self = static_cast<PageRecovery*>(data);
  auto now = std::chrono::steady_clock::now();
  // Stays empty for the first end. Ends at 0 s, 5 s and 60 s pass on nothing, 5000 ms and 55000
  // ms: each gap runs from the end just before, whatever was done about it.
  std::optional<std::chrono::milliseconds> since_last;
  if (self->last_end_) since_last = std::chrono::duration_cast<std::chrono::milliseconds>(now - *self->last_end_);
  self->last_end_ = now;

  auto step = policy::decide_after_web_process_ended(since_last);
  std::fprintf(stderr, "The page's web process ended because %s; %s.\n", describe(reason),
               step == policy::AfterWebProcessEnded::kReload
                   ? "loading the page again"
                   : "it ended twice within seconds, so the window asks first");
  if (step == policy::AfterWebProcessEnded::kReload) {
    webkit_web_view_reload(web_view);
  } else if (!self->show_message()) {
    // Better a page loaded once too often than a window left blank with
    // nothing to say why.
    std::fprintf(stderr, "The window has no place for that message; loading the page again instead.\n");
    webkit_web_view_reload(web_view);
  }
}

bool PageRecovery::show_message() {
  // A further end while the bar is up must not stack a second one.
  if (message_) return true;
  WebKitWebView* view = web_view_.get();
  GtkWidget* overlay = view != nullptr ? gtk_widget_get_parent(GTK_WIDGET(view)) : nullptr;
  if (overlay == nullptr || !GTK_IS_OVERLAY(overlay)) return false;

  GtkWidget* bar = gtk_info_bar_new();
  GtkWidget* reload = gtk_info_bar_add_button(GTK_INFO_BAR(bar), "_Reload", kReloadResponse);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_ERROR);
  GtkWidget* label =
      gtk_label_new("The workspace stopped working twice in a short time. Your work is kept; reload to open it again.");
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  // Keeps the bar at its own height along the top edge instead of stretched over the view.
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  gtk_widget_set_hexpand(bar, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);  // the overlay owns it
  message_ = GWeakPtr<GtkWidget>(bar);
  response_ = connect_signal(bar, "response", on_response, this);
  gtk_widget_show_all(bar);
  // The dead page can take no keys, so Enter goes to the button.
  gtk_widget_grab_focus(reload);
  return true;
}

void PageRecovery::on_response(GtkInfoBar* bar, gint response, gpointer data) {
  auto* self = static_cast<PageRecovery*>(data);
  // Any other response leaves the bar up and the page unloaded.
  if (response != kReloadResponse) return;
  self->response_.disconnect();
  gtk_widget_destroy(GTK_WIDGET(bar));
  // last_end_ is kept, so another end soon after this reload still counts as close to the last.
  if (WebKitWebView* view = self->web_view_.get()) webkit_web_view_reload(view);
}

}  // namespace brightloom
