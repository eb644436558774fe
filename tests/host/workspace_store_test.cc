/*
 * Checks the workspace database and the store that runs it behind a queue, from how the file is
 * opened and closed to commits, reads, sweeps, exports and the delivery of answers. Most database
 * tests pass JSON text in, turn the Result into one string with answer_of and compare it whole, so
 * the order of members in an answer is part of what is checked. Raw opens a second SQLite
 * connection on the same file, to see what was stored or to tamper with it between two opens.
 * Tests that touch files work in temporary folders of their own. The store's tests also own a GLib
 * main context, which has to be iterated before an answer arrives.
 */
#include "workspace_store.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "workspace_database.h"
#include "workspace_folder.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so comparing two reads proves something
// only when the file is known to exist.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before the caller goes on to open it.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A connection of the test's own, to look at or tamper with the file as a
// tool would.
class Raw {
 public:
  // sqlite3_open makes the file when there is none, which the case of another program's database
  // relies on.
  explicit Raw(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  // Closing succeeds because text() finalizes its statement before it returns; a statement left
  // open would keep the connection, and with it the file's log, alive.
  ~Raw() { sqlite3_close(db_); }
  // A copy would hold the same handle and close it a second time.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // ASSERT_EQ returns from this function only, so after a failure the calling test still runs on,
  // marked as failed.
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // Answers the first column of the first row. No row and an SQL null get markers of their own, so
  // that neither can pass for an empty text.
  std::string text(const char* sql, const std::string& parameter = {}) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
    // Most callers' SQL has no ?1. The bind then fails with a range error, which is ignored, and
    // the statement runs all the same.
    sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
    std::string value = "<no row>";
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      // The text belongs to the statement, so it is copied into value before sqlite3_finalize
      // frees it.
      value = text != nullptr ? text : "<null>";
    }
    sqlite3_finalize(statement);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One member of a JSON text, read with SQLite as the host reads it.
std::string member(const std::string& json, const char* path) {
  // An object or array comes back as JSON text without spaces, a string without its quotes, and a
  // path that isn't there as "<null>". The path is put between single quotes in the SQL, so it
  // can't contain one itself.
  Raw memory(":memory:");
  std::string query = std::string("SELECT json_extract(?1, '") + path + "')";
  return memory.text(query.c_str(), json);
}

// Writes id, seq and status in this order, then more as it stands, which must begin with its own
// comma. Reads are compared as text, so the same call serves as both the input and the expected
// output. Nothing is escaped: id and status must be plain.
std::string action(const char* id, int seq, const char* status, const char* more = "") {
  return std::string(R"({"id":")") + id + R"(","seq":)" + std::to_string(seq) + R"(,"status":")" + status + '"' + more +
         '}';
}

// The size is 1 only while the text is just the opening bracket, so the first item gets no comma
// and an empty list comes out as "[]".
std::string list(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? "," : "") + item;
  return text + "]";
}

// Makes success and failure comparable as one string, so a test that expects an answer prints the
// error's message when it gets one instead.
std::string answer_of(Result<std::string> result) {
  return result ? result.value() : "error: " + result.error().message;
}

// Three actions that differ in what reads pick out: the first is unfinished and names an import,
// the second is complete, the third is unfinished and names none. Newest first they read c, b, a,
// and the active ones are c, a. The import itself exists only where a test commits it under
// "contents".
const std::string kA = action("a", 1, "queued", R"(,"contentKey":"ka","payload":{"name":"a.txt"})");
const std::string kB = action("b", 2, "complete", R"(,"contentKey":"kb")");
const std::string kC = action("c", 3, "sync-failed");

// --- The file and how it is opened -------------------------------------------

TEST(WorkspaceDatabaseFile, IsMadePrivateWithAWriteAheadLogFullSyncAndThisBuildsVersion) {
  // Declared before the database, so it is destroyed after it and the database closes while its
  // folder still stands.
  TempFolder folder;
  WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
  // Asked of the database itself because synchronous belongs to a connection, not to the file: Raw
  // would see only its own value.
  Result<WorkspaceDatabase::Settings> settings = database.settings();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->journal_mode, "wal");
  // 2 is SQLite's number for FULL.
  EXPECT_EQ(settings->synchronous, 2);
  EXPECT_EQ(settings->user_version, kWorkspaceSchemaVersion);
  struct stat info {};
  ASSERT_EQ(stat(folder.database().c_str(), &info), 0);
  // The mask leaves the permission bits alone: the owner may read and write, and nobody else may
  // do either.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(database.moved_aside(), "");
  EXPECT_FALSE(database.read_only());

  // The tables support reads, by their names and columns.
  ASSERT_TRUE(database.commit(R"({"puts":[)" + kA + "]}"));
  // Closed here rather than at the end of the test, so that Raw looks at the file as it is left
  // behind.
  database.close();
  Raw raw(folder.database());
  EXPECT_EQ(raw.text("SELECT id || ' ' || seq || ' ' || status FROM actions"), "a 1 queued");
  EXPECT_EQ(raw.text("SELECT count(*) FROM record"), "0");
  EXPECT_EQ(raw.text("SELECT count(*) FROM imports"), "0");
}

