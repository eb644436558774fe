#include "web_context.h"

#include "data_dir.h"
#include "webkit_compat.h"

namespace brightloom {

Result<GObjectPtr<WebKitWebContext>> create_web_context(const std::optional<std::string>& data_directory) {
  GObjectPtr<WebKitWebContext> context;
  if (data_directory) {
    Result<std::string> created = ensure_directory(*data_directory);
    if (!created) return created.error();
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
  compat::disable_system_scrollbars(context.get());
  return context;
}

}  // namespace brightloom
