#include "glimmerbox/db/raw_sql.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/json_escape.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/db/sqlite_error.h"
#include "glimmerbox/db/text_position.h"
#include "sqlite_memory.h"

namespace glimmerbox::db {
namespace {

using base::ErrorCode;
using base::Result;

// ---- the SELECT guard ---------------------------------------------------------------------

// Appends the upper-case form of one code point, as far as the guard can see it: the guard
// only looks for the ASCII words SELECT and LIMIT and ASCII digits, so besides a-z only the
// code points whose full upper-case mapping yields ASCII letters matter (ß becomes SS, the
// dotless i becomes I, the ligature ﬁ becomes FI, ...). Every other code point is kept.
void append_upper(std::string& out, char32_t cp, std::string_view original) {
  if (cp >= U'a' && cp <= U'z') {
    out += static_cast<char>(cp - U'a' + U'A');
    return;
  }
  switch (cp) {
    case 0x00DF: out += "SS"; return;
    case 0x0131: out += "I"; return;
    case 0x017F: out += "S"; return;
    case 0x0149: out += "\u02BCN"; return;
    case 0x01F0: out += "J\u030C"; return;
    case 0x1E96: out += "H\u0331"; return;
    case 0x1E97: out += "T\u0308"; return;
    case 0x1E98: out += "W\u030A"; return;
    case 0x1E99: out += "Y\u030A"; return;
    case 0x1E9A: out += "A\u02BE"; return;
    case 0xFB00: out += "FF"; return;
    case 0xFB01: out += "FI"; return;
    case 0xFB02: out += "FL"; return;
    case 0xFB03: out += "FFI"; return;
    case 0xFB04: out += "FFL"; return;
    case 0xFB05:
    case 0xFB06: out += "ST"; return;
    default: out += original; return;
  }
}

std::string upper_case_for_guard(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size()) length = 1;
    char32_t cp = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    append_upper(out, cp, text.substr(i, length));
    i += length;
  }
  return out;
}

// ---- reading one statement safely ---------------------------------------------------------

// Pragmas that only report. The first group may name a table or index; the second group would
// set a value when given one, so they pass only without.
bool pragma_allowed(std::string_view name, const char* argument) {
  constexpr std::string_view with_argument[] = {"table_info", "table_xinfo",  "index_list",     "index_info",
                                                "index_xinfo", "foreign_key_list", "table_list", "integrity_check",
                                                "quick_check"};
  constexpr std::string_view without_argument[] = {
      "user_version",  "schema_version", "application_id", "page_size",     "page_count",   "freelist_count",
      "journal_mode",  "encoding",       "data_version",   "compile_options", "database_list", "function_list",
      "module_list",   "pragma_list",    "collation_list", "query_only"};
  for (auto allowed : with_argument) {
    if (name == allowed) return true;
  }
  if (argument != nullptr) return false;
  for (auto allowed : without_argument) {
    if (name == allowed) return true;
  }
  return false;
}

