#pragma once

// The desktop's light or dark style, as the web engine is to see it.
//
// The engine decides the page's prefers-color-scheme from GTK's
// "gtk-application-prefer-dark-theme" (or a theme whose name ends in
// "dark"), while a modern desktop publishes the user's choice elsewhere: in
// the Settings portal's org.freedesktop.appearance color-scheme, and in
// GNOME's org.gnome.desktop.interface color-scheme key. The watch reads the
// choice from there, follows its changes, and sets the GTK property.

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "gobject_ptr.h"

namespace brightloom {

namespace color_scheme {

using VariantPtr = CPtr<GVariant, g_variant_unref>;

/// The portal's three values: 0 no preference, 1 dark, 2 light.
enum class Preference { kNoPreference, kDark, kLight };

/// The preference a Settings portal answer holds. The portal's ReadOne
/// answers a variant holding the value, its older Read a variant holding a
/// variant holding it; both are unwrapped. Anything but an unsigned 32-bit
/// value of 1 or 2 means no preference.
Preference from_portal_value(GVariant* value);

/// The preference of the GSettings key's enumeration nick: "prefer-dark",
/// "prefer-light", anything else ("default") no preference.
Preference from_settings_nick(std::string_view nick);

/// Whether GTK's prefer-dark property is to be set: the desktop's choice of
/// dark or light decides; with no preference it stays as it was before the
/// watch touched it, so the user's own settings.ini keeps its say.
bool prefer_dark_theme(Preference preference, bool prefer_dark_before);

}  // namespace color_scheme

/// Reads the desktop's color scheme once at start and after each change,
/// and applies it to GTK's default settings. Tries, in order: the portal's
/// ReadOne, its Read, then the GSettings key where its schema is installed.
/// Everything is asynchronous; the page may first draw before the answer
/// comes, and follows when it does, as it follows any later change.
class ColorSchemeWatch {
 public:
  ColorSchemeWatch();
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

  /// What the pending calls share with the watch (color_scheme.cc).
  struct Reader;

 private:
  std::shared_ptr<Reader> reader_;
};

}  // namespace brightloom
