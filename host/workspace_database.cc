#include "workspace_database.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <variant>

#include "workspace_search.h"

namespace brightloom {
namespace {

static_assert(kMaxWorkspaceChange == std::size_t{16} * 1024 * 1024 && kMaxHeldParts == std::size_t{1024} * 1024 * 1024,
              "the refusals name the limits in words");

// A second process never writes the workspace (workspace.lock keeps it
// out), but a tool that support runs beside the app may hold a read lock
// for a moment.
constexpr int kBusyTimeoutMs = 5000;

// The names the damaged file's companions carry, moved with it: the
// write-ahead log and its index, and a rollback journal should a tool have
// left one. A log left beside a new database would be replayed into it.
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

// The tables of schema version 1; version 2 adds the search index
// (workspace_search.h). The tally keeps the counts the page shows after every
// commit up to date as rows come and go: counting 100,000 rows on each
// commit would cost more than the commit itself. store_state says whether
// the last run closed the database in order (see `check_integrity`).
constexpr const char* kCreateTables = R"sql(
CREATE TABLE record(key TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE actions(id TEXT PRIMARY KEY, seq INTEGER NOT NULL UNIQUE, status TEXT NOT NULL, json TEXT NOT NULL);
CREATE INDEX actions_active ON actions(seq) WHERE status <> 'complete';
CREATE TABLE imports(id TEXT PRIMARY KEY, content BLOB NOT NULL);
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
CREATE TABLE store_state(id INTEGER PRIMARY KEY CHECK (id = 1), closed_cleanly INTEGER NOT NULL);
INSERT INTO store_state VALUES (1, 1);
)sql";
static_assert(kWorkspaceSchemaVersion == 2, "version 2 is the tables and the search index");

// The index's objects, all of which must be there for it to be kept true.
constexpr const char* kSearchObjects = R"sql(
SELECT count(*) FROM sqlite_schema WHERE name IN ('search_actions', 'search_cache', 'search_state', 'search_lists',
  'search_entries', 'search_action_added', 'search_action_removed', 'search_action_changed', 'search_record_added',
  'search_record_changed', 'search_record_removed')
)sql";
constexpr std::int64_t kSearchObjectCount = 11;
constexpr const char* kSearchBuiltBy = "SELECT built_by = sqlite_version() FROM search_state";
// Reading the index's tables reads their record of their segments.
constexpr const char* kSearchReadable =
    "SELECT 1 FROM search_actions WHERE rowid = 0 UNION ALL SELECT 1 FROM search_cache WHERE rowid = 0";
constexpr const char* kSearchTriggersDrop =
    "BEGIN IMMEDIATE; DROP TRIGGER IF EXISTS search_action_added; DROP TRIGGER IF EXISTS search_action_removed;"
    " DROP TRIGGER IF EXISTS search_action_changed; DROP TRIGGER IF EXISTS search_record_added;"
    " DROP TRIGGER IF EXISTS search_record_changed; DROP TRIGGER IF EXISTS search_record_removed; COMMIT;";
constexpr const char* kUnlistIndex =
    "BEGIN IMMEDIATE; PRAGMA writable_schema = ON;"
    " DELETE FROM sqlite_schema WHERE type = 'table' AND name IN ('search_actions', 'search_cache');"
    " PRAGMA writable_schema = OFF; COMMIT;";

constexpr const char* kSchemaObjects = "SELECT count(*) FROM sqlite_schema";
constexpr const char* kOwnTables =
    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
    "AND name IN ('record', 'actions', 'imports', 'tally', 'store_state')";
constexpr const char* kClosedCleanly = "SELECT closed_cleanly FROM store_state";
constexpr const char* kMarkOpen = "UPDATE store_state SET closed_cleanly = 0";
constexpr const char* kMarkClosed = "UPDATE store_state SET closed_cleanly = 1";

// Whether a text is JSON, asked on its own: SQLite computes the JSON
// functions of a parameter once, before the rest of a statement, so a check
// in the same statement could not keep them from failing on malformed text.
constexpr const char* kIsJson = "SELECT json_valid(?1)";

// A change is checked whole before anything is written, so that one that
// is malformed anywhere is refused with a reason and changes nothing. The
// CASEs keep the order of the checks: a member's elements are only looked
// into once the member is known to be an array, and an element's members
// once it is known to be an object (json_type on a bare string fails).
// The answer is the reason for refusing, NULL when the change is well
// formed. A seq is a JavaScript number counted up from 0, so at most
// 2^53 - 1.
constexpr const char* kCheckChange = R"sql(
SELECT CASE
  WHEN json_type(?1) <> 'object' THEN 'it is not a JSON object'
  WHEN EXISTS (SELECT 1 FROM json_each(?1)
               WHERE key NOT IN ('record', 'asides', 'deletes', 'clearCompleted', 'puts', 'contents'))
    THEN 'it has a member other than record, asides, deletes, clearCompleted, puts and contents'
  WHEN (SELECT count(*) FROM json_each(?1)) <> (SELECT count(DISTINCT key) FROM json_each(?1))
    THEN 'it names a member twice'
  WHEN json_type(?1, '$.record') <> 'object' THEN 'its record is not an object'
  WHEN json_type(?1, '$.asides') <> 'array'
    OR EXISTS (SELECT 1 FROM json_each(?1, '$.asides') AS aside WHERE CASE
         WHEN aside.type <> 'object' THEN 1
         WHEN (SELECT count(*) FROM json_each(aside.value)) <> 2 THEN 1
         WHEN json_type(aside.value, '$.key') IS NOT 'text' OR json_type(aside.value, '$.entry') IS NOT 'object' THEN 1
         ELSE substr(json_extract(aside.value, '$.key'), 1, 6) <> 'aside/' END)
    THEN 'its asides are not all {key: "aside/...", entry: <object>}'
  WHEN json_type(?1, '$.deletes') <> 'array'
    OR EXISTS (SELECT 1 FROM json_each(?1, '$.deletes') WHERE type <> 'text')
    THEN 'its deletes are not all strings'
  WHEN json_type(?1, '$.clearCompleted') NOT IN ('true', 'false') THEN 'its clearCompleted is not true or false'
  WHEN json_type(?1, '$.puts') <> 'array'
    OR EXISTS (SELECT 1 FROM json_each(?1, '$.puts') WHERE CASE
         WHEN type <> 'object' THEN 1
         WHEN json_type(value, '$.id') IS NOT 'text' OR json_type(value, '$.status') IS NOT 'text'
           OR json_type(value, '$.seq') IS NOT 'integer' THEN 1
         WHEN json_extract(value, '$.id') = '' THEN 1
         ELSE json_extract(value, '$.seq') NOT BETWEEN 0 AND 9007199254740991 END)
    THEN 'its puts are not all actions with a string id, an integer seq from 0 to 2^53 - 1 and a string status'
  WHEN json_type(?1, '$.contents') <> 'array'
    OR EXISTS (SELECT 1 FROM json_each(?1, '$.contents') WHERE CASE
         WHEN type <> 'array' THEN 1
         WHEN json_array_length(value) <> 2 THEN 1
         WHEN json_type(value, '$[0]') IS NOT 'text' OR json_type(value, '$[1]') IS NOT 'text' THEN 1
         WHEN json_extract(value, '$[0]') = '' THEN 1
         ELSE NOT base64_valid(json_extract(value, '$[1]')) END)
    THEN 'its contents are not all [key, base64]'
END
)sql";