TEST(WorkspaceDatabaseFile, ClosesInOrderWithItsLogFoldedIn) {
  TempFolder folder;
  {
    WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
    ASSERT_TRUE(database.commit(R"({"puts":[)" + kA + "]}"));
    // Declared after the database, so this connection closes first. The database's is then the
    // last one, and it is the last connection to close that folds the log in and removes it.
    Raw raw(folder.database());
    EXPECT_EQ(raw.text("SELECT closed_cleanly FROM store_state"), "0") << "marked open while open";
  }
  // The whole folder is listed, so a leftover "-wal" or "-shm" file would fail this.
  EXPECT_EQ(folder.names(), std::vector<std::string>{std::string(kWorkspaceDatabaseName)});
  Raw raw(folder.database());
  EXPECT_EQ(raw.text("SELECT closed_cleanly FROM store_state"), "1");
}

TEST(WorkspaceDatabaseFile, WithoutAUsableFolderEveryCallSaysWhy) {
  TempFolder folder;
  write_file(folder.file("not-a-folder"), "x");
  // No folder at all, and a path where a plain file stands in the folder's place.
  const std::optional<std::string> folders[] = {std::nullopt, folder.file("not-a-folder")};
  for (const auto& where : folders) {
    WorkspaceDatabase database = WorkspaceDatabase::open(where, {});
    // Opening hands back a database even when it has failed; the failure shows in the answer of
    // the calls made on it.
    EXPECT_FALSE(database.open_answer()) << where.value_or("no folder");
    EXPECT_FALSE(database.window(0, 10));
    Result<std::string> commit = database.commit("{}");
    ASSERT_FALSE(commit);
    EXPECT_NE(commit.error().message.find("workspace"), std::string::npos) << commit.error().message;
  }
}

// A newer build's file is read, and never written: not by a commit, a
// sweep, or closing.
TEST(WorkspaceDatabaseFile, ANewerVersionIsReadAndNeverWritten) {
  TempFolder folder;
  {
    WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
    ASSERT_TRUE(database.commit(R"({"record":{"name":"W"},"puts":[)" + kC + "]}"));
  }
  {
    Raw raw(folder.database());
    // Has to stay above kWorkspaceSchemaVersion to stand for a newer build, so raise it when that
    // constant reaches it.
    raw.exec("PRAGMA user_version = 3");
  }
  // Read only after Raw has closed, so that these bytes include the changed version.
  const std::string before = read_file(folder.database());

  {
    WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
    EXPECT_TRUE(database.read_only());
    EXPECT_EQ(answer_of(database.open_answer()),
              R"({"readOnly":true,"movedAside":"","record":{"name":"W"},"asides":[],"seq":3,)"
              R"("counts":{"total":1,"complete":0}})");
    EXPECT_EQ(answer_of(database.active()), list({kC}));
    EXPECT_EQ(answer_of(database.window(0, 5)), list({kC}));
    // Both writes are tried while the list is built, before the first check. Each has to be
    // refused with the same message.
    for (Result<std::string> write : {database.commit(R"({"puts":[)" + kA + "]}"), database.sweep()}) {
      ASSERT_FALSE(write);
      EXPECT_EQ(write.error().message, kNewerWorkspaceMessage);
    }
  }
  // Comes after the database's block so that closing is covered too. Comparing inside EXPECT_TRUE
  // keeps a failure from printing the whole file.
  EXPECT_TRUE(read_file(folder.database()) == before) << "the file was written";
}