std::string lower_ascii(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the authorizer refused first, for the error message.
struct AuthorizerState {
  std::string refused;
  bool reports_journal_mode = false;  // the statement is PRAGMA journal_mode without a value
};

int authorize(void* user, int action, const char* arg1, const char* arg2, const char*, const char*) {
  auto* state = static_cast<AuthorizerState*>(user);
  auto refuse = [&](std::string what) {
    if (state->refused.empty()) state->refused = std::move(what);
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_FUNCTION: {
      // arg2 is the function's name. These three reach outside the query: loading a shared
      // library, loading dictionary files, or installing a tokenizer from a pointer.
      const std::string name = lower_ascii(arg2);
      if (name == "load_extension" || name == "jieba_dict" || name == "fts3_tokenizer") {
        return refuse("the function " + name);
      }
      return SQLITE_OK;
    }
    case SQLITE_PRAGMA: {
      const std::string name = lower_ascii(arg1);
      if (name == "journal_mode" && arg2 == nullptr) state->reports_journal_mode = true;
      if (pragma_allowed(name, arg2)) return SQLITE_OK;
      return refuse(arg2 ? "PRAGMA " + name + " with a value" : "PRAGMA " + name);
    }
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE: {
      // arg1 is the table. Full-text tables look up their own definition on first use through
      // an internal statement that SQLite presents as an UPDATE of the schema table; it
      // changes nothing, and a real change could not pass anyway: the connection is read-only
      // with query_only on, and the caller's statement must be sqlite3_stmt_readonly.
      const std::string table = lower_ascii(arg1);
      const bool schema_table =
          table == "sqlite_master" || table == "sqlite_schema" || table == "sqlite_temp_master";
      if (schema_table && action == SQLITE_UPDATE) return SQLITE_OK;
      if (schema_table) return refuse("a statement that changes the schema");
      return refuse(action == SQLITE_INSERT ? "INSERT" : action == SQLITE_UPDATE ? "UPDATE" : "DELETE");
    }
    case SQLITE_ATTACH: return refuse("ATTACH");
    case SQLITE_DETACH: return refuse("DETACH");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT: return refuse("transaction control");
    default: return refuse("a statement that changes the schema or the database");
  }
}

// What SQLite holds in this process besides page caches: values, aggregates, sorter lists,
// parse trees. Page caches are left out because they are bounded on their own (cache_size,
// the process's soft heap limit) and other connections filling theirs must not count against
// a raw SQL call.
std::int64_t memory_beyond_page_caches() {
  sqlite3_int64 page_caches = 0;
  sqlite3_int64 highest = 0;
  sqlite3_status64(SQLITE_STATUS_PAGECACHE_OVERFLOW, &page_caches, &highest, 0);
  return sqlite3_memory_used() - page_caches;
}

// How often the progress handler runs, in virtual machine steps: often enough that an
// aggregate growing by a few MB a row overshoots the memory limit by little (measured: 4 MB
// over 64 MB at 100 steps, 90 MB over at 1000), rarely enough to cost under a tenth of a
// tight loop's time.
constexpr int kProgressSteps = 100;

// Interrupts the running statement once its deadline has passed. Where SQLite's allocations
// cannot be counted (SQLite was started before the counting allocator could be put under it),
// also once SQLite's memory has grown by more than the call's allowance: that growth is
// process-wide, a rougher bound than the count of StatementMemory.
struct ProgressState {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stopping = nullptr;  // the reader's stop (RawSqlReader::interrupt)
  std::int64_t memory_start = 0;
  std::int64_t max_memory = 0;
  bool check_memory = false;
  bool timed_out = false;
  bool over_memory = false;
};

int on_progress(void* user) {
  auto* state = static_cast<ProgressState*>(user);
  // The stop's sqlite3_interrupt reaches the statements running at that instant; this reaches
  // one that began just after it.
  if (state->stopping != nullptr && state->stopping->load(std::memory_order_relaxed)) return 1;
  if (state->check_memory && memory_beyond_page_caches() - state->memory_start > state->max_memory) {
    state->over_memory = true;
    return 1;
  }
  if (std::chrono::steady_clock::now() < state->deadline) return 0;
  state->timed_out = true;
  return 1;
}

// ---- printf and format ----------------------------------------------------------------------

// Whether a printf format asks for a %c repeated more than `limit` times, read the way SQLite
// reads it: "%", flags "-+ #!0,", a width (digits, or "*" taking the next argument), a
// precision ("." then digits, or "*" taking the next argument; a negative one counts by its
// size), "l" modifiers, then the conversion, which takes the next argument except for "%%" and
// "%n". SQLite stops at the first conversion it does not know, and so does this.
bool repeats_beyond(sqlite3_value** argv, int argc, std::int64_t limit) {
  const auto* format = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (format == nullptr) return false;
  int next = 1;  // the argument the next "*" or conversion takes
  auto int_argument = [&]() -> int {
    const int index = next++;
    return index < argc ? static_cast<int>(sqlite3_value_int64(argv[index])) : 0;
  };
  constexpr std::string_view kConversions = "dsgzqQwcouxXfeEGipr";
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') continue;
    if (*++f == '\0') break;
    while (*f != '\0' && std::string_view("-+ #!0,").find(*f) != std::string_view::npos) ++f;
    if (*f == '*') {
      (void)int_argument();
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') ++f;
    }
    std::int64_t precision = -1;
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        const int given = int_argument();
        precision = given < 0 ? -static_cast<std::int64_t>(given) : given;
        ++f;
      } else {
        std::uint32_t digits = 0;
        for (; *f >= '0' && *f <= '9'; ++f) digits = digits * 10 + static_cast<std::uint32_t>(*f - '0');
        precision = digits & 0x7fffffff;
      }
    }
    while (*f == 'l') ++f;
    if (*f == '%' || *f == 'n') continue;
    if (*f == '\0' || kConversions.find(*f) == std::string_view::npos) return false;
    if (*f == 'c' && precision > limit) return true;
    ++next;
  }
  return false;
}

// SQLite's own printf, run on a private in-memory connection: on the caller's connection the
// name is taken by guarded_printf. Opened on first use; one per call of run_read.
class BuiltinPrintf {
 public:
  explicit BuiltinPrintf(int max_value_bytes) : max_value_bytes_(max_value_bytes) {}
  ~BuiltinPrintf() {
    for (auto& [key, stmt] : statements_) sqlite3_finalize(stmt);
    if (db_ != nullptr) sqlite3_close(db_);
  }
  BuiltinPrintf(const BuiltinPrintf&) = delete;
  BuiltinPrintf& operator=(const BuiltinPrintf&) = delete;

  int max_value_bytes() const { return max_value_bytes_; }

  // printf(argv...) as the result of `context`; argv[0] is not NULL. SQLite's printf answers
  // NULL both for an empty output and for one past the length limit, the second silently: a
  // NULL is looked at again with a character put before the format, which only an output past
  // the limit leaves NULL, and that becomes the length error.
  void call(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (!run(context, argc, argv, false)) return;
    if (sqlite3_column_type(statement_, 0) != SQLITE_NULL) {
      sqlite3_result_value(context, sqlite3_column_value(statement_, 0));
    } else if (!run(context, argc, argv, true)) {
      return;
    } else if (sqlite3_column_type(statement_, 0) == SQLITE_NULL) {
      sqlite3_result_error_toobig(context);
    } else {
      sqlite3_result_null(context);
    }
    finish();
  }

 private:
  // Steps printf (with "x" before the format when `marked`) to its row, left in statement_;
  // false after setting the error on `context`.
  bool run(sqlite3_context* context, int argc, sqlite3_value** argv, bool marked) {
    finish();
    statement_ = statement(argc, marked);
    if (statement_ == nullptr) {
      sqlite3_result_error(context, db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory", -1);
      return false;
    }
    for (int i = 0; i < argc; ++i) sqlite3_bind_value(statement_, i + 1, argv[i]);
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    sqlite3_result_error(context, sqlite3_errmsg(db_), -1);
    sqlite3_result_error_code(context, rc);
    finish();
    return false;
  }

  void finish() {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    statement_ = nullptr;
  }

  sqlite3_stmt* statement(int argc, bool marked) {
    const int key = marked ? -argc - 1 : argc;
    if (auto found = statements_.find(key); found != statements_.end()) return found->second;
    if (db_ == nullptr) {
      if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        return nullptr;
      }
      sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, max_value_bytes_);
    }
    std::string sql = marked ? "SELECT printf('x' || ?1" : "SELECT printf(?1";
    for (int i = 2; i <= argc; ++i) sql += ",?" + std::to_string(i);
    sql += ")";
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    statements_.emplace(key, stmt);
    return stmt;
  }

  int max_value_bytes_;
  sqlite3* db_ = nullptr;
  // "SELECT printf(?1, ..., ?n)" by n, and the marked form by -n - 1.
  std::map<int, sqlite3_stmt*> statements_;
  sqlite3_stmt* statement_ = nullptr;  // the one holding the current row
};

