// Build-time tool: scales the application icon down to the fixed sizes of
// the desktop's icon theme, so that launchers and docks get a sharp picture
// at every size instead of shrinking the 1024-pixel image themselves.
//
//   hicolor_icons <icon.png> <output-dir> <icon-name> <size>...
//
// writes <output-dir>/<size>x<size>/apps/<icon-name>.png for each size,
// which is the layout of the hicolor theme under share/icons/hicolor.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The largest size any theme folder asks for; anything above it is a typo.
constexpr int kLargestSide = 1024;

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

std::optional<int> parse_side(std::string_view text) {
  int side = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), side);
  if (status != std::errc() || end != text.data() + text.size() || side < 1 || side > kLargestSide) {
    return std::nullopt;
  }
  return side;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "hicolor_icons: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return fail("usage: hicolor_icons <icon.png> <output-dir> <icon-name> <size>...");
  const fs::path source = argv[1];
  const fs::path output_dir = argv[2];
  const std::string name = argv[3];

  std::vector<int> sides;
  for (int i = 4; i < argc; ++i) {
    std::optional<int> side = parse_side(argv[i]);
    if (!side) return fail("not an icon size from 1 to " + std::to_string(kLargestSide) + ": " + argv[i]);
    sides.push_back(*side);
  }

  GError* raw_error = nullptr;
  PixbufPtr icon(gdk_pixbuf_new_from_file(source.c_str(), &raw_error));
  ErrorPtr error(raw_error);
  if (!icon) return fail("cannot read " + source.string() + ": " + (error ? error->message : "unknown error"));
  const int width = gdk_pixbuf_get_width(icon.get());
  const int height = gdk_pixbuf_get_height(icon.get());
  // Theme icons are square; scaling a wider picture into a square would
  // squash it, so an odd source is refused rather than distorted.
  if (width != height) {
    return fail(source.string() + " is " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels; the icon must be square");
  }

  for (int side : sides) {
    if (side > width) {
      return fail("cannot make a " + std::to_string(side) + "-pixel icon from a " + std::to_string(width) +
                  "-pixel source without blurring it");
    }
    // For reduction, gdk-pixbuf's bilinear mode averages over each target
    // pixel's whole footprint, so fine lines don't alias at small sizes.
    PixbufPtr scaled(gdk_pixbuf_scale_simple(icon.get(), side, side, GDK_INTERP_BILINEAR));
    if (!scaled) return fail("out of memory scaling to " + std::to_string(side) + " pixels");

    const std::string folder = std::to_string(side) + "x" + std::to_string(side);
    const fs::path dir = output_dir / folder / "apps";
    std::error_code made;
    fs::create_directories(dir, made);
    if (made) return fail("cannot create " + dir.string() + ": " + made.message());
    const fs::path target = dir / (name + ".png");
    GError* raw_save_error = nullptr;
    if (!gdk_pixbuf_save(scaled.get(), target.c_str(), "png", &raw_save_error, nullptr)) {
      ErrorPtr save_error(raw_save_error);
      return fail("cannot write " + target.string() + ": " + (save_error ? save_error->message : "unknown error"));
    }
  }
  return 0;
}
