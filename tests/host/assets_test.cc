#include "assets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brotli_decoder.h"
#include "fixture_table.h"
#include "media_type.h"

namespace brightloom::assets {
namespace {

using testing::FixtureTable;

const std::string kPage = "<!doctype html>\n<html lang=\"en\"><title>page</title></html>\n";
const std::string kScript = "\"use strict\";\nconst state = {};\n";
const std::string kStyles = ":root { --ink: #111; }\n";
const std::string kTile = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 512 512\"></svg>\n";
const std::string kGuide = "<p>guide</p>\n";
const std::string kDocs = "<html><body>docs</body></html>\n";

FixtureTable shipped_like_table() {
  FixtureTable table;
  table.add("/index.html", kPage)
      .add("/app.js", kScript)
      .add("/styles.css", kStyles)
      .add("/assets/email_tile.svg", kTile)
      .add("/guide.html", kGuide)
      .add("/docs/index.html", kDocs);
  return table;
}

struct UrlCase {
  const char* url;
  const std::string* body;
  const char* media_type;
};

// Every request is answered from the URL alone; the answer's body names the
// file that was served.
const UrlCase kUrlCases[] = {
    // The root, with and without "/", is the page.
    {"brightloom://localhost", &kPage, "text/html"},
    {"brightloom://localhost/", &kPage, "text/html"},
    {"brightloom://localhost/index.html", &kPage, "text/html"},
    // Query and fragment play no part, even when they look like paths.
    {"brightloom://localhost/styles.css?v=2#top", &kStyles, "text/css"},
    {"brightloom://localhost?/app.js", &kPage, "text/html"},
    {"brightloom://localhost/#/app.js", &kPage, "text/html"},
    // Files by key.
    {"brightloom://localhost/app.js", &kScript, "text/javascript"},
    {"brightloom://localhost/assets/email_tile.svg", &kTile, "image/svg+xml"},
    // The ".html" and "/index.html" candidates.
    {"brightloom://localhost/index", &kPage, "text/html"},
    {"brightloom://localhost/guide", &kGuide, "text/html"},
    {"brightloom://localhost/docs", &kDocs, "text/html"},
    {"brightloom://localhost/docs/", &kDocs, "text/html"},
    // "/assets/" loses its "/" and matches none of /assets, /assets.html
    // and /assets/index.html.
    {"brightloom://localhost/assets/", &kPage, "text/html"},
    // Percent-decoding happens before lookup.
    {"brightloom://localhost/%61pp.js", &kScript, "text/javascript"},
    {"brightloom://localhost/assets%2Femail_tile.svg", &kTile, "image/svg+xml"},
    // Keys are case-sensitive; the page's bytes are sniffed as HTML even
    // under a name whose ending says otherwise.
    {"brightloom://localhost/APP.JS", &kPage, "text/html"},
    {"brightloom://localhost/missing.js", &kPage, "text/html"},
    // An ".svg" name is typed by its ending, never sniffed.
    {"brightloom://localhost/missing.svg", &kPage, "image/svg+xml"},
    // Nothing is normalised: dot segments match no key.
    {"brightloom://localhost/./app.js", &kPage, "text/html"},
    {"brightloom://localhost/assets/../app.js", &kPage, "text/html"},
    // A doubled leading "/" keeps one "/" of its own.
    {"brightloom://localhost//app.js", &kScript, "text/javascript"},
    // Another host, a port or another scheme yields the empty path.
    {"brightloom://otherhost/app.js", &kPage, "text/html"},
    {"https://localhost/app.js", &kPage, "text/html"},
    {"", &kPage, "text/html"},
    // A port or a longer host is another origin, as the bridge and the
    // navigation rules see it.
    {"brightloom://localhost:8080/app.js", &kPage, "text/html"},
    {"brightloom://localhostapp.js", &kPage, "text/html"},
    {"brightloom://localhost.evil/app.js", &kPage, "text/html"},
};

class AnswerForUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(AnswerForUrl, ServesTheExpectedFileAndType) {
  FixtureTable table = shipped_like_table();
  const UrlCase& c = GetParam();
  Answer answer = answer_for_url(table.table(), c.url);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.content_type, c.media_type);
  EXPECT_EQ(answer.body, *c.body);
}

// Names the cases after their URLs, so a failure says which request failed.
std::string case_name(const ::testing::TestParamInfo<UrlCase>& info) {
  std::string name = std::to_string(info.index) + "_";
  std::string_view url = info.param.url;
  if (url.starts_with("brightloom://localhost")) url.remove_prefix(22);
  for (char c : url) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerForUrl, ::testing::ValuesIn(kUrlCases), case_name);

TEST(RequestName, DecodesAndTrims) {
  struct Case {
    const char* path;
    std::string name;
  };
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/a/", "a"},
      {"/a//", "a/"},  // only one trailing "/" goes
      {"//", ""},      // one "/" goes from the end, one from the start
      {"/%2F", "/"},   // decoded after the trailing "/" was checked
      {"/caf%C3%A9", "caf\xC3\xA9"},
      {"/%zz", "%zz"},  // not an escape: kept as written
      {"/a%", "a%"},
      {"/a%4", "a%4"},
      {"/%00x", std::string("\0x", 2)},
      // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed part.
      {"/%E2%82", "\xEF\xBF\xBD"},
      {"/%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // a UTF-16 surrogate
      {"/%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"/%F0%9F%98%80.svg", "\xF0\x9F\x98\x80.svg"},
      {"/%FF(", "\xEF\xBF\xBD("},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_name(c.path), c.name) << "path " << c.path;
  }
}

TEST(CandidateKeys, TriesNameThenHtmlThenIndexThenPage) {
  EXPECT_EQ(candidate_keys("assets"),
            (std::vector<std::string>{"/assets", "/assets.html", "/assets/index.html", "/index.html"}));
  EXPECT_EQ(candidate_keys("/app.js"),
            (std::vector<std::string>{"/app.js", "/app.js.html", "/app.js/index.html", "/index.html"}));
}

TEST(MediaType, EndingsAndSniffing) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
  };
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const Case cases[] = {
      // Text with no signature: the ending decides.
      {"a.js", "let a;", "text/javascript"},
      {"a.mjs", "export {}", "text/javascript"},
      {"a.css", "a{}", "text/css"},
      {"a.less", "a{}", "text/css"},
      {"a.sass", "a{}", "text/css"},
      {"a.styl", "a{}", "text/css"},
      {"a.html", "hello", "text/html"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.csv", "a,b", "text/csv"},
      {"a.txt", "hello", "text/plain"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.mp4", "x", "video/mp4"},
      {"a.rtf", "x", "application/rtf"},
      {"a.bin", "x", "application/octet-stream"},
      {"a.tar.js", "x", "text/javascript"},  // the last "." counts
      {"a.unknown", "x", "text/html"},
      {"README", "x", "text/html"},  // no "." at all
      {"a.JS", "x", "text/html"},    // endings are case-sensitive
      {"dir.d/file", "x", "text/html"},
      {"a.", "x", "text/html"},
      // A recognised signature beats the ending.
      {"a.js", png, "image/png"},
      {"a.js", "%PDF-1.7", "application/pdf"},
      {"a.css", "\x1F\x8B\x08", "application/gzip"},
      {"a.txt", "#!/bin/sh\necho", "text/x-shellscript"},
      {"a.js", " \n\t<!DOCTYPE html>", "text/html"},
      {"a.js", "<html><body>", "text/html"},
      {"a.js", "<p class=x>", "text/html"},
      {"a.js", "<?xml version=\"1.0\"?>", "text/xml"},
      {"a.json", "wOF2....", "font/woff2"},
      // Openings that only look like HTML do not count.
      {"a.css", "<bogus>", "text/css"},
      {"a.css", "<html", "text/css"},
      {"a.css", "<pre>", "text/css"},
      // ".svg" is never sniffed.
      {"a.svg", "<!doctype html>", "image/svg+xml"},
      {"a.svg", png, "image/svg+xml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_type(c.name, c.bytes), c.type) << "name " << c.name;
  }
}

TEST(DamagedEntries, AreSkippedLikeMissingOnes) {
  std::string good = testing::brotli(kScript);
  FixtureTable table;
  table.add("/index.html", kPage)
      .add_stored("/app.js", "not brotli at all")
      .add_stored("/cut.js", good.substr(0, good.size() / 2))
      .add_stored("/tail.js", good + "extra")
      .add("/app.js.html", "served by the .html candidate");

  // A damaged entry falls through to the next candidate, here the ".html" one.
  Answer answer = answer_for_url(table.table(), "brightloom://localhost/app.js");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "served by the .html candidate");
  EXPECT_EQ(answer.content_type, "text/javascript");

  // Truncated streams and bytes after the end of the stream are damage too.
  for (const char* url : {"brightloom://localhost/cut.js", "brightloom://localhost/tail.js"}) {
    answer = answer_for_url(table.table(), url);
    EXPECT_EQ(answer.status, 200) << url;
    EXPECT_EQ(answer.body, kPage) << url;
  }
}

TEST(MissingPage, AnswersStatus500WithTheRequestName) {
  struct Case {
    FixtureTable table;
    const char* url;
    const char* body;
  };
  FixtureTable empty;
  FixtureTable damaged_page;
  damaged_page.add_stored("/index.html", "\xFF\xFF\xFF").add("/app.js", kScript);

  const Case cases[] = {
      {empty, "brightloom://localhost/", "asset not found: index.html"},
      {empty, "brightloom://localhost/styles.css?v=2", "asset not found: styles.css"},
      {empty, "brightloom://localhost/assets/", "asset not found: assets"},
      {empty, "brightloom://localhost/%61b", "asset not found: ab"},
      {damaged_page, "brightloom://localhost/", "asset not found: index.html"},
      {damaged_page, "brightloom://localhost/missing", "asset not found: missing"},
  };
  for (const Case& c : cases) {
    Answer answer = answer_for_url(c.table.table(), c.url);
    EXPECT_EQ(answer.status, 500) << c.url;
    EXPECT_EQ(answer.content_type, "text/plain") << c.url;
    EXPECT_EQ(answer.body, c.body) << c.url;
  }
  // The files that are there are still served.
  EXPECT_EQ(answer_for_url(damaged_page.table(), "brightloom://localhost/app.js").body, kScript);
}

// The worker that resolves a request runs inside a C thread pool: anything
// thrown there must become an answer, or the whole program ends.
TEST(AnswerOrFailure, TurnsAnythingThrownIntoAStatus500Answer) {
  struct Case {
    const char* what;
    std::function<Answer()> resolve;
  };
  const Case cases[] = {
      {"bad_alloc", []() -> Answer { throw std::bad_alloc(); }},
      {"length_error", []() -> Answer { throw std::length_error("basic_string::_M_create"); }},
      {"runtime_error", []() -> Answer { throw std::runtime_error("broken"); }},
      {"not an exception class", []() -> Answer { throw 42; }},
  };
  for (const Case& c : cases) {
    Answer answer = answer_or_failure(c.resolve);
    EXPECT_EQ(answer.status, 500) << c.what;
    EXPECT_EQ(answer.content_type, "text/plain") << c.what;
    EXPECT_EQ(answer.body, "the request could not be answered") << c.what;
  }

  FixtureTable table;
  table.add("/index.html", kPage);
  Answer served = answer_or_failure([&] { return answer_for_url(table.table(), "brightloom://localhost/"); });
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, kPage);
}

