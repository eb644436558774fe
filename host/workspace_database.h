#pragma once

// The workspace's database: one SQLite file in the data folder that holds the
// workspace record, what could not be read and was set aside, the queued
// actions and the content of imported files. Everything the page sends is
// JSON text, bound as a parameter of a fixed statement and taken apart by
// SQLite's own JSON functions; the answers are JSON that SQLite builds.
//
// The calls here are synchronous and the connection belongs to the thread
// that opened it: the workspace store (workspace_store.h) runs them all, in
// order, on one worker thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gobject_ptr.h"
#include "result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brightloom {

/// The database's file name in the data folder.
inline constexpr std::string_view kWorkspaceDatabaseName = "workspace.sqlite3";

/// The schema this build writes, kept in PRAGMA user_version: 1 was the
/// tables, 2 adds the search index. A database with a higher one was written
/// by a newer build and is only read.
inline constexpr int kWorkspaceSchemaVersion = 2;

/// The largest change a commit takes, and the largest report an export
/// takes, in bytes of JSON text.
inline constexpr std::size_t kMaxWorkspaceChange = std::size_t{16} * 1024 * 1024;

/// The most that the parts held for one commit may add up to, in bytes.
inline constexpr std::size_t kMaxHeldParts = std::size_t{1024} * 1024 * 1024;

/// The most actions one window reads.
inline constexpr std::uint32_t kMaxWindowLimit = 1000;

/// What every write to a database kept read-only answers.
inline constexpr std::string_view kNewerWorkspaceMessage =
    "this workspace was saved by a newer version of Brightloom Groupware and is kept read-only";

/// Lays out JSON text as the page's JSON.stringify(value, null, 2) does (two
/// spaces a level, "name": value, empty objects and lists as {} and []),
/// whatever the input's own spacing, a piece at a time: the diagnostics
/// export has always been written that way for people to read, and it is
/// too large to lay out whole. The input, all pieces together, must be JSON.
class JsonIndenter {
 public:
  /// Appends the layout of `piece` to `out`.
  void feed(std::string_view piece, std::string& out);

 private:
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  // After { or [: whether it closes at once ({}) is known at the next mark.
  bool opened_ = false;
};

/// One connection to the workspace's database. Move-only.
class WorkspaceDatabase {
 public:
  struct Options {
    /// For tests: the most pages the file may grow to (PRAGMA
    /// max_page_count), so that a commit past it fails as it would on a
    /// full disk. 0 sets no limit.
    unsigned max_page_count = 0;
  };

  /// Opens `folder`/workspace.sqlite3, making it when there is none. A file
  /// written by a newer build is opened read-only. A file that is not a
  /// database, or not this application's, or that fails its integrity check
  /// is renamed to "workspace.sqlite3.damaged-<YYYYMMDD-HHMMSS>" (with its
  /// -wal and -shm files), never deleted, and a new one is made in its
  /// place. Without a folder, or when no database can be opened or made,
  /// every call answers why.
  static WorkspaceDatabase open(const std::optional<std::string>& folder, Options options);
  /// A database held in memory alone, with the same schema; for tests.
  static WorkspaceDatabase open_in_memory(Options options);

  WorkspaceDatabase(WorkspaceDatabase&&) noexcept = default;
  WorkspaceDatabase& operator=(WorkspaceDatabase&&) noexcept = default;
  WorkspaceDatabase(const WorkspaceDatabase&) = delete;
  WorkspaceDatabase& operator=(const WorkspaceDatabase&) = delete;
  /// Closes as `close` does.
  ~WorkspaceDatabase();

  /// How the connection runs, as SQLite reports it.
  struct Settings {
    std::string journal_mode;
    int synchronous = 0;  // 2: FULL
    int user_version = 0;
  };
  Result<Settings> settings();

  /// "ok" when the file passes SQLite's quick check and its rows agree with
  /// each other (the tally with the actions, each action's columns with its
  /// JSON, the search index with what it indexes), else what does not; for
  /// tests.
  Result<std::string> verify();

  /// Whether the file was written by a newer build and is only read.
  bool read_only() const { return read_only_; }
  /// The name of the file moved aside at open, or "".
  const std::string& moved_aside() const { return moved_aside_; }

  /// {"readOnly", "movedAside", "record", "asides": [{key, entry}], "seq":
  /// the highest, "counts": {"total", "complete"}}: what the page needs to
  /// draw the workspace, read in a few steps whatever the queue's length. Drops the parts held for a commit: the page
  /// that asks starts over.
  Result<std::string> open_answer();