// The steps of a commit, in the order they apply. Each takes the change as
// ?1; a step whose member is missing finds nothing to do. "WHERE true"
// tells the parser that ON CONFLICT belongs to the INSERT, not to a join.
constexpr const char* kPutRecord = R"sql(
INSERT INTO record(key, json) SELECT 'record', json_extract(?1, '$.record')
WHERE json_type(?1, '$.record') = 'object'
ON CONFLICT(key) DO UPDATE SET json = excluded.json
)sql";
// What was set aside is never overwritten: the first entry under a key
// stays, and a commit that repeats one (sent again after its answer was
// lost) still succeeds.
constexpr const char* kAddAsides = R"sql(
INSERT INTO record(key, json)
SELECT json_extract(value, '$.key'), json_extract(value, '$.entry') FROM json_each(?1, '$.asides') WHERE true
ON CONFLICT(key) DO NOTHING
)sql";
constexpr const char* kDeleteImportsOfDeleted = R"sql(
DELETE FROM imports WHERE id IN (
  SELECT json_extract(json, '$.contentKey') FROM actions
  WHERE id IN (SELECT value FROM json_each(?1, '$.deletes')) AND json_type(json, '$.contentKey') = 'text')
)sql";
constexpr const char* kDeleteActions = "DELETE FROM actions WHERE id IN (SELECT value FROM json_each(?1, '$.deletes'))";
// The condition on the change is worked out once, before any row is
// visited: a change that does not clear costs nothing here.
constexpr const char* kDeleteImportsOfCompleted = R"sql(
DELETE FROM imports WHERE json_type(?1, '$.clearCompleted') = 'true' AND id IN (
  SELECT json_extract(json, '$.contentKey') FROM actions
  WHERE status = 'complete' AND json_type(json, '$.contentKey') = 'text')
)sql";
constexpr const char* kDeleteCompleted =
    "DELETE FROM actions WHERE json_type(?1, '$.clearCompleted') = 'true' AND status = 'complete'";
// A clear that removes more actions than it keeps builds the search index
// again from what stays: taking 90,000 rows out of the index one by one
// costs twice the clear itself. The index's triggers stand aside while
// search_state.bulk is 1, which these statements set and clear within the
// commit's transaction.
constexpr const char* kSearchBulkOn = R"sql(
UPDATE search_state SET bulk = 1
WHERE json_type(?1, '$.clearCompleted') = 'true' AND (SELECT complete * 2 > total FROM tally)
)sql";
constexpr const char* kSearchBulkEmpty = "INSERT INTO search_actions(search_actions) VALUES ('delete-all')";
constexpr const char* kSearchBulkOff = "UPDATE search_state SET bulk = 0";
// Stored by id. A seq that another action already has fails the commit on
// the seq's UNIQUE constraint; INSERT OR REPLACE would instead have deleted
// that other action without a word.
constexpr const char* kPutActions = R"sql(
INSERT INTO actions(id, seq, status, json)
SELECT json_extract(value, '$.id'), json_extract(value, '$.seq'), json_extract(value, '$.status'), value
FROM json_each(?1, '$.puts') WHERE true
ON CONFLICT(id) DO UPDATE SET seq = excluded.seq, status = excluded.status, json = excluded.json
)sql";
constexpr const char* kPutContents = R"sql(
INSERT INTO imports(id, content)
SELECT json_extract(value, '$[0]'), base64_decode(json_extract(value, '$[1]')) FROM json_each(?1, '$.contents') WHERE true
ON CONFLICT(id) DO UPDATE SET content = excluded.content
)sql";
constexpr const char* kCounts = "SELECT json_object('total', total, 'complete', complete) FROM tally";

// ?1: whether the file is kept read-only, ?2: the file moved aside.
constexpr const char* kOpenAnswer = R"sql(
SELECT json_object(
  'readOnly', json(CASE WHEN ?1 THEN 'true' ELSE 'false' END),
  'movedAside', ?2,
  'record', (SELECT json(json) FROM record WHERE key = 'record'),
  'asides', (SELECT json_group_array(json_object('key', key, 'entry', json(json)))
             FROM (SELECT key, json FROM record WHERE key GLOB 'aside/*' ORDER BY key)),
  'seq', (SELECT coalesce(max(seq), 0) FROM actions),
  'counts', (SELECT json_object('total', total, 'complete', complete) FROM tally))
)sql";

// The rows' texts are the actions' JSON as stored, joined as they are: parsing
// each again (json()) cost tens of milliseconds at ten thousand actions.
constexpr const char* kActive = R"sql(
SELECT '[' || coalesce(group_concat(json, ','), '') || ']'
FROM (SELECT json FROM actions WHERE status <> 'complete' ORDER BY seq DESC)
)sql";

constexpr const char* kWindow = R"sql(
SELECT json_group_array(json(json)) FROM (SELECT json FROM actions ORDER BY seq DESC LIMIT ?1 OFFSET ?2)
)sql";

constexpr const char* kCheckKeys = R"sql(
SELECT CASE
  WHEN json_type(?1) <> 'array' THEN 'it is not a JSON array'
  WHEN EXISTS (SELECT 1 FROM json_each(?1) WHERE type <> 'text') THEN 'it is not all strings'
END
)sql";
constexpr const char* kContents = R"sql(
SELECT json_group_object(keys.value, (SELECT base64_encode(content) FROM imports WHERE id = keys.value))
FROM (SELECT DISTINCT value FROM json_each(?1)) AS keys
)sql";

// An import stays while an action names it as its contentKey, or while
// something set aside might: an entry whose text holds its key (as it is,
// or escaped as JSON text would have it), or one whose value could not be
// read at all, which might hold any key.
constexpr const char* kSweep = R"sql(
DELETE FROM imports
WHERE id NOT IN (SELECT json_extract(json, '$.contentKey') FROM actions WHERE json_type(json, '$.contentKey') = 'text')
  AND NOT EXISTS (
    SELECT 1 FROM record WHERE key GLOB 'aside/*' AND (
      instr(json, imports.id) > 0
      OR instr(json, substr(json_quote(imports.id), 2, length(json_quote(imports.id)) - 2)) > 0
      OR json_type(json, '$.unparsed') = 'true' OR json_type(json, '$.value.unparsed') = 'true'))
)sql";
constexpr const char* kImportKeys = "SELECT json_group_array(id) FROM (SELECT id FROM imports ORDER BY id)";

constexpr const char* kCheckReport = R"sql(
SELECT CASE
  WHEN json_type(?1) <> 'object' THEN 'it is not a JSON object'
  WHEN json_type(?1, '$.state') <> 'object' THEN 'its state is not an object'
