/*
 * Keeps GTK's dark-theme setting in step with the desktop's colour preference. Construction starts
 * a chain of asynchronous steps: connect to the session bus, subscribe to the portal's changes,
 * ask for the current value, and fall back to a GSettings key when the bus or the portal gives
 * none. Whichever source answers, its value becomes a Preference and ends in the reader's apply().
 * The steps share one Reader, owned by the watch and reached through weak references, so a reply
 * that arrives after the watch is gone changes nothing.
 */
#include "color_scheme.h"

#include <gtk/gtk.h>

#include <string>

namespace brightloom::color_scheme {

Preference from_portal_value(GVariant* value) {
  if (value == nullptr) return Preference::kNoPreference;
  // Read wraps the value once more than ReadOne: <<uint32 1>> against <uint32 1>.
  VariantPtr inner(g_variant_ref(value));
  // The callers have already unpacked the reply's outer variant, so ReadOne's value arrives as
  // uint32 1 and skips this loop, while Read's arrives as <uint32 1> and takes one pass.
  while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT))
    inner = VariantPtr(g_variant_get_variant(inner.get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return Preference::kNoPreference;
  switch (g_variant_get_uint32(inner.get())) {
    case 1:
      return Preference::kDark;
    case 2:
      return Preference::kLight;
    // Zero and numbers not known here both count as no preference.
    default:
      return Preference::kNoPreference;
  }
}

Preference from_settings_nick(std::string_view nick) {
  if (nick == "prefer-dark") return Preference::kDark;
  if (nick == "prefer-light") return Preference::kLight;
  return Preference::kNoPreference;
}

// Without a preference the result is the value from before the watch, not the last one applied: if
// that was true, going from dark to light to no preference ends at true again.
bool prefer_dark_theme(Preference preference, bool prefer_dark_before) {
  switch (preference) {
    case Preference::kDark:
      return true;
    case Preference::kLight:
      return false;
    case Preference::kNoPreference:
      break;
  }
  return prefer_dark_before;
}

}  // namespace brightloom::color_scheme

namespace brightloom {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr int kPortalTimeoutMs = 5000;

using color_scheme::Preference;

}  // namespace

// The state behind a watch. Callbacks lock it only while they run, so it normally ends with the
// watch.
struct ColorSchemeWatch::Reader {
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  GObjectPtr<GDBusConnection> bus;
  guint subscription = 0;
  GObjectPtr<GSettings> settings;
  // Declared after the settings object, so it is destroyed before it.
  SignalConnection settings_changed;
  bool prefer_dark_before = false;

  Reader() = default;
  // The settings handler holds this object's raw address, so it must stay where it was made.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader(Reader&&) = delete;
  Reader& operator=(Reader&&) = delete;
  // Cancelled calls still run their callbacks, which then find their weak reference expired. A
  // subscription exists only once the bus is set, and the bus member outlives this body.
  ~Reader() {
    g_cancellable_cancel(cancellable.get());
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  }

  void apply(Preference preference) const {
    GtkSettings* gtk = gtk_settings_get_default();
    if (gtk == nullptr) return;
    gboolean dark = color_scheme::prefer_dark_theme(preference, prefer_dark_before) ? TRUE : FALSE;
    g_object_set(gtk, "gtk-application-prefer-dark-theme", dark, nullptr);
  }
};

