#pragma once

// The application manifest: the compiled-in record of who the application
// is, which window it opens, and which security and application settings
// hold. It is built once at start-up and never changed afterwards.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets.h"
#include "result.h"

namespace brightloom {

/// A semantic version without pre-release or build parts.
struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  /// "major.minor.patch".
  std::string text() const;
};

/// Who the application is.
struct Identity {
  std::string_view product_name;
  /// The project's version, as the build gives it (CMakeLists.txt).
  SemanticVersion version;
  std::string_view identifier;
  std::string_view package_name;
};

/// A size in logical pixels.
struct LogicalSize {
  double width = 0;
  double height = 0;
};

/// How the window's web view is set up.
struct WebViewProperties {
  std::optional<std::string_view> user_agent;  // none: the engine's own
  bool javascript_enabled = true;
  bool host_handles_file_drops = true;
  std::optional<bool> developer_tools;  // not set: the engine's default (off)
};

/// One window the application may open.
struct WindowDefinition {
  /// Names the window among the definitions; "main" is the one a second
  /// launch brings forward and a WebDriver session drives.
  std::string_view label;
  /// A page of the embedded content, relative to the root of the app
  /// content scheme; "index.html" is loaded as the root itself.
  std::string_view content_page;
  bool created_at_startup = true;
  std::string_view title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool centred = true;
  bool resizable = true;
  bool closable = true;
  bool starts_maximized = false;
  bool starts_fullscreen = false;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool always_below = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  WebViewProperties web_view;
};

/// The label of the main window.
inline constexpr std::string_view kMainWindowLabel = "main";

/// One script message handler the page may post to, by its name
/// (window.webkit.messageHandlers.NAME), and the bridge operations it
/// answers, by the `op` the page posts.
struct PageHandler {
  std::string_view name;
  std::span<const std::string_view> operations;
};

/// What the page may do and what the host adds to what it serves.
struct SecuritySettings {
  /// Sent with every answer of the app content scheme.
  std::optional<std::string_view> content_security_policy;
  /// The handlers the page may post to; each answers its operations and
  /// refuses every other.
  std::span<const PageHandler> page_commands;
};

/// Settings of the application as a whole.
struct ApplicationSettings {
  /// The identifier is the toolkit application's id, so the desktop treats
  /// two launches on one workspace as one application: the second brings
  /// the first one's window forward instead of opening the workspace again.
  bool register_toolkit_application_id = true;
};

/// A window icon as raw straight-alpha RGBA, rows top to bottom.
struct RawIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

/// The compiled-in user interface.
struct EmbeddedContent {
  assets::Table table;
};

/// The whole record. It carries what some layer of the running program
/// reads and nothing else: settings the host leaves at the toolkit's or the
/// engine's default have no member, and the packaging facts (icon files, the
/// UI folder) belong to the build (host/CMakeLists.txt, packaging/).
struct Manifest {
  Identity identity;
  /// In order; the window layer opens those created at start-up.
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  ApplicationSettings application;
  /// The icon every window carries: the packaging icon scaled to 256 × 256
  /// at build time. X11 cannot carry a 1024-pixel square in one property,
  /// and converting one for the X server delayed the window's first
  /// appearance, so the large one is not carried at all.
  RawIcon window_icon;
  EmbeddedContent content;
};

/// Builds the manifest from the compiled-in data; fails when the compiled-in
/// window icon does not have the size the record promises.
Result<Manifest> build_manifest();

/// Builds the manifest on a thread of its own with an 8 MiB stack and waits
/// for it. The error carries the whole report for standard error.
Result<Manifest> build_manifest_on_thread();

}  // namespace brightloom
