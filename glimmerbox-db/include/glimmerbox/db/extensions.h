#pragma once
// The SQLite extensions every connection of the program has: sqlite-vec (vec_f32, vec_length,
// vec_distance_cosine, ...) and the "simple" full-text tokenizer (tokenizer `simple`, functions
// simple_query, jieba_query, jieba_dict).

#include "glimmerbox/base/error.h"

namespace glimmerbox::db {

// Registers both extensions as SQLite auto-extensions, sqlite-vec first, so that every
// connection opened afterwards has them. Process-wide, thread-safe and idempotent: after the
// first success further calls do nothing; after a failure the next call tries again.
//
// sqlite-vec is loaded from the file named by the environment variable GLIMMERBOX_SQLITE_VEC
// when it is set and not empty (installed builds), else from the path this program was built
// against. Fails with kIo "failed to load sqlite-vec from <path>: <reason>" when the library or
// its entry point sqlite3_vec_init cannot be found.
[[nodiscard]] base::Result<void> register_auto_extensions();

}  // namespace glimmerbox::db
