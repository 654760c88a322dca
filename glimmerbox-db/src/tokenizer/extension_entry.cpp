// Entry point of the loadable extension (libglimmerbox_sqlite_ext.so), for the stock sqlite3
// shell and other SQLite hosts:
//   sqlite3 db.sqlite '.load /path/to/libglimmerbox_sqlite_ext'
// The shell derives the entry point's name from the file name (letters only, after "lib"):
// sqlite3_glimmerboxsqliteext_init.
//
// Besides the tokenizer, the extension gives the connection the vector functions of
// sqlite-vec (vec_f32, vec_length, vec_distance_cosine, ...), which the database's queries use
// too: it loads the sqlite-vec module this build was configured with (GLIMMERBOX_SQLITE_VEC_PATH)
// unless the connection has them already. Elsewhere, `.load` sqlite-vec first and this
// extension leaves it alone.

#include <dlfcn.h>
#include <sqlite3ext.h>

#include <mutex>
#include <string>

#include "glimmerbox/db/tokenizer.h"

// The routine table every SQLite call of the extension goes through (see sqlite_api.h).
SQLITE_EXTENSION_INIT1

namespace {

using EntryPoint = int (*)(sqlite3* db, char** error, const sqlite3_api_routines* api);

bool has_vector_functions(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db, "SELECT vec_version()", -1, &statement, nullptr);
  sqlite3_finalize(statement);
  return rc == SQLITE_OK;
}

// The sqlite-vec entry point, opened once per process (the module stays loaded: connections
// keep calling into it).
EntryPoint vector_entry_point(std::string* failure) {
  static std::once_flag once;
  static EntryPoint entry = nullptr;
  static std::string error;
  std::call_once(once, [] {
    void* module = dlopen(GLIMMERBOX_SQLITE_VEC_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* cause = dlerror();
      error = cause != nullptr ? cause : "dlopen failed";
      return;
    }
    entry = reinterpret_cast<EntryPoint>(dlsym(module, "sqlite3_vec_init"));
    if (entry == nullptr) error = "no sqlite3_vec_init in " GLIMMERBOX_SQLITE_VEC_PATH;
  });
  *failure = error;
  return entry;
}

int load_vector_functions(sqlite3* db, char** error, const sqlite3_api_routines* api) {
  if (has_vector_functions(db)) return SQLITE_OK;
  std::string failure;
  const EntryPoint entry = vector_entry_point(&failure);
  if (entry == nullptr) {
    if (error != nullptr) {
      *error = sqlite3_mprintf("cannot load sqlite-vec (%s); .load it before this extension",
                               failure.c_str());
    }
    return SQLITE_ERROR;
  }
  return entry(db, error, api);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_glimmerboxsqliteext_init(
    sqlite3* db, char** error, const sqlite3_api_routines* api) {
  SQLITE_EXTENSION_INIT2(api);
  const int rc = glimmerbox_tokenizer_init(db, error, api);
  if (rc != SQLITE_OK) return rc;
  try {
    return load_vector_functions(db, error, api);
  } catch (...) {  // only allocation can fail here
    return SQLITE_NOMEM;
  }
}
