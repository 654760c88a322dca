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
// One call's memory is bounded too, because a single statement can otherwise take gigabytes
// in one step, between two checks of the time limit:
//   - SQLite's own length limit on every string and blob (max_value_bytes), so that
//     hex(zeroblob(400000000)) fails before it allocates, and the SQL text is limited
//     (max_sql_bytes): parsing a long IN or VALUES list takes about 140 bytes per byte of text;
//   - sorts, DISTINCT, UNION, window partitions and the queues of recursive queries spill to
//     temporary files past the connection's small page cache instead of growing in memory;
//   - what SQLite allocates for the statements of all calls running at once (the values of the
//     row being read and those it is made from, sorters, aggregates such as json_group_array,
//     which grow without regard to the length limit, and parse trees) is counted allocation by
//     allocation against one share of max_memory, before anything is copied into the answer.
//     Before each step a call makes sure of room for as much as its largest step so far took,
//     waiting up to budget_wait for the other calls to give theirs back (kBusy after that); an
//     allocation inside a step that finds the share used up fails the statement (kBusy), and
//     one past max_memory for the call alone fails it (kInvalidInput). Were SQLite started
//     before its allocator could be wrapped, the growth of SQLite's memory in the whole
//     process is checked every 100 virtual machine steps instead;
//   - printf and format refuse, before they start, a %c repeated more often than the length
//     limit allows: SQLite produces it character by character in one step that nothing can
//     interrupt (900 million repeats take seconds), only to return NULL at the end. Any other
//     output beyond the length limit fails with the length error instead of becoming NULL.
//
// The answer is bounded in total too. It is written as JSON text while the rows are read, into
// pieces of memory of its own (no document, no second copy), and those pieces count against
// one budget shared by every answer of the reader, which is the whole engine's: an answer
// being built or still being sent holds its share until it is destroyed. A small answer takes
// a piece at a time; one that outgrows kRawSqlSmallAnswer takes the rest of its cap
// (max_bytes) at once, so that answers never hold parts of the budget while each waits for
// the others' (every one of them would time out). When the budget cannot give within
// budget_wait, the call fails with kBusy; the time spent waiting for it does not count against
// the statement's time limit.
//
// RawSqlReader is held by std::shared_ptr and is thread-safe: each call takes its own
// connection from the reader's small pool; when all are busy for queue_wait, the call fails
// with kBusy.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include <nlohmann/json_fwd.hpp>
#include "glimmerbox/base/task.h"

namespace glimmerbox::db {

class DatabaseManager;
class Pool;

// The largest LIMIT a raw SELECT may ask for.
inline constexpr std::uint64_t kRawSqlMaxRows = 10000;

// The size of the pieces an answer's text is written into, and how much an answer takes a
// piece at a time before it must take the rest of its cap at once, bytes.
inline constexpr std::size_t kRawSqlAnswerPiece = 1024 * 1024;
inline constexpr std::size_t kRawSqlSmallAnswer = 8 * kRawSqlAnswerPiece;

struct RawSqlLimits {
  std::uint64_t max_rows = kRawSqlMaxRows;              // more rows fail the query
  std::size_t max_bytes = 64 * 1024 * 1024;             // the answer's JSON text, bytes
  // What all answers being written or sent may hold at once, bytes: one answer at its cap and
  // room for others beside it. With SQLite's memory for the statements of all calls
  // (max_memory) and the connections' page caches (2 MB each, SQLite's default) it makes the
  // most raw SQL can hold: 120 + 48 + 8 MiB, under 200 MB.
  std::size_t answer_budget = 120 * 1024 * 1024;
  std::chrono::milliseconds budget_wait{5000};          // for the budget, then kBusy
  std::chrono::milliseconds time_limit{10000};          // then the statement is interrupted
  std::uint32_t max_connections = 4;                    // statements that may run at once
  std::chrono::milliseconds queue_wait{5000};           // for a free connection, then kBusy
  // The longest string or blob a statement may make or read, bytes; at most max_bytes, since a
  // longer value could never be answered.
  std::int32_t max_value_bytes = 16 * 1024 * 1024;
  std::int32_t max_sql_bytes = 128 * 1024;              // the statement's text, bytes
  // What SQLite may hold for the statements of all calls at once, and so for one, bytes. A value
  // as long as max_value_bytes read row after row takes about two and a half times its length
  // (the row before, what it is made from, the new value), so one call can read such rows.
  std::int64_t max_memory = 48 * 1024 * 1024;
};

// The read guard of the endpoint. A text whose first word (after comment lines starting with
// "--" are dropped and the rest upper-cased) begins with SELECT must contain LIMIT, and the
// number right after the last LIMIT, when there is one that fits 64 bits, must be at most
// 10000. Refusals are kInvalidInput with the endpoint's messages. Other statements pass: the
// reader itself keeps them to reads. Pure; any thread.
[[nodiscard]] base::Result<void> check_raw_sql_limit(std::string_view query);

// Memory that answers may hold at once. Thread-safe; take() blocks (blocking pool only).
class RawSqlAnswerBudget {
 public:
  explicit RawSqlAnswerBudget(std::size_t total_bytes);
  RawSqlAnswerBudget(const RawSqlAnswerBudget&) = delete;
  RawSqlAnswerBudget& operator=(const RawSqlAnswerBudget&) = delete;

