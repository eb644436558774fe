// The floor under a change of the workspace: the smallest commit the host's
// database can make, without the host, the bridge or the page. One new
// action of about 600 bytes is upserted into a file of the workspace's own
// tables (the tally kept by the same triggers), in write-ahead logging with
// synchronous=FULL, and the counts are read back as the host answers them.
// Each commit is timed from BEGIN to the counts read after COMMIT; the file
// first holds 0 and then 100,000 actions (90 % complete, as a year of work),
// each in a file of its own, made and checkpointed before the clock starts.
//
//   store_probe --dir DIR [--rows 0,100000] [--commits 200] [--json]
//
// DIR should be on the disk the app keeps its workspace on (capacity-bench.js
// passes its profile's data folder). Prints the median, the range and the
// 95th percentile in ms per size; --json prints one JSON object instead.
// The files are removed afterwards.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The workspace's tables as host/workspace_database.cc makes them (the
// parts a change touches): the triggers keep the tally as the host's do.
constexpr const char* kSchema = R"sql(
CREATE TABLE record(key TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE actions(id TEXT PRIMARY KEY, seq INTEGER NOT NULL UNIQUE, status TEXT NOT NULL, json TEXT NOT NULL);
CREATE INDEX actions_active ON actions(seq) WHERE status <> 'complete';
CREATE TABLE tally(id INTEGER PRIMARY KEY CHECK (id = 1), total INTEGER NOT NULL, complete INTEGER NOT NULL);
INSERT INTO tally VALUES (1, 0, 0);
CREATE TRIGGER tally_insert AFTER INSERT ON actions BEGIN
  UPDATE tally SET total = total + 1, complete = complete + (NEW.status = 'complete');
END;
CREATE TRIGGER tally_delete AFTER DELETE ON actions BEGIN
  UPDATE tally SET total = total - 1, complete = complete - (OLD.status = 'complete');
END;
CREATE TRIGGER tally_status AFTER UPDATE OF status ON actions BEGIN
  UPDATE tally SET complete = complete - (OLD.status = 'complete') + (NEW.status = 'complete');
END;
INSERT INTO record VALUES ('record', '{"schemaVersion":1}');
)sql";

constexpr const char* kUpsert = R"sql(
INSERT INTO actions(id, seq, status, json) VALUES (?1, ?2, ?3, ?4)
ON CONFLICT(id) DO UPDATE SET seq = excluded.seq, status = excluded.status, json = excluded.json
)sql";
constexpr const char* kCounts = "SELECT json_object('total', total, 'complete', complete) FROM tally";

struct Options {
  std::string dir;
  std::vector<long> rows{0, 100000};
  int commits = 200;
  bool json = false;
};

struct Figures {
  long rows = 0;
  std::size_t row_bytes = 0;
  double median = 0, min = 0, max = 0, p95 = 0;
};

[[noreturn]] void fail(const std::string& what, sqlite3* db = nullptr) {
  std::fprintf(stderr, "store_probe: %s%s%s\n", what.c_str(), db != nullptr ? ": " : "",
               db != nullptr ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(std::string("running ") + sql, db);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail("preparing a statement", db);
  return statement;
}

// An action as the page stores it, about 600 bytes of JSON with text
// outside Latin-1, as the benchmarks' year of work has them.
std::string action_json(long seq, const char* status) {
  char json[1024];
  std::snprintf(json, sizeof json,
                R"({"id":"mail.draft.send-%ld-probe","clientActionId":"mail.draft.send-%ld-probe-c",)"
                R"("type":"mail.draft.send","payload":{"to":"kollegin%ld@example.com",)"
                R"("subject":"Grüße zum Quartal %ld – Zahlen in €","body":"Anbei die Zahlen 📊; das zweite )"
                R"(Blatt hat die Aufteilung nach Regionen. Viele Grüße"},"status":"%s","createdAt":)"
                R"("2026-03-14T08:00:00.000Z","seq":%ld,"serverActionId":"srv-%ld","providerStatus":"confirmed",)"
                R"("providerConfirmedAt":"2026-03-14T08:00:30.000Z","syncedAt":"2026-03-14T08:00:30.000Z",)"
                R"("result":{"message":"Vom Anbieter bestätigt ✓"},"error":""})",
                seq, seq, seq, seq, status, seq, seq);
  return json;
}

std::string action_id(long seq) { return "mail.draft.send-" + std::to_string(seq) + "-probe"; }

