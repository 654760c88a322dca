#include "glimmerbox/db/migrator.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/sqlite_error.h"

namespace glimmerbox::db {

using base::Error;
using base::ErrorCode;
using base::Result;

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version BIGINT PRIMARY KEY NOT NULL,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

// is_checksum_mismatch recognises the error by this beginning of its message.
constexpr std::string_view kChecksumMismatch = "checksum mismatch of migration ";

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Result<RawStatement> prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  RawStatement statement(raw);
  if (rc != SQLITE_OK) return base::fail(sqlite_error(db, rc));
  return statement;
}

Result<void> bind_value(sqlite3* db, sqlite3_stmt* statement, int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement, index, value);
  if (rc != SQLITE_OK) return base::fail(sqlite_error(db, rc));
  return {};
}

Result<void> bind_value(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return base::fail(sqlite_error(db, rc));
  return {};
}

Result<void> bind_value(sqlite3* db, sqlite3_stmt* statement, int index, const MigrationChecksum& value) {
  const int rc = sqlite3_bind_blob64(statement, index, value.data(), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return base::fail(sqlite_error(db, rc));
  return {};
}

// Runs a statement that returns no rows we need.
Result<void> step_to_end(sqlite3* db, sqlite3_stmt* statement) {
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::fail(sqlite_error(db, rc));
  return {};
}

// Runs an SQL script of any number of statements; the text need not end in a NUL.
Result<void> execute_script(sqlite3* db, std::string_view sql) {
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &raw, &tail);
    RawStatement statement(raw);
    if (rc != SQLITE_OK) return base::fail(sqlite_error(db, rc));
    if (tail == nullptr || tail <= next) break;  // cannot happen; guards against looping for ever
    next = tail;
    if (!statement) continue;  // only blanks or a comment
    if (auto done = step_to_end(db, statement.get()); !done) return done;
  }
  return {};
}

// Ends the transaction after a failure. The caller's error is the one that matters, so a failed
// ROLLBACK is only logged (SQLite may have rolled back already, for example after SQLITE_FULL).
void roll_back(sqlite3* db) {
  if (sqlite3_get_autocommit(db) != 0) return;
  if (auto done = execute_script(db, "ROLLBACK"); !done) {
    base::logger("glimmerbox_db::db")->warn("rollback after a failed migration step failed: {}", done.error().message);
  }
}

std::string migration_name(const Migration& migration) {
  return std::to_string(migration.version) + " (" + std::string(migration.description) + ")";
}

// Why run_migrations must refuse an unsorted list: a version applied out of order is skipped by
// every later run, and two entries of one version share one bookkeeping row.
Result<void> check_order(std::span<const Migration> migrations) {
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version <= migrations[i - 1].version) {
      return base::fail(ErrorCode::kInternal, "migration " + migration_name(migrations[i]) +
                                                  " is listed after migration " +
                                                  migration_name(migrations[i - 1]) + ": the list is not in version order");
    }
  }
  return {};
}

// The lowest version recorded as unfinished (success = false), if any.
Result<std::optional<std::int64_t>> lowest_unfinished(sqlite3* db) {
  auto statement = prepare(db, "SELECT version FROM schema_migrations WHERE NOT success ORDER BY version LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  const int rc = sqlite3_step(statement->get());
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>();
  if (rc != SQLITE_ROW) return base::fail(sqlite_error(db, rc));
  return std::optional<std::int64_t>(sqlite3_column_int64(statement->get(), 0));
}

// Recorded versions and their checksums.
Result<std::map<std::int64_t, std::vector<std::uint8_t>>> applied_checksums(sqlite3* db) {
  auto statement = prepare(db, "SELECT version, checksum FROM schema_migrations ORDER BY version");
  if (!statement) return std::unexpected(statement.error());
  std::map<std::int64_t, std::vector<std::uint8_t>> applied;
  int rc;
  while ((rc = sqlite3_step(statement->get())) == SQLITE_ROW) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement->get(), 1));
    const int size = sqlite3_column_bytes(statement->get(), 1);
    applied[sqlite3_column_int64(statement->get(), 0)] =
        bytes ? std::vector<std::uint8_t>(bytes, bytes + size) : std::vector<std::uint8_t>();
  }
  if (rc != SQLITE_DONE) return base::fail(sqlite_error(db, rc));
  return applied;
}

