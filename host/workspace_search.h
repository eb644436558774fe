#pragma once

// The workspace's search index: two SQLite FTS5 tables, over the words of
// every stored action and of every entry of the cached lists, kept by
// triggers in the same transactions as the rows they index, and the query a user's text
// becomes. Only SQL text and the query's translation live here; the database
// (workspace_database.h) runs them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brightloom {

/// The kinds a search finds, in the order its answer lists them: the cached
/// lists by the name they have in the record's `cache`, then the actions.
inline constexpr std::array<std::string_view, 6> kSearchKinds = {"mail",     "files",    "rooms",
                                                                 "calendar", "contacts", "actions"};

/// The longest query a search takes, in bytes.
inline constexpr std::size_t kMaxSearchQuery = 1024;

/// The actions the index takes in per step while it is built behind the
/// page's work: about 50 ms of the worker's time.
inline constexpr int kSearchBuildStep = 2000;

/// The statements that make the index and its triggers in a database that
/// has the workspace's tables, in one script. The index starts empty, marked
/// as holding nothing yet (see kSearchState).
const std::string& search_schema();

/// Removes every object of the index, whatever is left of it.
const std::string& search_drop();

/// The index's row of an entry at `position` of the cached list `kind`
/// (mail is 1, ..., contacts 5): below zero, so that it never meets an
/// action's, whose row is its seq. Within a list, the newest entry (the
/// first) has the highest row.
std::int64_t cache_row(int list, std::int64_t position);

/// The first and last row of cached list `list`.
std::int64_t cache_rows_from(int list);
std::int64_t cache_rows_to(int list);

/// The insert that takes the actions from seq ?1 up to (not including) seq
/// ?2 into the index, and the statements (a script) that take in the whole
/// cache of the stored record, whose index must be empty.
const std::string& search_take_actions();
const std::string& search_take_cache();

/// The FTS5 query for what the user typed: each word, split at white space,
/// a phrase of its tokens with the last matched by prefix, all of them
/// required. The user's text is only ever inside double quotes (each of its
/// own doubled), so none of it is read as the query language's operators,
/// column names or NEAR groups. Words without a letter or digit find
/// nothing of their own and are left out; "" when no word is left.
std::string search_expression(std::string_view text);

}  // namespace brightloom
