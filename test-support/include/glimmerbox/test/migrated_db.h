#pragma once
// Fixture for tests above the pool layer: a fresh database opened and migrated through
// DatabaseManager::create in a private folder (from a copy of one migrated file, see
// create_database), with a runtime to drive it and helpers to set up rows and read values back.
//
// Header-only: a test that includes it links the database component.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// `file`, a new database that DatabaseManager::create made and migrated, then closed; made (again)
// when it is missing or older than `not_before`. Empty when it cannot be made.
inline std::optional<std::filesystem::path> migrated_database_file(const std::filesystem::path& file,
                                                                   std::filesystem::file_time_type not_before) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (const auto written = fs::last_write_time(file, ec); !ec && written >= not_before) return file;

  char pattern[] = "/tmp/gb-db-template-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::nullopt;
  const fs::path dir = pattern;
  bool made = false;
  {
    base::Runtime runtime{base::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2}};
    auto db = runtime.block_on(db::DatabaseManager::create((dir / "db.sqlite").string()));
    made = db.has_value();
    if (made) db->reset();
    runtime.shutdown();
  }
  // The last connection's close checkpoints the log into the file and removes it; a log left
  // behind would hold part of the schema, so the file alone would not be the whole database. When
  // the last to close was one of the read-only connections, which may not checkpoint, the log is
  // still there: one writable connection of our own, opened and closed, folds it in.
  if (made && fs::exists(dir / "db.sqlite-wal", ec)) {
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2((dir / "db.sqlite").c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      (void)sqlite3_exec(connection, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close(connection);
  }
  made = made && !fs::exists(dir / "db.sqlite-wal", ec);
  // Tests started at once may each make one: the rename puts one whole file in place.
  const fs::path partial = file.string() + "." + std::to_string(::getpid());
  made = made && fs::copy_file(dir / "db.sqlite", partial, fs::copy_options::overwrite_existing, ec);
  if (made) fs::rename(partial, file, ec);
  made = made && !ec;
  fs::remove(partial, ec);
  fs::remove_all(dir, ec);
  return made ? std::optional(file) : std::nullopt;
}

// The migrated database of this test executable, kept next to it ("<executable>.migrated.sqlite")
// and made again once the executable is newer. Migrating costs about a third of a CPU-second of
// schema work and ctest runs each test in a process of its own, so every test paid it again; a
// copy of this file opens as the same database at once.
inline std::optional<std::filesystem::path> migrated_database_file() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto built = std::filesystem::last_write_time(executable, ec);
  if (ec) return std::nullopt;
  return migrated_database_file(executable.string() + ".migrated.sqlite", built);
}

// The migrated file the fixtures start from: none when GLIMMERBOX_TEST_MIGRATE_EACH_DATABASE is
// set to anything but empty or "0", so that every database is migrated from nothing (to compare
// with, or to rule the shared file out).
inline std::optional<std::filesystem::path> fixture_migrated_database_file() {
  const char* each = std::getenv("GLIMMERBOX_TEST_MIGRATE_EACH_DATABASE");
  if (each != nullptr && *each != '\0' && std::string_view(each) != "0") return std::nullopt;
  return migrated_database_file();
}

// DatabaseManager::create of a new database at `path` (which must not exist yet), started from a
// copy of `migrated` (by default fixture_migrated_database_file()) when there is one; without one
// the database is migrated from nothing.
inline base::Result<std::shared_ptr<db::DatabaseManager>> create_database(
    base::Runtime& runtime, const std::filesystem::path& path,
    std::optional<std::filesystem::path> migrated = fixture_migrated_database_file()) {
  if (migrated) {
    std::error_code ec;
    std::filesystem::copy_file(*migrated, path, ec);
    if (ec) return base::fail(base::ErrorCode::kIo, "cannot copy " + migrated->string() + ": " + ec.message());
  }
  return runtime.block_on(db::DatabaseManager::create(path.string()));
}

class MigratedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gb-db-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto db = create_database(runtime_, dir_ / "db.sqlite");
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
