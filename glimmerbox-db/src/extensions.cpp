#include "glimmerbox/db/extensions.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "glimmerbox/base/installed_file.h"
#include "glimmerbox/db/tokenizer.h"  // glimmerbox_tokenizer_init, from glimmerbox_tokenizer
#include "sqlite_memory.h"

namespace glimmerbox::db {

using base::ErrorCode;
using base::Result;

namespace {

using EntryPoint = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

std::string sqlite_vec_path() {
  if (const char* path = std::getenv("GLIMMERBOX_SQLITE_VEC"); path && *path) return path;
  return base::installed_file("vec0.so", GLIMMERBOX_SQLITE_VEC_PATH).string();
}

Result<void> auto_extension(EntryPoint entry, const char* what) {
  // SQLite declares the argument as void(*)(void) and calls it with the three arguments above.
  const int rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry));
  if (rc != SQLITE_OK) {
    return base::fail(ErrorCode::kInternal,
                      std::string("failed to register ") + what + " as an auto-extension: " + sqlite3_errstr(rc));
  }
  return {};
}

}  // namespace

Result<void> register_auto_extensions() {
  static std::mutex mutex;
  static bool registered = false;
  std::lock_guard lock(mutex);
  if (registered) return {};
  // Registering starts SQLite: its allocator must be wrapped before.
  (void)detail::install_sqlite_memory_counting();

  const std::string path = sqlite_vec_path();
  // Never closed: the functions it registers are used by every later connection.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = ::dlerror();
    return base::fail(ErrorCode::kIo, "failed to load sqlite-vec from " + path + ": " + (reason ? reason : "unknown"));
  }
  auto* vec_init = reinterpret_cast<EntryPoint>(::dlsym(library, "sqlite3_vec_init"));
  if (!vec_init) {
    return base::fail(ErrorCode::kIo, "failed to load sqlite-vec from " + path + ": no entry point sqlite3_vec_init");
  }
  // Registering an entry point that is already registered is a no-op in SQLite, so a failure
  // between the two leaves nothing to undo before the next try.
  if (auto done = auto_extension(vec_init, "sqlite-vec"); !done) return done;
  if (auto done = auto_extension(&glimmerbox_tokenizer_init, "the simple tokenizer"); !done) return done;
  registered = true;
  return {};
}

}  // namespace glimmerbox::db
