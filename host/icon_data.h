#pragma once

// The default window icon and the window's small copy, embedded at build
// time as raw RGBA pixels.

#include <cstdint>
#include <span>

namespace brightloom {

/// The 1024 × 1024 straight-alpha RGBA pixels of the default window icon.
std::span<const std::uint8_t> embedded_icon_rgba();

/// The same icon scaled to 256 × 256 at build time: the copy handed to the
/// toolkit, so that start-up neither scales nor reads the large one.
std::span<const std::uint8_t> embedded_window_icon_rgba();

}  // namespace brightloom