namespace {

using Reader = std::shared_ptr<ColorSchemeWatch::Reader>;
using WeakReader = std::weak_ptr<ColorSchemeWatch::Reader>;

// The asynchronous calls outlive the watch when it goes first: each holds a
// weak reference of its own, freed by the call's end or the subscription's
// destroy-notify, and does nothing once the reader is gone.
gpointer hold(const Reader& reader) { return std::make_unique<WeakReader>(reader).release(); }
// Runs as the subscription's destroy-notify; taking the pointer back into a unique_ptr frees it.
void release(gpointer data) { std::unique_ptr<WeakReader> owned(static_cast<WeakReader*>(data)); }

// The last source asked. If the schema or its key is absent, the GTK setting stays as it was.
void read_settings_key(const Reader& reader) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  // A missing schema would abort the process in g_settings_new, and older
  // schemas lack the key.
  CPtr<GSettingsSchema, g_settings_schema_unref> schema(
      g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE));
  if (!schema || !g_settings_schema_has_key(schema.get(), kColorScheme)) return;
  reader->settings = GObjectPtr<GSettings>::adopt(g_settings_new_full(schema.get(), nullptr, nullptr));
  // The plus sign turns the lambda into a plain function pointer, usable both as the signal's
  // handler and for the direct call below.
  auto changed = +[](GSettings* settings, const char*, gpointer data) {
    GCharPtr nick(g_settings_get_string(settings, kColorScheme));
    static_cast<ColorSchemeWatch::Reader*>(data)->apply(color_scheme::from_settings_nick(nick.get()));
  };
  std::string signal = std::string("changed::") + kColorScheme;
  reader->settings_changed = connect_signal(reader->settings.get(), signal.c_str(), changed, reader.get());
  // Applies the current value, and must follow the connection: GSettings reports changes to a key
  // only once it has been read with a handler connected.
  changed(reader->settings.get(), kColorScheme, reader.get());
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer data) {
  Reader reader = static_cast<WeakReader*>(data)->lock();
  // The type is checked first because g_variant_get requires a matching format. The two strings
  // are borrowed from the parameters; the value is a new reference that must be released.
  if (!reader || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  color_scheme::VariantPtr owned(value);
  // The subscription filters by namespace only, so other appearance settings arrive here too and
  // the key decides.
  if (g_strcmp0(name_space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    reader->apply(color_scheme::from_portal_value(value));
  }
}

// One question to the portal. ReadOne came with version 2 of the portal;
// Read answers in every version.
struct PortalCall {
  WeakReader reader;
  // Marks a call that may still be repeated as Read. The repeat carries false, so there is at most
  // one.
  bool read_one = true;
};

void ask_portal(const Reader& reader, bool read_one);

// The portal's answer, or the next way to ask when it has none: ReadOne,
// then Read, then the GSettings key.
void on_portal_answer(GObject* source, GAsyncResult* result, gpointer data) {
  // Owned from the first line, so every return below frees the call's data.
  std::unique_ptr<PortalCall> call(static_cast<PortalCall*>(data));
  GErrorPtr error;
  color_scheme::VariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out_param()));
  Reader reader = call->reader.lock();
  if (!reader) return;
  if (answer) {
    GVariant* value = nullptr;
    g_variant_get(answer.get(), "(v)", &value);
    color_scheme::VariantPtr owned(value);
    reader->apply(color_scheme::from_portal_value(value));
    return;
  }
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  // Only ReadOne's own absence sends us to Read; any other refusal (no
  // portal, no such setting) means the portal has nothing to tell.
  GCharPtr remote(g_dbus_error_get_remote_error(error.get()));
  // A local failure such as a timeout has no remote name; g_strcmp0 accepts the null, and the
  // settings key is read instead.
  if (call->read_one && g_strcmp0(remote.get(), "org.freedesktop.DBus.Error.UnknownMethod") == 0) {
    ask_portal(reader, false);
    return;
  }
  // The portal subscription stays, so a later change signal is still applied.
  read_settings_key(reader);
}

// Declaring the reply type as (v) turns a reply of another shape into an error, so
// on_portal_answer can unpack without checking.
void ask_portal(const Reader& reader, bool read_one) {
  g_dbus_connection_call(reader->bus.get(), kPortalName, kPortalPath, kSettingsInterface, read_one ? "ReadOne" : "Read",
                         g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, reader->cancellable.get(), on_portal_answer,
                         std::make_unique<PortalCall>(PortalCall{reader, read_one}).release());
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WeakReader> weak(static_cast<WeakReader*>(data));
  GErrorPtr error;
  GDBusConnection* bus = g_bus_get_finish(result, error.out_param());
  Reader reader = weak->lock();
  // Also reached when the watch was destroyed while connecting; then there is no reader and
  // nothing is read.
  if (bus == nullptr) {
    if (reader) read_settings_key(reader);
    return;
  }
  // Adopted before the reader is checked, so the early return also drops the bus reference.
  auto owned = GObjectPtr<GDBusConnection>::adopt(bus);
  if (!reader) return;
  reader->bus = std::move(owned);
  // Subscribed before asking, so a change between the answer and the
  // subscription cannot be missed.
  reader->subscription = g_dbus_connection_signal_subscribe(
      reader->bus.get(), kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, hold(reader), release);
  ask_portal(reader, true);
}

}  // namespace

// The present setting is saved before the chain starts, since the first apply() would overwrite
// it. Nothing is applied yet on return; the answers come through the main loop.
ColorSchemeWatch::ColorSchemeWatch() : reader_(std::make_shared<Reader>()) {
  if (GtkSettings* gtk = gtk_settings_get_default()) {
    gboolean dark = FALSE;
    g_object_get(gtk, "gtk-application-prefer-dark-theme", &dark, nullptr);
    reader_->prefer_dark_before = dark != FALSE;
  }
  g_bus_get(G_BUS_TYPE_SESSION, reader_->cancellable.get(), on_bus, hold(reader_));
}

ColorSchemeWatch::~ColorSchemeWatch() = default;

}  // namespace brightloom