END
)sql";
// The report with a placeholder string where the queue goes; the queue is
// written in its place a row at a time, so that a year of actions is never
// held in memory as one text.
// ?3: the time the export is named by, or NULL to keep the report's own.
constexpr const char* kReportWithPlaceholder = R"sql(
SELECT CASE WHEN ?3 IS NULL THEN json_set(?1, '$.state.queue', ?2)
            ELSE json_set(?1, '$.state.queue', ?2, '$.generatedAt', ?3) END
)sql";
constexpr const char* kExportQueue = R"sql(
SELECT CASE WHEN imports.id IS NULL THEN actions.json
            ELSE json_set(actions.json, '$.contentBytes', length(imports.content)) END
FROM actions LEFT JOIN imports
  ON json_type(actions.json, '$.contentKey') = 'text' AND imports.id = json_extract(actions.json, '$.contentKey')
ORDER BY actions.seq DESC
)sql";

// What the search index should hold (see workspace_search.cc), beside
// what it holds: one row of a %_docsize table per indexed row.
constexpr const char* kSearchRowsAgree = R"sql(
SELECT (SELECT count(*) FROM search_actions_docsize) =
  (SELECT count(*) FROM actions WHERE seq >= (SELECT actions_from FROM search_state))
AND (SELECT count(*) FROM search_cache_docsize) = (SELECT count(*) FROM search_entries)
AND (SELECT count(*) FROM search_entries) =
  (SELECT CASE WHEN cache_indexed = 1 THEN (
     SELECT count(*) FROM record, search_lists AS lists, json_each(record.json, '$.cache.' || lists.name) AS e
     WHERE record.key = 'record' AND json_type(record.json, '$.cache.' || lists.name) = 'array' AND e.type = 'object')
   ELSE 0 END FROM search_state)
)sql";

// The state of the index's building: the lowest seq it holds, whether it
// holds the cache, and the lowest seq of all.
constexpr const char* kSearchProgress = R"sql(
SELECT actions_from, cache_indexed, (SELECT min(seq) FROM actions) FROM search_state
)sql";
// The seq a step of building goes down to: kSearchBuildStep actions below
// where it stands, or the lowest.
constexpr const char* kSearchStepEnd = R"sql(
SELECT coalesce((SELECT seq FROM actions WHERE seq < ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2),
                (SELECT min(seq) FROM actions))
)sql";
constexpr const char* kSearchMoveDown = "UPDATE search_state SET actions_from = ?1";
constexpr const char* kSearchCacheTaken = "UPDATE search_state SET cache_indexed = 1";
constexpr const char* kSearchCheckActions = "INSERT INTO search_actions(search_actions) VALUES ('integrity-check')";
constexpr const char* kSearchCheckCache = "INSERT INTO search_cache(search_cache) VALUES ('integrity-check')";

// ?1: the FTS5 query. The kind's number, counting from 0 in kSearchKinds:
// an action's row is its seq, a cached entry's is below zero (cache_row).
constexpr const char* kSearchCounts = R"sql(
SELECT ((-rowid - 1) >> 32) - 1 AS kind, count(*) FROM search_cache WHERE search_cache MATCH ?1 GROUP BY kind
UNION ALL SELECT 5, count(*) FROM search_actions WHERE search_actions MATCH ?1
)sql";
// ?2, ?3: how many and from where, newest first.
constexpr const char* kSearchActions = R"sql(
SELECT json_object('kind', 'actions', 'place', seq, 'item', json(json)) FROM actions
WHERE seq IN (SELECT rowid FROM search_actions WHERE search_actions MATCH ?1 ORDER BY rowid DESC LIMIT ?2 OFFSET ?3)
ORDER BY seq DESC
)sql";
// ?4: the list's name, ?5: its number (cache_row), ?6 and ?7 its rows.
constexpr const char* kSearchEntries = R"sql(
SELECT json_object('kind', ?4, 'place', -hits.row - 1 - (?5 << 32), 'item', json(kept.json))
FROM (SELECT rowid AS row FROM search_cache
      WHERE search_cache MATCH ?1 AND rowid BETWEEN ?6 AND ?7 ORDER BY rowid DESC LIMIT ?2 OFFSET ?3) AS hits
JOIN search_entries AS kept ON kept.row = hits.row
ORDER BY hits.row DESC
)sql";
constexpr const char* kSearchPending = R"sql(
SELECT cache_indexed = 0 OR actions_from > coalesce((SELECT min(seq) FROM actions), actions_from) FROM search_state
)sql";

// ?1: an action's id. Its row in the list newest first.
constexpr const char* kPosition = R"sql(
SELECT json_object('index', (SELECT count(*) FROM actions WHERE seq > found.seq))
FROM (SELECT (SELECT seq FROM actions WHERE id = ?1) AS seq) AS found WHERE found.seq IS NOT NULL
UNION ALL SELECT '{"index":null}' WHERE NOT EXISTS (SELECT 1 FROM actions WHERE id = ?1)
)sql";

constexpr const char* kVerify = R"sql(
SELECT CASE
  WHEN (SELECT quick_check FROM pragma_quick_check(1)) <> 'ok'
    THEN 'quick check: ' || (SELECT quick_check FROM pragma_quick_check(1))
  WHEN (SELECT total FROM tally) <> (SELECT count(*) FROM actions) THEN 'the tally''s total is off'
  WHEN (SELECT complete FROM tally) <> (SELECT count(*) FROM actions WHERE status = 'complete')
    THEN 'the tally''s count of complete actions is off'
  WHEN EXISTS (SELECT 1 FROM actions WHERE CASE
         WHEN NOT json_valid(json) OR json_type(json) <> 'object' THEN 1
         ELSE json_extract(json, '$.id') IS NOT id OR json_extract(json, '$.seq') IS NOT seq
           OR json_extract(json, '$.status') IS NOT status END)
    THEN 'an action''s columns do not match its JSON'
  WHEN EXISTS (SELECT 1 FROM record WHERE CASE WHEN NOT json_valid(json) THEN 1 ELSE json_type(json) <> 'object' END)
    THEN 'a record row is not a JSON object'
  WHEN (SELECT bulk FROM search_state) <> 0 THEN 'the search index was left standing aside'
  ELSE 'ok' END
)sql";