TEST(AnswerHeaders, NameThePageOriginTheTypeAndThePolicy) {
  const std::string_view policy = "default-src 'none'; script-src 'self'";
  for (const Answer& answer : {Answer{200, "text/html", kPage}, Answer{200, "image/svg+xml", kTile},
                               Answer{500, "text/plain", "asset not found: index.html"}}) {
    EXPECT_EQ(answer_headers(answer, policy),
              (std::vector<Header>{{"Access-Control-Allow-Origin", "brightloom://localhost"},
                                   {"Content-Type", answer.content_type},
                                   {"Content-Security-Policy", policy}}))
        << answer.content_type;
  }
  EXPECT_EQ(answer_headers(Answer{200, "text/css", kStyles}, "").size(), 2u);
}

TEST(EmbeddedTable, HoldsEveryPageFileAsAStreamThatDecodes) {
  Table table = embedded_table();
  ASSERT_FALSE(table.empty());
  for (const Entry& entry : table) {
    EXPECT_TRUE(entry.key.starts_with('/')) << entry.key;
    EXPECT_TRUE(decompress(entry.compressed).has_value()) << entry.key;
  }
  for (const char* key : {"/index.html", "/main.mjs", "/styles.css"}) {
    EXPECT_NE(find_entry(table, key), nullptr) << key;
  }
}

}  // namespace
}  // namespace brightloom::assets