// printf and format on raw SQL connections: a %c repeated beyond the length limit fails at
// once instead of running through every repeat; everything else is SQLite's own printf.
void guarded_printf(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc == 0 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  auto* builtin = static_cast<BuiltinPrintf*>(sqlite3_user_data(context));
  if (repeats_beyond(argv, argc, builtin->max_value_bytes())) {
    sqlite3_result_error_toobig(context);
    return;
  }
  builtin->call(context, argc, argv);
}

bool is_too_big(int rc) { return (rc & 0xFF) == SQLITE_TOOBIG; }

// Skips white space, "--" line comments and "/* */" block comments (an unclosed one runs to
// the end, as SQLite reads it); true when nothing else is left.
bool only_comments(std::string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const auto end = rest.find('\n', i);
      if (end == std::string_view::npos) return true;
      i = end + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const auto end = rest.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      length = 3;
      cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

enum class DeclaredKind { kNone, kInteger, kText, kBlob, kReal };

// The kind a NULL of this column stands for, from its declared type.
DeclaredKind declared_kind(const char* declared) {
  if (declared == nullptr) return DeclaredKind::kNone;
  const std::string type = lower_ascii(declared);
  for (std::string_view exact : {"boolean", "bool", "date", "time", "datetime", "timestamp"}) {
    if (type == exact) return DeclaredKind::kNone;
  }
  auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  if (has("int")) return DeclaredKind::kInteger;
  if (has("char") || has("clob") || has("text")) return DeclaredKind::kText;
  if (has("blob")) return DeclaredKind::kBlob;
  if (has("real") || has("floa") || has("doub")) return DeclaredKind::kReal;
  return DeclaredKind::kNone;
}

// ---- the answer's text -----------------------------------------------------------------------

// One piece of an answer, of kRawSqlAnswerPiece bytes at most. The first piece's text starts
// on the heap, small: most answers are a few rows, and mapping and unmapping a piece for each of them cost
// more than their statements (two system calls, page faults, and the unmapping stops every
// other thread of the engine to flush its address translations). Past kHeapBytes it moves, once,
// into anonymous memory mapped for it alone, where every later piece is from the start, so that a large piece goes back to the system when
// the answer is destroyed (the allocator would keep pieces this size for reuse and the engine's
// resident memory would stay at its peak).
class Piece {
 public:
  static constexpr std::size_t kHeapBytes = 64 * 1024;

  // `small`: the text starts on the heap (the answer's first piece).
  Piece(std::size_t capacity, bool small) : capacity_(capacity), small_(small) {}
  Piece(Piece&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        capacity_(other.capacity_),
        size_(other.size_),
        held_(other.held_),
        small_(other.small_),
        mapped_(other.mapped_) {}
  Piece& operator=(Piece&&) = delete;
  Piece(const Piece&) = delete;
  ~Piece() { unmap(); }

  void unmap() {
    if (data_ != nullptr && mapped_) ::munmap(data_, capacity_);
    if (data_ != nullptr && !mapped_) std::free(data_);
    data_ = nullptr;
    size_ = 0;
  }

  std::string_view text() const { return {data_, size_}; }
  std::size_t room() const { return capacity_ - size_; }
  // Copies as much of `bytes` as fits; returns how much, or none when the system has no memory
  // for it.
  std::optional<std::size_t> fill(std::string_view bytes) {
    const std::size_t n = std::min(bytes.size(), room());
    if (size_ + n > held_ && !hold(size_ + n)) return std::nullopt;
    std::memcpy(data_ + size_, bytes.data(), n);
    size_ += n;
    return n;
  }

 private:
  // Makes room for `needed` bytes (at most capacity_): a larger heap buffer up to kHeapBytes,
  // else the mapped memory of the whole piece, the text so far copied over.
  bool hold(std::size_t needed) {
    if (small_ && needed <= kHeapBytes) {
      std::size_t grown = std::max<std::size_t>(held_ * 2, 1024);
      while (grown < needed) grown *= 2;
      grown = std::min(grown, kHeapBytes);
      void* at = std::realloc(data_, grown);
      if (at == nullptr) return false;
      data_ = static_cast<char*>(at);
      held_ = grown;
      return true;
    }
    void* at = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    if (size_ > 0) std::memcpy(at, data_, size_);
    std::free(data_);
    data_ = static_cast<char*>(at);
    held_ = capacity_;
    mapped_ = true;
    return true;
  }

  char* data_ = nullptr;
  std::size_t capacity_;
  std::size_t size_ = 0;
  std::size_t held_ = 0;  // bytes of data_
  bool small_;
  bool mapped_ = false;   // data_ is mapped (else it is on the heap, or none)
};

}  // namespace

struct RawSqlAnswer::Impl {
  std::vector<Piece> pieces;
  std::size_t size = 0;
  std::shared_ptr<RawSqlAnswerBudget> budget;
  std::size_t reserved = 0;  // taken from budget
  ~Impl() {
    pieces.clear();
    if (budget && reserved > 0) budget->give_back(reserved);
  }
};

namespace {

// Writes an answer while its rows are read. A piece is mapped only once its bytes are
// reserved; see raw_sql.h for how much is taken at a time. Fails (false, with `error` set)
// past the byte cap, when the budget does not give in time, or when the system has no memory.
class AnswerWriter {
 public:
  // `clock` is the statement's: the time it waits for the budget is added to its deadline.
  AnswerWriter(std::shared_ptr<RawSqlAnswerBudget> budget, const RawSqlLimits& limits, ProgressState& clock)
      : impl_(std::make_unique<RawSqlAnswer::Impl>()), limits_(limits), clock_(clock) {
    impl_->budget = std::move(budget);
  }

  // Appends bytes; std::string_view, char and append(data, size) as append_json_escaped wants.
  void append(const char* data, std::size_t size) { write(std::string_view(data, size)); }
  AnswerWriter& operator+=(std::string_view bytes) {
    write(bytes);
    return *this;
  }
  AnswerWriter& operator+=(char c) {
    write(std::string_view(&c, 1));
    return *this;
  }

  bool failed() const { return error_.has_value(); }
  std::size_t size() const { return impl_->size; }
  base::Error take_error() { return std::move(*error_); }
  RawSqlAnswer finish() { return RawSqlAnswer(std::move(impl_)); }

  // Takes the answer's whole cap at once, before any row: for a statement whose answer will be
  // large, so that it waits for the answers' budget before its statement holds SQLite's memory
  // for the rows (which it would otherwise hold while waiting). False with the error set.
  bool reserve_cap() {
    const std::size_t cap = whole_cap();
    return impl_->reserved >= cap || take(cap - impl_->reserved);
  }

 private:
  void write(std::string_view bytes) {
    if (failed()) return;
    if (impl_->size + bytes.size() > limits_.max_bytes) {
      error_ = base::Error(ErrorCode::kInvalidInput, "raw SQL result exceeds " + std::to_string(limits_.max_bytes) +
                                                         " bytes; select fewer rows or columns");
      return;
    }
    impl_->size += bytes.size();
    while (!bytes.empty()) {
      if (impl_->pieces.empty() || impl_->pieces.back().room() == 0) {
        if (!add_piece()) return;
      }
      const std::optional<std::size_t> filled = impl_->pieces.back().fill(bytes);
      if (!filled) {
        error_ = base::Error(ErrorCode::kInternal, "raw SQL answer: out of memory");
        return;
      }
      bytes.remove_prefix(*filled);
    }
  }

  std::size_t whole_cap() const {
    return (limits_.max_bytes + kRawSqlAnswerPiece - 1) / kRawSqlAnswerPiece * kRawSqlAnswerPiece;
  }

  bool take(std::size_t want) {
    // The wait is for other answers to be sent, not the statement's own work, which the time
    // limit bounds: on a busy engine a statement that got its share in time would otherwise
    // be interrupted for time it spent waiting, after the budget's own wait had let it on.
    const auto waiting = std::chrono::steady_clock::now();
    const bool given = impl_->budget->take(want, limits_.budget_wait);
    clock_.deadline += std::chrono::steady_clock::now() - waiting;
    if (!given) {
      error_ = base::Error(ErrorCode::kBusy,
                           "raw SQL answers in flight hold the engine's whole answer memory (" +
                               std::to_string(impl_->budget->total() / (1024 * 1024)) + " MiB) for more than " +
                               std::to_string(limits_.budget_wait.count()) + " ms; try again shortly");
      return false;
    }
    impl_->reserved += want;
    return true;
  }

  bool add_piece() {
    const std::size_t mapped = impl_->pieces.size() * kRawSqlAnswerPiece;
    if (mapped + kRawSqlAnswerPiece > impl_->reserved) {
      // Past the small size an answer takes the rest of its cap, so that it never waits again.
      const std::size_t want = impl_->reserved < kRawSqlSmallAnswer
                                   ? kRawSqlAnswerPiece
                                   : std::max(whole_cap(), mapped + kRawSqlAnswerPiece) - impl_->reserved;
      if (!take(want)) return false;
    }
    impl_->pieces.emplace_back(kRawSqlAnswerPiece, impl_->pieces.empty());
    return true;
  }

  std::unique_ptr<RawSqlAnswer::Impl> impl_;
  const RawSqlLimits& limits_;
  ProgressState& clock_;
  std::optional<base::Error> error_;
};

// Writes `value` as the JSON library writes a number of its type.
void write_integer(AnswerWriter& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void write_real(AnswerWriter& out, double value) {
  // The library's own shortest form ("1.0", "1e+20"); an infinity is written as 0, as before.
  if (!std::isfinite(value)) {
    out += '0';
    return;
  }
  out += nlohmann::json(value).dump();
}

void write_text(AnswerWriter& out, std::string_view text, const RawSqlAnswerOptions& options) {
  out += '"';
  if (options.rewrite_text) {
    if (std::optional<std::string> rewritten = options.rewrite_text(text)) {
      base::append_json_escaped(out, *rewritten);
      out += '"';
      return;
    }
  }
  base::append_json_escaped(out, text);
  out += '"';
}

// Column `i` of the current row: INTEGER, REAL and TEXT as themselves (TEXT that is not UTF-8
// as ""), BLOB as null, NULL as the zero value of the declared type.
void write_column(AnswerWriter& out, sqlite3_stmt* stmt, int i, const RawSqlAnswerOptions& options) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: write_integer(out, sqlite3_column_int64(stmt, i)); return;
    case SQLITE_FLOAT: write_real(out, sqlite3_column_double(stmt, i)); return;
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      write_text(out, valid_utf8(text) ? text : std::string_view(), options);
      return;
    }
    case SQLITE_BLOB: out += std::string_view("null"); return;
    default: break;
  }
  switch (declared_kind(sqlite3_column_decltype(stmt, i))) {
    case DeclaredKind::kInteger: out += '0'; return;
    case DeclaredKind::kText: out += std::string_view("\"\""); return;
    case DeclaredKind::kReal: out += std::string_view("0.0"); return;
    default: out += std::string_view("null"); return;
  }
}

