#pragma once
// Fixture for tests above the pool layer: a fresh database opened and migrated through
// DatabaseManager::create in a private folder, with a runtime to drive it and helpers to set up
// rows and read values back.
//
// Header-only: a test that includes it links the database component.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"

namespace glimmerbox::test {

// The first column of the one row of `sql` on the read pool, as text ("NULL" for NULL); a
// failure is a test failure and reads "<error>".
inline std::string scalar(base::Runtime& runtime, db::DatabaseManager& db, const std::string& sql) {
  auto r = runtime.block_on(db.read_pool->run([sql](db::Connection& c) -> base::Result<std::string> {
    auto s = c.query(sql);
    if (!s) return base::fail(s.error());
    return s->fetch_one([](const db::Row& row) -> base::Result<std::string> {
      if (row.type(0) == db::ValueType::kNull) return std::string("NULL");
      if (row.type(0) == db::ValueType::kInteger) return std::to_string(*row.get<std::int64_t>(0));
      return row.get<std::string>(0);
    });
  }));
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message);
  return r ? *r : "<error>";
}

class MigratedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gb-db-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto db = runtime_.block_on(db::DatabaseManager::create((dir_ / "db.sqlite").string()));
    ASSERT_TRUE(db.has_value()) << db.error().message;
    db_ = *db;
  }
  // Connections close on the blocking pool once their last user is gone; stopping the runtime
  // waits for that, so nothing still writes into the folder while it is removed.
  void TearDown() override {
    db_.reset();
    runtime_.shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs statements on the write pool.
  void exec(const std::string& sql) {
    auto r = runtime_.block_on(db_->write_pool->run([sql](db::Connection& c) { return c.execute(sql); }));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  // The first column of the one row of `sql`, as text ("NULL" for NULL).
  std::string scalar(const std::string& sql) { return test::scalar(runtime_, *db_, sql); }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  std::filesystem::path dir_;
  std::shared_ptr<db::DatabaseManager> db_;
};

}  // namespace glimmerbox::test
