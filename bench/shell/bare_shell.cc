// The floor for the start-up and memory benchmarks: the least a WebKitGTK
// program must do to show the workspace page. One window of 1280 × 840 with
// one web view, and the UI files served from memory over a secure custom
// scheme on the page's own origin. Nothing else: no manifest, no icon, no
// persistent data directory of its own, no policy handlers, no token bridge
// (the page then treats the session token as absent, as it does in a plain
// browser), no worker threads.
//
// The files come from the same compiled-in asset table as the product's,
// decompressed once before the window opens (well under a millisecond for the
// whole set), and every request is answered at once on the main thread from
// those bytes. Whatever the product does beyond this shows up as its
// distance from this program.
//
// With --acceleration-never the view draws without hardware acceleration, as
// the product does on a machine without a GPU render node: there the
// engine's default means software GL, which costs seconds of start-up, so
// only this form is an honest floor for the product on such a machine.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "assets.h"
#include "brotli_decoder.h"
#include "media_type.h"
#include "page_origin.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 840;

struct Asset {
  GBytes* bytes = nullptr;
  std::string media_type;
};

// Every key of the table, decompressed, with the type the product would
// serve it with. Lives as long as the process.
using Assets = std::map<std::string, Asset, std::less<>>;

std::optional<Assets> decompress_table() {
  Assets assets;
  for (const brightloom::assets::Entry& entry : brightloom::assets::embedded_table()) {
    std::optional<std::string> bytes = brightloom::assets::decompress(entry.compressed);
    if (!bytes) {
      std::fprintf(stderr, "bare-shell: the table's entry %.*s does not decompress\n",
                   static_cast<int>(entry.key.size()), entry.key.data());
      return std::nullopt;
    }
    std::string_view name = entry.key.substr(1);
    std::string media_type(brightloom::assets::media_type(name, *bytes));
    assets[std::string(entry.key)] = Asset{g_bytes_new(bytes->data(), bytes->size()), std::move(media_type)};
  }
  return assets;
}

// The same resolution the product applies (query and fragment dropped,
// percent-decoding, the ".html", "/index.html" and page fallbacks), so both
// programs answer the page's requests with the same files.
void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const Assets*>(data);
  std::string name = brightloom::assets::request_name(
      brightloom::assets::request_path_from_url(webkit_uri_scheme_request_get_uri(request)));
  for (const std::string& key : brightloom::assets::candidate_keys(name)) {
    auto found = assets.find(key);
    if (found == assets.end()) continue;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(found->second.bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(found->second.bytes)),
                                     found->second.media_type.c_str());
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", name.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::optional<Assets> assets = decompress_table();
  if (!assets) return 1;

  WebKitWebContext* context = webkit_web_context_get_default();
  std::string scheme(brightloom::kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer, &*assets, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare shell");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--acceleration-never") {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string root = std::string(brightloom::kPageOrigin) + "/";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), root.c_str());
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