// The members of every row object: the columns in ascending byte order of their names, each
// name once (the later of two columns of one name), with the name already written as
// `"name":`.
struct Member {
  std::string key;
  int column = 0;
};

base::Result<std::vector<Member>> row_members(sqlite3* db, sqlite3_stmt* stmt) {
  std::vector<std::pair<std::string, int>> named;
  const int columns = sqlite3_column_count(stmt);
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name == nullptr) return base::fail(sqlite_error(db, SQLITE_NOMEM));
    named.emplace_back(name, i);
  }
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Member> members;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i + 1 < named.size() && named[i + 1].first == named[i].first) continue;
    Member member;
    member.key = "\"";
    // A name that is not UTF-8 is written with the replacement character, as the answers'
    // writer has always written it.
    base::append_json_escaped(member.key, base::utf8_lossy(named[i].first));
    member.key += "\":";
    member.column = named[i].second;
    members.push_back(std::move(member));
  }
  return members;
}

struct StatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

// Everything a call sets on its connection, taken off again when the call ends: the
// authorizer, the progress handler and printf point at the call's own state.
class LockDown {
 public:
  LockDown(sqlite3* db, const RawSqlLimits& limits) : db_(db), printf_(limits.max_value_bytes) {
    progress_.deadline = std::chrono::steady_clock::now() + limits.time_limit;
    progress_.max_memory = limits.max_memory;
  }
  ~LockDown() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    for (const char* name : {"printf", "format"}) {
      sqlite3_create_function_v2(db_, name, -1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }
  LockDown(const LockDown&) = delete;
  LockDown& operator=(const LockDown&) = delete;

  Result<void> apply(const RawSqlLimits& limits) {
    sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, limits.max_value_bytes);
    sqlite3_limit(db_, SQLITE_LIMIT_SQL_LENGTH, limits.max_sql_bytes);
    int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_enable_load_extension(db_, 0);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    for (const char* name : {"printf", "format"}) {
      if (rc == SQLITE_OK) {
        rc = sqlite3_create_function_v2(db_, name, -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, &printf_,
                                        guarded_printf, nullptr, nullptr, nullptr);
      }
    }
    if (rc == SQLITE_OK) rc = sqlite3_set_authorizer(db_, authorize, &authorizer_);
    if (rc != SQLITE_OK) return base::fail(sqlite_error(db_, rc));
    progress_.memory_start = memory_beyond_page_caches();
    sqlite3_progress_handler(db_, kProgressSteps, on_progress, &progress_);
    return {};
  }

