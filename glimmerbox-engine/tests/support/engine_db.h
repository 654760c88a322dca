#pragma once
// A connection of a test's own to an engine's database, beside the engine's: with the engine's
// tokenizer registered, which the full-text triggers of frames and transcriptions need (the
// sqlite3 shell has not got it, so inserting such rows there fails).

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/tokenizer.h"

namespace glimmerbox::test {

inline db::Connection open_engine_db(const std::filesystem::path& data_dir) {
  auto options = db::database_connect_options((data_dir / "db.sqlite").string());
  EXPECT_TRUE(options);
  auto connection = db::Connection::open(*options);
  EXPECT_TRUE(connection) << connection.error().message;
  EXPECT_TRUE(db::register_tokenizer(connection->handle()));
  return std::move(*connection);
}

// Runs the statements of `sql`, failing the test on an error.
inline void exec_on_engine_db(const std::filesystem::path& data_dir, const std::string& sql) {
  db::Connection c = open_engine_db(data_dir);
  auto done = c.execute(sql);
  EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().message);
}

// The first column of the first row of `sql` as text ("NULL" for a null).
inline std::string text_on_engine_db(const std::filesystem::path& data_dir, const std::string& sql) {
  db::Connection c = open_engine_db(data_dir);
  auto statement = c.query(sql);
  EXPECT_TRUE(statement) << sql;
  if (!statement) return {};
  auto value = statement->fetch_one([](const db::Row& row) -> base::Result<std::string> {
    if (row.type(0) == db::ValueType::kNull) return std::string("NULL");
    if (row.type(0) == db::ValueType::kInteger) return std::to_string(*row.get<std::int64_t>(0));
    return row.get<std::string>(0);
  });
  EXPECT_TRUE(value) << sql << ": " << (value ? "" : value.error().message);
  return value ? *value : "";
}

}  // namespace glimmerbox::test
