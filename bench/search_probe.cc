// The search index in the host's own database code, without the bridge or
// the page: a workspace is committed from the change files the search
// bench writes (a year of work and a full cache, bench/workspace-generator.js),
// then
//   search   each query answered (counts and the first 100 rows), the median
//            of 20 runs;
//   change   one new action committed, the median of 200 commits, with the
//            index and then in the same file with the index dropped;
//   clear    "Clear completed" of the complete actions, with the index and
//            without, each on a copy of the file;
//   build    the whole index built again from nothing, as after an upgrade:
//            the steps the store takes between questions, their count, the
//            longest and the sum;
//   size     the file with its index and without, each vacuumed.
//
//   search_probe --dir DIR --query Q [--query Q...] CHANGE_FILE... [--json]
//
// DIR should be on the disk the app keeps its workspace on. The files are
// removed afterwards.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "workspace_database.h"
#include "workspace_search.h"

namespace {

using brightloom::Result;
using brightloom::WorkspaceDatabase;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "search_probe: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::size_t n = times.size();
  return n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void remove_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

long file_size(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// A connection of the probe's own, as a tool beside the app would have.
void exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("cannot open " + path);
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(std::string("running a statement failed: ") + sqlite3_errmsg(db));
  }
  sqlite3_close(db);
}

std::string folder_of(const std::string& dir, const char* name) {
  std::string folder = dir + "/" + name;
  mkdir(folder.c_str(), 0700);
  return folder;
}

std::string database_in(const std::string& folder) {
  return folder + "/" + std::string(brightloom::kWorkspaceDatabaseName);
}

std::string new_action(long seq) {
  return R"({"puts":[{"id":"mail.draft.send-probe-)" + std::to_string(seq) +
         R"(","clientActionId":"c","type":"mail.draft.send","payload":{"to":"kollegin@example.com",)"
         R"("subject":"Grüße zum Quartal – Zahlen in €","body":"Anbei die Zahlen 📊; das zweite Blatt hat die )"
         R"(Aufteilung nach Regionen. Viele Grüße"},"status":"offline-queued","createdAt":"2026-12-18T08:00:00.000Z",)"
         R"("seq":)" +
         std::to_string(seq) + "}]}";
}

// The median commit of one new action, from seq `from` up.
double change_ms(WorkspaceDatabase& database, long from, int commits) {
  std::vector<double> times;
  for (int i = 0; i < 10 + commits; ++i) {
    std::string change = new_action(from + i);
    auto start = Clock::now();
    if (!database.commit(change)) fail("a change failed");
    if (i >= 10) times.push_back(ms_since(start));
  }
  return median(times);
}

double clear_ms(const std::string& folder) {
  WorkspaceDatabase database = WorkspaceDatabase::open(folder, {});
  auto start = Clock::now();
  Result<std::string> counts = database.commit(R"({"clearCompleted":true})");
  if (!counts) fail("the clear failed: " + counts.error().message);
  return ms_since(start);
}