  const AuthorizerState& authorizer() const { return authorizer_; }
  const ProgressState& progress() const { return progress_; }
  ProgressState& progress() { return progress_; }

 private:
  sqlite3* db_;
  AuthorizerState authorizer_;
  ProgressState progress_;
  BuiltinPrintf printf_;
};

// The steps in which a call takes its share of the statements' memory, bytes.
constexpr std::int64_t kStatementStep = 1024 * 1024;
// What SQLite's parser takes per byte of statement text at most (a long IN or VALUES list).
constexpr std::int64_t kParseBytesPerSqlByte = 160;

std::int64_t whole_steps(std::int64_t bytes) {
  return bytes <= 0 ? 0 : (bytes + kStatementStep - 1) / kStatementStep * kStatementStep;
}

}  // namespace

// The share of raw SQL memory that SQLite's work for every call's statement draws on (the
// limits' max_memory), and what the last answered calls of a few statement texts took: the most
// SQLite memory they held and the size of their answer. Tools repeat their queries, so a call
// can take what its statement will likely need at once.
struct RawSqlReader::StatementShare {
  struct Took {
    std::int64_t peak = 0;    // SQLite memory, bytes
    std::size_t answer = 0;   // answer text, bytes
  };
  static constexpr std::size_t kRemembered = 64;

  explicit StatementShare(std::size_t bytes) : budget(bytes) {}

  Took took_by(std::string_view sql) const {
    std::lock_guard lock(mutex);
    const auto found = recent.find(std::hash<std::string_view>{}(sql));
    return found == recent.end() ? Took{} : found->second;
  }
  void remember(std::string_view sql, Took took) {
    std::lock_guard lock(mutex);
    if (recent.size() >= kRemembered) recent.erase(recent.begin());
    recent[std::hash<std::string_view>{}(sql)] = took;
  }

  RawSqlAnswerBudget budget;
  mutable std::mutex mutex;
  std::map<std::size_t, Took> recent;  // by the hash of the statement's text; guarded by mutex
};

namespace {

// What SQLite holds for one call's statement, counted allocation by allocation (see
// sqlite_memory.h): the values of the row being read and those it is made from (a blob and its
// hex text), sorters, aggregates and parse trees alike, before anything is copied into the
// answer. It is charged to the share all calls' statements draw on together, which a call
// takes in whole steps and keeps until it ends:
//   - before each step a call makes sure of as much as it has held at most so far, or as the
//     last answered call of the same text held at most (a tool repeats its query), with a step
//     of room beyond what it uses, waiting for the others to give theirs back up to
//     budget_wait, as answers wait for theirs. Taking the likely whole at once keeps two calls
//     from each holding half of the share while waiting for the other's;
//   - inside a step it takes only what is free at once, since SQLite's allocator must not
//     wait: an allocation that finds nothing free fails the statement (kBusy);
//   - no call holds more than max_memory, whatever is free (kInvalidInput).
// Everything taken goes back when the call ends; what the connection keeps after it (its page
// cache) is bounded on its own.
class StatementMemory final : public detail::SqliteMemoryAccount {
 public:
  StatementMemory(RawSqlAnswerBudget& share, std::int64_t cap) : share_(share), cap_(cap) {}
  ~StatementMemory() override {
    if (granted_ > 0) share_.give_back(static_cast<std::size_t>(granted_));
  }
  StatementMemory(const StatementMemory&) = delete;
  StatementMemory& operator=(const StatementMemory&) = delete;

