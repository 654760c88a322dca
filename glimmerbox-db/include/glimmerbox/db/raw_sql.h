#pragma once
// Running a caller's own SQL against the recording database and returning its rows as JSON,
// for the raw-SQL endpoint and the activity summary.
//
// The text comes from outside the program (tools, pipes, the web page), so it runs on
// connections of its own that cannot change anything:
//   - opened read-only, with "PRAGMA query_only = ON";
//   - an authorizer that allows reading only: no INSERT, UPDATE, DELETE, DDL, ATTACH or
//     DETACH, transaction control, ANALYZE, REINDEX or pragma other than a short list of
//     read-only ones (and those without a value to set); the functions load_extension,
//     jieba_dict (which loads files into the segmenter) and fts3_tokenizer are refused, and
//     extension loading is switched off on the connection;
//   - exactly one statement, which SQLite must report as read-only (sqlite3_stmt_readonly);
//   - a cap on the rows and on the bytes collected, and a time limit after which the running
//     statement is interrupted.
// A SELECT sent by the endpoint must also pass check_raw_sql_limit first.
//
// RawSqlReader is held by std::shared_ptr and is thread-safe: each call takes its own
// connection from the reader's small pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json.h"  // nlohmann::json
#include "glimmerbox/base/task.h"

namespace glimmerbox::db {

class DatabaseManager;
class Pool;

// The largest LIMIT a raw SELECT may ask for.
inline constexpr std::uint64_t kRawSqlMaxRows = 10000;

struct RawSqlLimits {
  std::uint64_t max_rows = kRawSqlMaxRows;              // more rows fail the query
  std::size_t max_bytes = 64 * 1024 * 1024;             // column names and values collected, bytes
  std::chrono::milliseconds time_limit{10000};          // then the statement is interrupted
  std::uint32_t max_connections = 4;                    // statements that may run at once
};

// The read guard of the endpoint. A text whose first word (after comment lines starting with
// "--" are dropped and the rest upper-cased) begins with SELECT must contain LIMIT, and the
// number right after the last LIMIT, when there is one that fits 64 bits, must be at most
// 10000. Refusals are kInvalidInput with the endpoint's messages. Other statements pass: the
// reader itself keeps them to reads. Pure; any thread.
[[nodiscard]] base::Result<void> check_raw_sql_limit(std::string_view query);

class RawSqlReader {
 public:
  // The reader of `db`'s database file: its own read-only connections, opened as needed.
  [[nodiscard]] static base::Task<base::Result<std::shared_ptr<RawSqlReader>>> connect(const DatabaseManager& db,
                                                                                      RawSqlLimits limits = {});
  RawSqlReader(std::shared_ptr<Pool> pool, RawSqlLimits limits);
  ~RawSqlReader();

  // Runs `sql` (exactly one read-only statement; white space and comments around it are
  // fine, an empty text gives no rows) and returns a JSON array with one object per row, in
  // row order. Each object maps column names, sorted by their bytes, to values (a later
  // column of the same name wins): INTEGER as an integer, TEXT as a string ("" when not
  // UTF-8), REAL as a number (0 when infinite), BLOB as null. A NULL takes the zero value of
  // its column's declared type (integer 0, text "", real 0.0) and is null for an expression
  // or a declared type such as BOOLEAN, DATE or TIMESTAMP.
  // Errors: SQLite's for a failing statement; kPermissionDenied "raw SQL may only read: ..."
  // for a refused statement; kInvalidInput "raw SQL must be a single statement"; kInvalidInput
  // "raw SQL result exceeds ..." past the row or byte cap; kTimeout "raw SQL query exceeded
  // its time limit of N ms".
  [[nodiscard]] base::Task<base::Result<nlohmann::json>> execute(std::string sql);

  void close();  // later calls fail with pool_closed()

 private:
  std::shared_ptr<Pool> pool_;
  RawSqlLimits limits_;
};

}  // namespace glimmerbox::db
