#pragma once
// A connection of a test's own to an engine harness's database, beside the engine's, for
// seeding rows the interface has no way to add and for reading what the engine stored.

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/tokenizer.h"

namespace glimmerbox::test {

inline db::Connection open_engine_db(const std::filesystem::path& data_dir) {
  auto options = db::database_connect_options((data_dir / "db.sqlite").string());
  EXPECT_TRUE(options);
  auto connection = db::Connection::open(*options);
  EXPECT_TRUE(connection) << connection.error().message;
  // The full-text triggers need the engine's tokenizer on this connection too.
  EXPECT_TRUE(db::register_tokenizer(connection->handle()));
  return std::move(*connection);
}

}  // namespace glimmerbox::test
