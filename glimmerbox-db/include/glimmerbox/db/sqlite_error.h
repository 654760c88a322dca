#pragma once
// The errors of the database access layer, as every query passes them up unchanged.

#include <string_view>

#include "glimmerbox/base/error.h"

struct sqlite3;

namespace glimmerbox::db {

// An error reported by SQLite: "error returned from database: (code: 5) database is locked".
// `rc` is the (extended) result code; `db` supplies the message and may be null.
base::Error sqlite_error(sqlite3* db, int rc);

// The same from a result code and a message already taken.
base::Error sqlite_error(int rc, std::string_view message);

// Waiting for a pooled connection (or the write permit) ran out of time.
base::Error pool_timed_out();

// The pool was closed while or before a connection was asked for.
base::Error pool_closed();

// A job on a connection ended abnormally (it threw), so its outcome is unknown.
base::Error worker_crashed();

// The SQLite result code carried by an error made by sqlite_error, or 0.
int sqlite_code(const base::Error& error);

// Whether SQLite could not write because the disk is full (SQLITE_FULL).
[[nodiscard]] bool is_disk_full(const base::Error& error);

}  // namespace glimmerbox::db
