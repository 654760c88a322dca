#include "glimmerbox/db/raw_sql.h"

#include <sqlite3.h>

#include <cmath>
#include <string>
#include <utility>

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

// Interrupts the running statement once its deadline has passed.
struct ProgressState {
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;
};

int on_progress(void* user) {
  auto* state = static_cast<ProgressState*>(user);
  if (std::chrono::steady_clock::now() < state->deadline) return 0;
  state->timed_out = true;
  return 1;
}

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

Result<void> lock_down(sqlite3* db, AuthorizerState& authorizer) {
  int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_enable_load_extension(db, 0);
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_set_authorizer(db, authorize, &authorizer);
  if (rc != SQLITE_OK) return base::fail(sqlite_error(db, rc));
  return {};
}

Result<nlohmann::json> run_read(Connection& connection, const std::string& sql, const RawSqlLimits& limits) {
  sqlite3* db = connection.handle();
  AuthorizerState authorizer;
  if (auto locked = lock_down(db, authorizer); !locked) return base::fail(std::move(locked.error()));
  ProgressState progress{std::chrono::steady_clock::now() + limits.time_limit};
  sqlite3_progress_handler(db, 1000, on_progress, &progress);
  // The handlers point at this frame's locals: take them off before returning.
  struct Unhook {
    sqlite3* db;
    ~Unhook() {
      sqlite3_progress_handler(db, 0, nullptr, nullptr);
      sqlite3_set_authorizer(db, nullptr, nullptr);
    }
  } unhook{db};

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, &tail);
  std::unique_ptr<sqlite3_stmt, StatementCloser> stmt(raw);
  if (rc != SQLITE_OK) {
    // A refused function surfaces as a plain SQLITE_ERROR, the other refusals as SQLITE_AUTH.
    if (!authorizer.refused.empty()) {
      return base::fail(ErrorCode::kPermissionDenied, "raw SQL may only read: " + authorizer.refused + " is not allowed");
    }
    if (progress.timed_out) {
      return base::fail(ErrorCode::kTimeout,
                        "raw SQL query exceeded its time limit of " + std::to_string(limits.time_limit.count()) + " ms");
    }
    return base::fail(sqlite_error(db, rc));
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
    if (rc != SQLITE_ROW) {
      if ((rc & 0xFF) == SQLITE_INTERRUPT && progress.timed_out) {
        return base::fail(ErrorCode::kTimeout, "raw SQL query exceeded its time limit of " +
                                                   std::to_string(limits.time_limit.count()) + " ms");
      }
      return base::fail(sqlite_error(db, rc));
    }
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
  options.pragmas = {{"query_only", "ON"}, {"temp_store", "MEMORY"}};
  PoolOptions pool_options = read_pool_options();
  pool_options.max_connections = limits.max_connections;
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
  auto task = pool_->run([sql = std::move(sql), limits = limits_](Connection& c) { return run_read(c, sql, limits); });
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
