#pragma once

// Decompression of the embedded asset table's entries, each one Brotli
// stream. Each thread keeps its scratch memory between calls.

#include <optional>
#include <span>
#include <string>

namespace brightloom::assets {

/// Decompresses one Brotli stream; nullopt when the stream is damaged,
/// truncated or followed by stray bytes.
std::optional<std::string> decompress(std::span<const unsigned char> compressed);

}  // namespace brightloom::assets