// What can't be read as a workspace is kept under a name of its own, with
// its log, and the workspace starts anew beside it.
TEST(WorkspaceDatabaseFile, ADamagedFileIsMovedAsideAndANewOneMade) {
  // The name holds the time of the move, which differs from run to run, so only its shape is
  // matched: eight digits of date, six of time.
  const std::regex kAsideName(R"(workspace\.sqlite3\.damaged-\d{8}-\d{6})");
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas below can't capture anything: all they need comes
    // through the folder.
    void (*damage)(const TempFolder& folder);
  } cases[] = {
      {"garbage bytes",
       [](const TempFolder& folder) {
         write_file(folder.database(), std::string(8192, '\x5a'));
         // A stray log beside the file, which the end of this test looks for under the new name.
         write_file(folder.database() + "-wal", "not a log");
       }},
      {"another program's database",
       [](const TempFolder& folder) {
         // A sound SQLite file: only what it contains tells that it is not a workspace.
         Raw raw(folder.database());
         raw.exec("CREATE TABLE mail(id INTEGER PRIMARY KEY)");
       }},
      // Written, then left as a crash leaves it (marked open), with the
      // pages of the imports overwritten: only the integrity check sees it.
      {"damaged pages after a crash",
       [](const TempFolder& folder) {
         {
           // The inner block closes the database before the file is damaged, so the imports are in
           // the file itself and not still in its log.
           WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
           std::string contents;
           for (int i = 0; i < 64; ++i) {
             // 4000 is a multiple of four, so the run of letters is whole base64 without padding
             // and the commit accepts it. 64 of these spread the file over many pages.
             contents += std::string(i > 0 ? "," : "") + R"([")" + std::to_string(i) + R"(",")" +
                         std::string(4000, 'A') + R"("])";
           }
           ASSERT_TRUE(database.commit(R"({"contents":[)" + contents + "]}"));
         }
         {
           // Must follow the close above, which sets the mark to 1, and come before the
           // overwriting, while SQLite can still read the file.
           Raw raw(folder.database());
           raw.exec("UPDATE store_state SET closed_cleanly = 0");
         }
         // The headers of the pages in the file's second half.
         std::string bytes = read_file(folder.database());
         // Dividing and multiplying by 4096, SQLite's usual page size, rounds the middle down to
         // the start of a page. For 41 pages, 167936 bytes, half is 83968, which gives page 20 at
         // 81920.
         for (std::size_t at = bytes.size() / 2 / 4096 * 4096; at < bytes.size(); at += 4096) {
           // Puts 16 bytes in the place of 16, so the file keeps its length and the pages after
           // this one stay where they were.
           bytes.replace(at, 16, 16, '\x7f');
         }
         write_file(folder.database(), bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    c.damage(folder);
    // Taken before the open below, which moves the file, to compare with the copy kept aside.
    const std::string damaged = read_file(folder.database());

    WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
    EXPECT_TRUE(std::regex_match(database.moved_aside(), kAsideName)) << database.moved_aside();
    // The checks below build a path from this name, so they make no sense without one.
    ASSERT_FALSE(database.moved_aside().empty());
    EXPECT_TRUE(read_file(folder.file(database.moved_aside())) == damaged) << "kept as it was";
    EXPECT_EQ(answer_of(database.open_answer()),
              R"({"readOnly":false,"movedAside":")" + database.moved_aside() +
                  R"(","record":null,"asides":[],"seq":0,"counts":{"total":0,"complete":0}})");
    // The new file can be written, not just read.
    EXPECT_TRUE(database.commit(R"({"puts":[)" + kA + "]}"));
  }
  // The log went with its file: none is left over for the new one.
  TempFolder folder;
  // Picks the garbage case by its place, because it is the one that leaves a log behind; it has to
  // stay first in the table.
  cases[0].damage(folder);
  WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
  EXPECT_EQ(read_file(folder.file(database.moved_aside() + "-wal")), "not a log");
}

TEST(WorkspaceDatabaseFile, DamagedNamesCarryTheLocalTime) {
  // The time comes in as numbers, year to second, so the result doesn't hang on the clock. Single
  // digits are padded: month 1 becomes 01 and minute 2 becomes 02.
  EXPECT_EQ(damaged_database_name(2026, 1, 5, 14, 2, 33), "workspace.sqlite3.damaged-20260105-140233");
}

// --- Commits and what reads see of them --------------------------------------

class WorkspaceDatabaseTest : public ::testing::Test {
 protected:
  std::string commit(const std::string& change) { return answer_of(database_.commit(change)); }
  // More than a read: it also drops the parts held for the next commit, so calling it between
  // hold_part and commit changes the outcome.
  std::string open() { return answer_of(database_.open_answer()); }
  std::string contents(const std::string& keys) { return answer_of(database_.contents(keys)); }

  TempFolder folder_;
  // Must stay below folder_: it is opened with that folder's path, and members are destroyed in
  // reverse order, so the database closes first.
  WorkspaceDatabase database_ = WorkspaceDatabase::open(folder_.path(), {});
};

TEST_F(WorkspaceDatabaseTest, ReadsBackWhatWasCommittedNewestFirst) {
  EXPECT_EQ(open(), R"({"readOnly":false,"movedAside":"","record":null,"asides":[],"seq":0,)"
                    R"("counts":{"total":0,"complete":0}})");
  EXPECT_EQ(answer_of(database_.active()), "[]");
  EXPECT_EQ(commit(R"({"record":{"schemaVersion":1,"name":"W"},"puts":[)" + kA + "," + kB + "," + kC + "]}"),
            R"({"total":3,"complete":1})");
  EXPECT_EQ(open(), R"({"readOnly":false,"movedAside":"","record":{"schemaVersion":1,"name":"W"},"asides":[],)"
                    R"("seq":3,"counts":{"total":3,"complete":1}})");
  // The complete action, b, is left out, and the rest keep the order of newest first.
  EXPECT_EQ(answer_of(database_.active()), list({kC, kA}));

  const struct {
    std::uint64_t offset;
    std::uint32_t limit;
    std::string actions;
  } windows[] = {
      {0, 1000, list({kC, kB, kA})}, {0, 2, list({kC, kB})}, {2, 2, list({kA})}, {3, 2, "[]"}, {1000000, 1, "[]"},
  };
  // The offset counts from the newest. {2, 2} skips c and b and finds only a, and an offset at or
  // past the end answers an empty list, not an error.
  for (const auto& w : windows) EXPECT_EQ(answer_of(database_.window(w.offset, w.limit)), w.actions) << w.offset;

  // Stored by id: a put replaces the action, and the counts follow its status.
  const std::string b_again = action("b", 2, "queued");
  // The put carries the seq its own action already has, which is no collision. The total stays 3,
  // while complete falls from 1 to 0 as b goes back to queued.
  EXPECT_EQ(commit(R"({"puts":[)" + b_again + "]}"), R"({"total":3,"complete":0})");
  EXPECT_EQ(answer_of(database_.window(0, 10)), list({kC, b_again, kA}));
}