void put(sqlite3_stmt* upsert, long seq, const char* status) {
  std::string id = action_id(seq);
  std::string json = action_json(seq, status);
  sqlite3_bind_text(upsert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(upsert, 2, seq);
  sqlite3_bind_text(upsert, 3, status, -1, SQLITE_STATIC);
  sqlite3_bind_text(upsert, 4, json.c_str(), -1, SQLITE_TRANSIENT);
  int status_code = sqlite3_step(upsert);
  sqlite3_reset(upsert);
  if (status_code != SQLITE_DONE) fail("upserting an action", sqlite3_db_handle(upsert));
}

void remove_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

Figures measure(const Options& options, long rows) {
  std::string path = options.dir + "/store-probe-" + std::to_string(rows) + ".sqlite3";
  remove_files(path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    fail("opening " + path, db);
  }
  sqlite3_busy_timeout(db, 5000);
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "PRAGMA synchronous = FULL");
  exec(db, "BEGIN IMMEDIATE");
  exec(db, kSchema);
  sqlite3_stmt* upsert = prepare(db, kUpsert);
  // The oldest 90 % complete, the newest 10 % waiting: seq 1 is the oldest.
  for (long seq = 1; seq <= rows; ++seq) put(upsert, seq, seq <= rows * 9 / 10 ? "complete" : "queued-awaiting-worker");
  exec(db, "COMMIT");
  // As a file the app opens: everything in the database, the log empty.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");

  sqlite3_stmt* counts = prepare(db, kCounts);
  std::vector<double> times;
  constexpr int kWarmUp = 10;
  for (int i = 0; i < kWarmUp + options.commits; ++i) {
    long seq = rows + 1 + i;
    auto start = std::chrono::steady_clock::now();
    exec(db, "BEGIN IMMEDIATE");
    put(upsert, seq, "offline-queued");
    exec(db, "COMMIT");
    if (sqlite3_step(counts) != SQLITE_ROW) fail("reading the counts", db);
    sqlite3_reset(counts);
    auto end = std::chrono::steady_clock::now();
    if (i >= kWarmUp) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  sqlite3_finalize(counts);
  sqlite3_finalize(upsert);
  sqlite3_close_v2(db);
  remove_files(path);

  std::sort(times.begin(), times.end());
  std::size_t n = times.size();
  Figures figures;
  figures.rows = rows;
  figures.row_bytes = action_json(rows + 1, "offline-queued").size();
  figures.median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  figures.min = times.front();
  figures.max = times.back();
  figures.p95 = times[std::min(n - 1, n * 95 / 100)];
  return figures;
}

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    bool has_value = i + 1 < argc;
    if (name == "--dir" && has_value) {
      options.dir = argv[++i];
    } else if (name == "--rows" && has_value) {
      options.rows.clear();
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        options.rows.push_back(std::strtol(list.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
      }
    } else if (name == "--commits" && has_value) {
      options.commits = std::atoi(argv[++i]);
    } else if (name == "--json") {
      options.json = true;
    } else {
      fail("usage: store_probe --dir DIR [--rows 0,100000] [--commits 200] [--json]");
    }
  }
  if (options.dir.empty() || options.commits < 1 ||
      std::any_of(options.rows.begin(), options.rows.end(), [](long rows) { return rows < 0; })) {
    fail("usage: store_probe --dir DIR [--rows 0,100000] [--commits 200] [--json]");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = read_options(argc, argv);
  std::vector<Figures> all;
  for (long rows : options.rows) all.push_back(measure(options, rows));
  if (options.json) {
    std::printf("{\"sqlite\":\"%s\",\"commits\":%d,\"sizes\":[", sqlite3_libversion(), options.commits);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Figures& f = all[i];
      std::printf("%s{\"rows\":%ld,\"rowBytes\":%zu,\"median\":%.4f,\"min\":%.4f,\"max\":%.4f,\"p95\":%.4f}",
                  i > 0 ? "," : "", f.rows, f.row_bytes, f.median, f.min, f.max, f.p95);
    }
    std::printf("]}\n");
    return 0;
  }
  std::printf("One action upserted and committed (WAL, synchronous=FULL), SQLite %s, %d commits per size, ms\n",
              sqlite3_libversion(), options.commits);
  for (const Figures& f : all) {
    std::printf("%9ld rows: median %.3f (%.3f-%.3f), 95th %.3f, a row of %zu bytes\n", f.rows, f.median, f.min, f.max,
                f.p95, f.row_bytes);
  }
  return 0;
}
