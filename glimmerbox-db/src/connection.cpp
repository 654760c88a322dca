#include "glimmerbox/db/connection.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/sqlite_error.h"
#include "sqlite_memory.h"

namespace glimmerbox::db {

using base::Error;
using base::ErrorCode;
using base::Result;

namespace detail {

// A statement kept prepared by its connection. `in_use` marks it lent to a live Statement, which
// keeps it from being evicted or lent twice.
struct StatementSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  std::uint64_t last_used = 0;  // connection-local use counter, for least-recently-used eviction
};

}  // namespace detail

namespace {

constexpr std::string_view kUrlPrefix = "sqlite:";

bool is_identifier(std::string_view text) {
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Pragma values become SQL text, so only bare words and numbers are let through.
bool is_plain_value(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
}

// A process-unique name for a shared in-memory database. The memdb VFS shares a database
// among the connections that open the same name beginning with '/', with ordinary file
// locking (busy waits work), unlike shared-cache mode with its table locks.
std::string new_memory_name() {
  static std::atomic<std::uint64_t> counter{0};
  return "file:/glimmerbox-memory-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "?vfs=memdb";
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}

Error closed_error() { return Error(ErrorCode::kClosed, "the database connection is closed"); }

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

// ---- options ------------------------------------------------------------------------------

Result<ConnectOptions> ConnectOptions::parse(std::string_view url) {
  if (!url.starts_with(kUrlPrefix) || url.size() == kUrlPrefix.size()) {
    return base::fail(ErrorCode::kInvalidInput, "invalid connection string: " + std::string(url));
  }
  ConnectOptions options;
  options.path = std::string(url.substr(kUrlPrefix.size()));
  if (options.path == ":memory:") options.memory_name = new_memory_name();
  return options;
}

Result<ConnectOptions> database_connect_options(std::string_view path) {
  auto options = ConnectOptions::parse(std::string(kUrlPrefix) + std::string(path));
  if (!options) return options;
  options->busy_timeout = std::chrono::seconds(5);
  options->foreign_keys = true;
  options->pragmas = {
      {"journal_mode", "WAL"},       {"foreign_keys", "ON"},     {"synchronous", "NORMAL"},
      {"cache_size", "-64000"},      {"mmap_size", "268435456"}, {"temp_store", "MEMORY"},
      {"wal_autocheckpoint", "4000"},
  };
  return options;
}

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::kNull:
      return "NULL";
    case ValueType::kInteger:
      return "INTEGER";
    case ValueType::kReal:
      return "REAL";
    case ValueType::kText:
      return "TEXT";
    case ValueType::kBlob:
      return "BLOB";
  }
  return "NULL";
}

// ---- rows ---------------------------------------------------------------------------------

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? std::string_view(name) : std::string_view();
}

ValueType Row::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ValueType::kInteger;
    case SQLITE_FLOAT:
      return ValueType::kReal;
    case SQLITE_TEXT:
      return ValueType::kText;
    case SQLITE_BLOB:
      return ValueType::kBlob;
    default:
      return ValueType::kNull;
  }
}

Result<int> Row::index_of(std::string_view column) const {
  const int count = column_count();
  for (int i = 0; i < count; ++i) {
    if (column_name(i) == column) return i;
  }
  return base::fail(ErrorCode::kInternal, "no column found for name: " + std::string(column));
}

std::int64_t Row::int_at(int index) const { return sqlite3_column_int64(stmt_, index); }

