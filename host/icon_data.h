#pragma once

// The window icon, embedded at build time as raw RGBA pixels.

#include <cstdint>
#include <span>

namespace brightloom {

/// The packaging icon scaled to 256 × 256 at build time, as straight-alpha
/// RGBA rows from the top: the copy handed to the toolkit, so that start-up
/// neither decodes nor scales an image.
std::span<const std::uint8_t> embedded_window_icon_rgba();

}  // namespace brightloom
