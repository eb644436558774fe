#include "manifest.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_protocol.h"
#include "gobject_ptr.h"
#include "page_origin.h"
#include "window.h"

namespace brightloom {
namespace {

TEST(Manifest, BuildsOnItsOwnThread) {
  Result<Manifest> manifest = build_manifest_on_thread();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  EXPECT_EQ(manifest->identity.version.text(), BRIGHTLOOM_PROJECT_VERSION);
}

// What the window layer and the bridge are really given from the manifest:
// each window opened at start-up with its title, sizes and content URL, and
// the operations the bridge answers.
TEST(Manifest, IsWhatTheWindowTheViewAndTheBridgeGet) {
  Result<Manifest> manifest = build_manifest();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;

  struct Expected {
    std::string_view label;
    std::string title;
    int width, height, min_width, min_height;
    bool bounded;
    std::string content_url;
  };
  const Expected expected[] = {
      {"main", "Brightloom Groupware", 1280, 840, 960, 680, false, "brightloom://localhost/"},
  };
  std::vector<const WindowDefinition*> opened = windows_at_startup(manifest->windows);
  ASSERT_EQ(opened.size(), std::size(expected));
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const Expected& e = expected[i];
    WindowPlan plan = plan_window(*opened[i]);
    EXPECT_EQ(opened[i]->label, e.label);
    EXPECT_EQ(plan.title, e.title) << e.label;
    EXPECT_EQ(plan.width, e.width) << e.label;
    EXPECT_EQ(plan.height, e.height) << e.label;
    EXPECT_EQ(plan.min_width, e.min_width) << e.label;
    EXPECT_EQ(plan.min_height, e.min_height) << e.label;
    EXPECT_EQ(plan.max_width.has_value(), e.bounded) << e.label;
    EXPECT_EQ(plan.content_url, e.content_url) << e.label;
    // The content page is an entry of the table the scheme serves.
    std::string key = "/";
    key.append(opened[i]->content_page);
    EXPECT_NE(assets::find_entry(manifest->content.table, key), nullptr) << key;
  }

  // The bridge answers the listed operations and nothing else.
  using bridge::Member;
  using bridge::Message;
  const struct {
    Message message;
    bool answered;
  } posts[] = {
      {{true, {Member{"op", "load"}, Member{"workspace", "ws-1"}, Member{"origin", "https://cloud.fernhold.ph"}}},
       true},
      {{true,
        {Member{"op", "store"}, Member{"workspace", "ws-1"}, Member{"origin", "https://cloud.fernhold.ph"},
         Member{"token", "t"}}},
       true},
      {{true,
        {Member{"op", "load_session_token"}, Member{"workspace", "ws-1"},
         Member{"origin", "https://cloud.fernhold.ph"}}},
       false},
  };
  for (const auto& post : posts) {
    EXPECT_EQ(bridge::parse_request(post.message, manifest->security.page_commands).has_value(), post.answered)
        << *post.message.members.front().text;
  }
}

// A content page other than the page itself is named under the root; the
// page is the root, so its address carries no file name.
TEST(Manifest, ContentPagesBecomeSchemeUrls) {
  EXPECT_EQ(content_url("index.html"), "brightloom://localhost/");
  EXPECT_EQ(content_url("help.html"), "brightloom://localhost/help.html");
}

// A definition that is not created at start-up is left for later.
TEST(Manifest, OnlyDefinitionsCreatedAtStartupOpen) {
  std::vector<WindowDefinition> definitions(3);
  definitions[0].label = "main";
  definitions[1].label = "later";
  definitions[1].created_at_startup = false;
  definitions[2].label = "second";
  std::vector<std::string_view> labels;
  for (const WindowDefinition* definition : windows_at_startup(definitions)) labels.push_back(definition->label);
  EXPECT_EQ(labels, (std::vector<std::string_view>{"main", "second"}));
}

// The packaging section names the files the build really used.
TEST(Manifest, PackagingSectionNamesTheBuildsFiles) {
  Result<Manifest> manifest = build_manifest();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  EXPECT_EQ(manifest->packaging.ui_folder, "../dist");
  ASSERT_EQ(manifest->packaging.icon_files.size(), 2u);
  EXPECT_EQ(manifest->packaging.icon_files[0], "icons/icon.icns");
  EXPECT_EQ(manifest->packaging.icon_files[1], "icons/icon.png");
  for (std::string_view file : manifest->packaging.icon_files) {
    std::string path = std::string(BRIGHTLOOM_HOST_DIR) + "/" + std::string(file);
    EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) << path;
  }
}

// The packaging icon as GdkPixbuf decodes it, with straight alpha.
GObjectPtr<GdkPixbuf> packaging_png() {
  GErrorPtr error;
  auto png = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(BRIGHTLOOM_ICON_PNG, error.out_param()));
  EXPECT_TRUE(png) << error->message;
  return png;
}

// How many of the icon's RGBA rows differ from the picture's.
int rows_differing(GdkPixbuf* picture, const RawIcon& icon) {
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  int stride = gdk_pixbuf_get_rowstride(picture);
  std::size_t row_bytes = static_cast<std::size_t>(icon.width) * 4;
  int differing = 0;
  for (int row = 0; row < icon.height; ++row) {
    if (std::memcmp(pixels + static_cast<std::size_t>(row) * stride, icon.rgba.data() + row * row_bytes, row_bytes) !=
        0) {
      ++differing;
    }
  }
  return differing;
}

// The compiled-in icon must be the packaging icon, decoded once at build
// time into straight-alpha RGBA rows, top row first.
TEST(Manifest, DefaultIconIsTheDecodedPackagingIcon) {
  Result<Manifest> manifest = build_manifest();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  const RawIcon& icon = manifest->default_icon;
  ASSERT_EQ(icon.width, 1024);
  ASSERT_EQ(icon.height, 1024);
  ASSERT_EQ(icon.rgba.size(), 4194304u);

  GObjectPtr<GdkPixbuf> png = packaging_png();
  ASSERT_TRUE(png);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png.get()));
  EXPECT_EQ(rows_differing(png.get(), icon), 0);
}

// The window's icon is the packaging icon scaled down at build time, so
// start-up hands GTK a ready 256-pixel copy and never reads the large one.
TEST(Manifest, WindowIconIsTheSmallCopyMadeAtBuildTime) {
  Result<Manifest> manifest = build_manifest();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  const RawIcon& icon = manifest->window_icon;
  ASSERT_EQ(icon.width, 256);
  ASSERT_EQ(icon.height, 256);
  ASSERT_EQ(icon.rgba.size(), 262144u);

  GObjectPtr<GdkPixbuf> png = packaging_png();
  ASSERT_TRUE(png);
  auto small = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(png.get(), 256, 256, GDK_INTERP_HYPER));
  EXPECT_EQ(rows_differing(small.get(), icon), 0);
}

}  // namespace
}  // namespace brightloom
