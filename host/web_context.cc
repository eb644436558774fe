#include "web_context.h"

#include <glib.h>

#include <cstdio>
#include <string_view>

#include "network_proxy.h"
#include "webkit_compat.h"

namespace brightloom {
namespace {

using ProxySettingsPtr = CPtr<WebKitNetworkProxySettings, webkit_network_proxy_settings_free>;

// See plan_proxy: the system's proxy, but never for this machine.
void keep_loopback_off_proxies(WebKitWebsiteDataManager* manager) {
  std::optional<ProxyPlan> plan = plan_proxy([](const char* name) { return g_getenv(name); });
  if (!plan) return;
  if (plan->direct) {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  std::vector<const char*> ignore;
  for (const std::string& host : plan->ignore_hosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  ProxySettingsPtr settings(webkit_network_proxy_settings_new(
      plan->default_proxy.empty() ? nullptr : plan->default_proxy.c_str(), ignore.data()));
  for (const auto& [scheme, uri] : plan->scheme_proxies) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings.get(), scheme.c_str(), uri.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings.get());
}

}  // namespace

bool sandbox_can_bind_session_bus(const char* address, const std::function<bool(const std::string&)>& exists) {
  if (address == nullptr) return true;
  std::string_view rest(address);
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find(';'));
    rest = entry.size() < rest.size() ? rest.substr(entry.size() + 1) : std::string_view();
    if (!entry.starts_with("unix:")) continue;
    std::string_view keys = entry.substr(5);
    while (!keys.empty()) {
      std::string_view key = keys.substr(0, keys.find(','));
      keys = key.size() < keys.size() ? keys.substr(key.size() + 1) : std::string_view();
      if (key.starts_with("path=") && !exists(std::string(key.substr(5)))) return false;
    }
  }
  return true;
}

GObjectPtr<WebKitWebContext> create_web_context(const std::optional<std::string>& data_directory) {
  GObjectPtr<WebKitWebContext> context;
  if (data_directory) {
    const char* directory = data_directory->c_str();
    // The origin's storage quota stays the engine's default of 1 GiB ("origin-storage-ratio" left
    // unset): the page keeps queued imports in IndexedDB, and 1 GiB holds about 90 of them at the
    // 8 MiB import limit (measured by bench/page/import-quota.js).
    auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", directory, "base-cache-directory", directory, nullptr));
    context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    std::string cookies = *data_directory + "/cookies";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
  } else {
    context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
  }
  keep_loopback_off_proxies(webkit_web_context_get_website_data_manager(context.get()));
  // Web content runs inside bubblewrap, with no path of the home folder
  // given to it: the page reads files only through the file chooser and
  // writes them only as downloads, both of which the engine's other processes
  // carry out, and its website data lives with the network process. Set
  // before the first web process starts.
  // A session bus address that names a socket that isn't there (no bus at
  // all) would make the engine end the app as it starts its first web
  // process; such a desktop runs the web content unsandboxed, and is told so.
  const char* bus = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (sandbox_can_bind_session_bus(
          bus, [](const std::string& path) { return g_file_test(path.c_str(), G_FILE_TEST_EXISTS); })) {
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  } else {
    std::fprintf(
        stderr,
        "brightloom-groupware: web content runs without the engine's sandbox: the session bus %s is not there\n", bus);
  }
  compat::disable_system_scrollbars(context.get());
  return context;
}

}  // namespace brightloom