  bool grow(std::int64_t bytes) noexcept override {
    const std::int64_t wanted = used_ + bytes;
    if (wanted > cap_) {
      over_cap_ = true;
      return false;
    }
    if (wanted > granted_) {
      const std::int64_t more = std::min(whole_steps(wanted - granted_), cap_ - granted_);
      if (!share_.try_take(static_cast<std::size_t>(more))) {
        over_share_ = true;
        return false;
      }
      granted_ += more;
    }
    charge(bytes);
    return true;
  }
  void charge(std::int64_t delta) noexcept override {
    used_ += delta;
    call_peak_ = std::max(call_peak_, used_);
  }

  // Holds at least `bytes` of the share (at most max_memory), waiting up to `wait`; false (and
  // nothing more taken) when the share did not give in time. Outside SQLite only.
  bool hold(std::int64_t bytes, std::chrono::milliseconds wait) {
    const std::int64_t target = std::min(cap_, whole_steps(bytes));
    if (target <= granted_) return true;
    if (!share_.take(static_cast<std::size_t>(target - granted_), wait)) {
      over_share_ = true;
      return false;
    }
    granted_ = target;
    return true;
  }
  [[nodiscard]] std::int64_t used() const { return std::max<std::int64_t>(used_, 0); }

  [[nodiscard]] std::int64_t call_peak() const { return call_peak_; }

  [[nodiscard]] bool over_cap() const { return over_cap_; }
  [[nodiscard]] bool over_share() const { return over_share_; }

 private:
  RawSqlAnswerBudget& share_;
  const std::int64_t cap_;
  std::int64_t granted_ = 0;  // taken from the share
  std::int64_t used_ = 0;       // allocated less freed since the call began (may go below 0)
  std::int64_t call_peak_ = 0;  // the most used since it began
  bool over_cap_ = false;
  bool over_share_ = false;
};

// `waited`: the share did not give within budget_wait; else an allocation found it used up.
base::Error statements_busy(const RawSqlLimits& limits, bool waited = true) {
  return base::Error(ErrorCode::kBusy, "raw SQL statements running at once hold the whole of SQLite's memory for "
                                       "them (" +
                                           std::to_string(limits.max_memory / (1024 * 1024)) + " MiB)" +
                                           (waited ? " for more than " + std::to_string(limits.budget_wait.count()) +
                                                         " ms"
                                                   : std::string()) +
                                           "; try again shortly");
}

base::Error interrupted_by_stop() {
  return base::Error(ErrorCode::kUnavailable, "raw SQL query was interrupted: the engine is stopping");
}

base::Error over_memory_limit(const RawSqlLimits& limits) {
  return base::Error(ErrorCode::kInvalidInput,
                     "raw SQL query exceeded its memory limit of " + std::to_string(limits.max_memory) + " bytes");
}

// The error of a statement that stopped (rc) before or while running.
base::Error stopped(sqlite3* db, int rc, const LockDown& lock_down, const StatementMemory& memory,
                    const RawSqlLimits& limits, bool preparing) {
  // A refused allocation may surface as SQLITE_NOMEM or as a function's own error.
  if (memory.over_cap()) return over_memory_limit(limits);
  if (memory.over_share()) return statements_busy(limits, false);
  const ProgressState& progress = lock_down.progress();
  if ((rc & 0xFF) == SQLITE_INTERRUPT && progress.stopping != nullptr && progress.stopping->load()) {
    return interrupted_by_stop();
  }
  if ((rc & 0xFF) == SQLITE_INTERRUPT && progress.over_memory) return over_memory_limit(limits);
  if ((rc & 0xFF) == SQLITE_INTERRUPT && progress.timed_out) {
    return base::Error(ErrorCode::kTimeout,
                       "raw SQL query exceeded its time limit of " + std::to_string(limits.time_limit.count()) + " ms");
  }
  if (is_too_big(rc) && preparing) {
    return base::Error(ErrorCode::kInvalidInput,
                       "raw SQL text exceeds " + std::to_string(limits.max_sql_bytes) + " bytes; send a shorter query");
  }
  if (is_too_big(rc)) {
    return base::Error(ErrorCode::kInvalidInput, "raw SQL value exceeds " + std::to_string(limits.max_value_bytes) +
                                                     " bytes (string or blob too big)");
  }
  return sqlite_error(db, rc);
}

// Waits for the statements' share to give `bytes` in all, the wait added to the statement's
// time limit as the answer's waits are.
bool hold(StatementMemory& memory, std::int64_t bytes, const RawSqlLimits& limits, ProgressState& clock) {
  const auto waiting = std::chrono::steady_clock::now();
  const bool given = memory.hold(bytes, limits.budget_wait);
  clock.deadline += std::chrono::steady_clock::now() - waiting;
  return given;
}

Result<RawSqlAnswer> run_read(Connection& connection, const std::string& sql, const RawSqlLimits& limits,
                              const std::shared_ptr<RawSqlAnswerBudget>& budget,
                              RawSqlReader::StatementShare& statements, const RawSqlAnswerOptions& options,
                              const std::atomic<bool>& stopping) {
  sqlite3* db = connection.handle();
  // Declared first: it counts until the statement and the call's printf connection are gone.
  StatementMemory memory(statements.budget, limits.max_memory);
  const bool counted = detail::install_sqlite_memory_counting();
  std::optional<detail::ChargeSqliteMemory> charging;
  if (counted) charging.emplace(memory);
  LockDown lock_down(db, limits);
  lock_down.progress().check_memory = !counted;
  lock_down.progress().stopping = &stopping;
  if (stopping.load()) return base::fail(interrupted_by_stop());
  // What the statement may need is told by the last answered call of the same text, then by its
  // own steps; parsing by the length of the text. The first share is taken before anything is
  // allocated on the call's account.
  const RawSqlReader::StatementShare::Took likely = statements.took_by(sql);
  const std::int64_t parsing = static_cast<std::int64_t>(sql.size()) * kParseBytesPerSqlByte;
  if (counted && !hold(memory, std::max(kStatementStep, parsing), limits, lock_down.progress())) {
    return base::fail(statements_busy(limits));
  }
  if (auto locked = lock_down.apply(limits); !locked) return base::fail(std::move(locked.error()));

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(std::min<std::size_t>(sql.size(), INT32_MAX)), 0, &raw,
                              &tail);
  std::unique_ptr<sqlite3_stmt, StatementCloser> stmt(raw);
  if (rc != SQLITE_OK) {
    // A refused function surfaces as a plain SQLITE_ERROR, the other refusals as SQLITE_AUTH.
    if (!lock_down.authorizer().refused.empty()) {
      return base::fail(ErrorCode::kPermissionDenied,
                        "raw SQL may only read: " + lock_down.authorizer().refused + " is not allowed");
    }
    return base::fail(stopped(db, rc, lock_down, memory, limits, true));
  }
  AnswerWriter out(budget, limits, lock_down.progress());
  // A statement whose last answer went past the small size takes the answer's memory before
  // SQLite's for its rows: it then never holds the second while waiting for the first.
  if (counted && likely.answer > kRawSqlSmallAnswer && !out.reserve_cap()) {
    return base::fail(out.take_error());
  }
  const auto room = [&] { return std::max({memory.used() + kStatementStep, memory.call_peak(), likely.peak}); };
  if (counted && !hold(memory, room(), limits, lock_down.progress())) return base::fail(statements_busy(limits));
  out += '[';
  if (stmt) {
    const std::size_t used = static_cast<std::size_t>(tail - sql.data());
    if (!only_comments(std::string_view(sql).substr(used))) {
      return base::fail(ErrorCode::kInvalidInput, "raw SQL must be a single statement");
    }
    // PRAGMA journal_mode only reports here (the connection is read-only and the value form
    // is refused by the authorizer), but SQLite counts its statement as a writer.
    if (!sqlite3_stmt_readonly(stmt.get()) && !lock_down.authorizer().reports_journal_mode) {
      return base::fail(ErrorCode::kPermissionDenied, "raw SQL may only read: the statement would change the database");
    }
    auto members = row_members(db, stmt.get());
    if (!members) return base::fail(std::move(members.error()));
    std::uint64_t rows = 0;
    for (;;) {
      if (counted && !hold(memory, room(), limits, lock_down.progress())) return base::fail(statements_busy(limits));
      rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return base::fail(stopped(db, rc, lock_down, memory, limits, false));
      if (rows >= limits.max_rows) {
        return base::fail(ErrorCode::kInvalidInput, "raw SQL result exceeds " + std::to_string(limits.max_rows) +
                                                        " rows; use LIMIT and OFFSET to page through it");
      }
      if (rows++ > 0) out += ',';
      out += '{';
      for (std::size_t m = 0; m < members->size(); ++m) {
        if (m > 0) out += ',';
        out += (*members)[m].key;
        write_column(out, stmt.get(), (*members)[m].column, options);
      }
      out += '}';
      if (out.failed()) return base::fail(out.take_error());
    }
  }
  out += ']';
  if (out.failed()) return base::fail(out.take_error());
  if (counted) statements.remember(sql, {memory.call_peak(), out.size()});
  return out.finish();
}

}  // namespace

