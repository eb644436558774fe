#include "manifest.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_protocol.h"
#include "gobject_ptr.h"
#include "window_plan.h"

namespace brightloom {
namespace {

Manifest built() {
  Result<Manifest> manifest = build_manifest_on_thread();
  EXPECT_TRUE(manifest.ok()) << manifest.error().message;
  return manifest.ok() ? std::move(manifest.value()) : Manifest{};
}

// The main window is what a second launch brings forward and a WebDriver
// session drives, both by its label; its page must be in the table the
// scheme serves, or the window opens on "asset not found".
TEST(Manifest, OpensTheMainWindowOnAPageTheSchemeServes) {
  Manifest manifest = built();
  std::vector<const WindowDefinition*> opened = windows_at_startup(manifest.windows);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]->label, kMainWindowLabel);
  std::string key = "/";
  key.append(opened[0]->content_page);
  EXPECT_NE(assets::find_entry(manifest.content.table, key), nullptr) << key;
}

// The page holds a bridge to the session token, the desktop's
// notifications and the workspace store: it may call the token store's two
// operations, notify, and the workspace store's operations, each concern
// under its own handler, and nothing else. The token's handler still takes
// notify for this release's page.
TEST(Manifest, GrantsThePageOnlyTheTokenNotifyAndWorkspaceOperations) {
  Manifest manifest = built();
  std::map<std::string_view, std::set<std::string_view>> granted;
  for (const PageHandler& handler : manifest.security.page_commands) {
    granted[handler.name].insert(handler.operations.begin(), handler.operations.end());
  }
  EXPECT_EQ(
      granted,
      (std::map<std::string_view, std::set<std::string_view>>{
          {bridge::kSessionTokenHandler, {bridge::kLoadOperation, bridge::kStoreOperation, bridge::kNotifyOperation}},
          {bridge::kNotifyHandler, {bridge::kNotifyOperation}},
          {bridge::kWorkspaceStoreHandler,
           {bridge::kOpenOperation, bridge::kActiveOperation, bridge::kCommitOperation, bridge::kCommitPartOperation,
            bridge::kWindowOperation, bridge::kContentsOperation, bridge::kSweepOperation, bridge::kExportOperation,
            bridge::kSearchOperation, bridge::kPositionOperation}},
      }));
}

// The content security policy, read as directives: nothing but the page's
// own files may run or style it, and it talks only to HTTPS services and to
// a service on this computer over plain HTTP.
TEST(Manifest, PolicyKeepsThePageToItsOwnFilesAndTheService) {
  Manifest manifest = built();
  ASSERT_TRUE(manifest.security.content_security_policy);
  std::map<std::string, std::set<std::string>> directives;
  std::istringstream policy{std::string(*manifest.security.content_security_policy)};
  for (std::string directive; std::getline(policy, directive, ';');) {
    std::istringstream words(directive);
    std::string name;
    if (!(words >> name)) continue;
    EXPECT_FALSE(directives.contains(name)) << "repeated: " << name;
    for (std::string source; words >> source;) directives[name].insert(source);
  }
  using Sources = std::set<std::string>;
  const std::pair<std::string, Sources> expected[] = {
      {"default-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"object-src", {"'none'"}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'self'"}},
      {"connect-src", {"'self'", "https:", "http://127.0.0.1:*", "http://localhost:*"}},
  };
  for (const auto& [name, sources] : expected) EXPECT_EQ(directives[name], sources) << name;
  for (const auto& [name, sources] : directives) {
    for (const char* loose : {"*", "http:", "'unsafe-inline'", "'unsafe-eval'", "data:", "blob:"}) {
      EXPECT_FALSE(sources.contains(loose)) << name << " allows " << loose;
    }
  }
}

// The window icon is the packaging icon's picture: the same size the
// manifest promises, rows from the top, channels in RGBA order and alpha
// not premultiplied. Compared with a copy scaled with another filter.
TEST(Manifest, WindowIconShowsThePackagingIcon) {
  Manifest manifest = built();
  const RawIcon& icon = manifest.window_icon;
  ASSERT_EQ(icon.rgba.size(), static_cast<std::size_t>(icon.width) * icon.height * 4);

  GErrorPtr error;
  auto png = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(BRIGHTLOOM_ICON_PNG, error.out_param()));
  ASSERT_TRUE(png) << error->message;
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png.get()));
  auto reference =
      GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(png.get(), icon.width, icon.height, GDK_INTERP_BILINEAR));
  const guchar* pixels = gdk_pixbuf_read_pixels(reference.get());
  int stride = gdk_pixbuf_get_rowstride(reference.get());
  // Filters differ by a few steps here and there; premultiplied alpha moves
  // every soft edge (about 3,000 samples of this icon), swapped channels or
  // rows most of the picture.
  std::size_t far_off = 0;
  for (int row = 0; row < icon.height; ++row) {
    for (int byte = 0; byte < icon.width * 4; ++byte) {
      int difference = std::abs(int{pixels[static_cast<std::size_t>(row) * stride + byte]} -
                                int{icon.rgba[static_cast<std::size_t>(row) * icon.width * 4 + byte]});
      if (difference > 32) ++far_off;
    }
  }
  EXPECT_LT(far_off, icon.rgba.size() / 200);
}

}  // namespace
}  // namespace brightloom
