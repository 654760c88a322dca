// The C++ face of the entry point, for the program's own connections (static library only).

#include <sqlite3.h>

#include <string>

#include "glimmerbox/db/tokenizer.h"

namespace glimmerbox::db {

base::Result<void> register_tokenizer(sqlite3* db) {
  char* error = nullptr;
  const int rc = glimmerbox_tokenizer_init(db, &error, nullptr);
  if (rc == SQLITE_OK) return {};
  std::string message = "failed to register the simple tokenizer: ";
  message += error != nullptr ? error : sqlite3_errstr(rc);
  sqlite3_free(error);
  return base::fail(base::ErrorCode::kInternal, std::move(message));
}

}  // namespace glimmerbox::db