Result<void> check_raw_sql_limit(std::string_view query) {
  // Comment lines are dropped and the rest joined, so that a comment line before SELECT does
  // not hide it; inline comments stay and are read like any other text.
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find('\n', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view line = trim_white_space(query.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("--")) continue;
    if (!first) joined += ' ';
    joined += line;
    first = false;
  }
  const std::string upper = upper_case_for_guard(joined);
  if (!trim_white_space(upper).starts_with("SELECT")) return {};

  const auto at = upper.rfind("LIMIT");
  if (at == std::string::npos) {
    return base::fail(ErrorCode::kInvalidInput,
                      "Query rejected: SELECT without LIMIT. Add 'LIMIT n' (max " + std::to_string(kRawSqlMaxRows) +
                          ") to your query. Example: SELECT * FROM frames WHERE timestamp > '2024-01-01' LIMIT 100");
  }
  const std::string_view after = trim_white_space(std::string_view(upper).substr(at + 5));
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : after) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A number too large for 64 bits is left to the database to judge.
    if (value > (UINT64_MAX - digit) / 10) return {};
    value = value * 10 + digit;
    ++digits;
  }
  if (digits > 0 && value > kRawSqlMaxRows) {
    return base::fail(ErrorCode::kInvalidInput, "Query rejected: LIMIT " + std::to_string(value) +
                                                    " is too large. Maximum allowed is " +
                                                    std::to_string(kRawSqlMaxRows) +
                                                    ". Use smaller queries with pagination (LIMIT + OFFSET) for large datasets.");
  }
  return {};
}

