#pragma once
// Schema migrations: the ordered, forward-only changes that bring db.sqlite from any earlier
// release to the current schema, and the runner that applies the missing ones.
//
// Each applied migration is one row of the bookkeeping table schema_migrations (version,
// description, installed_on, success, checksum = SHA-384 of the migration's SQL text,
// execution_time in nanoseconds). The runner:
//   - creates schema_migrations when it is missing;
//   - refuses to run while a row has success = false (a migration left half applied);
//   - skips a recorded migration whose checksum equals the embedded one, and stops with a
//     checksum-mismatch error (see is_checksum_mismatch) when it differs;
//   - applies every other migration in version order, each in its own transaction together
//     with its row, so that a failing one leaves no trace and the ones before it stay applied;
//   - ignores recorded versions it does not know (a newer build migrated the database).
//
// The migrations expect the connection the program uses everywhere: foreign keys on, the
// vector extension (a CHECK calls vec_length) and the "simple" tokenizer registered.
//
// Thread safety: these functions keep no state of their own; they use only the connection they
// are given, which nothing else may use during the call (as for any SQLite connection).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "glimmerbox/base/error.h"

struct sqlite3;

namespace glimmerbox::db {

// One forward-only migration, compiled into the program.
struct Migration {
  std::int64_t version;          // yyyymmddhhmmss; the key of its schema_migrations row
  std::string_view description;  // stored in schema_migrations character for character
  std::string_view sql;          // one or more statements run as one script (CRLF line ends)
};

// The migrations of this build in version order (embedded from glimmerbox-db/migrations/).
std::span<const Migration> embedded_migrations();

// SHA-384 of a migration's SQL text, byte for byte: the value of schema_migrations.checksum.
using MigrationChecksum = std::array<std::uint8_t, 48>;
MigrationChecksum migration_checksum(std::string_view sql);

// Applies the migrations of `migrations` (sorted by version, no version twice) that `db` has
// not recorded yet. Errors name the migration: "migration <version> (<description>) failed:
// <SQLite error>", the checksum mismatch, "migration <version> is partly applied: ...".
[[nodiscard]] base::Result<void> run_migrations(sqlite3* db,
                                                std::span<const Migration> migrations = embedded_migrations());

// True for the error run_migrations returns when a recorded checksum differs from the embedded
// one, the only error that repair_checksums can cure.
bool is_checksum_mismatch(const base::Error& error);

// Sets the recorded checksum of every migration of `migrations` to the embedded one (rows of
// versions not recorded are left alone; nothing is run again), in one transaction. For a
// database whose migrations were recorded with older texts of the same scripts.
[[nodiscard]] base::Result<void> repair_checksums(sqlite3* db,
                                                  std::span<const Migration> migrations = embedded_migrations());

}  // namespace glimmerbox::db