TEST_F(WorkspaceDatabaseTest, DeletesAndClearingCompletedTakeTheirImports) {
  ASSERT_EQ(
      commit(R"({"puts":[)" + kA + "," + kB + "," + kC + R"(],"contents":[["ka","QQ=="],["kb","Qg=="],["kx",""]]})"),
      R"({"total":3,"complete":1})");
  // A key asked for twice is answered once. Empty content reads as "" and an unknown key as null,
  // so the two can be told apart.
  EXPECT_EQ(contents(R"(["ka","kb","kx","none","ka"])"), R"({"ka":"QQ==","kb":"Qg==","kx":"","none":null})");

  // An id that isn't stored is passed over without failing the commit. Deleting a takes its import
  // ka along.
  EXPECT_EQ(commit(R"({"deletes":["a","not-there"]})"), R"({"total":2,"complete":1})");
  EXPECT_EQ(contents(R"(["ka","kb"])"), R"({"ka":null,"kb":"Qg=="})");

  EXPECT_EQ(commit(R"({"clearCompleted":true})"), R"({"total":1,"complete":0})");
  // kb went with the completed action that named it. kx was never named by an action, so neither
  // deleting nor clearing touches it.
  EXPECT_EQ(contents(R"(["kb","kx"])"), R"({"kb":null,"kx":""})");
  EXPECT_EQ(answer_of(database_.window(0, 10)), list({kC}));
  EXPECT_EQ(answer_of(database_.verify()), "ok");
}

// What goes comes last within one commit: an action stored unfinished, then
// put as complete by a change that also clears, is gone, not left behind in
// its unfinished form; an unfinished one the same change puts stays.
TEST_F(WorkspaceDatabaseTest, AppliesAChangesMembersInTheirOrder) {
  ASSERT_EQ(commit(R"({"puts":[)" + action("b", 2, "queued") + "]}"), R"({"total":1,"complete":0})");
  // clearCompleted stands first in the text and still acts after the puts. So b is replaced by its
  // complete form and then cleared, which leaves only c and a total of 1.
  EXPECT_EQ(commit(R"({"clearCompleted":true,"puts":[)" + kB + "," + kC + "]}"), R"({"total":1,"complete":0})");
  EXPECT_EQ(answer_of(database_.window(0, 10)), list({kC}));
  EXPECT_EQ(commit(R"({"deletes":["c"],"puts":[)" + kA + "]}"), R"({"total":1,"complete":0})");
  EXPECT_EQ(answer_of(database_.window(0, 10)), list({kA}));
}

TEST_F(WorkspaceDatabaseTest, ASetAsideEntryIsNeverOverwritten) {
  const std::string first = R"({"asides":[{"key":"aside/record/1","entry":{"reason":"first","value":{"x":1}}}]})";
  const std::string again = R"({"asides":[{"key":"aside/record/1","entry":{"reason":"second"}}]})";
  ASSERT_EQ(commit(first), R"({"total":0,"complete":0})");
  // A repeated key is not an error: the commit succeeds and the first entry stays, as the next
  // line shows.
  EXPECT_EQ(commit(again), R"({"total":0,"complete":0})");
  EXPECT_EQ(member(open(), "$.asides"), R"([{"key":"aside/record/1","entry":{"reason":"first","value":{"x":1}}}])");
}

// A seq that another action has fails the whole commit: neither that action
// nor anything else of the change is touched.
TEST_F(WorkspaceDatabaseTest, ASeqCollisionFailsAndChangesNothing) {
  ASSERT_EQ(commit(R"({"record":{"name":"W"},"puts":[)" + kA + "," + kB + R"(],"contents":[["ka","QQ=="]]})"),
            R"({"total":2,"complete":1})");
  const std::string before = open();
  // The first takes a stored action's seq for a new id. The second adds a record, a delete and an
  // import that would be fine alone and must be undone. In the third, two new actions collide with
  // each other and not with a stored one.
  const std::string collisions[] = {
      R"({"puts":[)" + action("new", 1, "queued") + "]}",
      R"({"record":{"name":"changed"},"deletes":["b"],"puts":[)" + action("c", 1, "queued") +
          R"(],"contents":[["ka","Qg=="]]})",
      R"({"puts":[)" + action("x", 7, "queued") + "," + action("y", 7, "queued") + "]}",
  };
  for (const std::string& change : collisions) {
    // These are SQLite's own words, so renaming the table or the column changes them.
    EXPECT_NE(commit(change).find("UNIQUE constraint failed: actions.seq"), std::string::npos) << change;
    EXPECT_EQ(open(), before);
  }
  // The second change tried to put "Qg==" here, and open() doesn't show imports, so this needs a
  // check of its own.
  EXPECT_EQ(contents(R"(["ka"])"), R"({"ka":"QQ=="})");
}