// Whether an error means that the file itself is damaged (not a database,
// or not a sound one), rather than that it could not be read this time (no
// room, no permission, an I/O error): only a damaged file is moved aside.
bool means_damage(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Whether the search index's tables can be read at all: SQLite cannot even
// drop an FTS5 table whose own record of its segments is damaged.
bool search_index_readable(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  int status = sqlite3_prepare_v2(db, kSearchReadable, -1, &statement, nullptr);
  if (status == SQLITE_OK) status = sqlite3_step(statement);
  const int code = sqlite3_extended_errcode(db);
  sqlite3_finalize(statement);
  return status == SQLITE_ROW || status == SQLITE_DONE || !means_damage(code);
}

std::string path_in(const std::string& folder, std::string_view name) {
  GCharPtr path(g_build_filename(folder.c_str(), std::string(name).c_str(), nullptr));
  return path.get();
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// SQL functions over the connection: base64_valid(text), base64_decode(text)
// and base64_encode(blob). They are the connection's own, unknown to the
// file, so a schema (or a tool's view) can never call them.
void sql_base64_valid(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  bool valid = text != nullptr && is_base64({text, static_cast<std::size_t>(sqlite3_value_bytes(values[0]))});
  sqlite3_result_int(context, valid ? 1 : 0);
}

void sql_base64_decode(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  if (text == nullptr || !is_base64({text, static_cast<std::size_t>(sqlite3_value_bytes(values[0]))})) {
    sqlite3_result_error(context, "an import's content is not base64", -1);
    return;
  }
  gsize size = 0;
  guchar* bytes = g_base64_decode(text, &size);
  sqlite3_result_blob64(context, bytes, size, g_free);
}

void sql_base64_encode(sqlite3_context* context, int, sqlite3_value** values) {
  const void* bytes = sqlite3_value_blob(values[0]);
  auto size = static_cast<gsize>(sqlite3_value_bytes(values[0]));
  gchar* text = g_base64_encode(static_cast<const guchar*>(bytes), size);
  sqlite3_result_text64(context, text, std::strlen(text), g_free, SQLITE_UTF8);
}

bool add_functions(sqlite3* db) {
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
  return sqlite3_create_function_v2(db, "base64_valid", 1, kFlags, nullptr, sql_base64_valid, nullptr, nullptr,
                                    nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "base64_decode", 1, kFlags, nullptr, sql_base64_decode, nullptr, nullptr,
                                    nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "base64_encode", 1, kFlags, nullptr, sql_base64_encode, nullptr, nullptr,
                                    nullptr) == SQLITE_OK;
}

}  // namespace

bool is_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  std::string_view digits = text.substr(0, text.size() - padding);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return base64_value(c) >= 0; })) return false;
  // The bits that padding leaves over must be zero, so that each content
  // has exactly one spelling ("QQ==" and never "QR==").
  if (padding == 2) return (base64_value(digits.back()) & 0x0f) == 0;
  if (padding == 1) return (base64_value(digits.back()) & 0x03) == 0;
  return true;
}

std::string damaged_database_name(int year, int month, int day, int hour, int minute, int second) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", year, month, day, hour, minute, second);
  return std::string(kWorkspaceDatabaseName) + ".damaged-" + stamp;
}

// One run of a prepared statement: its parameters are bound here, and it
// is reset with its bindings cleared when the query goes, so a statement
// never holds on to the page's text after the call that bound it.
class WorkspaceDatabase::Query {
 public:
  explicit Query(sqlite3_stmt* statement) : statement_(statement) {
    if (statement_ == nullptr) status_ = SQLITE_ERROR;
  }
  ~Query() {
    if (statement_ != nullptr) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query(Query&&) = delete;
  Query& operator=(Query&&) = delete;

  // The text is bound where it is, not copied: it must outlive the query.
  Query& bind(int index, std::string_view text) {
    if (status_ == SQLITE_OK) {
      status_ = sqlite3_bind_text64(statement_, index, text.data() != nullptr ? text.data() : "", text.size(),
                                    SQLITE_STATIC, SQLITE_UTF8);
    }
    return *this;
  }
  Query& bind(int index, std::int64_t value) {
    if (status_ == SQLITE_OK) status_ = sqlite3_bind_int64(statement_, index, value);
    return *this;
  }

  /// SQLITE_ROW, SQLITE_DONE, or the error (whose words are in sqlite3_errmsg).
  int step() { return status_ == SQLITE_OK ? sqlite3_step(statement_) : status_; }

  bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string_view text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text != nullptr ? std::string_view(text, sqlite3_column_bytes(statement_, column)) : std::string_view();
  }

 private:
  sqlite3_stmt* statement_;
  int status_ = SQLITE_OK;
};

// Opening the file: making it, telling a damaged one, and bringing a new or
// current one to this build's schema.
class WorkspaceDatabase::Opening {
 public:
  struct Connected {
    Connection db;
    bool read_only = false;
    // The last run did not close the database in order: the search index
    // is checked behind the page's work.
    bool unclean = false;
  };
  struct Damaged {
    std::string why;
  };
  using Outcome = std::variant<Connected, Damaged, Error>;

  // The file is first looked at through a read-only connection: a file
  // that turns out damaged must be moved aside as it was found, and a
  // writing connection would already have changed it (set its journal mode,
  // or folded a log into it on closing). A newer build's file stays behind
  // that connection for the run.
  static Outcome connect(const std::string& path, const Options& options) {
    if (std::optional<Error> failure = make_private_file(path)) return *failure;
    std::int64_t version = 0;
    bool unclean = false;
    bool index_unreadable = false;
    {
      Result<Connection> probe = connect_to(path, SQLITE_OPEN_READONLY);
      if (!probe) return probe.error();
      std::optional<std::int64_t> found = first_integer(probe->get(), "PRAGMA user_version");
      if (!found) return failed(probe->get(), "its version could not be read");
      version = *found;
      if (version > kWorkspaceSchemaVersion) return Connected{std::move(probe.value()), true};
      if (std::optional<Outcome> unsound = check_integrity(probe->get(), version, unclean)) return std::move(*unsound);
      index_unreadable = version >= 2 && !search_index_readable(probe->get());
    }
    if (index_unreadable) unlist_index(path);
    Result<Connection> db = connect_to(path, SQLITE_OPEN_READWRITE);
    if (!db) return db.error();
    std::optional<std::string> journal = first_text(db->get(), "PRAGMA journal_mode = WAL");
    if (!journal) return failed(db->get(), "its journal could not be set up");
    if (*journal != "wal") return Error{"its journal could not be set to write-ahead logging (it is " + *journal + ")"};
    if (std::optional<Outcome> failure = bring_up_to_date(db->get(), version)) return std::move(*failure);
    return finish(std::move(db.value()), options, unclean);
  }

