#pragma once
// One SQLite connection, its prepared statements and the rows they return.
//
// Everything here blocks (SQLite does disk I/O and waits on locks): call it from the runtime's
// blocking pool (base::spawn_blocking, or Pool::run which does that for you), never from a
// runtime thread.
//
// Rows are read by column name. A column read as std::optional<T> is absent for NULL; read as a
// plain T, NULL becomes the zero value of T (0, 0.0, false, empty text, empty blob). A value is
// otherwise read only into a type it fits:
//   integers and bool   INTEGER only; a value outside the range of a narrower integer is an error
//   float, double       REAL only; an INTEGER is refused, so a query that may produce one (a
//                       SUM over integers, COALESCE(x, 0)) must say 0.0 or CAST(... AS REAL)
//   std::string         TEXT only
//   byte vectors        BLOB, or TEXT taken as its UTF-8 bytes
// Failures read "no column found for name: x" and "mismatched types; column "x" holds TEXT,
// expected INTEGER" or "mismatched types; column "x" holds 300, out of range for an unsigned 8-bit
// integer".

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace glimmerbox::db {

struct DeletedRecords;  // deletion.h

// The most values one statement may bind. Fixed below the library's build limit so that
// statements built from row lists (multi-row inserts) are chunked the same way everywhere.
inline constexpr int kMaxBoundValues = 32766;

// How to open a connection. Plain data; copies share nothing except the identity of an
// in-memory database (see `memory_name`).
struct ConnectOptions {
  // Parses "sqlite:" + path; the path after the prefix is used unchanged (no URI parameters are
  // interpreted, so a '?' or '#' in a file name is part of the name). ":memory:" is an in-memory
  // database shared by every connection opened from these options or their copies; it lasts
  // while at least one of them is open. Fails with
  // kInvalidInput "invalid connection string: ..." without the prefix or with an empty path.
  [[nodiscard]] static base::Result<ConnectOptions> parse(std::string_view url);

  std::string path;                                // file path, or ":memory:"
  // Set by parse() for ":memory:": the name of the shared in-memory database. Empty with
  // ":memory:" gives each connection its own private database, as SQLite does.
  std::string memory_name;
  std::chrono::milliseconds busy_timeout{5000};    // SQLite's wait on a locked database
  bool create_if_missing = false;                  // never truncates an existing file
  bool read_only = false;
  bool foreign_keys = true;                        // applied before `pragmas`
  // Run in order on every new connection as "PRAGMA name = value". Names must be identifiers
  // and values plain words or numbers (they become SQL text); anything else fails the open.
  std::vector<std::pair<std::string, std::string>> pragmas;
  std::size_t statement_cache_capacity = 100;      // prepared statements kept per connection
};

// The options of the recording database at `path`: "sqlite:" + path, busy time-out 5 s,
// foreign keys on, and the pragmas journal_mode=WAL, foreign_keys=ON, synchronous=NORMAL,
// cache_size=-64000 (KiB), mmap_size=268435456, temp_store=MEMORY, wal_autocheckpoint=4000.
// create_if_missing stays off.
[[nodiscard]] base::Result<ConnectOptions> database_connect_options(std::string_view path);

// The storage class of a column value in the current row.
enum class ValueType { kNull, kInteger, kReal, kText, kBlob };
std::string_view value_type_name(ValueType type);  // "NULL", "INTEGER", "REAL", "TEXT", "BLOB"

// The current row of a Statement; valid until the statement steps again or is reset. Not
// thread-safe (it is a view of the statement).
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // The value of `column` under the reading rules at the top of this file.
  template <class T>
  [[nodiscard]] base::Result<T> get(std::string_view column) const;
  // The same by position (0-based), for unnamed expressions such as COUNT(*).
  template <class T>
  [[nodiscard]] base::Result<T> get(int index) const;

  int column_count() const;
  std::string_view column_name(int index) const;
  ValueType type(int index) const;
  // Index of the first column named `column`; "no column found for name: x" otherwise.
  [[nodiscard]] base::Result<int> index_of(std::string_view column) const;

 private:
  template <class T>
  base::Result<T> decode(int index) const;

  std::int64_t int_at(int index) const;
  double real_at(int index) const;
  std::string text_at(int index) const;
  std::vector<std::uint8_t> bytes_at(int index) const;
  base::Error mismatch(int index, std::string_view expected) const;
  base::Error out_of_range(int index, int bits, bool is_signed) const;
  base::Error bad_index(int index) const;

  sqlite3_stmt* stmt_;
};