  // Takes `bytes` (at most total()), waiting up to `wait` for answers to give theirs back;
  // false when they did not in time.
  [[nodiscard]] bool take(std::size_t bytes, std::chrono::milliseconds wait);
  // Takes `bytes` only if they are free now; never waits (safe inside SQLite's allocator).
  [[nodiscard]] bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes);

  [[nodiscard]] std::size_t total() const { return total_; }
  [[nodiscard]] std::size_t in_use() const;

 private:
  struct State;
  const std::size_t total_;
  std::unique_ptr<State> state_;
};

// One answer's JSON text (an array of row objects), in pieces, and its share of the budget,
// given back when the answer is destroyed. Move-only.
class RawSqlAnswer {
 public:
  RawSqlAnswer();
  RawSqlAnswer(RawSqlAnswer&&) noexcept;
  RawSqlAnswer& operator=(RawSqlAnswer&&) noexcept;
  ~RawSqlAnswer();

  [[nodiscard]] std::size_t size() const;  // bytes of text
  [[nodiscard]] std::size_t piece_count() const;
  [[nodiscard]] std::string_view piece(std::size_t index) const;  // in order; none is empty
  [[nodiscard]] std::string text() const;                          // the pieces joined
  [[nodiscard]] std::size_t reserved() const;                      // its share of the budget, bytes
  // Piece `index` has been sent: its memory and its share go back at once (a slow reader then
  // holds only what it has not read yet). Reading it afterwards gives an empty view.
  void release_piece(std::size_t index);

  struct Impl;
  explicit RawSqlAnswer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct RawSqlAnswerOptions {
  // Applied to every text value before it is written: the new text, or none to keep it. The
  // engine writes its timestamps in local time this way. Called on the blocking pool.
  std::function<std::optional<std::string>(std::string_view)> rewrite_text;
};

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
  // "raw SQL result exceeds ..." past the row or byte cap; kInvalidInput "raw SQL text
  // exceeds N bytes", "raw SQL value exceeds N bytes ..." and "raw SQL query exceeded its
  // memory limit of N bytes"; kTimeout "raw SQL query exceeded its time limit of N ms"; kBusy
  // "raw SQL is busy: ..." when no connection became free within queue_wait.
  // kBusy "raw SQL answers in flight hold ..." when the budget did not give in time, and "raw
  // SQL statements running at once hold ..." when SQLite's share for the statements did not.
  [[nodiscard]] base::Task<base::Result<nlohmann::json>> execute(std::string sql);

  // The same rows as JSON text, written compact in the JSON library's form (members in that
  // order, strings escaped as it escapes them, numbers as it writes them), so that parsing it
  // gives what execute() returns (execute() is this, parsed).
  [[nodiscard]] base::Task<base::Result<RawSqlAnswer>> answer(std::string sql, RawSqlAnswerOptions options = {});

  [[nodiscard]] const RawSqlAnswerBudget& budget() const { return *budget_; }
  // SQLite's share for the statements (max_memory); in use only while calls run.
  [[nodiscard]] const RawSqlAnswerBudget& statement_budget() const;

  void close();  // later calls fail with pool_closed()
  // The engine is stopping: the statements running now end at once, and they and every later
  // call fail with kUnavailable "raw SQL query was interrupted: the engine is stopping". A
  // caller's query must never hold a stop for its time limit. Any thread.
  void interrupt();
  // The reader's own connections, for the database's close to wait on.
  [[nodiscard]] const std::shared_ptr<Pool>& pool() const { return pool_; }

  struct StatementShare;  // the statements' share and what the last call's steps took (raw_sql.cpp)

 private:
  std::shared_ptr<Pool> pool_;
  RawSqlLimits limits_;
  std::shared_ptr<RawSqlAnswerBudget> budget_;
  std::shared_ptr<StatementShare> statements_;
  std::shared_ptr<std::atomic<bool>> stopping_;  // set by interrupt(); shared with running calls
};

}  // namespace glimmerbox::db
