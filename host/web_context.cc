#include "web_context.h"

#include <glib.h>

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
  webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
  compat::disable_system_scrollbars(context.get());
  return context;
}

}  // namespace brightloom