TEST_F(WorkspaceDatabaseTest, RefusesAMalformedChangeWholeAndSaysWhy) {
  ASSERT_EQ(commit(R"({"record":{"name":"W"},"puts":[)" + kA + "]}"), R"({"total":1,"complete":0})");
  const std::string before = open();
  // Each is well formed but for one member, which comes last, so that what
  // comes before it would have been written if it were not checked first.
  const struct {
    std::string change;
    // A part of the message that names the member at fault, so a change refused for some other
    // reason fails the test.
    const char* reason;
  } refused[] = {
      {"", "not JSON"},
      {R"({"puts":[)", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"record":{},"queue":[]})", "a member other than"},
      {R"({"record":{},"record":{}})", "names a member twice"},
      {R"({"record":[]})", "record is not an object"},
      {R"({"record":{},"asides":{"key":"aside/1","entry":{}}})", "asides"},
      {R"({"record":{},"asides":[{"key":"record","entry":{}}]})", "asides"},
      {R"({"record":{},"asides":[{"key":"aside/1","entry":"text"}]})", "asides"},
      {R"({"record":{},"asides":[{"key":"aside/1","entry":{},"more":1}]})", "asides"},
      {R"({"record":{},"asides":["aside/1"]})", "asides"},
      {R"({"record":{},"deletes":["a",1]})", "deletes"},
      {R"({"record":{},"deletes":"a"})", "deletes"},
      {R"({"record":{},"clearCompleted":1})", "clearCompleted"},
      {R"({"record":{},"puts":[{"seq":5,"status":"queued"}]})", "puts"},
      {R"({"record":{},"puts":[{"id":"","seq":5,"status":"queued"}]})", "puts"},
      {R"({"record":{},"puts":[{"id":"x","seq":5.5,"status":"queued"}]})", "puts"},
      {R"({"record":{},"puts":[{"id":"x","seq":-1,"status":"queued"}]})", "puts"},
      {R"({"record":{},"puts":[{"id":"x","seq":9007199254740992,"status":"queued"}]})", "puts"},
      {R"({"record":{},"puts":[{"id":"x","seq":"5","status":"queued"}]})", "puts"},
      {R"({"record":{},"puts":[{"id":"x","seq":5}]})", "puts"},
      {R"({"record":{},"puts":["x"]})", "puts"},
      {R"({"record":{},"contents":[["k"]]})", "contents"},
      {R"({"record":{},"contents":[["k","QQ==","x"]]})", "contents"},
      {R"({"record":{},"contents":[["","QQ=="]]})", "contents"},
      {R"({"record":{},"contents":[["k",5]]})", "contents"},
      {R"({"record":{},"contents":[["k","QQ"]]})", "contents"},
      {R"({"record":{},"contents":[["k","Q Q=="]]})", "contents"},
      {R"({"record":{},"contents":{"k":"QQ=="}})", "contents"},
  };
  // The seq 9007199254740992 is 2 to the 53rd, one more than the largest whole number JavaScript
  // counts exactly, so it is refused like a negative or a broken one. "QQ" is refused because it
  // lacks its padding.
  for (const auto& c : refused) {
    std::string answer = commit(c.change);
    EXPECT_NE(answer.find("the change was refused: "), std::string::npos) << c.change << " -> " << answer;
    EXPECT_NE(answer.find(c.reason), std::string::npos) << c.change << " -> " << answer;
  }
  // Nearly all the refused changes carry an empty record, which would have replaced the one named
  // W had any been written in part.
  EXPECT_EQ(open(), before);
  // One byte over the limit and nothing but spaces. That the size is named, and not the JSON,
  // shows that the length is looked at first.
  EXPECT_NE(commit(std::string(kMaxWorkspaceChange + 1, ' ')).find("larger than 16 MiB"), std::string::npos);
}

// A change too large for one message goes in parts, written with the
// commit that follows them in its one transaction, or not at all.
TEST_F(WorkspaceDatabaseTest, PartsAreWrittenWithTheNextCommitOrNotAtAll) {
  const std::string empty = open();
  auto hold = [&](const std::string& part) { return answer_of(database_.hold_part(part)); };

  // The commit fails: nothing of its parts is written, and they are gone.
  EXPECT_EQ(hold(R"({"puts":[)" + kA + "]}"), R"({"held":1})");
  // Counts the parts held so far, not the actions or imports in them.
  EXPECT_EQ(hold(R"({"contents":[["ka","QQ=="]]})"), R"({"held":2})");
  // Takes seq 1, which the held part has already given to a, so the collision is between the
  // commit and its own part.
  EXPECT_NE(commit(R"({"puts":[)" + action("x", 1, "queued") + "]}").find("UNIQUE"), std::string::npos);
  EXPECT_EQ(open(), empty);
  // An empty change would write whatever was still held. The total of 0 shows that the failed
  // commit let go of its parts.
  EXPECT_EQ(commit("{}"), R"({"total":0,"complete":0})");

  // A part refused: the commit after it is refused too.
  EXPECT_EQ(hold(R"({"puts":[)" + kA + "]}"), R"({"held":1})");
  EXPECT_NE(hold(R"({"puts":"a"})").find("the part was refused: its puts"), std::string::npos);
  // This commit is sound by itself. Writing it would store a change that lacks the part refused
  // before it.
  EXPECT_NE(commit(R"({"puts":[)" + kC + "]}").find("a part of it was refused"), std::string::npos);
  EXPECT_EQ(open(), empty);

  // A page that opens again starts over.
  EXPECT_EQ(hold(R"({"puts":[)" + kA + "]}"), R"({"held":1})");
  // Called for its effect: the part held above is dropped, so the empty commit after it finds
  // nothing to write.
  open();
  EXPECT_EQ(commit("{}"), R"({"total":0,"complete":0})");

  EXPECT_EQ(hold(R"({"puts":[)" + kA + "," + kB + "]}"), R"({"held":1})");
  EXPECT_EQ(hold(R"({"contents":[["ka","QQ=="]]})"), R"({"held":2})");
  // The clearing reaches what the parts put as well. Of a and b from the first part and c from
  // here, b is complete and goes, which leaves 2.
  EXPECT_EQ(commit(R"({"record":{"name":"W"},"clearCompleted":true,"puts":[)" + kC + "]}"),
            R"({"total":2,"complete":0})");
  EXPECT_EQ(answer_of(database_.window(0, 10)), list({kC, kA}));
  EXPECT_EQ(contents(R"(["ka"])"), R"({"ka":"QQ=="})");
  EXPECT_EQ(answer_of(database_.verify()), "ok");
}

