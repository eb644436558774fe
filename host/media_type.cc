/*
 * Decides the media type of a named piece of content from its bytes first and its name second. The
 * bytes are tried against fixed signatures, then as HTML, XML or a script with an interpreter
 * line; when nothing fits, the ending is looked up, and an unknown ending gives HTML. Both tables
 * are searched from the top and the first hit wins. The views handed back point at string
 * literals, so they stay valid after the name and bytes are gone.
 */
#include "media_type.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace brightloom::assets {
namespace {

struct EndingType {
  std::string_view ending;
  std::string_view media_type;
};

// Endings are stored without the dot and compared exactly, case included: "JS" finds no entry and
// gets the fallback.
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
  // When given, it must be as long as the pattern, since both are read at the same index.
  std::string_view mask;  // empty: every byte must match
  std::string_view media_type;
};

using namespace std::string_view_literals;

// Order matters where patterns overlap: "ftypqt  " stands before the shorter "ftyp", which would
// otherwise claim QuickTime files as video/mp4. The sv suffix keeps embedded zero bytes in the
// length; as a plain C string, a pattern starting with \0 would be empty and match everything.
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
  // Keeps the indexing below in range: the tar entry needs at least 257 + 5 = 262 bytes, so
  // shorter content can't match it.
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
    // An equal length is refused too, because the byte after the opening is read below; this also
    // keeps std::equal inside the text.
    if (text.size() <= opening.size()) continue;
    // Only the text is upper-cased, so the openings must be stored in upper case.
    bool same =
        std::equal(opening.begin(), opening.end(), text.begin(), [](char a, char b) { return a == ascii_upper(b); });
    char after = text[opening.size()];
    // A failed check moves on to the next opening: "<body>" matches "<B" but is followed by "o",
    // and is found later as "<BODY".
    if (same && (after == ' ' || after == '>')) return true;
  }
  return false;
}

}  // namespace

std::string_view media_type_for_ending(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // "app.min.js" gives "js"; a name without a dot is looked up whole, so "css" counts as an
  // ending.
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
  // Leading whitespace is skipped for HTML and XML only; the signatures and "#!" must stand at
  // their exact place. Content that is all whitespace leaves an empty text and ends without a
  // type.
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
  // Reached by content without a signature, such as ordinary scripts and style sheets. Otherwise
  // the bytes overrule the name: "notes.txt" starting with "<p>" is text/html.
  if (!sniffed) return media_type_for_ending(name);
  return *sniffed;
}

}  // namespace brightloom::assets