  /// Applies a change in one transaction, in this order: `record` (an object)
  /// replaces the record; `asides` ([{key: "aside/...", entry: object}]) are
  /// added, an existing key kept as it is; `puts` (actions with a string id,
  /// an integer seq and a string status) are stored by id; `contents` ([key,
  /// base64]) store imports; `deletes` (ids) remove those actions and their
  /// imports; `clearCompleted` (true) removes every complete action and its
  /// import. What goes comes last: an action that became complete and is
  /// cleared in the same change (a write that failed, then "Clear completed")
  /// must not stay behind in its older, unfinished form.
  /// Answers {"total", "complete"} once committed.
  /// A malformed change is refused whole; a failed one leaves the database
  /// as it was and says SQLite's reason ("database or disk is full").
  Result<std::string> commit(std::string_view change);

  /// Checks a change as a commit would and holds it, unwritten, for the next
  /// commit, which applies every part held before its own change, all in its
  /// one transaction; so a change larger than one message is still written
  /// whole or not at all. The parts go with that commit, whether it succeeds
  /// or not; a part refused here makes the next commit fail too. Answers
  /// {"held": <parts held>}.
  Result<std::string> hold_part(std::string_view change);

  /// Every action that is not complete, newest first: a JSON array.
  Result<std::string> active();

  /// The actions newest first, from `offset`, at most `limit`: a JSON array.
  Result<std::string> window(std::uint64_t offset, std::uint32_t limit);

  /// Each key of `keys` (a JSON array of strings) with its import in base64,
  /// or null: a JSON object.
  Result<std::string> contents(std::string_view keys);

  /// What `text` finds (see search_expression): {"counts": {kind: n for
  /// each of kSearchKinds}, "indexing": whether the index is still being
  /// built, "rows": [{"kind", "place", "item"}]}, where the rows are the
  /// window from `offset` of at most `limit` of all it finds, by kind in the
  /// order of kSearchKinds; a cached entry's place is its index in its list
  /// (first first), an action's its seq (newest first). A query longer than
  /// kMaxSearchQuery or not UTF-8 is refused. A damaged index is made
  /// again, to be built by index_step.
  Result<std::string> search(std::string_view text, std::uint64_t offset, std::uint32_t limit);

  /// {"index": the action's row in the list newest first} for the action
  /// with id `id`, or {"index": null}.
  Result<std::string> position(std::string_view id);

  /// Does one step of the work the search index has waiting: its check
  /// after a run that did not close in order, then the cache, then the next
  /// kSearchBuildStep actions, newest first; each step is a transaction of
  /// its own. Answers whether more is waiting.
  Result<bool> index_step();

  /// Removes the imports no action names as its contentKey and no set-aside
  /// entry may refer to; answers the keys kept, a JSON array.
  Result<std::string> sweep();

  /// Writes `report` (a JSON object) with `state.queue` set to every stored
  /// action, newest first, each one whose import is stored with
  /// "contentBytes", to `folder`/`file_name`, readable by the user alone;
  /// answers the file's path. A `generated_at` other than "" replaces the
  /// report's `generatedAt`, so that it is the time the file is named by.
  Result<std::string> export_diagnostics(std::string_view report, const std::string& folder,
                                         const std::string& file_name, std::string_view generated_at = "");

  /// Marks the database closed in order and folds the write-ahead log into
  /// it; the connection is gone afterwards. Called by the destructor too.
  void close();

 private:
  static void close_connection(sqlite3* db);
  static void finalize(sqlite3_stmt* statement);
  using Connection = CPtr<sqlite3, close_connection>;
  using StatementPtr = CPtr<sqlite3_stmt, finalize>;
  class Query;
  class Opening;

  WorkspaceDatabase() = default;
  sqlite3_stmt* prepared(const char* sql);
  std::optional<Error> unusable() const;
  std::optional<Error> unwritable() const;
  Error failure(std::string_view what) const;
  std::optional<std::string> refusal(const char* check, std::string_view text);
  bool run(const char* sql);
  bool run(const char* sql, std::string_view parameter);
  Result<std::string> single_text(const char* sql, std::string_view what);
  bool begin();
  Result<std::string> end(std::string answer, std::string_view what);
  Error give_up(std::string_view what);
  std::optional<Error> write_queue(int fd, JsonIndenter& layout);
  bool refill_search();
  bool take_actions(std::int64_t from, std::int64_t below);
  std::optional<Error> reset_search();

  Connection db_;
  // By the address of the statement's text, which lives for the program.
  std::map<const char*, StatementPtr> statements_;
  std::optional<Error> open_failure_;
  bool read_only_ = false;
  std::string moved_aside_;
  std::vector<std::string> held_parts_;
  std::size_t held_size_ = 0;
  bool part_refused_ = false;
  bool check_search_ = false;
};

/// Whether `text` is standard base64 (RFC 4648, section 4) as the page's
/// btoa() writes it: padded to a multiple of four, with no spaces and no
/// bits left over after the last byte.
bool is_base64(std::string_view text);

/// "workspace.sqlite3.damaged-<YYYYMMDD-HHMMSS>" for a local time.
std::string damaged_database_name(int year, int month, int day, int hour, int minute, int second);

}  // namespace brightloom
