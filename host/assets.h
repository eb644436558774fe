#pragma once

// The embedded asset table and the rules that turn a request URL on the app
// content scheme into an answer: URL → request name → candidate keys →
// bytes (brotli_decoder.h) and media type (media_type.h). Nothing here
// touches GTK or WebKit, so the rules can be tested and fuzzed as plain
// functions.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brightloom::assets {

/// One file of the user interface: its key (the path under page/ with one
/// leading "/") and the whole file as a single Brotli stream.
struct Entry {
  std::string_view key;
  std::span<const unsigned char> compressed;
};

/// A read-only table of entries, looked up by exact key.
using Table = std::span<const Entry>;

/// The table compiled into the program at build time.
Table embedded_table();

/// Returns the entry stored under exactly `key`, if any.
const Entry* find_entry(Table table, std::string_view key);

/// The path of a URL of the page origin (after_page_origin in
/// page_origin.h), without query or fragment; "" for any other URL.
std::string request_path_from_url(std::string_view url);

/// Turns a request path into the request name: one trailing "/" dropped,
/// percent-decoded (invalid UTF-8 replaced by U+FFFD), one leading "/"
/// dropped, "index.html" when nothing is left.
std::string request_name(std::string_view request_path);

/// The keys tried for a request name, in order.
std::vector<std::string> candidate_keys(std::string_view name);

/// What the scheme answers to one request.
struct Answer {
  int status = 0;
  std::string_view content_type;
  std::string body;
};

/// Resolves a full request URL against a table. Always produces an answer:
/// 200 with the asset, or 500 when not even the page can be served.
Answer answer_for_url(Table table, std::string_view url);

/// One response header.
struct Header {
  std::string_view name;
  std::string_view value;
  bool operator==(const Header&) const = default;
};

/// The headers every answer carries: "Access-Control-Allow-Origin" with the
/// page origin, "Content-Type", and "Content-Security-Policy" with
/// `content_security_policy` unless that is empty. The policy goes on every
/// answer, not only on the page's: any answer can become a document when
/// the window is sent to it (a request for /missing.svg is the page's bytes
/// typed as SVG, and SVG can carry script).
std::vector<Header> answer_headers(const Answer& answer, std::string_view content_security_policy);

/// Runs `resolve` and returns its answer. Whatever it throws (std::bad_alloc
/// for a huge URL, say) ends in a status 500 answer, "text/plain", instead of
/// leaving the function: the caller is a worker thread of a C thread pool,
/// where an exception would end the whole program.
Answer answer_or_failure(const std::function<Answer()>& resolve) noexcept;

}  // namespace brightloom::assets