namespace detail {
struct StatementSlot;  // a cached statement of a connection; defined in connection.cpp

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct ResultValue;
template <class T>
struct ResultValue<base::Result<T>> {
  using type = T;
};
// T of a row mapping (const Row&) -> Result<T>.
template <class Map>
using Mapped = typename ResultValue<std::invoke_result_t<Map&, const Row&>>::type;

// Byte containers read from and bound as BLOBs (not std::string, which is text).
template <class T>
concept ByteVector = std::same_as<T, std::vector<std::uint8_t>> || std::same_as<T, std::vector<std::byte>>;
template <class T>
concept ByteSpan = std::same_as<T, std::span<const std::uint8_t>> || std::same_as<T, std::span<const std::byte>> ||
                   std::same_as<T, std::span<std::uint8_t>> || std::same_as<T, std::span<std::byte>>;
}  // namespace detail

// A prepared statement with numbered parameters (?1, ?2, ... or plain ? counted from 1).
// Binding never fails on the spot: the first bind error is kept and returned by the next
// step(), execute() or fetch. Binding after the statement has run resets it first, so one
// Statement can be bound and run many times. Move-only; not thread-safe; must not outlive the
// Connection that prepared it. A statement taken from the connection's cache goes back to it,
// reset, when destroyed.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `value` to parameter `index` (1-based): integers (int64 range), bool (0/1), float and
  // double, text (std::string, std::string_view, const char*), blobs (byte vectors and spans),
  // std::nullopt or nullptr for NULL, and std::optional of any of these (absent is NULL).
  template <class T>
  Statement& bind(int index, const T& value);
  // Binds the values to ?1, ?2, ... in order.
  template <class... Values>
  Statement& bind_all(const Values&... values);

  // Advances to the next row: true when a row is ready (read it through row()), false when the
  // statement has finished.
  [[nodiscard]] base::Result<bool> step();
  Row row() const { return Row(stmt_); }

  // Runs the statement to its end, ignoring rows; returns the number of rows it inserted,
  // updated or deleted (0 for statements that change no rows, such as SELECT or CREATE).
  [[nodiscard]] base::Result<std::uint64_t> execute();

  // Runs the statement and maps every row with `map`, a callable (const Row&) -> Result<T>.
  template <class Map>
  auto fetch_all(Map map) -> base::Result<std::vector<detail::Mapped<Map>>>;
  // The first row mapped, or nothing when there is no row.
  template <class Map>
  auto fetch_optional(Map map) -> base::Result<std::optional<detail::Mapped<Map>>>;
  // The first row mapped; "no rows returned by a query that expected to return at least one
  // row" (kNotFound) when there is none.
  template <class Map>
  auto fetch_one(Map map) -> base::Result<detail::Mapped<Map>>;

  // Ends the current run; bindings are kept.
  void reset();
  int parameter_count() const;
  std::string_view sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, detail::StatementSlot* slot);

  void prepare_for_bind();
  void keep_error(base::Error error);
  void bind_null(int index);
  void bind_int(int index, std::int64_t value);
  void bind_uint(int index, std::uint64_t value);
  void bind_real(int index, double value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, const void* data, std::size_t size);
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  detail::StatementSlot* slot_ = nullptr;  // null for a statement outside the cache
  std::optional<base::Error> bind_error_;  // first failed bind since the last run
  bool started_ = false;                   // stepped since the last reset
};

