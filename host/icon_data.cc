#include "icon_data.h"

// The pixels are pulled in by an assembler stub (.incbin) rather than a C
// array initialiser: a quarter of a megabyte of initialiser would dominate
// the compile time of the whole host.
extern "C" const std::uint8_t brightloom_window_icon_rgba[];
extern "C" const std::uint8_t brightloom_window_icon_rgba_end[];

namespace brightloom {

std::span<const std::uint8_t> embedded_window_icon_rgba() {
  return {brightloom_window_icon_rgba,
          static_cast<std::size_t>(brightloom_window_icon_rgba_end - brightloom_window_icon_rgba)};
}

}  // namespace brightloom
