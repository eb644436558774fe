#include "brotli_decoder.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brightloom::assets {
namespace {

// Scratch memory for decoding, one per thread and reused by every request
// on it. Without it each request allocates and frees its decoder tables and
// output afresh; the allocator then hands the freed pages back to the
// system and faults them in again on the next request, which costs several
// times the decoding itself.
class ScratchArena {
 public:
  std::string output;  // the decoder writes here

  // libbrotli's allocation callback: C calls it, so nothing may be thrown
  // through it. A block that cannot be had is a null pointer, which the
  // decoder reports as a failed decode.
  static void* allocate(void* opaque, std::size_t size) noexcept {
    try {
      return static_cast<ScratchArena*>(opaque)->take(size);
    } catch (...) {
      return nullptr;
    }
  }

  // Nothing is given back during a decode; reset() frees it all at once.
  static void release(void* /*opaque*/, void* /*block*/) {}

  // Called once a decode is over: everything it took is free again. The
  // arena grows to what the last decode wanted, within a limit, so the next
  // one of the same kind fits.
  void reset() {
    overflow_.clear();
    if (wanted_ > capacity_ && wanted_ <= kMaxRetained) {
      memory_ = std::make_unique_for_overwrite<std::byte[]>(wanted_);
      capacity_ = wanted_;
    }
    used_ = 0;
    wanted_ = 0;
    if (output.capacity() > kMaxRetained) std::string().swap(output);
  }

 private:
  void* take(std::size_t size) {
    size = (size + kAlignment - 1) / kAlignment * kAlignment;
    wanted_ += size;
    if (used_ + size <= capacity_) {
      void* block = memory_.get() + used_;
      used_ += size;
      return block;
    }
    // Beyond the arena: a block of its own, kept until the decode is over.
    overflow_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    return overflow_.back().get();
  }

  static constexpr std::size_t kAlignment = alignof(std::max_align_t);
  static constexpr std::size_t kMaxRetained = std::size_t{4} * 1024 * 1024;

  std::unique_ptr<std::byte[]> memory_;
  std::vector<std::unique_ptr<std::byte[]>> overflow_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t wanted_ = 0;
};

ScratchArena& thread_scratch_arena() {
  thread_local ScratchArena arena;
  return arena;
}

constexpr std::size_t kInitialOutput = std::size_t{64} * 1024;

std::optional<std::string> decode(ScratchArena& arena, std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(&ScratchArena::allocate, &ScratchArena::release, &arena),
      &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  // The stream is decoded into this thread's scratch buffer, which keeps
  // its size between requests; the caller gets an exact-size copy.
  std::string& buffer = arena.output;
  buffer.resize(std::max(buffer.capacity(), kInitialOutput));
  std::size_t produced = 0;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  for (;;) {
    std::size_t available_out = buffer.size() - produced;
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer.data() + produced);
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = buffer.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the
        // build wrote, so it is treated as damaged.
        if (available_in != 0) return std::nullopt;
        return std::string(buffer.data(), produced);
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        buffer.resize(buffer.size() * 2);
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> decompress(std::span<const unsigned char> compressed) {
  ScratchArena& arena = thread_scratch_arena();
  std::optional<std::string> bytes = decode(arena, compressed);
  arena.reset();
  return bytes;
}

}  // namespace brightloom::assets
