// The SQLite side of the tokenizer: the FTS5 tokenizer callbacks, the three SQL functions and
// their registration on a connection. Built into both the static library and the loadable
// extension (see sqlite_api.h). No C++ exception may cross back into SQLite: every callback
// catches and turns it into an SQLite error code.

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "glimmerbox/db/tokenizer.h"
#include "tokenizer/jieba_segmenter.h"
#include "tokenizer/pinyin.h"
#include "tokenizer/query_builder.h"
#include "tokenizer/sqlite_api.h"
#include "tokenizer/text_tokens.h"

namespace glimmerbox::db::tokenizer {
namespace {

using TokenCallback = int (*)(void* context, int flags, const char* token, int token_bytes,
                              int start, int end);

// The tokenizer keeps no state (the pinyin table is constant data), so every table of every
// connection shares this one instance from any thread; FTS5 only needs a non-null handle.
struct SimpleTokenizer {};
SimpleTokenizer g_simple_tokenizer;

int simple_create(void* /*user_data*/, const char** /*args*/, int arg_count, Fts5Tokenizer** out) {
  // No options: a table that passes some expects behaviour this tokenizer does not have.
  if (arg_count > 0) return SQLITE_ERROR;
  *out = reinterpret_cast<Fts5Tokenizer*>(&g_simple_tokenizer);
  return SQLITE_OK;
}

void simple_delete(Fts5Tokenizer* /*tokenizer*/) {}

// Documents get the pinyin of each Han character as colocated tokens (same position, same
// byte range), so that a pinyin query finds the character. Queries do not: "中" in a query
// means that character, not every character read "zhong".
int simple_tokenize(Fts5Tokenizer* /*tokenizer*/, void* context, int flags, const char* text,
                    int text_bytes, TokenCallback emit) {
  if (text == nullptr || text_bytes <= 0) return SQLITE_OK;
  const bool document = (flags & FTS5_TOKENIZE_DOCUMENT) != 0;
  try {
    TokenStream stream(std::string_view(text, static_cast<std::size_t>(text_bytes)));
    while (const Token* token = stream.next()) {
      // Offsets and sizes fit in int: they lie within text_bytes.
      const int start = static_cast<int>(token->start);
      const int end = static_cast<int>(token->end);
      int rc =
          emit(context, 0, token->text.data(), static_cast<int>(token->text.size()), start, end);
      if (rc != SQLITE_OK) return rc;
      if (!document || token->kind != TokenKind::kCjk) continue;
      for (const std::uint16_t id : pinyin_reading_ids(token->code_point)) {
        const std::string_view syllable = pinyin_syllable(id);
        rc = emit(context, FTS5_TOKEN_COLOCATED, syllable.data(), static_cast<int>(syllable.size()),
                  start, end);
        if (rc != SQLITE_OK) return rc;
      }
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

// The text of an argument; NULL reads as empty text. False when SQLite ran out of memory
// converting the value (the result is set then).
bool argument_text(sqlite3_context* context, sqlite3_value* value, std::string_view* text) {
  const unsigned char* bytes = sqlite3_value_text(value);
  if (bytes == nullptr) {
    if (sqlite3_value_type(value) != SQLITE_NULL) {
      sqlite3_result_error_nomem(context);
      return false;
    }
    *text = {};
    return true;
  }
  *text = std::string_view(reinterpret_cast<const char*>(bytes),
                           static_cast<std::size_t>(sqlite3_value_bytes(value)));
  return true;
}

void result_string(sqlite3_context* context, const std::string& text) {
  sqlite3_result_text64(context, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void result_exception(sqlite3_context* context) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  } catch (...) {
    sqlite3_result_error(context, "unexpected failure", -1);
  }
}

// simple_query(text). NULL and token-free texts give an expression that matches nothing, so
// "MATCH (SELECT simple_query(?1))" never fails to parse.
void simple_query(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  try {
    std::string_view text;
    if (!argument_text(context, argv[0], &text)) return;
    result_string(context, build_match_expression(text, nullptr));
  } catch (...) {
    result_exception(context);
  }
}

// jieba_query(text): an error until jieba_dict succeeded on some connection of the process, or
// a dictionary folder named at start loaded.
void jieba_query(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  try {
    auto loaded = JiebaSegmenter::loaded_or_deferred();
    if (!loaded) {
      const std::string message = "jieba_query: " + loaded.error().message;
      sqlite3_result_error(context, message.data(), static_cast<int>(message.size()));
      return;
    }
    const JiebaSegmenter* segmenter = *loaded;
    if (segmenter == nullptr) {
      sqlite3_result_error(
          context, "jieba_query: no jieba dictionary loaded; call jieba_dict(folder) first", -1);
      return;
    }
    std::string_view text;
    if (!argument_text(context, argv[0], &text)) return;
    const WordSegmenter cut = [segmenter](std::string_view stretch) {
      return segmenter->cut(stretch);
    };
    result_string(context, build_match_expression(text, &cut));
  } catch (...) {
    result_exception(context);
  }
}

// jieba_dict(folder): loads the dictionary once per process; returns the folder in use.
void jieba_dict(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  try {
    std::string_view folder;
    if (!argument_text(context, argv[0], &folder)) return;
    const auto loaded = JiebaSegmenter::load(std::string(folder));
    if (!loaded) {
      const std::string& message = loaded.error().message;
      sqlite3_result_error(context, message.data(), static_cast<int>(message.size()));
      return;
    }
    result_string(context, *loaded);
  } catch (...) {
    result_exception(context);
  }
}

void set_error(char** error, const char* what, const char* cause) {
  if (error != nullptr) *error = sqlite3_mprintf("%s: %s", what, cause);
}

// The FTS5 API of the connection, through the documented "SELECT fts5(?1)" handshake.
int find_fts5(sqlite3* db, fts5_api** api, char** error) {
  *api = nullptr;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr);
  if (rc != SQLITE_OK) {
    set_error(error, "FTS5 is not available", sqlite3_errmsg(db));
    return rc;
  }
  rc = sqlite3_bind_pointer(statement, 1, api, "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  const int finalize_rc = sqlite3_finalize(statement);
  if (rc == SQLITE_OK) rc = finalize_rc;
  if (rc != SQLITE_OK) {
    set_error(error, "FTS5 is not available", sqlite3_errmsg(db));
    return rc;
  }
  if (*api == nullptr || (*api)->iVersion < 2) {
    set_error(error, "FTS5 is not available", "no FTS5 API of version 2 or later");
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int register_all(sqlite3* db, char** error) {
  fts5_api* fts5 = nullptr;
  int rc = find_fts5(db, &fts5, error);
  if (rc != SQLITE_OK) return rc;
  fts5_tokenizer callbacks{simple_create, simple_delete, simple_tokenize};
  rc = fts5->xCreateTokenizer(fts5, "simple", nullptr, &callbacks, nullptr);
  if (rc != SQLITE_OK) {
    set_error(error, "cannot register the FTS5 tokenizer simple", sqlite3_errstr(rc));
    return rc;
  }
  struct Function {
    const char* name;
    int flags;
    void (*call)(sqlite3_context*, int, sqlite3_value**);
  };
  // jieba_dict reads files at a path it is given: never from a trigger or view of the database
  // file itself (SQLITE_DIRECTONLY), only from SQL the program runs. jieba_query is not
  // deterministic: its answer changes once a dictionary is loaded.
  const Function functions[] = {
      {"simple_query", SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, simple_query},
      {"jieba_query", SQLITE_UTF8 | SQLITE_INNOCUOUS, jieba_query},
      {"jieba_dict", SQLITE_UTF8 | SQLITE_DIRECTONLY, jieba_dict},
  };
  for (const Function& function : functions) {
    rc = sqlite3_create_function_v2(db, function.name, 1, function.flags, nullptr, function.call,
                                    nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      set_error(error, "cannot register an SQL function of the simple tokenizer",
                sqlite3_errmsg(db));
      return rc;
    }
  }
  return SQLITE_OK;
}

}  // namespace
}  // namespace glimmerbox::db::tokenizer

extern "C" __attribute__((visibility("default"))) int glimmerbox_tokenizer_init(
    sqlite3* db, char** error, const sqlite3_api_routines* api) {
#ifndef SQLITE_CORE
  // Built as a loadable extension, every SQLite call goes through this table.
  if (api == nullptr) return SQLITE_MISUSE;
#endif
  SQLITE_EXTENSION_INIT2(api);
  return glimmerbox::db::tokenizer::register_all(db, error);
}
