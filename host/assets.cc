#include "assets.h"

#include <algorithm>
#include <cstddef>

#include "brotli_decoder.h"
#include "media_type.h"
#include "page_origin.h"

namespace brightloom::assets {
namespace {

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

std::string request_path_from_url(std::string_view url) {
  std::optional<std::string_view> rest = after_page_origin(url);
  if (!rest) return {};
  return std::string(rest->substr(0, rest->find_first_of("?#")));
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