base::Task<Result<std::shared_ptr<RawSqlReader>>> RawSqlReader::connect(const DatabaseManager& db,
                                                                      RawSqlLimits limits) {
  ConnectOptions options;
  options.path = db.read_pool->connect_options().path;
  options.memory_name = db.read_pool->connect_options().memory_name;
  options.busy_timeout = db.read_pool->connect_options().busy_timeout;
  options.read_only = true;
  options.foreign_keys = false;  // nothing is written through these connections
  // Temporary storage in files: sorts, DISTINCT, UNION and the queues of recursive queries then
  // keep only the small default page cache in memory (measured: a two-million-row ORDER BY
  // took 780 MB with temporary storage in memory, 4 MB with files).
  // SQLite's default page cache (2 MB) and no memory-mapped file: the connections' pages stay
  // within what the memory budget of raw SQL counts on, whatever the main connections use.
  options.pragmas = {{"query_only", "ON"}, {"temp_store", "FILE"}, {"cache_size", "-2000"}, {"mmap_size", "0"}};
  PoolOptions pool_options = read_pool_options();
  pool_options.max_connections = limits.max_connections;
  pool_options.acquire_timeout = limits.queue_wait;
  pool_options.min_connections = 0;
  auto connecting = Pool::connect(std::move(options), pool_options);
  auto pool = co_await std::move(connecting);
  if (!pool) co_return base::fail(std::move(pool.error()));
  co_return std::make_shared<RawSqlReader>(std::move(*pool), limits);
}

RawSqlReader::RawSqlReader(std::shared_ptr<Pool> pool, RawSqlLimits limits)
    : pool_(std::move(pool)),
      limits_(limits),
      budget_(std::make_shared<RawSqlAnswerBudget>(std::max(limits.answer_budget, limits.max_bytes + kRawSqlAnswerPiece))),
      statements_(std::make_shared<StatementShare>(static_cast<std::size_t>(std::max<std::int64_t>(limits.max_memory, 0)))),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {}

RawSqlReader::~RawSqlReader() { pool_->close(); }

void RawSqlReader::interrupt() {
  stopping_->store(true);
  pool_->close();
  pool_->interrupt_lent();
}

const RawSqlAnswerBudget& RawSqlReader::statement_budget() const { return statements_->budget; }

void RawSqlReader::close() { pool_->close(); }

base::Task<Result<nlohmann::json>> RawSqlReader::execute(std::string sql) {
  auto answering = answer(std::move(sql));
  Result<RawSqlAnswer> text = co_await std::move(answering);
  if (!text) co_return base::fail(std::move(text.error()));
  nlohmann::json rows = nlohmann::json::parse(text->text(), nullptr, false);
  if (rows.is_discarded()) co_return base::fail(ErrorCode::kInternal, "raw SQL answer is not JSON");
  co_return rows;
}

base::Task<Result<RawSqlAnswer>> RawSqlReader::answer(std::string sql, RawSqlAnswerOptions options) {
  auto acquiring = pool_->acquire_within(limits_.queue_wait);
  auto connection = co_await std::move(acquiring);
  if (!connection) {
    if (stopping_->load()) co_return base::fail(interrupted_by_stop());
    if (connection.error() == pool_timed_out()) {
      co_return base::fail(ErrorCode::kBusy, "raw SQL is busy: all query connections (" +
                                                 std::to_string(limits_.max_connections) + ") stayed in use for " +
                                                 std::to_string(limits_.queue_wait.count()) + " ms; try again later");
    }
    co_return base::fail(std::move(connection.error()));
  }
  // Kept in a local: see Pool::run.
  auto task = connection->run([sql = std::move(sql), limits = limits_, budget = budget_, statements = statements_,
                               options = std::move(options), stopping = stopping_](Connection& c) {
    return run_read(c, sql, limits, budget, *statements, options, *stopping);
  });
  co_return co_await std::move(task);
}

// ---- the budget and the answer --------------------------------------------------------------

struct RawSqlAnswerBudget::State {
  mutable std::mutex mutex;
  std::condition_variable given_back;
  std::size_t in_use = 0;
};

RawSqlAnswerBudget::RawSqlAnswerBudget(std::size_t total_bytes)
    : total_(total_bytes), state_(std::make_unique<State>()) {}

bool RawSqlAnswerBudget::take(std::size_t bytes, std::chrono::milliseconds wait) {
  if (bytes > total_) return false;
  std::unique_lock lock(state_->mutex);
  const bool room = state_->given_back.wait_for(lock, wait, [&] { return state_->in_use + bytes <= total_; });
  if (!room) return false;
  state_->in_use += bytes;
  return true;
}

bool RawSqlAnswerBudget::try_take(std::size_t bytes) {
  std::lock_guard lock(state_->mutex);
  if (state_->in_use + bytes > total_) return false;
  state_->in_use += bytes;
  return true;
}

void RawSqlAnswerBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->in_use -= std::min(bytes, state_->in_use);
  }
  state_->given_back.notify_all();
}

std::size_t RawSqlAnswerBudget::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

RawSqlAnswer::RawSqlAnswer() = default;
RawSqlAnswer::RawSqlAnswer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RawSqlAnswer::RawSqlAnswer(RawSqlAnswer&&) noexcept = default;
RawSqlAnswer& RawSqlAnswer::operator=(RawSqlAnswer&&) noexcept = default;
RawSqlAnswer::~RawSqlAnswer() = default;

std::size_t RawSqlAnswer::size() const { return impl_ ? impl_->size : 0; }
std::size_t RawSqlAnswer::piece_count() const { return impl_ ? impl_->pieces.size() : 0; }
std::string_view RawSqlAnswer::piece(std::size_t index) const { return impl_->pieces.at(index).text(); }
std::size_t RawSqlAnswer::reserved() const { return impl_ ? impl_->reserved : 0; }

void RawSqlAnswer::release_piece(std::size_t index) {
  if (!impl_ || index >= impl_->pieces.size() || impl_->pieces[index].text().data() == nullptr) return;
  impl_->pieces[index].unmap();
  const std::size_t share = std::min(kRawSqlAnswerPiece, impl_->reserved);
  impl_->reserved -= share;
  if (impl_->budget && share > 0) impl_->budget->give_back(share);
}

std::string RawSqlAnswer::text() const {
  std::string out;
  out.reserve(size());
  for (std::size_t i = 0; i < piece_count(); ++i) out += piece(i);
  return out;
}

}  // namespace glimmerbox::db