Result<void> record_migration(sqlite3* db, const Migration& migration) {
  auto statement = prepare(db,
                           "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                           "VALUES (?1, ?2, TRUE, ?3, -1)");
  if (!statement) return std::unexpected(statement.error());
  sqlite3_stmt* raw = statement->get();
  if (auto done = bind_value(db, raw, 1, migration.version); !done) return done;
  if (auto done = bind_value(db, raw, 2, migration.description); !done) return done;
  if (auto done = bind_value(db, raw, 3, migration_checksum(migration.sql)); !done) return done;
  return step_to_end(db, raw);
}

Result<void> record_execution_time(sqlite3* db, const Migration& migration, std::chrono::nanoseconds elapsed) {
  auto statement = prepare(db, "UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto done = bind_value(db, statement->get(), 1, static_cast<std::int64_t>(elapsed.count())); !done) return done;
  if (auto done = bind_value(db, statement->get(), 2, migration.version); !done) return done;
  return step_to_end(db, statement->get());
}

// The script and its bookkeeping row commit together or not at all.
Result<void> apply(sqlite3* db, const Migration& migration) {
  const auto started = std::chrono::steady_clock::now();
  // IMMEDIATE: take the write lock up front (waiting out the busy time-out) rather than
  // failing half-way when a reader's lock cannot be upgraded.
  if (auto done = execute_script(db, "BEGIN IMMEDIATE"); !done) return done;
  Result<void> done = execute_script(db, migration.sql);
  if (done) done = record_migration(db, migration);
  if (done) done = execute_script(db, "COMMIT");
  if (!done) {
    roll_back(db);
    return done;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  if (auto recorded = record_execution_time(db, migration, elapsed); !recorded) return recorded;
  base::logger("glimmerbox_db::db")
      ->debug("applied migration {} in {} ms", migration_name(migration), elapsed.count() / 1'000'000);
  return {};
}

}  // namespace

MigrationChecksum migration_checksum(std::string_view sql) {
  MigrationChecksum digest{};
  unsigned int size = 0;
  // EVP_Digest fails only when OpenSSL cannot allocate its context, which leaves no sane way on.
  if (EVP_Digest(sql.data(), sql.size(), digest.data(), &size, EVP_sha384(), nullptr) != 1 || size != digest.size()) {
    std::abort();
  }
  return digest;
}

bool is_checksum_mismatch(const Error& error) {
  return error.code == ErrorCode::kInvalidInput && error.message.starts_with(kChecksumMismatch);
}

Result<void> run_migrations(sqlite3* db, std::span<const Migration> migrations) {
  if (db == nullptr) return base::fail(ErrorCode::kInternal, "migrations need an open connection");
  if (auto ordered = check_order(migrations); !ordered) return ordered;
  if (auto created = execute_script(db, kCreateTable); !created) {
    return base::fail(created.error().prefixed("failed to create schema_migrations: "));
  }

  auto unfinished = lowest_unfinished(db);
  if (!unfinished) return std::unexpected(unfinished.error());
  if (*unfinished) {
    return base::fail(ErrorCode::kInvalidInput,
                      "migration " + std::to_string(**unfinished) +
                          " is partly applied: repair the database, then delete its row from schema_migrations");
  }

  auto applied = applied_checksums(db);
  if (!applied) return std::unexpected(applied.error());

  for (const Migration& migration : migrations) {
    if (const auto found = applied->find(migration.version); found != applied->end()) {
      const MigrationChecksum expected = migration_checksum(migration.sql);
      const std::vector<std::uint8_t>& recorded = found->second;
      if (recorded.size() != expected.size() || std::memcmp(recorded.data(), expected.data(), expected.size()) != 0) {
        return base::fail(ErrorCode::kInvalidInput, std::string(kChecksumMismatch) + migration_name(migration) +
                                                         ": it was applied from a different SQL text than this "
                                                         "build's");
      }
      continue;
    }
    if (auto done = apply(db, migration); !done) {
      return base::fail(done.error().prefixed("migration " + migration_name(migration) + " failed: "));
    }
  }
  return {};
}

Result<void> repair_checksums(sqlite3* db, std::span<const Migration> migrations) {
  if (db == nullptr) return base::fail(ErrorCode::kInternal, "migrations need an open connection");
  if (auto done = execute_script(db, "BEGIN IMMEDIATE"); !done) {
    return base::fail(done.error().prefixed("failed to update migration checksums: "));
  }
  auto statement = prepare(db, "UPDATE schema_migrations SET checksum = ?1 WHERE version = ?2");
  if (!statement) {
    roll_back(db);
    return base::fail(statement.error().prefixed("failed to update migration checksums: "));
  }
  for (const Migration& migration : migrations) {
    sqlite3_stmt* raw = statement->get();
    Result<void> done = bind_value(db, raw, 1, migration_checksum(migration.sql));
    if (done) done = bind_value(db, raw, 2, migration.version);
    if (done) done = step_to_end(db, raw);
    if (done && sqlite3_reset(raw) != SQLITE_OK) done = base::fail(sqlite_error(db, sqlite3_errcode(db)));
    if (!done) {
      roll_back(db);
      return base::fail(
          done.error().prefixed("failed to update the checksum of migration " + migration_name(migration) + ": "));
    }
  }
  if (auto done = execute_script(db, "COMMIT"); !done) {
    roll_back(db);
    return base::fail(done.error().prefixed("failed to update migration checksums: "));
  }
  return {};
}

}  // namespace glimmerbox::db