double Row::real_at(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Row::text_at(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const int size = sqlite3_column_bytes(stmt_, index);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
}

std::vector<std::uint8_t> Row::bytes_at(int index) const {
  // The pointer first, then the size: asking for the size first could convert the value again.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

Error Row::mismatch(int index, std::string_view expected) const {
  return Error(ErrorCode::kInternal, "mismatched types; column \"" + std::string(column_name(index)) + "\" holds " +
                                         std::string(value_type_name(type(index))) + ", expected " +
                                         std::string(expected));
}

Error Row::out_of_range(int index, int bits, bool is_signed) const {
  return Error(ErrorCode::kInternal, "mismatched types; column \"" + std::string(column_name(index)) + "\" holds " +
                                         std::to_string(int_at(index)) + ", out of range for " +
                                         (is_signed ? "a signed " : "an unsigned ") + std::to_string(bits) +
                                         "-bit integer");
}

Error Row::bad_index(int index) const {
  return Error(ErrorCode::kInternal, "no column found for index: " + std::to_string(index));
}

// ---- statements ---------------------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, detail::StatementSlot* slot)
    : db_(db), stmt_(stmt), slot_(slot) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, std::nullopt)),
      started_(std::exchange(other.started_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, std::nullopt);
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (slot_) {
    // Back to the cache clean: no open read cursor (which would hold a read snapshot) and no
    // stale bindings for the next user.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  slot_ = nullptr;
}

void Statement::prepare_for_bind() {
  if (started_) reset();
}

void Statement::keep_error(Error error) {
  if (!bind_error_) bind_error_ = std::move(error);
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) keep_error(sqlite_error(db_, rc));
}

void Statement::bind_int(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) keep_error(sqlite_error(db_, rc));
}

void Statement::bind_uint(int index, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    keep_error(Error(ErrorCode::kInvalidInput, "value " + std::to_string(value) + " of parameter " +
                                                   std::to_string(index) + " does not fit in a 64-bit signed integer"));
    return;
  }
  bind_int(index, static_cast<std::int64_t>(value));
}

void Statement::bind_real(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) keep_error(sqlite_error(db_, rc));
}

void Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL; empty text must stay empty text.
  const char* data = value.data() ? value.data() : "";
  const int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) keep_error(sqlite_error(db_, rc));
}

void Statement::bind_blob(int index, const void* data, std::size_t size) {
  const int rc = size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                           : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) keep_error(sqlite_error(db_, rc));
}

Result<bool> Statement::step() {
  if (bind_error_) {
    Error error = std::move(*bind_error_);
    bind_error_.reset();
    return std::unexpected(std::move(error));
  }
  started_ = true;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = sqlite_error(db_, rc);
  reset();
  return std::unexpected(std::move(error));
}

Result<std::uint64_t> Statement::execute() {
  // sqlite3_changes() keeps the count of the last INSERT, UPDATE or DELETE, so after a SELECT
  // or CREATE it would report an older statement's rows; the total moves only when this one
  // changed something.
  const auto total_before = sqlite3_total_changes64(db_);
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  const auto changed = sqlite3_total_changes64(db_) != total_before ? sqlite3_changes64(db_) : 0;
  reset();
  return static_cast<std::uint64_t>(changed);
}

void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);  // returns the last step's error, already reported
  started_ = false;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text ? std::string_view(text) : std::string_view();
}

// ---- connections --------------------------------------------------------------------------

struct Connection::Cache {
  std::size_t capacity = 0;
  std::unordered_map<std::string, std::unique_ptr<detail::StatementSlot>, TransparentHash, std::equal_to<>> slots;
  std::uint64_t uses = 0;

  // Makes room for one more entry by finalizing the least recently used idle statements.
  void make_room() {
    while (slots.size() >= capacity) {
      auto oldest = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it) {
        if (!it->second->in_use && (oldest == slots.end() || it->second->last_used < oldest->second->last_used)) {
          oldest = it;
        }
      }
      if (oldest == slots.end()) return;  // all lent out; the cache grows until they return
      sqlite3_finalize(oldest->second->stmt);
      slots.erase(oldest);
    }
  }

  void clear() {
    for (auto& [sql, slot] : slots) sqlite3_finalize(slot->stmt);
    slots.clear();
  }
};

