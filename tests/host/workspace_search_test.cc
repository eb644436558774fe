/*
 * Exercises the full-text search of WorkspaceDatabase, from the text a user types to the hits in
 * an answer and the repair of the index. The fixture cases run in memory on one base change and
 * end by verifying the database; the file cases write a database, mostly alter it through a
 * separate SQLite connection, and search it after opening it again. Helpers reduce a JSON answer
 * to a short string, so a failed call shows its error text in the comparison. Once an index is
 * discarded, index_step has to run until no work is left before searches are complete.
 */
#include "workspace_search.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "workspace_database.h"
#include "workspace_folder.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

std::string answer_of(Result<std::string> result) {
  return result ? result.value() : "error: " + result.error().message;
}

// What a search answer found, as "kind:place" in its order, or the error.
std::string found(Result<std::string> result) {
  if (!result) return "error: " + result.error().message;
  std::string places;
  // The place is the index in the list for a cache entry and the seq for an action, so contacts:1
  // is the second contact and actions:3 is the action a3. The pattern relies on kind, place and
  // item standing in this order without spaces.
  static const std::regex row(R"re(\{"kind":"([a-z]+)","place":(-?\d+),"item":)re");
  for (auto it = std::sregex_iterator(result.value().begin(), result.value().end(), row); it != std::sregex_iterator();
       ++it) {
    if (!places.empty()) places += ' ';
    places += (*it)[1].str() + ":" + (*it)[2].str();
  }
  return places;
}

std::string counts_of(const Result<std::string>& result) {
  if (!result) return "error: " + result.error().message;
  std::smatch match;
  // The braces part ends at the first closing brace, so this works only while the counts are flat
  // and indexing follows them directly.
  static const std::regex counts(R"re("counts":(\{[^}]*\}),"indexing":(true|false))re");
  if (!std::regex_search(result.value(), match, counts)) return "<no counts>";
  return match[1].str() + (match[2] == "true" ? " indexing" : "");
}

// Builds one put as JSON text, with the id made from seq: 2 gives a2. The payload is inserted as
// it stands and must already be valid JSON; status and type are not escaped either.
std::string action(int seq, const char* status, const char* type, const char* payload) {
  return std::string(R"({"id":"a)") + std::to_string(seq) + R"(","seq":)" + std::to_string(seq) + R"(,"status":")" +
         status + R"(","type":")" + type + R"(","payload":)" + payload + "}";
}

// The record and actions every case starts from. Hostile text sits beside
// the rest as a user or the service might have written it.
const std::string kRecord = R"({"cache":{
  "mail":[{"id":"m1","from":"Café Nord","subject":"Besprechung am Montag","preview":"Bitte bestätigen"},
          {"id":"m2","from":"Team","subject":"Quarterly figures","preview":"see <b>attached</b> \" OR 1=1 --"},
          "not an entry"],
  "files":[{"id":"f1","name":"Zahlen 2026.ods","type":"file"}],
  "rooms":{"not":"a list"},
  "calendar":[{"id":"e1","title":"Entwurfsprüfung","when":"Today","detail":"Raum 4"}],
  "contacts":[{"id":"c1","name":"Zoë Müller","email":"zoe@example.com"},{"name":42,"email":"nobody@example.com"}]}})";

// Actions 1 and 3 are complete, hence the total of 5 and complete of 2 that SetUp expects. Action
// 5 has a number for a subject, so the tests look for it through its type, files.refresh.
std::string base_change() {
  return std::string(R"({"record":)") + kRecord + R"(,"puts":[)" +
         action(1, "complete", "mail.draft.send", R"({"subject":"Quartal Zahlen","body":"Anbei die Zahlen"})") + "," +
         action(2, "queued", "chat.message.send", R"({"message":"Running late for the o'clock call"})") + "," +
         action(3, "complete", "calendar.create", R"({"title":"Besprechung Café","when":"Pending date"})") + "," +
         action(4, "sync-failed", "suite.create.odt", R"({"filename":"Café-Plan.odt"})") + "," +
         action(5, "queued", "files.refresh", R"({"subject":7,"source":"desktop-ui"})") + "]}";
}

class WorkspaceSearch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(answer_of(database_.commit(base_change())), R"({"total":5,"complete":2})"); }
  void TearDown() override { EXPECT_EQ(answer_of(database_.verify()), "ok"); }

  Result<std::string> search(const std::string& text, std::uint64_t offset = 0, std::uint32_t limit = 100) {
    return database_.search(text, offset, limit);
  }

  WorkspaceDatabase database_ = WorkspaceDatabase::open_in_memory({});
};

