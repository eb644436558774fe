#include "workspace_search.h"

#include <glib.h>

#include <initializer_list>

namespace brightloom {
namespace {

// The index keeps no copy of the words it indexes (content=''): the texts
// are in the actions already, and a copy would add a third to the file. So
// a row leaves the index by naming again the words it went in with, worked
// out by the same expressions from the same stored JSON (for a cached
// entry, the JSON kept in search_entries). The tokenizer folds case and
// drops diacritics, so "cafe" finds "Café". The actions and the cache are
// indexed apart: a clear that builds the actions' index again leaves the
// cache's alone.
constexpr const char* kCreateIndex =
    "CREATE VIRTUAL TABLE search_actions USING fts5(words, content='', tokenize='unicode61 remove_diacritics 2');\n"
    "CREATE VIRTUAL TABLE search_cache USING fts5(words, content='', tokenize='unicode61 remove_diacritics 2');\n";

// What the index holds: every action whose seq is at least actions_from
// (the index is built from the newest down, behind the page's work, after
// an upgrade or a repair), and the cached lists when cache_indexed is 1.
// An index made beside no actions and no record holds all there is.
// The triggers keep exactly that true. bulk is 1 only inside a commit that
// removes most of the actions, which then builds the index again instead of
// taking the rows out one by one (see WorkspaceDatabase::commit); it is
// never committed as 1. built_by is the SQLite that built the index: a
// newer one might split words differently, and so could not take out what
// an older one put in.
constexpr const char* kCreateState = R"sql(
CREATE TABLE search_state(id INTEGER PRIMARY KEY CHECK (id = 1), actions_from INTEGER NOT NULL,
  cache_indexed INTEGER NOT NULL, built_by TEXT NOT NULL, bulk INTEGER NOT NULL);
INSERT INTO search_state VALUES (1, (SELECT coalesce(max(seq), -1) + 1 FROM actions),
  NOT EXISTS (SELECT 1 FROM record WHERE key = 'record'), sqlite_version(), 0);
CREATE TABLE search_lists(n INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE search_entries(row INTEGER PRIMARY KEY, json TEXT NOT NULL);
INSERT INTO search_lists VALUES (1, 'mail'), (2, 'files'), (3, 'rooms'), (4, 'calendar'), (5, 'contacts');
)sql";

// A string member of a JSON text, or '' for anything else.
std::string text_at(std::string_view json, std::string_view path) {
  std::string p = "'" + std::string(path) + "'";
  std::string j(json);
  return "iif(json_type(" + j + ", " + p + ") = 'text', json_extract(" + j + ", " + p + "), '')";
}

std::string words_of(std::string_view json, std::initializer_list<std::string_view> paths) {
  std::string words;
  for (std::string_view path : paths) {
    if (!words.empty()) words += " || ' ' || ";
    words += text_at(json, path);
  }
  return words;
}

// An action's words: what it is and what the user wrote in it.
std::string action_words(std::string_view json) {
  return words_of(json, {"$.type", "$.payload.subject", "$.payload.body", "$.payload.message", "$.payload.title",
                         "$.payload.filename"});
}

// A cached entry's words, by its list (`lists.n`, see search_lists). The
// cached entries are kept apart as they were indexed (search_entries, by
// their row in the index): a search answers them without reading the whole
// record, and their words leave the index from there, whatever happened to
// the record meanwhile.
std::string entry_words(std::string_view entry) {
  return "CASE lists.n WHEN 1 THEN " + words_of(entry, {"$.from", "$.subject", "$.preview"}) + " WHEN 2 THEN " +
         words_of(entry, {"$.name"}) + " WHEN 3 THEN " + words_of(entry, {"$.name", "$.description"}) +
         " WHEN 4 THEN " + words_of(entry, {"$.title", "$.detail"}) + " ELSE " +
         words_of(entry, {"$.name", "$.email"}) + " END";
}

constexpr const char* kEntryRow = "-((lists.n << 32) + e.key + 1)";

// The entries of the cached lists of a record's JSON, as FROM and WHERE
// clauses over `lists` and `e`: only lists that are arrays, only entries
// that are objects (a stored record may hold anything a list once held).
std::string entries_of(std::string_view record) {
  std::string r(record);
  return " FROM search_lists AS lists, json_each(" + r + ", '$.cache.' || lists.name) AS e WHERE json_type(" + r +
         ", '$.cache.' || lists.name) = 'array' AND e.type = 'object'";
}

// The kept entries of the lists, as FROM and WHERE clauses over `lists` and
// `kept`.
constexpr const char* kKeptEntries =
    " FROM search_lists AS lists, search_entries AS kept"
    " WHERE kept.row BETWEEN -((lists.n + 1) << 32) AND -((lists.n << 32) + 1)";

std::string list_changed() {
  return " AND json_extract(OLD.json, '$.cache.' || lists.name) IS NOT json_extract(NEW.json, '$.cache.' || "
         "lists.name)";
}

constexpr const char* kActionsIndexed = "(SELECT actions_from FROM search_state WHERE bulk = 0)";
constexpr const char* kCacheIndexed = "(SELECT cache_indexed FROM search_state WHERE bulk = 0)";

std::string make_schema() {
  const std::string added = action_words("NEW.json");
  const std::string removed = action_words("OLD.json");
  std::string sql = kCreateIndex;
  sql += kCreateState;
  sql += "CREATE TRIGGER search_action_added AFTER INSERT ON actions WHEN NEW.seq >= " + std::string(kActionsIndexed) +
         " BEGIN INSERT INTO search_actions(rowid, words) VALUES (NEW.seq, " + added + "); END;\n";
  sql +=
      "CREATE TRIGGER search_action_removed AFTER DELETE ON actions WHEN OLD.seq >= " + std::string(kActionsIndexed) +
      " BEGIN INSERT INTO search_actions(search_actions, rowid, words) VALUES ('delete', OLD.seq, " + removed +
      "); END;\n";
  // A sync answer changes an action's status, not its words: the index is
  // left alone then.
  sql += "CREATE TRIGGER search_action_changed AFTER UPDATE OF seq, json ON actions WHEN OLD.seq IS NOT NEW.seq OR " +
         removed + " IS NOT " + added +
         " BEGIN INSERT INTO search_actions(search_actions, rowid, words) SELECT 'delete', OLD.seq, " + removed +
         " WHERE OLD.seq >= " + kActionsIndexed + "; INSERT INTO search_actions(rowid, words) SELECT NEW.seq, " +
         added + " WHERE NEW.seq >= " + kActionsIndexed + "; END;\n";
  // The cache is in the record, which a commit replaces whole: only the
  // lists that changed are indexed again. A record put in place of one that
  // went without its trigger (a tool's INSERT OR REPLACE) takes the place of
  // whatever is kept.
  const std::string forget_kept = "INSERT INTO search_cache(search_cache, rowid, words) SELECT 'delete', kept.row, " +
                                  entry_words("kept.json") + kKeptEntries;
  const std::string drop_kept = "DELETE FROM search_entries WHERE row IN (SELECT kept.row" + std::string(kKeptEntries);
  const std::string index_kept =
      "INSERT INTO search_cache(rowid, words) SELECT kept.row, " + entry_words("kept.json") + kKeptEntries;
  sql += "CREATE TRIGGER search_record_added AFTER INSERT ON record WHEN NEW.key = 'record' AND " +
         std::string(kCacheIndexed) + " BEGIN " + forget_kept + "; " + drop_kept +
         "); INSERT INTO search_entries(row, json) SELECT " + kEntryRow + ", e.value" + entries_of("NEW.json") + "; " +
         index_kept + "; END;\n";
  sql += "CREATE TRIGGER search_record_changed AFTER UPDATE OF json ON record WHEN NEW.key = 'record' AND " +
         std::string(kCacheIndexed) +
         " AND json_extract(OLD.json, '$.cache') IS NOT json_extract(NEW.json, '$.cache')" + " BEGIN " + forget_kept +
         list_changed() + "; " + drop_kept + list_changed() + "); INSERT INTO search_entries(row, json) SELECT " +
         kEntryRow + ", e.value" + entries_of("NEW.json") + list_changed() + "; " + index_kept + list_changed() +
         "; END;\n";
  sql += "CREATE TRIGGER search_record_removed AFTER DELETE ON record WHEN OLD.key = 'record' AND " +
         std::string(kCacheIndexed) + " BEGIN " + forget_kept + "; " + drop_kept + "); END;\n";
  return sql;
}

bool is_word_character(gunichar c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
    case G_UNICODE_PRIVATE_USE:
      return true;
    default:
      return false;
  }
}

}  // namespace