TEST_F(WorkspaceDatabaseTest, RefusesKeysThatAreNotAListOfStrings) {
  // In turn: not JSON, an object, a lone string, and a list with a number in it. An empty list is
  // accepted, as the check after the loop shows.
  for (const char* keys : {"", "{}", R"("ka")", R"(["ka",1])"}) {
    EXPECT_NE(contents(keys).find("the keys were refused"), std::string::npos) << keys;
  }
  EXPECT_EQ(contents("[]"), "{}");
}

// An import stays while an action names it, or something set aside might:
// by holding its key, or by not being readable at all.
TEST_F(WorkspaceDatabaseTest, SweepKeepsOnlyWhatSomethingMayReferTo) {
  // One import for each situation: named by an action, named by nothing, and named only inside an
  // entry set aside.
  const std::string imports = R"("contents":[["ka","QQ=="],["orphan","QQ=="],["in-aside","QQ=="]])";
  ASSERT_EQ(commit(R"({"puts":[)" + kA + "]," + imports + "}"), R"({"total":1,"complete":0})");
  ASSERT_EQ(
      commit(R"({"asides":[{"key":"aside/queue/x/1","entry":{"reason":"r","value":{"contentKey":"in-aside"}}}]})"),
      R"({"total":1,"complete":0})");
  // A sweep answers with the keys it kept, here in alphabetical order, and not with those it
  // removed.
  EXPECT_EQ(answer_of(database_.sweep()), R"(["in-aside","ka"])");
  EXPECT_EQ(contents(R"(["orphan"])"), R"({"orphan":null})");

  // Puts the orphan back for the second sweep. The other two are still stored, and giving their
  // contents again is no error.
  ASSERT_EQ(commit("{" + imports + "}"), R"({"total":1,"complete":0})");
  ASSERT_EQ(
      commit(
          R"({"asides":[{"key":"aside/web-storage/1","entry":{"reason":"r","value":{"text":"{","unparsed":true}}}]})"),
      R"({"total":1,"complete":0})");
  // The text set aside doesn't parse, so there is no telling which keys it names. The orphan that
  // went in the first sweep is therefore kept in this one.
  EXPECT_EQ(answer_of(database_.sweep()), R"(["in-aside","ka","orphan"])");
}

// The disk filling up: SQLite's own words reach the page, which tells a
// full disk by them, and what was stored before stays as it was.
TEST(WorkspaceDatabaseFull, AFailedCommitLeavesThePreviousContentAndSaysFull) {
  TempFolder folder;
  // At 4096 bytes a page, 40 pages make 163840 bytes: enough for the small commit and far too few
  // for the import of 400000 characters, even decoded to its 300000 bytes.
  WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {.max_page_count = 40});
  ASSERT_EQ(answer_of(database.commit(R"({"record":{"name":"W"},"puts":[)" + kA + R"(],"contents":[["ka","QQ=="]]})")),
            R"({"total":1,"complete":0})");
  const std::string before = answer_of(database.open_answer());

  // Also changes the record, deletes a and puts b, so that a failure on the import has other
  // changes to undo.
  const std::string big = R"({"record":{"name":"X"},"deletes":["a"],"puts":[)" + kB + R"(],"contents":[["kb",")" +
                          std::string(400000, 'A') + R"("]]})";
  Result<std::string> full = database.commit(big);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message.find("full"), std::string::npos) << full.error().message;
  EXPECT_EQ(answer_of(database.open_answer()), before);
  EXPECT_EQ(answer_of(database.contents(R"(["ka","kb"])")), R"({"ka":"QQ==","kb":null})");
  // Room again: the next commit goes through.
  EXPECT_EQ(answer_of(database.commit(R"({"puts":[)" + kB + "]}")), R"({"total":2,"complete":1})");
}

// --- The diagnostics export --------------------------------------------------

