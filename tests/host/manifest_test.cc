#include "manifest.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>

namespace brightloom {
namespace {

TEST(Manifest, BuildsOnItsOwnThread) {
  Result<Manifest> manifest = build_manifest_on_thread();
  ASSERT_TRUE(manifest.ok()) << manifest.error().message;
  EXPECT_EQ(manifest->identity.version.text(), "3.3.0");
  EXPECT_EQ(manifest->main_window.content_page, "index.html");
  EXPECT_NE(assets::find_entry(manifest->content.table, "/index.html"), nullptr);
  ASSERT_EQ(manifest->security.page_commands.size(), 2u);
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

  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(BRIGHTLOOM_ICON_PNG, &error);
  ASSERT_NE(png, nullptr) << error->message;
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
  const guchar* pixels = gdk_pixbuf_read_pixels(png);
  int stride = gdk_pixbuf_get_rowstride(png);
  int mismatched_rows = 0;
  for (int row = 0; row < 1024; ++row) {
    if (std::memcmp(pixels + static_cast<std::size_t>(row) * stride, icon.rgba.data() + row * 4096, 4096) != 0) {
      ++mismatched_rows;
    }
  }
  g_object_unref(png);
  EXPECT_EQ(mismatched_rows, 0);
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

  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(BRIGHTLOOM_ICON_PNG, &error);
  ASSERT_NE(png, nullptr) << error->message;
  GdkPixbuf* small = gdk_pixbuf_scale_simple(png, 256, 256, GDK_INTERP_HYPER);
  g_object_unref(png);
  const guchar* pixels = gdk_pixbuf_read_pixels(small);
  int stride = gdk_pixbuf_get_rowstride(small);
  int mismatched_rows = 0;
  for (int row = 0; row < 256; ++row) {
    if (std::memcmp(pixels + static_cast<std::size_t>(row) * stride, icon.rgba.data() + row * 1024, 1024) != 0) {
      ++mismatched_rows;
    }
  }
  g_object_unref(small);
  EXPECT_EQ(mismatched_rows, 0);
}

}  // namespace
}  // namespace brightloom
