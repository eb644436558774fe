// libFuzzer target: arbitrary bytes as the page's requests to the workspace
// database. Checks that nothing crashes, that every answer is JSON, that a
// refused or failed commit changes nothing, and that the database stays
// sound and its rows agree with each other.
//
// The input is a list of requests separated by NUL bytes; the first byte of
// each picks what the rest of it is:
//   0: a commit's change;
//   1: a contents request's keys;
//   2: a window: two bytes of offset and one of limit;
//   3: a sweep;
//   4: a part of the next commit's change;
//   5: a search: one byte of offset, one of limit, then the query;
//   6: an action's position;
//   anything else: the open answer and the actions not complete.
// verify() also checks that the search index holds exactly what it should.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "workspace_database.h"

namespace {

using brightloom::Result;
using brightloom::WorkspaceDatabase;

void check(bool condition) {
  if (!condition) std::abort();
}

// Answers are checked with a connection of the fuzzer's own, as the page
// would parse them.
bool is_json(const std::string& text) {
  static sqlite3* db = [] {
    sqlite3* opened = nullptr;
    sqlite3_open(":memory:", &opened);
    return opened;
  }();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT json_valid(?1)", -1, &statement, nullptr);
  sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  bool valid = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int(statement, 0) == 1;
  sqlite3_finalize(statement);
  return valid;
}

void check_answer(const Result<std::string>& answer) {
  if (answer) check(is_json(answer.value()));
}

// The open answer and the actions that are not complete: what the page
// reads at start-up.
std::string open_answer(WorkspaceDatabase& database) {
  Result<std::string> answer = database.open_answer();
  check(answer.ok() && is_json(answer.value()));
  Result<std::string> active = database.active();
  check(active.ok() && is_json(active.value()));
  return answer.value() + active.value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WorkspaceDatabase database = WorkspaceDatabase::open_in_memory({});
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    std::size_t end = input.find('\0');
    std::string_view request = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (request.empty()) continue;
    std::string_view rest = request.substr(1);
    switch (static_cast<unsigned char>(request[0])) {
      case 0: {
        std::string before = open_answer(database);
        Result<std::string> counts = database.commit(rest);
        check_answer(counts);
        if (!counts) check(open_answer(database) == before);
        break;
      }
      case 1:
        check_answer(database.contents(rest));
        break;
      case 2: {
        auto byte = [&](std::size_t at) { return at < rest.size() ? static_cast<std::uint8_t>(rest[at]) : 0u; };
        check_answer(database.window((byte(0) << 8) | byte(1), byte(2) % brightloom::kMaxWindowLimit + 1));
        break;
      }
      case 3:
        check_answer(database.sweep());
        break;
      case 4:
        check_answer(database.hold_part(rest));
        break;
      case 5: {
        auto byte = [&](std::size_t at) { return at < rest.size() ? static_cast<std::uint8_t>(rest[at]) : 0u; };
        check_answer(database.search(rest.substr(std::min<std::size_t>(2, rest.size())), byte(0), byte(1) % 100 + 1));
        break;
      }
      case 6:
        check_answer(database.position(rest));
        break;
      default:
        open_answer(database);
        break;
    }
  }
  Result<std::string> verified = database.verify();
  check(verified.ok() && verified.value() == "ok");
  return 0;
}
