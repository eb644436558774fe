#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brightloom::assets {
namespace {

struct EndingType {
  std::string_view ending;
  std::string_view media_type;
};

constexpr std::array kEndingTypes{
    EndingType{"js", "text/javascript"},
    EndingType{"mjs", "text/javascript"},
    EndingType{"css", "text/css"},
    EndingType{"less", "text/css"},
    EndingType{"sass", "text/css"},
    EndingType{"styl", "text/css"},
    EndingType{"html", "text/html"},
    EndingType{"svg", "image/svg+xml"},
    EndingType{"json", "application/json"},
    EndingType{"jsonld", "application/ld+json"},
    EndingType{"csv", "text/csv"},
    EndingType{"txt", "text/plain"},
    EndingType{"ico", "image/vnd.microsoft.icon"},
    EndingType{"mp4", "video/mp4"},
    EndingType{"rtf", "application/rtf"},
    EndingType{"bin", "application/octet-stream"},
};

constexpr std::string_view kFallbackType = "text/html";

// Binary signatures at a fixed offset. Each pattern is compared byte for
// byte; a '?' in the mask accepts any byte at that position.
struct Signature {
  std::size_t offset;
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match
  std::string_view media_type;
};

using namespace std::string_view_literals;

constexpr std::array kSignatures{
    // Images.
    Signature{0, "\x89PNG\r\n\x1a\n"sv, {}, "image/png"},
    Signature{0, "\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Signature{0, "GIF87a"sv, {}, "image/gif"},
    Signature{0, "GIF89a"sv, {}, "image/gif"},
    Signature{0, "RIFF\0\0\0\0WEBP"sv, "xxxx????xxxx"sv, "image/webp"},
    Signature{0, "\0\0\1\0"sv, {}, "image/vnd.microsoft.icon"},
    Signature{0, "II*\0"sv, {}, "image/tiff"},
    Signature{0, "MM\0*"sv, {}, "image/tiff"},
    Signature{0, "8BPS"sv, {}, "image/vnd.adobe.photoshop"},
    // Audio.
    Signature{0, "ID3"sv, {}, "audio/mpeg"},
    Signature{0, "OggS"sv, {}, "audio/ogg"},
    Signature{0, "fLaC"sv, {}, "audio/x-flac"},
    Signature{0, "RIFF\0\0\0\0WAVE"sv, "xxxx????xxxx"sv, "audio/x-wav"},
    Signature{0, "MThd"sv, {}, "audio/midi"},
    // Video.
    Signature{0, "RIFF\0\0\0\0AVI "sv, "xxxx????xxxx"sv, "video/x-msvideo"},
    Signature{4, "ftypqt  "sv, {}, "video/quicktime"},
    Signature{4, "ftyp"sv, {}, "video/mp4"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    Signature{0, "FLV\x01"sv, {}, "video/x-flv"},
    // Archives.
    Signature{0, "PK\x03\x04"sv, {}, "application/zip"},
    Signature{0, "\x1F\x8B"sv, {}, "application/gzip"},
    Signature{0, "BZh"sv, {}, "application/x-bzip2"},
    Signature{0, "\xFD\x37zXZ\0"sv, {}, "application/x-xz"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, {}, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1A\x07"sv, {}, "application/vnd.rar"},
    Signature{0, "\x28\xB5\x2F\xFD"sv, {}, "application/zstd"},
    Signature{257, "ustar"sv, {}, "application/x-tar"},
    // Fonts.
    Signature{0, "wOFF"sv, {}, "font/woff"},
    Signature{0, "wOF2"sv, {}, "font/woff2"},
    Signature{0, "\0\1\0\0\0"sv, {}, "font/ttf"},
    Signature{0, "OTTO"sv, {}, "font/otf"},
    // Documents.
    Signature{0, "%PDF-"sv, {}, "application/pdf"},
    Signature{0, R"({\rtf)"sv, {}, "application/rtf"},
    Signature{0, "%!PS"sv, {}, "application/postscript"},
};

bool matches(std::string_view bytes, const Signature& signature) {
  if (bytes.size() < signature.offset + signature.pattern.size()) return false;
  for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
    if (!signature.mask.empty() && signature.mask[i] == '?') continue;
    if (bytes[signature.offset + i] != signature.pattern[i]) return false;
  }
  return true;
}

constexpr bool is_sniff_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Markup openings that identify HTML. Each must be followed by a space or
// ">" so that "<Bogus" or "<alpha" do not count.
constexpr std::array kHtmlOpenings{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

bool starts_with_html(std::string_view text) {
  for (std::string_view opening : kHtmlOpenings) {
    if (text.size() <= opening.size()) continue;
    bool same =
        std::equal(opening.begin(), opening.end(), text.begin(), [](char a, char b) { return a == ascii_upper(b); });
    char after = text[opening.size()];
    if (same && (after == ' ' || after == '>')) return true;
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; a "%" that is not followed by two hex digits is kept
// as it stands, so "%zz" and a trailing "%" survive unchanged.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

// Replaces every ill-formed UTF-8 sequence with U+FFFD, one replacement
// per maximal ill-formed subpart: "\xE2\x82" (a cut-off euro sign) becomes
// one U+FFFD, while "\xC0\xAF" (an overlong "/") becomes two.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      text.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      auto next = static_cast<unsigned char>(bytes[i + good]);
      unsigned char min = good == 1 ? low : 0x80;
      unsigned char max = good == 1 ? high : 0xBF;
      if (next < min || next > max) break;
      ++good;
    }
    if (good == length) {
      text.append(bytes.substr(i, length));
    } else {
      text.append(kReplacement);
    }
    i += good;
  }
  return text;
}

// Scratch memory for decoding, one per thread and reused by every request
// on it. Without it each request allocates and frees its decoder tables and
// output afresh; the allocator then hands the freed pages back to the
// system and faults them in again on the next request, which costs several
// times the decoding itself.
class ScratchArena {
 public:
  std::string output;  // the decoder writes here

  static void* allocate(void* opaque, std::size_t size) {
    auto* arena = static_cast<ScratchArena*>(opaque);
    size = (size + kAlignment - 1) / kAlignment * kAlignment;
    arena->wanted_ += size;
    if (arena->used_ + size <= arena->capacity_) {
      void* block = arena->memory_.get() + arena->used_;
      arena->used_ += size;
      return block;
    }
    // Beyond the arena: a block of its own, kept until the decode is over.
    arena->overflow_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    return arena->overflow_.back().get();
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

std::string key_for(std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string key = "/";
  key.append(name);
  return key;
}

}  // namespace

const Entry* find_entry(Table table, std::string_view key) {
  auto found = std::find_if(table.begin(), table.end(), [key](const Entry& entry) { return entry.key == key; });
  return found == table.end() ? nullptr : &*found;
}

std::optional<std::string> decompress(std::span<const unsigned char> compressed) {
  ScratchArena& arena = thread_scratch_arena();
  std::optional<std::string> bytes = decode(arena, compressed);
  arena.reset();
  return bytes;
}

std::string request_path_from_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string prefix = std::string(kScheme) + "://localhost";
  if (!url.starts_with(prefix)) return {};
  return std::string(url.substr(prefix.size()));
}

std::string request_name(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(request_path));
  if (decoded.empty()) return "index.html";
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return decoded;
}

std::vector<std::string> candidate_keys(std::string_view name) {
  // "/a/" arrives here as "a" and is tried as /a, /a.html, /a/index.html
  // and finally the page, /index.html.
  std::string key = key_for(name);
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

std::string_view media_type_for_ending(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::string_view ending = dot == std::string_view::npos ? name : name.substr(dot + 1);
  for (const EndingType& entry : kEndingTypes) {
    if (entry.ending == ending) return entry.media_type;
  }
  return kFallbackType;
}

std::optional<std::string_view> sniff_media_type(std::string_view bytes) {
  for (const Signature& signature : kSignatures) {
    if (matches(bytes, signature)) return signature.media_type;
  }
  std::size_t start = 0;
  while (start < bytes.size() && is_sniff_whitespace(bytes[start])) ++start;
  std::string_view text = bytes.substr(start);
  if (starts_with_html(text)) return "text/html";
  if (text.starts_with("<?xml")) return "text/xml";
  if (bytes.starts_with("#!")) return "text/x-shellscript";
  return std::nullopt;
}

std::string_view media_type(std::string_view name, std::string_view bytes) {
  // An image named ".svg" is XML text that could look like HTML to the
  // sniffer, so its ending decides alone.
  if (name.ends_with(".svg")) return media_type_for_ending(name);
  std::optional<std::string_view> sniffed = sniff_media_type(bytes);
  if (!sniffed || *sniffed == "text/plain") return media_type_for_ending(name);
  return *sniffed;
}

Answer answer_for_url(Table table, std::string_view url) {
  std::string name = request_name(request_path_from_url(url));
  for (const std::string& key : candidate_keys(name)) {
    const Entry* entry = find_entry(table, key);
    if (entry == nullptr) continue;
    // A damaged entry is skipped like a missing one, so a bad build of one
    // file still leaves the page reachable.
    std::optional<std::string> bytes = decompress(entry->compressed);
    if (!bytes) continue;
    std::string_view type = media_type(name, *bytes);
    return Answer{200, type, std::move(*bytes)};
  }
  return Answer{500, "text/plain", "asset not found: " + name};
}

Answer answer_or_failure(const std::function<Answer()>& resolve) noexcept {
  try {
    return resolve();
  } catch (...) {
    // The text may itself fail to allocate when memory is short; the status
    // alone still tells the engine that the request failed.
    Answer failure{500, "text/plain", {}};
    try {
      failure.body = "the request could not be answered";
    } catch (...) {
      // Then the answer goes out with an empty body.
    }
    return failure;
  }
}

std::vector<Header> answer_headers(const Answer& answer, std::string_view content_security_policy) {
  std::vector<Header> headers{{"Access-Control-Allow-Origin", kPageOrigin}, {"Content-Type", answer.content_type}};
  if (!content_security_policy.empty()) headers.push_back({"Content-Security-Policy", content_security_policy});
  return headers;
}

}  // namespace brightloom::assets