// What statements of one connection deleted, and what operations added of it, until the pool
// publishes it (deletion_feed.h). Written by SQLite's hooks on the thread running the statement,
// which is the connection's one user at a time.
struct Connection::DeletedNotes {
  DeletedRecords noted;                  // what operations added
  std::set<std::string, std::less<>> tables;  // tables rows were deleted from
  std::vector<std::int64_t> frame_ids;   // rowids of deleted frames, in the order deleted

  [[nodiscard]] bool empty() const { return noted.empty() && tables.empty() && frame_ids.empty(); }
  void clear() {
    noted = {};
    tables.clear();
    frame_ids.clear();
  }

  static void on_update(void* self, int operation, const char* database, const char* table, sqlite3_int64 rowid) {
    if (operation != SQLITE_DELETE || database == nullptr || table == nullptr) return;
    const std::string_view name = table;
    // A full-text index's own tables follow the rows they index, and SQLite's its bookkeeping.
    if (name.starts_with("sqlite_") || name.find("_fts_") != std::string_view::npos) return;
    if (std::string_view(database) != "main") return;
    auto* notes = static_cast<DeletedNotes*>(self);
    if (name == "frames") notes->frame_ids.push_back(rowid);
    if (notes->tables.find(name) == notes->tables.end()) notes->tables.emplace(name);
  }
  static void on_rollback(void* self) { static_cast<DeletedNotes*>(self)->clear(); }
};

Connection::Connection(sqlite3* db, std::size_t cache_capacity)
    : db_(db), cache_(std::make_unique<Cache>()), deleted_(std::make_unique<DeletedNotes>()) {
  cache_->capacity = cache_capacity;
  sqlite3_update_hook(db_, &DeletedNotes::on_update, deleted_.get());
  sqlite3_rollback_hook(db_, &DeletedNotes::on_rollback, deleted_.get());
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      deleted_(std::move(other.deleted_)),
      on_closed_(std::exchange(other.on_closed_, {})) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    deleted_ = std::move(other.deleted_);
    on_closed_ = std::exchange(other.on_closed_, {});
  }
  return *this;
}

void Connection::note_deleted(DeletedRecords records) {
  if (!deleted_) return;
  DeletedRecords& noted = deleted_->noted;
  noted.frames.insert(noted.frames.end(), std::make_move_iterator(records.frames.begin()),
                      std::make_move_iterator(records.frames.end()));
  noted.transcriptions.insert(noted.transcriptions.end(), std::make_move_iterator(records.transcriptions.begin()),
                              std::make_move_iterator(records.transcriptions.end()));
  noted.video_files.insert(noted.video_files.end(), std::make_move_iterator(records.video_files.begin()),
                           std::make_move_iterator(records.video_files.end()));
  deleted_->tables.insert(records.tables.begin(), records.tables.end());
}

bool Connection::has_deleted() const { return deleted_ && !deleted_->empty(); }

DeletedRecords Connection::take_deleted() {
  if (!deleted_) return {};
  DeletedRecords out = std::move(deleted_->noted);
  // Frames the operation read before deleting them keep their times; the others are known by
  // their id alone.
  std::unordered_set<std::int64_t> known;
  known.reserve(out.frames.size());
  for (const DeletedFrame& frame : out.frames) known.insert(frame.id);
  for (std::int64_t id : deleted_->frame_ids) {
    if (known.insert(id).second) out.frames.push_back(DeletedFrame{id, {}});
  }
  out.tables.assign(deleted_->tables.begin(), deleted_->tables.end());
  deleted_->clear();
  return out;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) cache_->clear();
  if (db_) {
    // The notes go with this object; a handle SQLite keeps open a while longer must not reach them.
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(std::exchange(db_, nullptr));
  }
  if (std::function<void()> closed = std::exchange(on_closed_, {})) closed();
}

void Connection::close_in_background(Connection connection) {
  if (!connection.is_open()) return;
  if (auto* runtime = base::Runtime::current()) {
    runtime->post_blocking([connection = std::move(connection)]() mutable { connection.close(); });
  } else {
    connection.close();
  }
}