  static Outcome connect_in_memory(const Options& options) {
    Result<Connection> db = connect_to(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
    if (!db) return db.error();
    if (std::optional<Outcome> failure = bring_up_to_date(db->get(), 0)) return std::move(*failure);
    return finish(std::move(db.value()), options, false);
  }

  // Moves the damaged file and its companions to a name of their own and
  // answers that name. The companions go first: a log left behind without
  // its file would be replayed into the new one.
  static Result<std::string> move_aside(const std::string& folder, const std::string& path) {
    CPtr<GDateTime, g_date_time_unref> now(g_date_time_new_now_local());
    std::string base = damaged_database_name(g_date_time_get_year(now.get()), g_date_time_get_month(now.get()),
                                             g_date_time_get_day_of_month(now.get()), g_date_time_get_hour(now.get()),
                                             g_date_time_get_minute(now.get()), g_date_time_get_second(now.get()));
    // Two damaged files in one second (the new one was damaged too) each
    // keep theirs: "...-20260105-142233", "...-20260105-142233-2".
    std::string name = base;
    for (int n = 2; taken(path_in(folder, name)); ++n) name = base + "-" + std::to_string(n);
    std::string target = path_in(folder, name);
    for (const char* suffix : kCompanionSuffixes) {
      std::string companion = path + suffix;
      if (exists(companion) && g_rename(companion.c_str(), (target + suffix).c_str()) != 0) {
        int error = errno;
        return Error{"renaming " + companion + " failed: " + std::strerror(error)};
      }
    }
    if (g_rename(path.c_str(), target.c_str()) != 0) {
      int error = errno;
      return Error{"renaming " + path + " failed: " + std::strerror(error)};
    }
    return name;
  }

 private:
  // Takes an unreadable index's tables out of the schema, on a connection
  // of their own that has not read them (the main one then finds the
  // index missing, and makes it again), and leaves their storage behind as
  // plain tables, which bring_up_to_date drops.
  static void unlist_index(const std::string& path) {
    std::fprintf(stderr, "the workspace's search index cannot be read; it is made again\n");
    Result<Connection> repair = connect_to(path, SQLITE_OPEN_READWRITE);
    if (!repair) return;
    sqlite3_exec(repair->get(), kUnlistIndex, nullptr, nullptr, nullptr);
  }

  // Makes the tables of a new file, adds the search index to a version 1
  // file, and makes the index again where any of it is missing or it was
  // built by another SQLite; each in one transaction, so that a file is
  // always of one version. An index made again starts empty and is built
  // behind the page's work (WorkspaceDatabase::index_step).
  static std::optional<Outcome> bring_up_to_date(sqlite3* db, std::int64_t version) {
    std::string script = "BEGIN IMMEDIATE;\n";
    if (version == 0) script += kCreateTables;
    if (version < 2) {
      // A version 1 file has none of the index; whatever a tool left of
      // one goes.
      script += search_drop();
      script += search_schema();
    } else {
      std::optional<std::int64_t> objects = first_integer(db, kSearchObjects);
      if (!objects) return failed(db, "its search index could not be listed");
      std::optional<std::int64_t> same_sqlite = *objects == kSearchObjectCount ? first_integer(db, kSearchBuiltBy) : 0;
      if (same_sqlite == 1) return std::nullopt;
      std::fprintf(stderr, "the workspace's search index is %s; it is made again\n",
                   *objects == kSearchObjectCount ? "of another SQLite" : "incomplete");
      script += search_drop();
      script += search_schema();
    }
    script += "PRAGMA user_version = 2;\nCOMMIT;\n";
    if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Outcome outcome = failed(db, "its tables could not be made");
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return outcome;
    }
    return std::nullopt;
  }

  static bool taken(const std::string& target) {
    return exists(target) || std::any_of(std::begin(kCompanionSuffixes), std::end(kCompanionSuffixes),
                                         [&](const char* suffix) { return exists(target + suffix); });
  }

  // The file is made here, before SQLite opens it, so that it is the
  // user's alone from its first byte, whatever the umask; SQLite gives its
  // log and index the file's permissions.
  static std::optional<Error> make_private_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      int error = errno;
      return Error{path + " could not be opened: " + std::strerror(error)};
    }
    fchmod(fd, 0600);
    ::close(fd);
    return std::nullopt;
  }

  static Result<Connection> connect_to(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int status = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw);
    if (status != SQLITE_OK) {
      return Error{path + " could not be opened: " +
                   (raw != nullptr ? sqlite3_errmsg(raw) : std::string(sqlite3_errstr(status)))};
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    if (!add_functions(db.get())) return Error{std::string("its functions could not be added: ") + sqlite3_errmsg(raw)};
    return db;
  }

  // A quick check reads every page of the file: about 90 ms at 100,000
  // actions (60 MB), against 2 ms for the rest of opening, and the page
  // waits on it. So it runs only when the last run did not close the
  // database in order (closed_cleanly is cleared at open and set by an
  // orderly close): a crash, a kill or a power cut in the middle of a write
  // is when a file gets damaged. Damage that a failing disk does to a file
  // closed in order shows instead as SQLite's "database disk image is
  // malformed" on the reads that meet it.
  static std::optional<Outcome> check_integrity(sqlite3* db, std::int64_t version, bool& unclean) {
    if (version == 0) {
      // New, or another program's.
      std::optional<std::int64_t> objects = first_integer(db, kSchemaObjects);
      if (!objects) return failed(db, "its contents could not be listed");
      if (*objects > 0) return Damaged{"it holds a database that is not a workspace"};
      return std::nullopt;
    }
    std::optional<std::int64_t> tables = first_integer(db, kOwnTables);
    if (!tables) return failed(db, "its tables could not be listed");
    if (*tables != 5) return Damaged{"its tables are not a workspace's"};
    std::optional<std::int64_t> clean = first_integer(db, kClosedCleanly);
    if (!clean) return failed(db, "its state could not be read");
    if (*clean != 0) return std::nullopt;
    unclean = true;
    std::optional<std::string> check = first_text(db, "PRAGMA quick_check(1)");
    if (!check) return failed(db, "its integrity could not be checked");
    if (*check != "ok") return Damaged{"its integrity check failed: " + *check};
    return std::nullopt;
  }

  static Outcome finish(Connection db, const Options& options, bool unclean) {
    if (sqlite3_exec(db.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return failed(db.get(), "its synchronous mode could not be set");
    }
    if (options.max_page_count > 0) {
      std::string limit = "PRAGMA max_page_count = " + std::to_string(options.max_page_count);
      sqlite3_exec(db.get(), limit.c_str(), nullptr, nullptr, nullptr);
    }
    // On a full disk the mark can't be written; the workspace opens anyway,
    // since reading it is what the user needs then.
    sqlite3_exec(db.get(), kMarkOpen, nullptr, nullptr, nullptr);
    return Connected{std::move(db), false, unclean};
  }

  static Outcome failed(sqlite3* db, const std::string& what) {
    std::string message = what + ": " + sqlite3_errmsg(db);
    if (means_damage(sqlite3_extended_errcode(db))) return Damaged{std::move(message)};
    return Error{std::move(message)};
  }

  // The first row's first column of a fixed query, or nullopt when it
  // fails (its reason is then the connection's error message).
  static std::optional<std::string> first_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
    StatementPtr statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    return std::string(text != nullptr ? text : "");
  }

  static std::optional<std::int64_t> first_integer(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
    StatementPtr statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(raw, 0);
  }
};

void WorkspaceDatabase::close_connection(sqlite3* db) { sqlite3_close_v2(db); }

void WorkspaceDatabase::finalize(sqlite3_stmt* statement) { sqlite3_finalize(statement); }

WorkspaceDatabase WorkspaceDatabase::open(const std::optional<std::string>& folder, Options options) {
  WorkspaceDatabase database;
  if (!folder) {
    database.open_failure_ = Error{"the workspace has no data folder (neither XDG_DATA_HOME nor HOME names one)"};
    return database;
  }
  const std::string path = path_in(*folder, kWorkspaceDatabaseName);
  Opening::Outcome outcome = Opening::connect(path, options);
  if (auto* damaged = std::get_if<Opening::Damaged>(&outcome)) {
    Result<std::string> moved = Opening::move_aside(*folder, path);
    if (!moved) {
      database.open_failure_ = Error{"the workspace database " + path + " is damaged (" + damaged->why +
                                     ") and could not be moved aside: " + moved.error().message};
      return database;
    }
    std::fprintf(stderr, "the workspace database was damaged (%s); it was kept as %s and a new one made\n",
                 damaged->why.c_str(), moved.value().c_str());
    database.moved_aside_ = std::move(moved.value());
    outcome = Opening::connect(path, options);
    if (auto* again = std::get_if<Opening::Damaged>(&outcome)) outcome = Error{std::move(again->why)};
  }
  if (auto* failure = std::get_if<Error>(&outcome)) {
    database.open_failure_ = Error{"the workspace database could not be opened: " + failure->message};
    return database;
  }
  auto& connected = std::get<Opening::Connected>(outcome);
  database.db_ = std::move(connected.db);
  database.read_only_ = connected.read_only;
  database.check_search_ = connected.unclean;
  return database;
}

