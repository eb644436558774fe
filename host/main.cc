// Start-up and shut-down of the host: build the manifest, initialise the
// toolkit and run the application. Start-up failures end with status 101, a
// workspace already open in another process with 75 (application.h).

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "application.h"
#include "data_dir.h"
#include "environment_scrub.h"
#include "gobject_ptr.h"
#include "manifest.h"

#ifdef BRIGHTLOOM_WEBDRIVER
#include "automation.h"
#endif

namespace {

// Only the WebDriver build looks at its arguments, for "--automation"; the
// product interprets none.
std::unique_ptr<brightloom::AutomationSupport> automation_from_arguments([[maybe_unused]] int argc,
                                                                         [[maybe_unused]] char** argv) {
#ifdef BRIGHTLOOM_WEBDRIVER
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) return brightloom::make_webdriver_support();
  }
#endif
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts (the manifest's is the first) and long before
  // the engine reads its environment.
#ifdef BRIGHTLOOM_WEBDRIVER
  brightloom::scrub_inspector_environment(true);
#else
  brightloom::scrub_inspector_environment(false);
#endif
  brightloom::keep_new_files_private();
  brightloom::Result<brightloom::Manifest> manifest = brightloom::build_manifest_on_thread();
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().message.c_str());
    return brightloom::kStartupFailure;
  }

  // The toolkit gets no command line, so it interprets no argument either;
  // it still reads its usual environment variables (DISPLAY and the like).
  std::string product(manifest->identity.product_name);
  g_set_prgname(std::string(manifest->identity.package_name).c_str());
  g_set_application_name(product.c_str());
  brightloom::GErrorPtr error;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, error.out_param())) {
    std::fprintf(stderr, "Failed to initialize gtk backend!: %s\n",
                 error ? error->message : "the display could not be opened");
    return brightloom::kStartupFailure;
  }

  brightloom::Application application(std::move(manifest.value()), automation_from_arguments(argc, argv));
  return application.run();
}
