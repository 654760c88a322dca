#include "glimmerbox/db/sqlite_error.h"

#include <sqlite3.h>

#include <charconv>
#include <string>

namespace glimmerbox::db {

using base::Error;
using base::ErrorCode;

namespace {

constexpr std::string_view kErrorPrefix = "error returned from database: (code: ";

ErrorCode code_for(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::kBusy;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return ErrorCode::kInvalidInput;
    case SQLITE_NOTFOUND:
      return ErrorCode::kNotFound;
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
      return ErrorCode::kPermissionDenied;
    case SQLITE_INTERRUPT:
      return ErrorCode::kCancelled;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorCode::kIo;
    default:
      return ErrorCode::kInternal;
  }
}

}  // namespace

Error sqlite_error(int rc, std::string_view message) {
  return Error(code_for(rc), std::string(kErrorPrefix) + std::to_string(rc) + ") " + std::string(message));
}

Error sqlite_error(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return sqlite_error(rc, message ? message : sqlite3_errstr(rc));
}

Error pool_timed_out() {
  return Error(ErrorCode::kTimeout, "pool timed out while waiting for an open connection");
}

Error pool_closed() { return Error(ErrorCode::kClosed, "attempted to acquire a connection on a closed pool"); }

Error worker_crashed() {
  return Error(ErrorCode::kInternal, "attempted to communicate with a crashed background worker");
}

int sqlite_code(const Error& error) {
  const std::string_view text = error.message;
  if (!text.starts_with(kErrorPrefix)) return 0;
  int rc = 0;
  const auto digits = text.substr(kErrorPrefix.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), rc);
  return rc;
}

bool is_disk_full(const Error& error) { return (sqlite_code(error) & 0xFF) == SQLITE_FULL; }

}  // namespace glimmerbox::db
