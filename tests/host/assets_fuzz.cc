// libFuzzer target: a request URL in, an answer out. Checks that every input
// gets exactly one well-formed answer, whatever the URL or the stored bytes.
//
// The first byte picks what the rest of the input is:
//   0: a whole request URL, answered from the compiled-in table;
//   1: a path after "brightloom://localhost", answered from the same table;
//   2: the stored bytes of the page itself (a possibly damaged Brotli stream).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "assets.h"

namespace {

using brightloom::assets::Answer;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_well_formed(const Answer& answer) {
  check(answer.status == 200 || answer.status == 500);
  check(!answer.content_type.empty());
  if (answer.status == 500) {
    check(answer.content_type == "text/plain");
    check(std::string_view(answer.body).starts_with("asset not found: "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  brightloom::assets::Table shipped = brightloom::assets::embedded_table();

  switch (data[0] % 3) {
    case 0: {
      Answer answer = brightloom::assets::answer_for_url(shipped, rest);
      check_well_formed(answer);
      // The shipped table has its page, so every URL is served.
      check(answer.status == 200);
      break;
    }
    case 1: {
      std::string url = "brightloom://localhost" + std::string(rest);
      Answer answer = brightloom::assets::answer_for_url(shipped, url);
      check_well_formed(answer);
      check(answer.status == 200);
      break;
    }
    default: {
      brightloom::assets::Entry page{"/index.html", {reinterpret_cast<const unsigned char*>(rest.data()), rest.size()}};
      Answer answer = brightloom::assets::answer_for_url({&page, 1}, "brightloom://localhost/");
      check_well_formed(answer);
      break;
    }
  }
  return 0;
}
