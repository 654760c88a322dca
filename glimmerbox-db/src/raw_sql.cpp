#include "glimmerbox/db/raw_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/db/sqlite_error.h"
#include "glimmerbox/db/text_position.h"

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

// Interrupts the running statement once its deadline has passed or SQLite's memory has grown
// by more than the call's allowance. The growth is process-wide, so calls running at once
// share the allowance, which is what bounds the engine as a whole.
struct ProgressState {
  std::chrono::steady_clock::time_point deadline;
  std::int64_t memory_start = 0;
  std::int64_t max_memory = 0;
  bool timed_out = false;
  bool over_memory = false;
};

int on_progress(void* user) {
  auto* state = static_cast<ProgressState*>(user);
  if (memory_beyond_page_caches() - state->memory_start > state->max_memory) {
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

// The JSON value of column `i` of the current row, and the bytes it adds to the result.
nlohmann::json column_value(sqlite3_stmt* stmt, int i, std::size_t& bytes) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      bytes += 8;
      return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: {
      bytes += 8;
      const double value = sqlite3_column_double(stmt, i);
      if (!std::isfinite(value)) return 0;
      return value;
    }
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      bytes += text.size();
      if (!valid_utf8(text)) return "";
      return std::string(text);
    }
    case SQLITE_BLOB:
      return nullptr;
    default:
      break;
  }
  switch (declared_kind(sqlite3_column_decltype(stmt, i))) {
    case DeclaredKind::kInteger: return 0;
    case DeclaredKind::kText: return "";
    case DeclaredKind::kReal: return 0.0;
    default: return nullptr;
  }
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

 private:
  sqlite3* db_;
  AuthorizerState authorizer_;
  ProgressState progress_;
  BuiltinPrintf printf_;
};

// The error of a statement that stopped (rc) before or while running.
base::Error stopped(sqlite3* db, int rc, const LockDown& lock_down, const RawSqlLimits& limits, bool preparing) {
  const ProgressState& progress = lock_down.progress();
  if ((rc & 0xFF) == SQLITE_INTERRUPT && progress.over_memory) {
    return base::Error(ErrorCode::kInvalidInput, "raw SQL query exceeded its memory limit of " +
                                                     std::to_string(limits.max_memory) + " bytes");
  }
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

Result<nlohmann::json> run_read(Connection& connection, const std::string& sql, const RawSqlLimits& limits) {
  sqlite3* db = connection.handle();
  LockDown lock_down(db, limits);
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
    return base::fail(stopped(db, rc, lock_down, limits, true));
  }
  nlohmann::json rows = nlohmann::json::array();
  if (!stmt) return rows;  // only white space and comments
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (!only_comments(std::string_view(sql).substr(used))) {
    return base::fail(ErrorCode::kInvalidInput, "raw SQL must be a single statement");
  }
  if (!sqlite3_stmt_readonly(stmt.get())) {
    return base::fail(ErrorCode::kPermissionDenied, "raw SQL may only read: the statement would change the database");
  }

  const int columns = sqlite3_column_count(stmt.get());
  std::size_t bytes = 0;
  for (;;) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return base::fail(stopped(db, rc, lock_down, limits, false));
    if (rows.size() >= limits.max_rows) {
      return base::fail(ErrorCode::kInvalidInput, "raw SQL result exceeds " + std::to_string(limits.max_rows) +
                                                      " rows; use LIMIT and OFFSET to page through it");
    }
    nlohmann::json object = nlohmann::json::object();
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      if (name == nullptr) return base::fail(sqlite_error(db, SQLITE_NOMEM));
      bytes += std::char_traits<char>::length(name);
      // Assignment keeps the later of two columns of one name.
      object[name] = column_value(stmt.get(), i, bytes);
    }
    if (bytes > limits.max_bytes) {
      return base::fail(ErrorCode::kInvalidInput, "raw SQL result exceeds " + std::to_string(limits.max_bytes) +
                                                      " bytes; select fewer rows or columns");
    }
    rows.push_back(std::move(object));
  }
  return rows;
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
  options.pragmas = {{"query_only", "ON"}, {"temp_store", "FILE"}};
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
    : pool_(std::move(pool)), limits_(limits) {}

RawSqlReader::~RawSqlReader() { pool_->close(); }

void RawSqlReader::close() { pool_->close(); }

base::Task<Result<nlohmann::json>> RawSqlReader::execute(std::string sql) {
  auto acquiring = pool_->acquire_within(limits_.queue_wait);
  auto connection = co_await std::move(acquiring);
  if (!connection) {
    if (connection.error() == pool_timed_out()) {
      co_return base::fail(ErrorCode::kBusy, "raw SQL is busy: all query connections (" +
                                                 std::to_string(limits_.max_connections) + ") stayed in use for " +
                                                 std::to_string(limits_.queue_wait.count()) + " ms; try again later");
    }
    co_return base::fail(std::move(connection.error()));
  }
  // Kept in a local: see Pool::run.
  auto task =
      connection->run([sql = std::move(sql), limits = limits_](Connection& c) { return run_read(c, sql, limits); });
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