const std::string& search_schema() {
  static const std::string schema = make_schema();
  return schema;
}

const std::string& search_drop() {
  static const std::string drop =
      "DROP TRIGGER IF EXISTS search_action_added; DROP TRIGGER IF EXISTS search_action_removed;"
      " DROP TRIGGER IF EXISTS search_action_changed; DROP TRIGGER IF EXISTS search_record_added;"
      " DROP TRIGGER IF EXISTS search_record_changed; DROP TRIGGER IF EXISTS search_record_removed;"
      " DROP TABLE IF EXISTS search_actions; DROP TABLE IF EXISTS search_cache; DROP TABLE IF EXISTS search_state; "
      "DROP TABLE IF EXISTS search_lists; DROP TABLE IF EXISTS search_entries;"
      // What is left of an index taken out of the schema unread (its
      // tables' storage, now plain tables).
      " DROP TABLE IF EXISTS search_actions_data; DROP TABLE IF EXISTS search_actions_idx;"
      " DROP TABLE IF EXISTS search_actions_docsize; DROP TABLE IF EXISTS search_actions_config;"
      " DROP TABLE IF EXISTS search_cache_data; DROP TABLE IF EXISTS search_cache_idx;"
      " DROP TABLE IF EXISTS search_cache_docsize; DROP TABLE IF EXISTS search_cache_config;";
  return drop;
}

