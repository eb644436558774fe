#pragma once

// A small asset table made at test time, so the resolver's rules are tested
// against known contents rather than whatever page/ holds today.

#include <brotli/encode.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "assets.h"

namespace brightloom::testing {

inline std::string brotli(std::string_view raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

/// Owns the keys and compressed bytes that its entries point into.
class FixtureTable {
 public:
  /// Adds a file stored as a proper Brotli stream.
  FixtureTable& add(std::string key, std::string_view raw) { return add_stored(std::move(key), brotli(raw)); }

  /// Adds an entry whose stored bytes are given as they are (for damage).
  FixtureTable& add_stored(std::string key, std::string stored) {
    keys_.push_back(std::move(key));
    bytes_.push_back(std::move(stored));
    entries_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      entries_.push_back(
          assets::Entry{keys_[i], {reinterpret_cast<const unsigned char*>(bytes_[i].data()), bytes_[i].size()}});
    }
    return *this;
  }

  assets::Table table() const { return entries_; }

 private:
  std::deque<std::string> keys_;  // a deque keeps the strings where they are as it grows
  std::deque<std::string> bytes_;
  std::vector<assets::Entry> entries_;
};

}  // namespace brightloom::testing
