#pragma once

// The desktop notifications the page asks for: what went wrong while the
// user was elsewhere, one notification per topic, whose click brings the
// window back on the view that shows it.

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "bridge_protocol.h"
#include "gobject_ptr.h"

namespace brightloom {

namespace notifications {

/// The application action a notification's click activates, exported on
/// the bus as "app.show-view" with the view's name as its parameter.
inline constexpr std::string_view kShowViewAction = "show-view";

/// The views the action may show.
inline constexpr std::string_view kSyncView = "sync";
inline constexpr std::string_view kSettingsView = "settings";

/// What to do with one request.
struct Plan {
  enum class Kind { kShow, kWithdraw, kNothing };
  Kind kind = Kind::kNothing;
  /// The notification's id: one per topic, so a later one replaces it and a
  /// withdrawal finds it.
  std::string id;
  /// The view its click shows.
  std::string_view view;
  bool operator==(const Plan&) const = default;
};

/// An empty title withdraws the topic's notification; any other request
/// shows one, unless the window has the focus: the user sees the page then.
Plan plan(const bridge::NotifyRequest& request, bool window_focused);

/// Whether the action may show this view.
bool is_known_view(std::string_view view);

/// A notification's body as servers that read markup show it: exactly the
/// page's text, with "&", "<" and ">" written as entities, so no link or
/// formatting in it comes to life. Within `max_bytes`: a body the entities
/// make longer is cut before a whole character or entity and ends with "…".
/// Bytes that are not UTF-8 text, NUL among them, become U+FFFD: the bus
/// carries neither.
std::string plain_text_body(std::string_view text, std::size_t max_bytes = bridge::kMaxNotificationBody);

}  // namespace notifications

/// Sends and withdraws the application's notifications and owns the
/// "show-view" action their clicks activate.
class DesktopNotifications {
 public:
  struct Hooks {
    /// Whether the main window has the keyboard focus.
    std::function<bool()> window_focused;
    /// Raises the main window on the named view.
    std::function<void(std::string_view view)> show_view;
  };

  DesktopNotifications(GApplication* application, Hooks hooks);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  void handle(const bridge::NotifyRequest& request);

 private:
  static void on_show_view(GSimpleAction* action, GVariant* parameter, gpointer data);

  GWeakPtr<GApplication> application_;
  Hooks hooks_;
  GObjectPtr<GSimpleAction> action_;
  SignalConnection activate_connection_;
};

}  // namespace brightloom