std::int64_t cache_row(int list, std::int64_t position) { return -((std::int64_t{list} << 32) + position + 1); }

std::int64_t cache_rows_from(int list) { return -(std::int64_t{list + 1} << 32); }

std::int64_t cache_rows_to(int list) { return cache_row(list, 0); }

const std::string& search_take_actions() {
  static const std::string sql = "INSERT INTO search_actions(rowid, words) SELECT seq, " + action_words("json") +
                                 " FROM actions WHERE seq >= ?1 AND seq < ?2";
  return sql;
}

const std::string& search_take_cache() {
  static const std::string sql =
      "DELETE FROM search_entries; INSERT INTO search_entries(row, json) SELECT " + std::string(kEntryRow) +
      ", e.value FROM record, search_lists AS lists, json_each(record.json, '$.cache.' || lists.name) AS e"
      " WHERE record.key = 'record' AND json_type(record.json, '$.cache.' || lists.name) = 'array'"
      " AND e.type = 'object'; INSERT INTO search_cache(rowid, words) SELECT kept.row, " +
      entry_words("kept.json") + kKeptEntries + ";";
  return sql;
}

std::string search_expression(std::string_view text) {
  std::string expression;
  const char* end = text.data() + text.size();
  const char* at = text.data();
  while (at < end) {
    gunichar c = g_utf8_get_char(at);
    if (g_unichar_isspace(c)) {
      at = g_utf8_next_char(at);
      continue;
    }
    const char* start = at;
    bool has_word_character = false;
    while (at < end && !g_unichar_isspace(c = g_utf8_get_char(at))) {
      has_word_character = has_word_character || is_word_character(c);
      at = g_utf8_next_char(at);
    }
    if (!has_word_character) continue;
    if (!expression.empty()) expression += ' ';
    expression += '"';
    for (const char* p = start; p < at; ++p) {
      if (*p == '"') expression += '"';
      expression += *p;
    }
    expression += "\"*";
  }
  return expression;
}

}  // namespace brightloom