WorkspaceDatabase WorkspaceDatabase::open_in_memory(Options options) {
  WorkspaceDatabase database;
  Opening::Outcome outcome = Opening::connect_in_memory(options);
  if (auto* connected = std::get_if<Opening::Connected>(&outcome)) {
    database.db_ = std::move(connected->db);
  } else {
    database.open_failure_ = Error{"the workspace database could not be made in memory"};
  }
  return database;
}

WorkspaceDatabase::~WorkspaceDatabase() { close(); }

void WorkspaceDatabase::close() {
  statements_.clear();
  if (!db_) return;
  if (!read_only_) {
    // Marked first, then folded into the file: the mark is part of what
    // the checkpoint writes, and the log is left empty.
    sqlite3_exec(db_.get(), kMarkClosed, nullptr, nullptr, nullptr);
    sqlite3_exec(db_.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }
  db_.reset();
}

sqlite3_stmt* WorkspaceDatabase::prepared(const char* sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second.get();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  statements_.emplace(sql, StatementPtr(raw));
  return raw;
}

std::optional<Error> WorkspaceDatabase::unusable() const {
  if (open_failure_) return open_failure_;
  if (!db_) return Error{"the workspace database is closed"};
  return std::nullopt;
}

std::optional<Error> WorkspaceDatabase::unwritable() const {
  if (std::optional<Error> failure = unusable()) return failure;
  if (read_only_) return Error{std::string(kNewerWorkspaceMessage)};
  return std::nullopt;
}

Error WorkspaceDatabase::failure(std::string_view what) const {
  return Error{std::string(what) + ": " + sqlite3_errmsg(db_.get())};
}

std::optional<std::string> WorkspaceDatabase::refusal(const char* check, std::string_view text) {
  {
    Query json(prepared(kIsJson));
    if (json.bind(1, text).step() != SQLITE_ROW)
      return std::string("it could not be read: ") + sqlite3_errmsg(db_.get());
    if (json.integer(0) == 0) return "it is not JSON";
  }
  Query query(prepared(check));
  if (query.bind(1, text).step() != SQLITE_ROW)
    return std::string("it could not be read: ") + sqlite3_errmsg(db_.get());
  if (query.is_null(0)) return std::nullopt;
  return std::string(query.text(0));
}

bool WorkspaceDatabase::run(const char* sql) {
  Query query(prepared(sql));
  return query.step() == SQLITE_DONE;
}

bool WorkspaceDatabase::run(const char* sql, std::string_view parameter) {
  Query query(prepared(sql));
  return query.bind(1, parameter).step() == SQLITE_DONE;
}

Result<std::string> WorkspaceDatabase::single_text(const char* sql, std::string_view what) {
  Query query(prepared(sql));
  if (query.step() != SQLITE_ROW) return failure(what);
  return std::string(query.text(0));
}

bool WorkspaceDatabase::begin() {
  return sqlite3_exec(db_.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Result<std::string> WorkspaceDatabase::end(std::string answer, std::string_view what) {
  if (sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return answer;
  return give_up(what);
}

// A failed step has its reason taken before the rollback replaces it.
// Some failures (a full disk among them) end the transaction themselves.
Error WorkspaceDatabase::give_up(std::string_view what) {
  Error reason = failure(what);
  if (sqlite3_get_autocommit(db_.get()) == 0) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return reason;
}

Result<WorkspaceDatabase::Settings> WorkspaceDatabase::settings() {
  if (std::optional<Error> failure = unusable()) return *failure;
  Settings settings;
  {
    Query journal(prepared("PRAGMA journal_mode"));
    if (journal.step() != SQLITE_ROW) return failure("the journal mode could not be read");
    settings.journal_mode = journal.text(0);
  }
  {
    Query synchronous(prepared("PRAGMA synchronous"));
    if (synchronous.step() != SQLITE_ROW) return failure("the synchronous mode could not be read");
    settings.synchronous = static_cast<int>(synchronous.integer(0));
  }
  Query version(prepared("PRAGMA user_version"));
  if (version.step() != SQLITE_ROW) return failure("the version could not be read");
  settings.user_version = static_cast<int>(version.integer(0));
  return settings;
}

Result<std::string> WorkspaceDatabase::verify() {
  if (std::optional<Error> failure = unusable()) return *failure;
  Result<std::string> verdict = single_text(kVerify, "the database could not be verified");
  if (!verdict || verdict.value() != "ok") return verdict;
  Result<std::string> agree = single_text(kSearchRowsAgree, "the search index could not be counted");
  if (!agree) return agree;
  if (agree.value() != "1") return std::string("the search index holds other rows than it should");
  if (!run(kSearchCheckActions) || !run(kSearchCheckCache)) {
    return "the search index fails its check: " + std::string(sqlite3_errmsg(db_.get()));
  }
  return verdict;
}

Result<std::string> WorkspaceDatabase::open_answer() {
  held_parts_.clear();
  held_size_ = 0;
  part_refused_ = false;
  if (std::optional<Error> failure = unusable()) return *failure;
  Query query(prepared(kOpenAnswer));
  query.bind(1, std::int64_t{read_only_ ? 1 : 0}).bind(2, moved_aside_);
  if (query.step() != SQLITE_ROW) return failure("the workspace could not be read");
  return std::string(query.text(0));
}

Result<std::string> WorkspaceDatabase::commit(std::string_view change) {
  constexpr std::string_view kNotSaved = "the change could not be saved";
  std::vector<std::string> parts = std::exchange(held_parts_, {});
  held_size_ = 0;
  if (std::exchange(part_refused_, false)) return Error{"the change was refused: a part of it was refused"};
  if (std::optional<Error> failure = unwritable()) return *failure;
  if (change.size() > kMaxWorkspaceChange) return Error{"the change was refused: it is larger than 16 MiB"};
  if (std::optional<std::string> reason = refusal(kCheckChange, change)) {
    return Error{"the change was refused: " + *reason};
  }
  auto apply = [this](std::string_view part) {
    for (const char* step : {kPutRecord, kAddAsides, kPutActions, kPutContents, kDeleteImportsOfDeleted, kDeleteActions,
                             kDeleteImportsOfCompleted, kSearchBulkOn, kDeleteCompleted}) {
      if (!run(step, part)) return false;
    }
    return refill_search();
  };
  auto attempt = [&]() -> Result<std::string> {
    if (!begin()) return failure(kNotSaved);
    for (const std::string& part : parts) {
      if (!apply(part)) return give_up(kNotSaved);
    }
    if (!apply(change)) return give_up(kNotSaved);
    Result<std::string> counts = single_text(kCounts, kNotSaved);
    if (!counts) return give_up(kNotSaved);
    return end(std::move(counts.value()), kNotSaved);
  };
  Result<std::string> committed = attempt();
  // A damaged search index never keeps the user's work from being saved:
  // the index stands aside (reset_search) and the change is tried again.
  if (!committed && means_damage(sqlite3_extended_errcode(db_.get())) && !search_index_readable(db_.get())) {
    std::fprintf(stderr, "a change met the damaged search index (%s); the index stands aside\n",
                 committed.error().message.c_str());
    reset_search();
    committed = attempt();
  }
  return committed;
}

// After a clear that set search_state.bulk: the actions' index is emptied
// and takes in again what it held of what stays.
bool WorkspaceDatabase::refill_search() {
  std::int64_t from = 0;
  {
    Query state(prepared("SELECT bulk, actions_from FROM search_state"));
    if (state.step() != SQLITE_ROW) return false;
    if (state.integer(0) == 0) return true;
    from = state.integer(1);
  }
  if (!run(kSearchBulkEmpty)) return false;
  if (!take_actions(from, INT64_MAX)) return false;
  return run(kSearchBulkOff);
}

bool WorkspaceDatabase::take_actions(std::int64_t from, std::int64_t below) {
  Query take(prepared(search_take_actions().c_str()));
  return take.bind(1, from).bind(2, below).step() == SQLITE_DONE;
}

Result<std::string> WorkspaceDatabase::search(std::string_view text, std::uint64_t offset, std::uint32_t limit) {
  constexpr std::string_view kNotSearched = "the workspace could not be searched";
  if (std::optional<Error> failure = unusable()) return *failure;
  if (text.size() > kMaxSearchQuery) return Error{"the query was refused: it is longer than 1 KiB"};
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return Error{"the query was refused: it is not UTF-8"};
  }
  const std::string expression = search_expression(text);
  std::array<std::int64_t, kSearchKinds.size()> counts{};
  std::optional<std::string> damage;
  if (!expression.empty()) {
    Query query(prepared(kSearchCounts));
    query.bind(1, expression);
    int status = SQLITE_ROW;
    while ((status = query.step()) == SQLITE_ROW) {
      std::int64_t kind = query.integer(0);
      if (kind >= 0 && kind < static_cast<std::int64_t>(counts.size())) counts[kind] = query.integer(1);
    }
    if (status != SQLITE_DONE) {
      if (!means_damage(sqlite3_extended_errcode(db_.get())) || read_only_) return failure(kNotSearched);
      damage = sqlite3_errmsg(db_.get());
    }
  }
  if (damage) {
    // A damaged index is made again (once the query that met it has let
    // go of it), to be built behind the page's work; meanwhile a search
    // finds what has been built so far.
    std::fprintf(stderr, "the workspace's search index is damaged (%s); it is made again\n", damage->c_str());
    if (std::optional<Error> reset = reset_search()) return *reset;
    counts = {};
  }
  std::string answer = "{\"counts\":{";
  for (std::size_t kind = 0; kind < counts.size(); ++kind) {
    if (kind > 0) answer += ',';
    answer += "\"" + std::string(kSearchKinds[kind]) + "\":" + std::to_string(counts[kind]);
  }
  Result<std::string> pending = single_text(kSearchPending, kNotSearched);
  if (!pending) return pending.error();
  answer += std::string("},\"indexing\":") + (pending.value() == "1" ? "true" : "false") + ",\"rows\":[";
  // The window runs through the kinds in order: past the rows of the
  // kinds before, then as many of each as are left to give.
  std::uint64_t skip = offset;
  std::uint64_t left = limit;
  bool first = true;
  for (std::size_t kind = 0; kind < counts.size() && left > 0; ++kind) {
    auto count = static_cast<std::uint64_t>(counts[kind]);
    if (skip >= count) {
      skip -= count;
      continue;
    }
    const bool actions = kind + 1 == counts.size();
    const int list = static_cast<int>(kind) + 1;
    Query rows(prepared(actions ? kSearchActions : kSearchEntries));
    rows.bind(1, expression)
        .bind(2, static_cast<std::int64_t>(std::min(left, count - skip)))
        .bind(3, static_cast<std::int64_t>(skip));
    if (!actions) {
      rows.bind(4, kSearchKinds[kind])
          .bind(5, std::int64_t{list})
          .bind(6, cache_rows_from(list))
          .bind(7, cache_rows_to(list));
    }
    int status = SQLITE_ROW;
    while ((status = rows.step()) == SQLITE_ROW) {
      if (!first) answer += ',';
      first = false;
      answer += rows.text(0);
      --left;
    }
    if (status != SQLITE_DONE) return failure(kNotSearched);
    skip = 0;
  }
  answer += "]}";
  return answer;
}

Result<std::string> WorkspaceDatabase::position(std::string_view id) {
  if (std::optional<Error> failure = unusable()) return *failure;
  Query query(prepared(kPosition));
  if (query.bind(1, id).step() != SQLITE_ROW) return failure("the action could not be found");
  return std::string(query.text(0));
}

// An index too damaged to be dropped (its record of its segments is gone)
// is taken out at the next start, before the database is opened (see
// search_index_readable).
std::optional<Error> WorkspaceDatabase::reset_search() {
  std::string script = "BEGIN IMMEDIATE;\n" + search_drop() + search_schema() + "COMMIT;\n";
  if (sqlite3_exec(db_.get(), script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return std::nullopt;
  Error reason = give_up("the search index is damaged and is made again at the next start");
  // Its triggers, plain rows of the schema, go at least: the index is no
  // longer kept, and the next start finds it incomplete.
  sqlite3_exec(db_.get(), kSearchTriggersDrop, nullptr, nullptr, nullptr);
  return reason;
}

Result<bool> WorkspaceDatabase::index_step() {
  constexpr std::string_view kNotBuilt = "the search index could not be built";
  if (unwritable()) return false;
  if (std::exchange(check_search_, false)) {
    // After a run that did not close in order; on a damaged index the
    // check fails with SQLite's "database disk image is malformed".
    if (!run(kSearchCheckActions) || !run(kSearchCheckCache)) {
      std::fprintf(stderr, "the workspace's search index failed its check (%s); it is made again\n",
                   sqlite3_errmsg(db_.get()));
      if (std::optional<Error> reset = reset_search()) return *reset;
    }
    return true;
  }
  std::int64_t from = 0;
  bool cache = false;
  std::optional<std::int64_t> lowest;
  {
    Query progress(prepared(kSearchProgress));
    if (progress.step() != SQLITE_ROW) return failure(kNotBuilt);
    from = progress.integer(0);
    cache = progress.integer(1) == 1;
    if (!progress.is_null(2)) lowest = progress.integer(2);
  }
  if (!cache) {
    if (!begin()) return failure(kNotBuilt);
    if (sqlite3_exec(db_.get(), search_take_cache().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        !run(kSearchCacheTaken)) {
      return give_up(kNotBuilt);
    }
    Result<std::string> done = end("", kNotBuilt);
    if (!done) return done.error();
    return true;
  }
  if (!lowest || from <= *lowest) return false;
  if (!begin()) return failure(kNotBuilt);
  std::int64_t down_to = 0;
  {
    Query end_of_step(prepared(kSearchStepEnd));
    if (end_of_step.bind(1, from).bind(2, std::int64_t{kSearchBuildStep - 1}).step() != SQLITE_ROW) {
      return give_up(kNotBuilt);
    }
    down_to = end_of_step.integer(0);
  }
  if (!take_actions(down_to, from)) return give_up(kNotBuilt);
  {
    Query move(prepared(kSearchMoveDown));
    if (move.bind(1, down_to).step() != SQLITE_DONE) return give_up(kNotBuilt);
  }
  Result<std::string> done = end("", kNotBuilt);
  if (!done) return done.error();
  return down_to > *lowest;
}

Result<std::string> WorkspaceDatabase::hold_part(std::string_view change) {
  std::optional<Error> refused = unwritable();
  if (!refused && (change.size() > kMaxWorkspaceChange || held_size_ + change.size() > kMaxHeldParts)) {
    refused = Error{"the part was refused: the parts held add up to more than 1 GiB"};
  }
  if (!refused) {
    if (std::optional<std::string> reason = refusal(kCheckChange, change)) {
      refused = Error{"the part was refused: " + *reason};
    }
  }
  if (refused) {
    part_refused_ = true;
    return *refused;
  }
  held_parts_.emplace_back(change);
  held_size_ += change.size();
  return "{\"held\":" + std::to_string(held_parts_.size()) + "}";
}

Result<std::string> WorkspaceDatabase::active() {
  if (std::optional<Error> failure = unusable()) return *failure;
  return single_text(kActive, "the actions could not be read");
}

Result<std::string> WorkspaceDatabase::window(std::uint64_t offset, std::uint32_t limit) {
  if (std::optional<Error> failure = unusable()) return *failure;
  Query query(prepared(kWindow));
  query.bind(1, std::int64_t{limit}).bind(2, static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX)));
  if (query.step() != SQLITE_ROW) return failure("the actions could not be read");
  return std::string(query.text(0));
}

Result<std::string> WorkspaceDatabase::contents(std::string_view keys) {
  if (std::optional<Error> failure = unusable()) return *failure;
  if (std::optional<std::string> reason = refusal(kCheckKeys, keys)) return Error{"the keys were refused: " + *reason};
  Query query(prepared(kContents));
  if (query.bind(1, keys).step() != SQLITE_ROW) return failure("the contents could not be read");
  return std::string(query.text(0));
}

Result<std::string> WorkspaceDatabase::sweep() {
  constexpr std::string_view kNotSwept = "the imports could not be swept";
  if (std::optional<Error> failure = unwritable()) return *failure;
  if (!begin()) return failure(kNotSwept);
  if (!run(kSweep)) return give_up(kNotSwept);
  Result<std::string> kept = single_text(kImportKeys, kNotSwept);
  if (!kept) return give_up(kNotSwept);
  return end(std::move(kept.value()), kNotSwept);
}

Result<std::string> WorkspaceDatabase::export_diagnostics(std::string_view report, const std::string& folder,
                                                          const std::string& file_name, std::string_view generated_at) {
  if (std::optional<Error> failure = unusable()) return *failure;
  if (report.size() > kMaxWorkspaceChange) return Error{"the report was refused: it is larger than 16 MiB"};
  if (std::optional<std::string> reason = refusal(kCheckReport, report)) {
    return Error{"the report was refused: " + *reason};
  }
  // The placeholder is new for each export, so no text of the report can
  // be taken for it.
  GCharPtr uuid(g_uuid_string_random());
  const std::string placeholder = std::string("queue-") + uuid.get();
  std::string framed;
  {
    Query query(prepared(kReportWithPlaceholder));
    query.bind(1, report).bind(2, placeholder);
    if (!generated_at.empty()) query.bind(3, generated_at);
    if (query.step() != SQLITE_ROW) {
      return failure("the report could not be laid out");
    }
    framed = query.text(0);
  }
  const std::string quoted = "\"" + placeholder + "\"";
  const std::size_t at = framed.find(quoted);
  if (at == std::string::npos || framed.rfind(quoted) != at) return Error{"the report could not be laid out"};

  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    int error = errno;
    return Error{"the folder " + folder + " could not be made: " + std::strerror(error)};
  }
  const std::string path = path_in(folder, file_name);
  // Written under a name of its own and renamed once whole, so that the
  // file under the export's name is never a part of it.
  std::string temporary = path + ".XXXXXX";
  int fd = g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    return Error{path + " could not be written: " + std::strerror(error)};
  }
  std::optional<Error> failed;
  JsonIndenter layout;
  std::string laid_out;
  layout.feed(std::string_view(framed).substr(0, at), laid_out);
  if (!write_all(fd, laid_out)) failed = Error{std::strerror(errno)};
  if (!failed) failed = write_queue(fd, layout);
  laid_out.clear();
  layout.feed(std::string_view(framed).substr(at + quoted.size()), laid_out);
  if (!failed && !write_all(fd, laid_out)) failed = Error{std::strerror(errno)};
  if (!failed && fsync(fd) != 0) failed = Error{std::strerror(errno)};
  if (::close(fd) != 0 && !failed) failed = Error{std::strerror(errno)};
  if (!failed && g_rename(temporary.c_str(), path.c_str()) != 0) failed = Error{std::strerror(errno)};
  if (failed) {
    g_unlink(temporary.c_str());
    return Error{path + " could not be written: " + failed->message};
  }
  return path;
}

// Every action newest first, as a JSON array, laid out and written a
// megabyte at a time.
std::optional<Error> WorkspaceDatabase::write_queue(int fd, JsonIndenter& layout) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::string chunk;
  layout.feed("[", chunk);
  Query query(prepared(kExportQueue));
  bool first = true;
  int status = SQLITE_ROW;
  while ((status = query.step()) == SQLITE_ROW) {
    if (!first) layout.feed(",", chunk);
    first = false;
    layout.feed(query.text(0), chunk);
    if (chunk.size() >= kChunk) {
      if (!write_all(fd, chunk)) return Error{std::strerror(errno)};
      chunk.clear();
    }
  }
  if (status != SQLITE_DONE) return failure("the actions could not be read");
  layout.feed("]", chunk);
  if (!write_all(fd, chunk)) return Error{std::strerror(errno)};
  return std::nullopt;
}

void JsonIndenter::feed(std::string_view piece, std::string& out) {
  auto new_line = [&] {
    out += '\n';
    out.append(depth_ * 2, ' ');
  };
  for (char c : piece) {
    if (in_string_) {
      out += c;
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (opened_) {
      opened_ = false;
      if (c == '}' || c == ']') {
        --depth_;
        out += c;
        continue;
      }
      new_line();
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth_;
        opened_ = true;
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        new_line();
        out += c;
        break;
      case ',':
        out += ',';
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      case '"':
        out += c;
        in_string_ = true;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace brightloom