TEST_F(WorkspaceDatabaseTest, ExportsTheReportWithEveryStoredActionAndNoContent) {
  ASSERT_EQ(commit(R"({"puts":[)" + kA + "," + kB + "," + kC + R"(],"contents":[["ka","QUJD"]]})"),
            R"({"total":3,"complete":1})");
  // Apart from the database's folder, so that listing it shows only what the export wrote.
  TempFolder downloads;
  // The queue is given empty on purpose: the export has to fill it from the stored actions and
  // leave the other members as they are.
  const std::string report = R"({"generatedAt":"2026-01-05","state":{"session":{"user":"u"},"queue":[]},"x":[1]})";
  Result<std::string> path = database_.export_diagnostics(report, downloads.path(), "report.json");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(path.value(), downloads.file("report.json"));
  // No other file is left beside the report once it is written.
  EXPECT_EQ(downloads.names(), std::vector<std::string>{"report.json"});
  struct stat info {};
  ASSERT_EQ(stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string written = read_file(path.value());
  EXPECT_EQ(member(written, "$.generatedAt"), "2026-01-05");
  EXPECT_EQ(member(written, "$.x"), "[1]");
  EXPECT_EQ(member(written, "$.state.session"), R"({"user":"u"})");
  // "QUJD" decodes to the three bytes ABC, hence contentBytes 3 on a. b names the import kb, which
  // was never stored, so it gets no size.
  EXPECT_EQ(
      member(written, "$.state.queue"),
      list({kC, kB, action("a", 1, "queued", R"(,"contentKey":"ka","payload":{"name":"a.txt"},"contentBytes":3)")}));
  // The size is given, but the import's text must not turn up anywhere in the report.
  EXPECT_EQ(written.find("QUJD"), std::string::npos);

  // Named by the time it is written, the report says the same time.
  Result<std::string> timed =
      database_.export_diagnostics(report, downloads.path(), "timed.json", "2026-01-05T14:02:33.070Z");
  ASSERT_TRUE(timed) << timed.error().message;
  // The last argument takes the place of the time that the report itself brought, which was
  // "2026-01-05".
  EXPECT_EQ(member(read_file(timed.value()), "$.generatedAt"), "2026-01-05T14:02:33.070Z");

  // A report without a state gets one holding the queue.
  Result<std::string> bare = database_.export_diagnostics("{}", downloads.path(), "bare.json");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(member(read_file(bare.value()), "$.state.queue[0].id"), "c");
}

// Laid out as JSON.stringify(value, null, 2) lays it out, whatever the
// input's own spacing and however it is cut into pieces.
TEST(ExportNames, TheFileAndTheReportCarryTheSameTime) {
  // The file's name carries the milliseconds since 1970 as they are, and iso_time writes the same
  // number as a UTC time. Its last three digits, 070, are the fraction, which keeps its leading
  // zero.
  EXPECT_EQ(diagnostics_file_name(1767621753070), "brightloom-groupware-diagnostics-1767621753070.json");
  EXPECT_EQ(iso_time(1767621753070), "2026-01-05T14:02:33.070Z");
  EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00.000Z");
}

TEST(JsonIndenter, LaysOutAsTheEngineDoesAPieceAtATime) {
  const struct {
    std::vector<std::string_view> pieces;
    std::string_view expected;
  } cases[] = {
      {{"{}"}, "{}"},
      {{"[ ]"}, "[]"},
      {{R"({"a":1,"b":[],"c":{}})"}, "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {}\n}"},
      {{R"({"q":[{"id":"x"},)", R"({"id":"y"}]})"},
       "{\n  \"q\": [\n    {\n      \"id\": \"x\"\n    },\n    {\n      \"id\": \"y\"\n    }\n  ]\n}"},
      {{R"({"t":"a, b: {c} [d] \"e\" \\",)", R"("u" : 2})"},
       "{\n  \"t\": \"a, b: {c} [d] \\\"e\\\" \\\\\",\n  \"u\": 2\n}"},
      {{"[", "]"}, "[]"},
  };
  for (const auto& test : cases) {
    // A new one for each case, because it carries its place in the text from one feed to the next.
    JsonIndenter layout;
    std::string out;
    // A piece may end anywhere between tokens. After "[" alone it isn't known yet whether a line
    // break follows or a "]" that makes it "[]". Brackets, commas and escaped quotes inside a
    // string must pass through unchanged.
    for (std::string_view piece : test.pieces) layout.feed(piece, out);
    EXPECT_EQ(out, test.expected) << test.pieces.front();
  }
}

TEST_F(WorkspaceDatabaseTest, RefusesAReportThatIsNotAnObjectAndWritesNothing) {
  TempFolder downloads;
  // A state that isn't an object is refused too, since the queue has to go inside it.
  for (const char* report : {"", "[]", R"({"state":[]})", "{"}) {
    Result<std::string> path = database_.export_diagnostics(report, downloads.path(), "report.json");
    ASSERT_FALSE(path) << report;
    EXPECT_NE(path.error().message.find("the report was refused"), std::string::npos) << path.error().message;
  }
  // Not even an empty or half-written file may be left by a refused report.
  EXPECT_TRUE(downloads.names().empty());
}

