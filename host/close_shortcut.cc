/*
 * Ties Ctrl+Q to an application action whose activation runs the callback given at construction,
 * and takes both off the application again on destruction.
 */
#include "close_shortcut.h"

namespace brightloom {
namespace {

constexpr const char* kActionName = "close-window";
constexpr const char* kDetailedName = "app.close-window";

}  // namespace

CloseShortcut::CloseShortcut(GtkApplication* application, std::function<void()> close_window)
    : application_(application), close_window_(std::move(close_window)) {
  action_ = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(kActionName, nullptr));
  activate_connection_ = connect_signal(action_.get(), "activate", on_activate, this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action_.get()));
  const char* accels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(application, kDetailedName, accels);
}

CloseShortcut::~CloseShortcut() {
  // The handler gets this object as a raw pointer, so it is cut off before anything else is torn
  // down.
  activate_connection_.disconnect();
  // The application may be gone first, which leaves nothing to undo. The empty accelerator list
  // frees Ctrl+Q.
  if (GtkApplication* application = application_.get()) {
    const char* none[] = {nullptr};
    gtk_application_set_accels_for_action(application, kDetailedName, none);
    g_action_map_remove_action(G_ACTION_MAP(application), kActionName);
  }
}

void CloseShortcut::on_activate(GSimpleAction*, GVariant*, gpointer data) {
  auto* self = static_cast<CloseShortcut*>(data);
  if (self->close_window_) self->close_window_();
}

}  // namespace brightloom