// One open SQLite connection (move-only RAII over sqlite3*). Not thread-safe: one thread at a
// time, which the pool guarantees by handing each connection to one holder. interrupt() is the
// exception: it may be called from any thread while another thread runs a statement.
class Connection {
 public:
  // Opens and configures a connection: extended result codes, busy time-out, the bound-value
  // limit, foreign keys, then the pragmas in order. Any failure closes the handle again.
  [[nodiscard]] static base::Result<Connection> open(const ConnectOptions& options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // closes (see close())

  // Closes this connection from a runtime thread without blocking it: the close (which may
  // checkpoint the WAL) runs on the runtime's blocking pool, or at once outside a runtime.
  static void close_in_background(Connection connection);

  // Runs one or more statements separated by ';', without parameters and ignoring rows.
  [[nodiscard]] base::Result<void> execute(std::string_view sql);
  // A prepared statement for the first statement of `sql` (anything but white space and
  // comments after it fails with kInvalidInput). Repeated SQL texts are served from a small
  // per-connection cache; a text already in use by a live Statement is prepared afresh.
  [[nodiscard]] base::Result<Statement> prepare(std::string_view sql);
  // The same without the cache, for statement texts that are built once (multi-row inserts).
  [[nodiscard]] base::Result<Statement> prepare_uncached(std::string_view sql);
  // prepare() plus bind_all().
  template <class... Values>
  [[nodiscard]] base::Result<Statement> query(std::string_view sql, const Values&... values);

  std::uint64_t changes() const;         // rows changed by the last INSERT, UPDATE or DELETE
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;           // a transaction is open (the connection is not in autocommit)
  void interrupt();                      // makes the running statement fail with SQLITE_INTERRUPT
  int max_bound_values() const;          // the bound-value limit in force
  bool is_open() const { return db_ != nullptr; }
  // Closes now: finalizes cached statements, then the handle; SQLite rolls back an open
  // transaction. Then runs the on_closed callback, if any. Idempotent.
  void close();
  // Run once, right after the handle is closed, however the connection ends (close(), its
  // destructor, a close in the background): a pool counts its open connections with it. Set
  // it on an open connection; it moves with the connection.
  void on_closed(std::function<void()> callback) { on_closed_ = std::move(callback); }
  // The raw handle, for the migrator and the tokenizer; stays owned by this object.
  sqlite3* handle() const { return db_; }

  // What statements on this connection deleted since the last take (every row, through the
  // update hook), and what operations added of it with note_deleted; a rollback drops both.
  // The pool publishes it once the connection is outside a transaction again
  // (deletion_feed.h): operations never take it themselves.
  void note_deleted(DeletedRecords records);
  [[nodiscard]] bool has_deleted() const;
  [[nodiscard]] DeletedRecords take_deleted();

 private:
  struct Cache;  // prepared statements by SQL text, in connection.cpp
  struct DeletedNotes;  // what the update hook and the operations noted, in connection.cpp
  Connection(sqlite3* db, std::size_t cache_capacity);
  base::Result<Statement> prepare_impl(std::string_view sql, bool cached);

  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;  // heap-held so Statements keep pointing at it across moves
  std::unique_ptr<DeletedNotes> deleted_;  // heap-held: SQLite's hooks point at it
  std::function<void()> on_closed_;  // empty once run
};

// ---- templates ---------------------------------------------------------------------------

template <class T>
base::Result<T> Row::get(std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(std::move(index.error()));
  return get<T>(*index);
}

template <class T>
base::Result<T> Row::get(int index) const {
  if (index < 0 || index >= column_count()) return std::unexpected(bad_index(index));
  if constexpr (detail::IsOptional<T>::value) {
    if (type(index) == ValueType::kNull) return T{};
    auto value = decode<typename T::value_type>(index);
    if (!value) return std::unexpected(std::move(value.error()));
    return T(std::move(*value));
  } else {
    return decode<T>(index);
  }
}

template <class T>
base::Result<T> Row::decode(int index) const {
  const ValueType stored = type(index);
  if (stored == ValueType::kNull) return T{};
  if constexpr (std::same_as<T, bool>) {
    if (stored != ValueType::kInteger) return std::unexpected(mismatch(index, "INTEGER"));
    return int_at(index) != 0;
  } else if constexpr (std::integral<T>) {
    if (stored != ValueType::kInteger) return std::unexpected(mismatch(index, "INTEGER"));
    const std::int64_t value = int_at(index);
    if constexpr (std::is_signed_v<T>) {
      if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        return std::unexpected(out_of_range(index, std::numeric_limits<T>::digits + 1, true));
      }
    } else {
      if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
        return std::unexpected(out_of_range(index, std::numeric_limits<T>::digits, false));
      }
    }
    return static_cast<T>(value);
  } else if constexpr (std::floating_point<T>) {
    if (stored != ValueType::kReal) return std::unexpected(mismatch(index, "REAL"));
    return static_cast<T>(real_at(index));
  } else if constexpr (std::same_as<T, std::string>) {
    if (stored != ValueType::kText) return std::unexpected(mismatch(index, "TEXT"));
    return text_at(index);
  } else if constexpr (detail::ByteVector<T>) {
    if (stored != ValueType::kBlob && stored != ValueType::kText) return std::unexpected(mismatch(index, "BLOB"));
    auto bytes = bytes_at(index);
    if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
      return bytes;
    } else {
      return T(reinterpret_cast<const std::byte*>(bytes.data()),
               reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size());
    }
  } else {
    static_assert(sizeof(T) == 0, "no column reading for this type");
  }
}