TEST(Base64, AcceptsOnlyPaddedStandardBase64) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},      {"QQ==", true},  {"QUI=", true},  {"QUJD", true},      {"+/+/", true},  {"QQ", false},
      {"QQ=", false},  {"Q===", false}, {"QR==", false},  // bits left over after the byte
      {"QUJ=", false}, {"Q Q=", false}, {"-_-_", false}, {"QQ==QQ==", false}, {"=QQ=", false}, {"QUJD\n", false},
  };
  // The bits that padding leaves over must be zero. In "QQ==" the second letter is 16, 010000,
  // whose last four bits are zero; in "QR==" it is 17, 010001, so one is left over. "QUJ=" fails
  // the same way, and "-_-_" uses the alphabet for URLs.
  for (const auto& c : cases) EXPECT_EQ(is_base64(c.text), c.valid) << c.text;
}

// --- The store's worker --------------------------------------------------------

// The store answers on the main context of the thread that made it: each
// test gets a context of its own, so no answer is left for the next one.
class WorkspaceStoreTest : public ::testing::Test {
 protected:
  // Has to happen before a store is made, as the store answers on the context that is the thread's
  // default at that moment. A test's body runs after this constructor, so its stores come later.
  WorkspaceStoreTest() { g_main_context_push_thread_default(context_.get()); }
  // Must run on the thread that pushed the context, while it is on top. The member lets go of its
  // reference only afterwards.
  ~WorkspaceStoreTest() override { g_main_context_pop_thread_default(context_.get()); }
  WorkspaceStoreTest(const WorkspaceStoreTest&) = delete;
  WorkspaceStoreTest& operator=(const WorkspaceStoreTest&) = delete;

  // The callback holds the vector by reference, so the vector must outlive every answer still to
  // come. Tests declare it outside the store's block for that reason.
  WorkspaceStore::Answer keep(std::vector<std::string>& answers) {
    return [&answers](Result<std::string> answer) { answers.push_back(answer_of(std::move(answer))); };
  }
  // Blocks in each iteration until something arrives, so count must not be more than the number of
  // calls made with keep().
  void iterate_until(const std::vector<std::string>& answers, std::size_t count) {
    while (answers.size() < count) g_main_context_iteration(context_.get(), TRUE);
  }

  GMainContextPtr context_{g_main_context_new()};
  TempFolder folder_;
};

TEST_F(WorkspaceStoreTest, AnswersInTheOrderAskedAndReadsSeeEarlierCommits) {
  std::vector<std::string> answers;
  {
    WorkspaceStore store(folder_.path());
    store.open(keep(answers));
    store.commit(R"({"puts":[)" + kA + "]}", keep(answers));
    store.window(0, 10, keep(answers));
    // The refusal takes its own place in the order and doesn't hold up the commits after it.
    store.commit("not json", keep(answers));
    store.commit(R"({"puts":[)" + kC + "]}", keep(answers));
    store.active(keep(answers));
    iterate_until(answers, 6);
  }
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(member(answers[0], "$.counts"), R"({"total":0,"complete":0})");
  EXPECT_EQ(answers[1], R"({"total":1,"complete":0})");
  // The window was asked for before c was committed, so it shows a alone.
  EXPECT_EQ(answers[2], list({kA}));
  EXPECT_NE(answers[3].find("error: the change was refused"), std::string::npos);
  EXPECT_EQ(answers[4], R"({"total":2,"complete":0})");
  EXPECT_EQ(answers[5], list({kC, kA}));
}

// Closing waits for every commit already asked for, however many, without
// the main loop, and closes the database in order after them.
TEST_F(WorkspaceStoreTest, ClosingWritesEveryQueuedCommitFirst) {
  constexpr int kCommits = 2000;
  std::vector<std::string> answers;
  {
    WorkspaceStore store(folder_.path());
    // Starts at 1 so that ids and seqs run together from q1 to q2000, with no seq used twice.
    for (int i = 1; i <= kCommits; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "q%d", i);
      store.commit(R"({"puts":[)" + action(id, i, "queued") + "]}", keep(answers));
    }
  }
  // The store is gone by now and its commits are done, but the context has not run since, so no
  // callback has been called.
  EXPECT_TRUE(answers.empty()) << "answered on the main context only";
  EXPECT_EQ(folder_.names(), std::vector<std::string>{std::string(kWorkspaceDatabaseName)});
  {
    Raw raw(folder_.database());
    // The count and the highest seq agree, so none of the commits was lost.
    EXPECT_EQ(raw.text("SELECT count(*) || ' ' || max(seq) FROM actions"), "2000 2000");
    EXPECT_EQ(raw.text("SELECT closed_cleanly FROM store_state"), "1");
  }
  // The answers are still delivered once the context runs again.
  iterate_until(answers, kCommits);
  // The last answer counts all 2000 actions, so the answers kept the order of the commits even
  // after the store was gone.
  EXPECT_EQ(answers.back(), R"({"total":2000,"complete":0})");
}

TEST_F(WorkspaceStoreTest, WithoutAFolderEveryAnswerSaysWhy) {
  std::vector<std::string> answers;
  {
    WorkspaceStore store(std::nullopt);
    store.open(keep(answers));
    store.commit("{}", keep(answers));
    store.sweep(keep(answers));
    iterate_until(answers, 3);
  }
  // The empty commit is a valid change, so what it reports is the lack of a folder and not a fault
  // of its own.
  for (const std::string& answer : answers) {
    EXPECT_NE(answer.find("error: the workspace has no data folder"), std::string::npos) << answer;
  }
}

}  // namespace
}  // namespace brightloom