void copy_database(const std::string& from, const std::string& to) {
  remove_files(database_in(to));
  exec(database_in(from), "VACUUM INTO '" + database_in(to) + "'");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> queries;
  std::vector<std::string> changes;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--query" && i + 1 < argc) {
      queries.emplace_back(argv[++i]);
    } else if (arg == "--json") {
      json = true;
    } else {
      changes.push_back(arg);
    }
  }
  if (dir.empty() || changes.empty()) fail("usage: search_probe --dir DIR --query Q... CHANGE_FILE... [--json]");

  const std::string main_folder = folder_of(dir, "search-probe");
  remove_files(database_in(main_folder));
  std::optional<WorkspaceDatabase> database;
  database.emplace(WorkspaceDatabase::open(main_folder, {}));
  auto planted = Clock::now();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    std::string change = read_file(changes[i]);
    Result<std::string> answer = i + 1 < changes.size() ? database->hold_part(change) : database->commit(change);
    if (!answer) fail("planting failed: " + answer.error().message);
  }
  const double plant_ms = ms_since(planted);

  // Searches.
  std::vector<std::pair<std::string, double>> searched;
  std::vector<std::string> counted;
  for (const std::string& query : queries) {
    std::vector<double> times;
    std::string answer;
    for (int i = 0; i < 20; ++i) {
      auto start = Clock::now();
      Result<std::string> result = database->search(query, 0, 100);
      times.push_back(ms_since(start));
      if (!result) fail("a search failed: " + result.error().message);
      answer = result.value();
    }
    searched.emplace_back(query, median(times));
    counted.push_back(answer.substr(answer.find("\"counts\":") + 9, answer.find('}') - answer.find("\"counts\":") - 8));
  }

  // Size and clear, with the index and without, on vacuumed copies.
  database.reset();
  const std::string with_folder = folder_of(dir, "search-probe-with");
  const std::string without_folder = folder_of(dir, "search-probe-without");
  copy_database(main_folder, with_folder);
  copy_database(main_folder, without_folder);
  const std::string build_folder = folder_of(dir, "search-probe-build");
  copy_database(main_folder, build_folder);
  exec(database_in(without_folder), brightloom::search_drop() + "VACUUM;");
  const long size_with = file_size(database_in(with_folder));
  const long size_without = file_size(database_in(without_folder));
  const double clear_with = clear_ms(with_folder);
  // Opened by the host's code, the file without an index gets one made
  // again, empty, to be built behind the page's work: the clear then runs
  // the same statements and finds nothing to take out of it.
  const double clear_without = clear_ms(without_folder);

  // The change, with the index and then without it, in the same file.
  database.emplace(WorkspaceDatabase::open(main_folder, {}));
  const double change_with = change_ms(*database, 10'000'000, 200);
  exec(database_in(main_folder), "DROP TRIGGER search_action_added; DROP TRIGGER search_action_changed;");
  const double change_without = change_ms(*database, 20'000'000, 200);
  database.reset();

  // The whole index built again, a step at a time.
  exec(database_in(build_folder), "UPDATE search_state SET built_by = 'another'");
  database.emplace(WorkspaceDatabase::open(build_folder, {}));
  int steps = 0;
  double longest = 0;
  double total = 0;
  for (;;) {
    auto start = Clock::now();
    Result<bool> more = database->index_step();
    double took = ms_since(start);
    if (!more) fail("building failed: " + more.error().message);
    ++steps;
    longest = std::max(longest, took);
    total += took;
    if (!more.value()) break;
  }
  database.reset();
  for (const std::string& folder : {main_folder, with_folder, without_folder, build_folder}) {
    remove_files(database_in(folder));
    rmdir(folder.c_str());
  }

  if (json) {
    std::printf(R"({"sqlite":"%s","plantMs":%.0f,"searches":[)", sqlite3_libversion(), plant_ms);
    for (std::size_t i = 0; i < searched.size(); ++i) {
      std::printf(R"(%s{"query":"%s","ms":%.3f,"counts":%s})", i > 0 ? "," : "", searched[i].first.c_str(),
                  searched[i].second, counted[i].c_str());
    }
    std::printf(R"(],"changeMs":{"withIndex":%.4f,"withoutIndex":%.4f},"clearMs":{"withIndex":%.1f,)"
                R"("withoutIndex":%.1f},"build":{"steps":%d,"longestMs":%.1f,"totalMs":%.0f},)"
                R"("bytes":{"withIndex":%ld,"withoutIndex":%ld}})"
                "\n",
                change_with, change_without, clear_with, clear_without, steps, longest, total, size_with, size_without);
    return 0;
  }
  std::printf("SQLite %s; planted in %.0f ms\n", sqlite3_libversion(), plant_ms);
  for (std::size_t i = 0; i < searched.size(); ++i) {
    std::printf("search %-20s %7.2f ms  %s\n", searched[i].first.c_str(), searched[i].second, counted[i].c_str());
  }
  std::printf("change: %.3f ms with the index, %.3f ms without (+%.3f ms)\n", change_with, change_without,
              change_with - change_without);
  std::printf("clear:  %.0f ms with the index, %.0f ms without\n", clear_with, clear_without);
  std::printf("build:  %d steps, the longest %.0f ms, %.0f ms in all\n", steps, longest, total);
  std::printf("size:   %ld bytes with the index, %ld without (+%.1f %%)\n", size_with, size_without,
              100.0 * (size_with - size_without) / size_without);
  return 0;
}