Result<Connection> Connection::open(const ConnectOptions& options) {
  // The first open starts SQLite: its allocator must be wrapped before.
  (void)detail::install_sqlite_memory_counting();
  for (const auto& [name, value] : options.pragmas) {
    if (!is_identifier(name) || !is_plain_value(value)) {
      return base::fail(ErrorCode::kInvalidInput, "invalid pragma: " + name + " = " + value);
    }
  }

  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= options.read_only ? SQLITE_OPEN_READONLY
                             : (SQLITE_OPEN_READWRITE | (options.create_if_missing ? SQLITE_OPEN_CREATE : 0));
  std::string name = options.path;
  if (!options.memory_name.empty()) {
    name = options.memory_name;
    // An in-memory database exists only while open; "missing" means "not yet made".
    flags |= SQLITE_OPEN_URI | (options.read_only ? 0 : SQLITE_OPEN_CREATE);
  }

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(raw, rc);
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(error));
  }
  Connection connection(raw, options.statement_cache_capacity);

  rc = sqlite3_extended_result_codes(raw, 1);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  rc = sqlite3_busy_timeout(raw, static_cast<int>(std::clamp<std::int64_t>(options.busy_timeout.count(), 0,
                                                                          std::numeric_limits<int>::max())));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(raw, rc));
  // Only ever lowered: SQLite silently caps a larger value at its build limit anyway.
  const int build_limit = sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, std::min(build_limit, kMaxBoundValues));

  auto applied = connection.execute(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  if (!applied) return std::unexpected(std::move(applied.error()));
  for (const auto& [pragma, value] : options.pragmas) {
    applied = connection.execute("PRAGMA " + pragma + " = " + value);
    if (!applied) return std::unexpected(std::move(applied.error()));
  }
  return connection;
}

Result<void> Connection::execute(std::string_view sql) {
  if (!db_) return std::unexpected(closed_error());
  // sqlite3_exec needs a terminated string; a std::string_view may not be one.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) { return prepare_impl(sql, true); }

Result<Statement> Connection::prepare_uncached(std::string_view sql) { return prepare_impl(sql, false); }

Result<Statement> Connection::prepare_impl(std::string_view sql, bool cached) {
  if (!db_) return std::unexpected(closed_error());
  cached = cached && cache_->capacity > 0;
  auto found = cached ? cache_->slots.find(sql) : cache_->slots.end();
  if (found != cache_->slots.end() && !found->second->in_use) {
    detail::StatementSlot& slot = *found->second;
    slot.in_use = true;
    slot.last_used = ++cache_->uses;
    return Statement(db_, slot.stmt, &slot);
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cached ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (!stmt) return base::fail(ErrorCode::kInvalidInput, "no SQL statement in: " + std::string(sql));
  Statement statement(db_, stmt, nullptr);

  // Only the first statement is compiled; silently dropping the rest would lose writes.
  std::string_view rest = trim_space(sql.substr(static_cast<std::size_t>(tail - sql.data())));
  while (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, &next);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    if (extra) {
      sqlite3_finalize(extra);
      return base::fail(ErrorCode::kInvalidInput, "more than one SQL statement given to prepare: " + std::string(sql));
    }
    rest = trim_space(rest.substr(static_cast<std::size_t>(next - rest.data())));
  }

  // A text already lent out stays uncached in its second copy.
  if (cached && found == cache_->slots.end()) {
    cache_->make_room();
    auto slot = std::make_unique<detail::StatementSlot>();
    slot->stmt = stmt;
    slot->in_use = true;
    slot->last_used = ++cache_->uses;
    statement.slot_ = slot.get();
    cache_->slots.emplace(std::string(sql), std::move(slot));
  }
  return statement;
}

std::uint64_t Connection::changes() const { return static_cast<std::uint64_t>(sqlite3_changes64(db_)); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Connection::interrupt() {
  if (db_) sqlite3_interrupt(db_);
}

int Connection::max_bound_values() const { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

}  // namespace glimmerbox::db
