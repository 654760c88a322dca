#pragma once
// The "simple" full-text tokenizer and its SQL functions, registered on a SQLite connection:
//   - the FTS5 tokenizer `simple` (tables declare tokenize='simple', without arguments): words
//     case- and accent-folded, every CJK character a token of its own with the toneless pinyin
//     of Han characters at the same position, emoji as tokens;
//   - simple_query(text): the FTS5 expression for a user's search text, safe to MATCH whatever
//     the text holds ("frames_fts MATCH (SELECT simple_query(?1))"); `column:"value"` pieces
//     for app_name, window_name and browser_url restrict words to that column;
//   - jieba_dict(folder): loads the jieba dictionary (the five files) once per process and
//     returns the folder in use; an error names the file and line that is wrong;
//   - jieba_query(text): like simple_query, with Chinese cut into words by the dictionary;
//     an error until jieba_dict has succeeded.
// The same functions come as a loadable extension for the stock sqlite3 shell (see
// tokenizer.cmake), which also brings the vector functions of sqlite-vec.

#include "glimmerbox/base/error.h"

struct sqlite3;
struct sqlite3_api_routines;

// SQLite extension entry point: registers the tokenizer and the three functions on `db`.
// Suitable for sqlite3_auto_extension (cast to void (*)(void)), so that every connection of
// the process gets them. Returns SQLITE_OK, or an SQLite error code with *error set to a
// message allocated with sqlite3_malloc (when error is not null). Thread-safe; the dictionary
// loaded by jieba_dict is shared by all connections.
extern "C" int glimmerbox_tokenizer_init(sqlite3* db, char** error,
                                         const struct sqlite3_api_routines* api);

namespace glimmerbox::db {

// glimmerbox_tokenizer_init for one connection, with the error as a Result:
// "failed to register the simple tokenizer: <cause>".
[[nodiscard]] base::Result<void> register_tokenizer(sqlite3* db);

}  // namespace glimmerbox::db