template <class T>
Statement& Statement::bind(int index, const T& value) {
  prepare_for_bind();
  if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      bind(index, *value);
    } else {
      bind_null(index);
    }
  } else if constexpr (std::same_as<T, std::nullopt_t> || std::same_as<T, std::nullptr_t>) {
    bind_null(index);
  } else if constexpr (std::same_as<T, bool>) {
    bind_int(index, value ? 1 : 0);
  } else if constexpr (std::integral<T> && std::is_signed_v<T>) {
    bind_int(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::integral<T>) {
    bind_uint(index, static_cast<std::uint64_t>(value));
  } else if constexpr (std::floating_point<T>) {
    bind_real(index, static_cast<double>(value));
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    bind_text(index, std::string_view(value));
  } else if constexpr (detail::ByteVector<T> || detail::ByteSpan<T>) {
    bind_blob(index, value.data(), value.size());
  } else {
    static_assert(sizeof(T) == 0, "no binding for this type");
  }
  return *this;
}

template <class... Values>
Statement& Statement::bind_all(const Values&... values) {
  int index = 0;
  (bind(++index, values), ...);
  return *this;
}

template <class Map>
auto Statement::fetch_all(Map map) -> base::Result<std::vector<detail::Mapped<Map>>> {
  std::vector<detail::Mapped<Map>> rows;
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto value = map(row());
    if (!value) {
      reset();
      return std::unexpected(std::move(value.error()));
    }
    rows.push_back(std::move(*value));
  }
  reset();
  return rows;
}

template <class Map>
auto Statement::fetch_optional(Map map) -> base::Result<std::optional<detail::Mapped<Map>>> {
  using T = detail::Mapped<Map>;
  auto more = step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) {
    reset();
    return std::optional<T>();
  }
  auto value = map(row());
  reset();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

template <class Map>
auto Statement::fetch_one(Map map) -> base::Result<detail::Mapped<Map>> {
  auto value = fetch_optional(std::move(map));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    return base::fail(base::ErrorCode::kNotFound,
                      "no rows returned by a query that expected to return at least one row");
  }
  return std::move(**value);
}

template <class... Values>
base::Result<Statement> Connection::query(std::string_view sql, const Values&... values) {
  auto statement = prepare(sql);
  if (statement) statement->bind_all(values...);
  return statement;
}

}  // namespace glimmerbox::db
