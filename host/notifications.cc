#include "notifications.h"

#include "callback_guard.h"

namespace brightloom {
namespace notifications {

Plan plan(const bridge::NotifyRequest& request, bool window_focused) {
  Plan result;
  result.id = "brightloom-" + request.topic;
  result.view = request.topic == bridge::kSignInTopic ? kSettingsView : kSyncView;
  if (request.title.empty()) {
    result.kind = Plan::Kind::kWithdraw;
  } else if (!window_focused) {
    result.kind = Plan::Kind::kShow;
  }
  return result;
}

bool is_known_view(std::string_view view) { return view == kSyncView || view == kSettingsView; }

// Escaped rather than stripped of tags. The notification protocol reads a
// body as markup; a server that can't draw it is to take the tags out, so
// it reads the entities back too, and either kind shows the page's text as
// written. Stripping would take text with it: "3 < 4" has no tag to strip,
// and a lone "&" or "<" left behind makes markup some servers refuse whole.
std::string plain_text_body(std::string_view text, std::size_t max_bytes) {
  constexpr std::string_view kEllipsis = "\u2026";
  constexpr std::string_view kReplacement = "\ufffd";
  std::string body;
  // The longest prefix of whole pieces after which the ellipsis still fits.
  std::size_t cut = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::string_view piece;
    const char* here = text.data() + at;
    gunichar c = g_utf8_get_char_validated(here, static_cast<gssize>(text.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      piece = kReplacement;
      at += 1;
    } else {
      auto length = static_cast<std::size_t>(g_utf8_next_char(here) - here);
      switch (c) {
        case '&':
          piece = "&amp;";
          break;
        case '<':
          piece = "&lt;";
          break;
        case '>':
          piece = "&gt;";
          break;
        default:
          piece = text.substr(at, length);
      }
      at += length;
    }
    if (body.size() + piece.size() > max_bytes) {
      body.resize(cut);
      return body.append(kEllipsis);
    }
    body.append(piece);
    if (body.size() + kEllipsis.size() <= max_bytes) cut = body.size();
  }
  return body;
}

}  // namespace notifications

DesktopNotifications::DesktopNotifications(GApplication* application, Hooks hooks)
    : application_(application), hooks_(std::move(hooks)) {
  std::string name(notifications::kShowViewAction);
  action_ = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new(name.c_str(), G_VARIANT_TYPE_STRING));
  activate_connection_ = connect_signal(action_.get(), "activate", on_show_view, this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action_.get()));
}

DesktopNotifications::~DesktopNotifications() {
  activate_connection_.disconnect();
  if (GApplication* application = application_.get()) {
    std::string name(notifications::kShowViewAction);
    g_action_map_remove_action(G_ACTION_MAP(application), name.c_str());
  }
}

void DesktopNotifications::handle(const bridge::NotifyRequest& request) {
  GApplication* application = application_.get();
  // A notification needs the application on the bus; without one there is
  // nobody to tell.
  if (application == nullptr || g_application_get_dbus_connection(application) == nullptr) return;
  bool focused = hooks_.window_focused && hooks_.window_focused();
  notifications::Plan plan = notifications::plan(request, focused);
  switch (plan.kind) {
    case notifications::Plan::Kind::kWithdraw:
      g_application_withdraw_notification(application, plan.id.c_str());
      break;
    case notifications::Plan::Kind::kShow: {
      // The title goes as it is: servers show a summary as plain text.
      auto notification = GObjectPtr<GNotification>::adopt(g_notification_new(request.title.c_str()));
      if (!request.body.empty()) {
        std::string body = notifications::plain_text_body(request.body);
        g_notification_set_body(notification.get(), body.c_str());
      }
      std::string action = "app." + std::string(notifications::kShowViewAction);
      std::string view(plan.view);
      g_notification_set_default_action_and_target(notification.get(), action.c_str(), "s", view.c_str());
      g_application_send_notification(application, plan.id.c_str(), notification.get());
      break;
    }
    case notifications::Plan::Kind::kNothing:
      break;
  }
}

void DesktopNotifications::on_show_view(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<DesktopNotifications*>(data);
  // The action is on the bus, where anyone may activate it: only the views
  // it is for are shown.
  if (parameter == nullptr || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  std::string_view view = g_variant_get_string(parameter, nullptr);
  if (notifications::is_known_view(view) && self->hooks_.show_view) {
    run_guarded("showing a notification's view", [&] { self->hooks_.show_view(view); });
  }
}

}  // namespace brightloom
