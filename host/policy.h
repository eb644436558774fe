#pragma once

// The web view's decisions, as plain functions: which navigations go ahead,
// what happens to requests for new windows, how the mouse's back and
// forward buttons reach the page, and what follows the end of the page's
// web process. The signal handlers only call these.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brightloom::policy {

enum class NavigationDecision {
  /// Let the frame load the address.
  kAllow,
  /// Load nothing here; hand the address to the desktop's default browser.
  kOpenInBrowser,
  /// Load nothing anywhere.
  kRefuse,
};

/// Decides a navigation in the window. The window shows the workspace and
/// nothing else, so only addresses of the page origin load in it, and blob:
/// URLs the page made (the diagnostics export is a download of one). An http
/// or https address elsewhere goes to the browser, as a new-window request
/// does; any other address, and text that is no URL, opens nothing.
NavigationDecision decide_navigation(std::string_view uri);

enum class NewWindowDecision {
  /// Hand the address to the desktop's default browser and open nothing here.
  kOpenInBrowser,
  /// Open nothing anywhere.
  kRefuse,
};

/// Decides a request for a new window. Only absolute http and https
/// addresses with a host go to the browser; every other scheme (file:,
/// data:, the app's own scheme, custom handlers) is refused.
NewWindowDecision decide_new_window(std::string_view uri);

/// The DOM `button` value for a GDK mouse button that the host turns into
/// page events: 8 (back) is 3 and 9 (forward) is 4; nullopt for the rest.
std::optional<int> dom_button_for_mouse_button(unsigned int gdk_button);

/// What the host knows of a drag that offers a URI list: until the list has
/// arrived it can't tell files from a link.
enum class DragKind { kUnknown, kFiles, kOther };

/// The kind of drag a URI list makes: files when it names local files only
/// (what the window shell takes for itself), anything else otherwise; an
/// empty list names no files.
DragKind drag_kind_for(const std::vector<std::string>& uris);

enum class DropDecision {
  /// The engine handles the drop, and the page sees it.
  kEngine,
  /// Held until the URI list arrives, then decided again with its kind.
  kWait,
  /// The window shell takes the files; the page never sees the drop.
  kTakeFiles,
};

/// Decides a drop on the view. `tracked` says whether the host watches this
/// drag (one that offers a URI list and does not come from the page); every
/// other drag is the engine's. A drop held with kWait is decided again with
/// the kind its list shows, so a link dropped before its list arrived still
/// goes to the engine.
DropDecision decide_drop(bool tracked, DragKind kind);

enum class AfterWebProcessEnded {
  /// Load the page again in a new web process; the workspace is stored, so
  /// nothing is lost.
  kReload,
  /// Load nothing; show a plain message with a "Reload" button instead.
  kShowMessage,
};

/// Two ends of the page's web process closer together than this are taken
/// for a page that cannot run, not a one-off crash.
inline constexpr std::chrono::seconds kWebProcessEndsTooClose{10};

/// Decides what follows the end of the page's web process, by the time
/// since the one before it ended (none: the first). Reloading a page that
/// ends its process again at once would only loop, so a second end within
/// kWebProcessEndsTooClose shows the message.
AfterWebProcessEnded decide_after_web_process_ended(std::optional<std::chrono::milliseconds> since_last_end);

}  // namespace brightloom::policy
