#pragma once

// The application manifest: the compiled-in record of who the application
// is, which window it opens, and which security and application settings
// hold. It is built once at start-up and never changed afterwards.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  SemanticVersion version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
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
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> developer_tools;  // not set: the engine's default (off)
  bool private_session = false;
  std::optional<std::string_view> data_directory;  // none: the default location
};

/// One window the application opens.
struct WindowDefinition {
  std::string_view label;
  std::string_view content_page;  // relative to the root of the app content scheme
  bool created_at_startup = true;
  std::string_view title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool centred = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool starts_maximized = false;
  bool starts_fullscreen = false;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_below = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  WebViewProperties web_view;
};

/// What the page may do and what the host adds to what it serves.
struct SecuritySettings {
  /// Sent with every answer of the app content scheme.
  std::optional<std::string_view> content_security_policy;
  std::optional<std::string_view> development_content_security_policy;
  bool freeze_prototypes = false;
  bool serve_local_files = false;
  /// The host operations the page may call, by name.
  std::span<const std::string_view> page_commands;
};

/// Settings of the application as a whole.
struct ApplicationSettings {
  bool tray_icon = false;
  bool inject_global_scripting_object = false;
  /// The identifier is the toolkit application's id, so the desktop treats
  /// two launches on one workspace as one application: the second brings
  /// the first one's window forward instead of opening the workspace again.
  bool register_toolkit_application_id = true;
};

/// The default window icon as raw straight-alpha RGBA, rows top to bottom.
struct RawIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

/// The compiled-in user interface.
struct EmbeddedContent {
  assets::Table table;
  /// Hashes of inline scripts the content security policy admits; the page
  /// has no inline script, so there are none.
  std::span<const std::string_view> script_hashes;
};

/// The whole record.
struct Manifest {
  Identity identity;
  WindowDefinition main_window;
  SecuritySettings security;
  ApplicationSettings application;
  RawIcon default_icon;
  /// The default icon scaled to 256 × 256 at build time. Windows are given
  /// only this copy: X11 cannot carry the large one, and converting it for
  /// the X server delayed the window's first appearance.
  RawIcon window_icon;
  EmbeddedContent content;
};

/// The two operations of the session token store, the only host commands
/// open to the page.
inline constexpr std::string_view kLoadSessionToken = "load_session_token";
inline constexpr std::string_view kStoreSessionToken = "store_session_token";

/// Builds the manifest from the compiled-in data; fails when the compiled-in
/// icon does not have the size the record promises.
Result<Manifest> build_manifest();

/// Builds the manifest on a thread of its own with an 8 MiB stack and waits
/// for it. The error carries the whole report for standard error.
Result<Manifest> build_manifest_on_thread();

}  // namespace brightloom