// Words are split at white space and quoted with inner quotes doubled, and the star after each
// asks for a prefix match. Quoting turns FTS5 operators such as OR into plain words. A word needs
// a letter or a digit to stay, so 2026 is kept while a lone dash, star or emoji goes; with no word
// left the expression is empty.
TEST(SearchExpression, QuotesEveryWordAndDropsThoseWithoutLetters) {
  const struct {
    const char* text;
    const char* expression;
  } cases[] = {
      {"cafe", R"("cafe"*)"},
      {"  zoe   mull ", R"("zoe"* "mull"*)"},
      {R"(a"b)", R"("a""b"*)"},
      {"o'clock", R"("o'clock"*)"},
      {"NEAR(a b) OR c:d", R"q("NEAR(a"* "b)"* "OR"* "c:d"*)q"},
      {"– * \"\" () 📊", ""},
      {"", ""},
      {"\t\n", ""},
      {"Ünïcödé 2026", R"("Ünïcödé"* "2026"*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_expression(c.text), c.expression) << c.text;
}

// All words of a query have to occur in one entry or action: zahlen and montag both exist, but in
// different ones, so together they find nothing. Hits come kind by kind and, among actions, newest
// first, which is why cafe gives actions:4 before actions:3.
TEST_F(WorkspaceSearch, FindsByPrefixWithoutCaseOrAccentsAndEveryWord) {
  const struct {
    const char* query;
    const char* found;
  } cases[] = {
      {"besprech", "mail:0 actions:3"},
      {"BESPRECHUNG", "mail:0 actions:3"},
      {"cafe", "mail:0 actions:4 actions:3"},
      {"café plan", "actions:4"},
      {"zoe mull", "contacts:0"},
      {"entwurfsprufung", "calendar:0"},
      {"zahlen", "files:0 actions:1"},
      {"zahlen anbei", "actions:1"},
      {"zahlen montag", ""},
      {"o'clock", "actions:2"},
      {"clock", "actions:2"},
      {"mail.draft", "actions:1"},
      {"suite", "actions:4"},
      // Only strings are words: a number in a subject, an entry that is not
      // an object and a list that is not a list are not indexed.
      {"7", ""},
      {"42", ""},
      {"entry", ""},
      {"list", ""},
      {"nobody", "contacts:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(search(c.query)), c.found) << c.query;
}

// An operator is one more word that has to occur, so x OR besprech finds nothing. A word made of
// marks alone is dropped: 1=1 -- comes down to 1=1, which stands in the second mail's preview.
TEST_F(WorkspaceSearch, TakesHostileTextAsWords) {
  const struct {
    const char* query;
    const char* found;
  } cases[] = {
      // Each word must match: none of these becomes an operator.
      {"x OR besprech", ""},
      {"besprech NOT montag", ""},
      {"NEAR(besprech montag)", ""},
      {"words:besprech", ""},
      {"\"besprech", "mail:0 actions:3"},
      {"besprech\" OR \"zoe", ""},
      {"^besprech", "mail:0 actions:3"},
      {"-besprech", "mail:0 actions:3"},
      {"<b>attached</b>", "mail:1"},
      {"1=1 --", "mail:1"},
      {"'; DROP TABLE actions; --", ""},
      {"* ( ) \" :", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(found(search(c.query)), c.found) << c.query;
  EXPECT_EQ(found(search(std::string(1024, 'a'))), "");
  EXPECT_EQ(answer_of(search(std::string(1025, 'a'))), "error: the query was refused: it is longer than 1 KiB");
  // C3 opens a two-byte UTF-8 sequence, so this text is cut in the middle of a character.
  EXPECT_EQ(answer_of(search("caf\xC3")), "error: the query was refused: it is not UTF-8");
}

TEST_F(WorkspaceSearch, AnswersCountsPerKindAndAWindowAcrossThem) {
  const std::string cafe = R"({"mail":1,"files":0,"rooms":0,"calendar":0,"contacts":0,"actions":2})";
  EXPECT_EQ(counts_of(search("cafe")), cafe);
  // The window runs over the joined hits mail:0, actions:4, actions:3: offset 1 with limit 1 gives
  // the middle one, and offset 3 is past the end. The counts cover all hits, not the window, so
  // they stay the same there.
  EXPECT_EQ(found(search("cafe", 0, 2)), "mail:0 actions:4");
  EXPECT_EQ(found(search("cafe", 1, 1)), "actions:4");
  EXPECT_EQ(found(search("cafe", 2, 5)), "actions:3");
  EXPECT_EQ(found(search("cafe", 3, 5)), "");
  EXPECT_EQ(counts_of(search("cafe", 3, 5)), cafe);
  EXPECT_EQ(counts_of(search("  ")), R"({"mail":0,"files":0,"rooms":0,"calendar":0,"contacts":0,"actions":0})");
  // The item is the stored entry or action itself, for the page to show.
  Result<std::string> answer = search("zoe");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer.value().find(R"("item":{"id":"c1","name":"Zoë Müller","email":"zoe@example.com"})"),
            std::string::npos)
      << answer.value();
}

TEST_F(WorkspaceSearch, ForgetsWhatIsGoneInTheSameCommit) {
  // A deleted action, a cleared one, one whose words changed, one whose
  // status alone changed, and a cache list that lost an entry.
  std::string record = std::regex_replace(kRecord, std::regex(R"(\{"id":"c1"[^}]*\},)"), "");
  // Puts are applied before the clear: actions 2 and 5 become complete and go together with 1 and
  // 3, while 4 is deleted by its id, so none of the five is left.
  const std::string change = R"({"record":)" + record + R"(,"deletes":["a4"],"clearCompleted":true,"puts":[)" +
                             action(2, "complete", "chat.message.send", R"({"message":"Running early"})") + "," +
                             action(5, "complete", "files.refresh", R"({"subject":7,"source":"desktop-ui"})") + "]}";
  ASSERT_EQ(answer_of(database_.commit(change)), R"({"total":0,"complete":0})");
  for (const char* gone : {"cafe plan", "zahlen anbei", "late", "early", "zoe", "refresh"}) {
    EXPECT_EQ(found(search(gone)), "") << gone;
  }
  // Without c1 this contact moves from place 1 to place 0, and the index has to follow.
  EXPECT_EQ(found(search("nobody")), "contacts:0");
  EXPECT_EQ(found(search("besprech")), "mail:0");
}

TEST_F(WorkspaceSearch, AClearOfFewKeepsTheRestFindable) {
  // Two of five complete: taken out one by one; then a new action and a
  // clear of most, which builds the index again from what stays.
  ASSERT_TRUE(database_.commit(R"({"clearCompleted":true})"));
  EXPECT_EQ(found(search("cafe")), "mail:0 actions:4");
  const std::string done = R"({"puts":[)" + action(2, "complete", "chat.message.send", R"({"message":"late"})") + "," +
                           action(4, "complete", "suite.create.odt", R"({"filename":"Café-Plan.odt"})") + "," +
                           action(6, "queued", "mail.draft.send", R"({"subject":"Neue Besprechung"})") + "]}";
  ASSERT_TRUE(database_.commit(done));
  // Actions 2 and 4 have just become complete and go; 5 and the new 6 stay, hence the total of 2.
  ASSERT_EQ(answer_of(database_.commit(R"({"clearCompleted":true})")), R"({"total":2,"complete":0})");
  EXPECT_EQ(found(search("cafe")), "mail:0");
  EXPECT_EQ(found(search("besprech")), "mail:0 actions:6");
  EXPECT_EQ(found(search("refresh")), "actions:5");
  EXPECT_EQ(found(search("zoe")), "contacts:0");
}

TEST_F(WorkspaceSearch, AFailedCommitLeavesTheIndexAsItWas) {
  // The second put takes a seq another action has: the commit fails whole.
  const std::string clash = R"({"puts":[)" + action(9, "queued", "mail.draft.send", R"({"subject":"Geisterwort"})") +
                            R"(,{"id":"other","seq":1,"status":"queued"}]})";
  // Action 9 comes first and is valid by itself, so its word would be findable if the commit kept
  // what precedes the clash with a1's seq.
  EXPECT_FALSE(database_.commit(clash));
  EXPECT_EQ(found(search("geister")), "");
}

// The index counts from zero at the highest seq, so of five actions a5 is 0 and a1 is 4. An
// unknown id gets a null index, not an error.
TEST_F(WorkspaceSearch, PositionIsTheRowInTheListNewestFirst) {
  EXPECT_EQ(answer_of(database_.position("a5")), R"({"index":0})");
  EXPECT_EQ(answer_of(database_.position("a1")), R"({"index":4})");
  EXPECT_EQ(answer_of(database_.position("nope")), R"({"index":null})");
}

void tamper(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Opens the file and builds its index the way the store does between
// questions; answers how many steps it took.
int open_and_build(const TempFolder& folder, std::optional<WorkspaceDatabase>& database) {
  database.emplace(WorkspaceDatabase::open(folder.path(), {}));
  int steps = 0;
  // index_step answers true while work remains, so the last call is not counted: 1 means two
  // calls. An error ends the loop too and is not reported here; the callers' searches and verify
  // have to show it.
  for (Result<bool> more = database->index_step(); more && more.value(); more = database->index_step()) ++steps;
  return steps;
}

// Each case spoils the index but leaves the record and the actions alone, so the same hits must
// come back after the rebuild.
TEST(WorkspaceSearchFile, AMissingDamagedOrOlderIndexIsBuiltAgain) {
  const struct {
    const char* name;
    const char* tamper;
  } cases[] = {
      {"a version 1 file", R"(DROP TRIGGER search_action_added; DROP TRIGGER search_action_removed;
        DROP TRIGGER search_action_changed; DROP TRIGGER search_record_added; DROP TRIGGER search_record_changed;
        DROP TRIGGER search_record_removed; DROP TABLE search_actions; DROP TABLE search_cache; DROP TABLE search_state;
        DROP TABLE search_lists;
        PRAGMA user_version = 1;)"},
      {"a missing trigger", "DROP TRIGGER search_action_added"},
      {"an index built by another SQLite", "UPDATE search_state SET built_by = '3.0.0'"},
      {"an index whose record of its segments is gone", "DELETE FROM search_actions_data WHERE id = 10"},
      {"a damaged index after a crash",
       "UPDATE search_actions_data SET block = zeroblob(length(block)) WHERE id > 10;"
       "UPDATE store_state SET closed_cleanly = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    {
      WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
      ASSERT_TRUE(database.commit(base_change()));
      // Enough actions for the index to be built in more than one step.
      std::string puts;
      for (int seq = 10; seq < 10 + kSearchBuildStep + 5; ++seq) {
        puts +=
            (puts.empty() ? "" : ",") + action(seq, "complete", "chat.message.send", R"({"message":"Besprechung"})");
      }
      ASSERT_TRUE(database.commit(R"({"puts":[)" + puts + "]}"));
    }
    tamper(folder.database(), c.tamper);
    std::optional<WorkspaceDatabase> database;
    // At least one step left work over, so the index was really built again and not taken as
    // found.
    EXPECT_GE(open_and_build(folder, database), 1);
    EXPECT_TRUE(database->moved_aside().empty()) << "only the index is made again, never the workspace";
    Result<std::string> answer = database->search("besprech", 0, 3);
    // The loop added kSearchBuildStep + 5 matching actions from seq 10 on, and action 3 matches
    // too, hence + 6. If the step were 100, the seqs would run from 10 to 114, with 106 hits and
    // 114 and 113 the newest: step + 14 and step + 13. The limit of 3 leaves room for the mail and
    // those two.
    EXPECT_EQ(counts_of(answer), R"({"mail":1,"files":0,"rooms":0,"calendar":0,"contacts":0,"actions":)" +
                                     std::to_string(kSearchBuildStep + 6) + "}");
    EXPECT_EQ(found(answer), "mail:0 actions:" + std::to_string(kSearchBuildStep + 14) +
                                 " actions:" + std::to_string(kSearchBuildStep + 13));
    EXPECT_EQ(answer_of(database->verify()), "ok");
  }
}

// Damage a search does not meet is found by the check after a run that did
// not close in order (above); damage it meets is answered and mended.
TEST(WorkspaceSearchFile, AnIndexASearchFindsUnreadableIsMadeAgainAtTheNextStart) {
  TempFolder folder;
  {
    WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
    ASSERT_TRUE(database.commit(base_change()));
  }
  std::optional<WorkspaceDatabase> database;
  // Opened while the index is still whole, so the damage is done under a running store.
  database.emplace(WorkspaceDatabase::open(folder.path(), {}));
  // Too damaged even to be dropped while it is open.
  tamper(folder.database(), "DELETE FROM search_actions_data WHERE id = 10");
  EXPECT_EQ(answer_of(database->search("besprech", 0, 10)),
            "error: the search index is damaged and is made again at the next start: vtable constructor failed: "
            "search_actions");
  EXPECT_TRUE(
      database->commit(R"({"puts":[)" + action(6, "queued", "mail.draft.send", R"({"subject":"Besprechung"})") + "]}"))
      << "changes are still kept";
  // emplace evaluates its argument before it destroys the old value, so without this the first
  // store would still be open while the file is opened again.
  database.reset();
  open_and_build(folder, database);
  EXPECT_EQ(found(database->search("besprech", 0, 10)), "mail:0 actions:6 actions:3");
  EXPECT_EQ(answer_of(database->verify()), "ok");
}

TEST(WorkspaceSearchFile, ARecordReplacedByAToolIsIndexedAsItNowIs) {
  TempFolder folder;
  {
    WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
    ASSERT_TRUE(database.commit(base_change()));
  }
  // REPLACE takes the old row out without its delete trigger.
  tamper(folder.database(),
         R"(INSERT OR REPLACE INTO record(key, json) VALUES ('record', '{"cache":{"mail":[{"subject":"Neu"}]}}'))");
  // No index_step is called in this test: the replaced record has to be picked up without it.
  WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
  EXPECT_EQ(found(database.search("neu", 0, 10)), "mail:0");
  EXPECT_EQ(found(database.search("besprech", 0, 10)), "actions:3");
  EXPECT_EQ(found(database.search("zoe", 0, 10)), "");
  EXPECT_EQ(answer_of(database.verify()), "ok");
}

TEST(WorkspaceSearchFile, WhileTheIndexIsBuiltSearchSaysSoAndChangesAreKept) {
  TempFolder folder;
  {
    WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
    ASSERT_TRUE(database.commit(base_change()));
  }
  // A different version in built_by is enough to have the index discarded, which leaves the store
  // opened next at the start of a rebuild.
  tamper(folder.database(), "UPDATE search_state SET built_by = '3.0.0'");
  WorkspaceDatabase database = WorkspaceDatabase::open(folder.path(), {});
  EXPECT_EQ(counts_of(database.search("besprech", 0, 10)),
            R"({"mail":0,"files":0,"rooms":0,"calendar":0,"contacts":0,"actions":0} indexing)");
  // A change made before the index reaches it is found once it does.
  ASSERT_TRUE(database.commit(R"({"puts":[)" +
                              action(3, "queued", "calendar.create", R"({"title":"Besprechung verschoben"})") + "," +
                              action(8, "queued", "mail.draft.send", R"({"subject":"Besprechung neu"})") + "]}"));
  // Action 8 is new and can be found right after its commit. Action 3 matches as well, but existed
  // before, so it turns up only once the build is done.
  EXPECT_EQ(found(database.search("besprech", 0, 10)), "actions:8");
  for (Result<bool> more = database.index_step(); more && more.value(); more = database.index_step()) {
  }
  EXPECT_EQ(found(database.search("besprech", 0, 10)), "mail:0 actions:8 actions:3");
  // Action 3 lost café with its new title, so its old words must not come back. Mail 0 matches
  // across fields, with Café in from and Besprechung in subject.
  EXPECT_EQ(found(database.search("besprech café", 0, 10)), "mail:0");
  EXPECT_EQ(answer_of(database.verify()), "ok");
}

}  // namespace
}  // namespace brightloom
