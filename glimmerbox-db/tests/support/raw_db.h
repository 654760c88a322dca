#pragma once
// Test helpers over a raw SQLite handle, for tests below the pool layer: a database opened with
// the program's extensions (sqlite-vec and the "simple" tokenizer, registered as auto
// extensions), and small text views of query results.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/db/extensions.h"

namespace glimmerbox::test {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// A new database (in memory unless a file is named) with foreign keys on and, for a file, the
// WAL journal; not migrated.
inline Db open_database(const std::string& path = ":memory:") {
  auto registered = db::register_auto_extensions();
  EXPECT_TRUE(registered.has_value()) << registered.error().message;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  EXPECT_EQ(rc, SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr),
            SQLITE_OK);
  return db;
}

// Runs statements; returns "ok" or SQLite's message.
inline std::string exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "ok";
  std::string message = error ? error : "unknown error";
  sqlite3_free(error);
  return message;
}

// Every row of one query as its columns joined by '|' (NULL written as "NULL").
inline std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      if (i > 0) row += '|';
      const auto* text = sqlite3_column_text(statement, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return out;
}

// The rows of a query joined by ','.
inline std::string value(sqlite3* db, const std::string& sql) {
  std::string joined;
  for (const auto& row : rows(db, sql)) joined += (joined.empty() ? "" : ",") + row;
  return joined;
}

// The element index keeps no per-row table (columnsize=0), so the rows it really holds are read
// from its terms: a per-connection vocabulary table over it, created on first use. An element
// whose text has no token at all would not show, which no test writes.
inline constexpr const char* kCreateIndexedElementsView =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.elements_fts_instances USING fts5vocab(main, elements_fts, instance)";
inline constexpr const char* kIndexedElementIds = "SELECT DISTINCT doc FROM temp.elements_fts_instances ORDER BY doc";

// The ids of the elements the full-text index holds, joined by ','.
inline std::string indexed_element_ids(sqlite3* db) {
  EXPECT_EQ(exec(db, kCreateIndexedElementsView), "ok");
  return value(db, kIndexedElementIds);
}

// SQL text with every run of blanks folded into one space and none at the ends.
inline std::string normalise_blanks(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace glimmerbox::test
