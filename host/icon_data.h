#pragma once

// The default window icon, embedded at build time as raw RGBA pixels.

#include <cstdint>
#include <span>

namespace brightloom {

/// The 1024 × 1024 straight-alpha RGBA pixels of the default window icon.
std::span<const std::uint8_t> embedded_icon_rgba();

}  // namespace brightloom
