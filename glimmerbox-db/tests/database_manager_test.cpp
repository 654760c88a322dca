#include "glimmerbox/db/database_manager.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/migrator.h"
#include "glimmerbox/db/raw_sql.h"
#include "glimmerbox/test/migrated_db.h"
#include "support/resident_mapping.h"

namespace glimmerbox::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Result;
using base::Task;

class DatabaseManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gb-dbm-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "db.sqlite").string();
  }
  // Connections close on the blocking pool once their last user is gone; stopping the runtime
  // waits for that, so nothing still writes into the folder while it is removed.
  void TearDown() override {
    runtime_.shutdown();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::shared_ptr<DatabaseManager> open(const std::string& path) {
    auto r = runtime_.block_on(DatabaseManager::create(path));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : nullptr;
  }

  // Runs one statement on the manager's read pool and returns the first column of its one row.
  std::int64_t scalar(DatabaseManager& db, std::string sql) {
    auto r = runtime_.block_on(db.read_pool->run([sql](Connection& c) -> Result<std::int64_t> {
      auto s = c.query(sql);
      if (!s) return base::fail(s.error());
      return s->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
    }));
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    return r ? *r : -1;
  }

  void exec(DatabaseManager& db, std::string sql) {
    auto r = runtime_.block_on(db.read_pool->run([sql](Connection& c) { return c.execute(sql); }));
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  fs::path dir_;
  std::string path_;
};

TEST_F(DatabaseManagerTest, NewFileBecomesAFullyMigratedDatabaseWithItsDictionary) {
  auto db = open(path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM schema_migrations WHERE success = 1"),
            static_cast<std::int64_t>(embedded_migrations().size()));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM pragma_table_info('frames') WHERE name = 'simhash'"), 1);
  EXPECT_TRUE(fs::exists(dir_ / "jieba_dict" / "jieba.dict.utf8"));
  // Every pooled connection carries both extensions.
  EXPECT_EQ(scalar(*db, "SELECT vec_length(vec_f32('[1,2,3]'))"), 3);
  exec(*db, "CREATE VIRTUAL TABLE t USING fts5(x, tokenize='simple')");
  exec(*db, "INSERT INTO t VALUES ('会议记录 meeting notes')");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM t WHERE t MATCH (SELECT jieba_query('会议记录'))"), 1)
      << "the dictionary must be loaded";
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM t WHERE t MATCH (SELECT simple_query('MEETING'))"), 1);

  auto read = runtime_.block_on(db->raw_sql->execute("SELECT COUNT(*) AS n FROM t"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->dump(), R"([{"n":1}])");
  auto refused = runtime_.block_on(db->raw_sql->execute("DELETE FROM t"));
  EXPECT_FALSE(refused.has_value()) << "callers' SQL may only read";
}

// The dictionary is read on the first jieba_query, not at start. A broken one must neither fail
// the start nor be re-read by every later query, and the query must say which file is wrong.
// Runs in a fresh process: the dictionary is loaded at most once per process.
TEST_F(DatabaseManagerTest, BrokenDictionaryFailsTheFirstJiebaQueryNotTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [this] {
    fs::create_directories(dir_ / "jieba_dict");
    for (const char* name : {"jieba.dict.utf8", "hmm_model.utf8", "user.dict.utf8", "idf.utf8", "stop_words.utf8"}) {
      std::ofstream(dir_ / "jieba_dict" / name) << "not a dictionary line\n";
    }
    auto db = open(path_);
    if (!db) ::_exit(2);
    const auto error = [&] {
      auto r = runtime_.block_on(db->read_pool->run([](Connection& c) -> Result<std::string> {
        auto s = c.query("SELECT jieba_query('会议记录')");
        if (!s) return base::fail(s.error());
        return s->fetch_one([](const Row& row) { return row.get<std::string>(0); });
      }));
      return r ? std::string("no error") : r.error().message;
    };
    const std::string first = error();
    if (first.find("jieba_query: failed to load jieba dictionary") == std::string::npos ||
        first.find("jieba.dict.utf8 line 1") == std::string::npos) {
      ::_exit(3);
    }
    ::_exit(error() == first ? 0 : 4);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DatabaseManagerTest, ReopeningRepairsWhatAnOlderDatabaseLacks) {
  {
    auto db = open(path_);
    ASSERT_TRUE(db);
    exec(*db, "INSERT INTO video_chunks (file_path, device_name) VALUES ('v.mp4', 'monitor_1')");
    exec(*db, "ALTER TABLE frames DROP COLUMN simhash");
    // An older build recorded another text of the first migration, and a newer build one more.
    exec(*db, "UPDATE schema_migrations SET checksum = x'00' WHERE version = (SELECT MIN(version) FROM schema_migrations)");
    exec(*db, "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
              "VALUES (99990101000000, 'from a newer build', 1, x'00', 0)");
  }
  const auto dictionary_written = fs::last_write_time(dir_ / "jieba_dict" / "jieba.dict.utf8");
  auto db = open(path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM pragma_table_info('frames') WHERE name = 'simhash'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM video_chunks"), 1) << "rows survive the repairs";
  for (const Migration& m : embedded_migrations()) {
    const auto sum = migration_checksum(m.sql);
    std::string hex;
    for (auto b : sum) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM schema_migrations WHERE version = " + std::to_string(m.version) +
                              " AND hex(checksum) = upper('" + hex + "')"),
              1)
        << "checksum of " << m.version << " repaired";
  }
  EXPECT_EQ(fs::last_write_time(dir_ / "jieba_dict" / "jieba.dict.utf8"), dictionary_written)
      << "the dictionary is written once";
}

// A start that migrates a large database reads most of the file; the engine then runs for
// hours at rest, so the start must not keep those pages in its connections.
TEST_F(DatabaseManagerTest, StartThatMigratesALargeDatabaseKeepsNoneOfItsPages) {
  {
    auto db = open(path_);
    ASSERT_TRUE(db);
    exec(*db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO frames (timestamp, name, device_name, snapshot_path, offset_index, accessibility_tree_json) "
         "SELECT printf('2024-05-01T10:%02d:%02d+00:00', i / 60 % 60, i % 60), 'f', 'monitor_1', "
         "'snapshots/' || i || '.jpg', 0, hex(randomblob(2000)) FROM n");
    // The newest index as a build before it left the database: its migration runs again.
    exec(*db, "DROP INDEX idx_frames_snapshot_compaction");
    exec(*db, "DELETE FROM schema_migrations WHERE version = 20260501000000");
    exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string file = fs::canonical(path_).string();
  ASSERT_LT(test_support::resident_kib_of(file), 1000) << "the first manager has closed its connections";
  auto db = open(path_);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_frames_snapshot_compaction'"), 1);
  // The migration walked about 12 MB of frames through the mapping.
  EXPECT_LT(test_support::resident_kib_of(file), 2000);
}

TEST_F(DatabaseManagerTest, InMemoryDatabaseSharesOneSchemaAcrossBothPools) {
  auto db = open(":memory:");
  ASSERT_TRUE(db);
  EXPECT_GT(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'frames'"), 0);
  auto on_write_pool = runtime_.block_on(db->write_pool->run([](Connection& c) -> Result<std::int64_t> {
    auto s = c.query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'frames'");
    if (!s) return base::fail(s.error());
    return s->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
  }));
  ASSERT_TRUE(on_write_pool.has_value()) << on_write_pool.error().message;
  EXPECT_EQ(*on_write_pool, 1);
}

TEST_F(DatabaseManagerTest, UnopenablePathIsAnError) {
  std::ofstream(dir_ / "file") << "x";
  auto r = runtime_.block_on(DatabaseManager::create((dir_ / "file" / "db.sqlite").string()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("unable to open database file"), std::string::npos) << r.error().message;
}

// A connection of the test's own beside the manager's, as another program would hold one.
Connection open_plain(const std::string& path) {
  ConnectOptions options;
  options.path = path;
  auto connection = Connection::open(options);
  EXPECT_TRUE(connection) << connection.error().message;
  return std::move(*connection);
}

std::string text_of(Connection& c, const std::string& sql) {
  auto statement = c.query(sql);
  if (!statement) return statement.error().message;
  auto value = statement->fetch_one([](const Row& row) -> Result<std::string> {
    if (row.type(0) == ValueType::kInteger) return std::to_string(*row.get<std::int64_t>(0));
    return row.get<std::string>(0);
  });
  return value ? *value : value.error().message;
}

Task<void> close_into(std::shared_ptr<DatabaseManager> db, std::chrono::milliseconds limit, Result<void>& out) {
  out = co_await db->close(limit);
}

// The vault encrypts db.sqlite and its log one after the other, right after this close: the
// close must leave every committed write in db.sqlite and no connection open that could still
// fold the log into it later. Deletes made while a query held the log are the hard case.
TEST_F(DatabaseManagerTest, CloseWaitsForLentConnectionsThenLeavesEveryCommitInTheFileAlone) {
  auto db = open(path_);
  ASSERT_TRUE(db);
  exec(*db, "CREATE TABLE t(x INTEGER); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
            "INSERT INTO t SELECT i FROM n");
  auto reader = runtime_.block_on(db->read_pool->acquire());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->get().execute("BEGIN"));
  EXPECT_EQ(text_of(reader->get(), "SELECT COUNT(*) FROM t"), "500");
  auto deleted = runtime_.block_on(db->write_pool->run([](Connection& c) { return c.execute("DELETE FROM t WHERE x > 5"); }));
  ASSERT_TRUE(deleted) << deleted.error().message;

  Result<void> closed = base::fail(base::ErrorCode::kInternal, "not finished");
  auto closing = runtime_.spawn(close_into(db, 10s, closed));
  EXPECT_FALSE(closing.join_blocking(base::deadline_after(300ms))) << "the close waits for the lent connection";
  EXPECT_FALSE(runtime_.block_on(db->read_pool->acquire())) << "no new query once the close began";
  ASSERT_TRUE(reader->get().execute("COMMIT"));
  reader = base::fail(base::ErrorCode::kInternal, "given back");
  ASSERT_TRUE(closing.join_blocking(base::deadline_after(10s)));
  ASSERT_TRUE(closed) << closed.error().message;

  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  // db.sqlite alone, as the vault would encrypt it.
  fs::create_directories(dir_ / "alone");
  fs::copy_file(path_, dir_ / "alone" / "db.sqlite");
  Connection copy = open_plain((dir_ / "alone" / "db.sqlite").string());
  EXPECT_EQ(text_of(copy, "SELECT COUNT(*) FROM t"), "5");
  EXPECT_EQ(text_of(copy, "PRAGMA integrity_check"), "ok");
}

TEST_F(DatabaseManagerTest, CloseFailsInTimeWhileAConnectionIsKeptOrAnotherProgramReads) {
  {
    SCOPED_TRACE("a query that never gives its connection back");
    auto db = open(path_);
    ASSERT_TRUE(db);
    auto kept = runtime_.block_on(db->read_pool->acquire());
    ASSERT_TRUE(kept);
    const auto started = std::chrono::steady_clock::now();
    auto closed = runtime_.block_on(db->close(300ms));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, base::ErrorCode::kBusy);
    EXPECT_EQ(closed.error().message, "database still in use: 1 connection not given back within 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  {
    SCOPED_TRACE("another program reading the log");
    const std::string path = (dir_ / "other.sqlite").string();
    auto db = open(path);
    ASSERT_TRUE(db);
    exec(*db, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1)");
    Connection other = open_plain(path);
    ASSERT_TRUE(other.execute("BEGIN"));
    EXPECT_EQ(text_of(other, "SELECT COUNT(*) FROM t"), "1");
    exec(*db, "DELETE FROM t");
    auto closed = runtime_.block_on(db->close(300ms));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, base::ErrorCode::kBusy);
    EXPECT_EQ(closed.error().message, "checkpoint could not complete: another connection is still reading the database");
  }
}

// The tests' fixtures start from a copy of one migrated file instead of migrating each database:
// the copy must open as the very database a migration from nothing makes, and a file older than
// the build it serves (an earlier schema, or anything else) is made again.
TEST_F(DatabaseManagerTest, TheTestsMigratedCopyOpensAsTheDatabaseAMigrationFromNothingMakes) {
  const fs::path file = dir_ / "migrated.sqlite";
  std::ofstream(file) << "an earlier build's file";
  // A second back: the file system stamps files from a coarse clock that can lag this one by a
  // tick, so a file written just after `now` may carry a time just before it.
  const auto now = fs::file_time_type::clock::now() - std::chrono::seconds(1);
  fs::last_write_time(file, now - std::chrono::hours(1));
  ASSERT_EQ(test::migrated_database_file(file, now), file);
  const auto made = fs::last_write_time(file);
  EXPECT_GE(made, now);
  // Newer than what it serves: kept as it is.
  ASSERT_EQ(test::migrated_database_file(file, now), file);
  EXPECT_EQ(fs::last_write_time(file), made);

  fs::create_directories(dir_ / "copied");
  fs::create_directories(dir_ / "fresh");
  auto copied = test::create_database(runtime_, dir_ / "copied" / "db.sqlite", file);
  ASSERT_TRUE(copied) << copied.error().message;
  auto fresh = test::create_database(runtime_, dir_ / "fresh" / "db.sqlite", std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().message;
  for (const char* sql : {"SELECT group_concat(type || ' ' || name || ' ' || ifnull(sql, ''), char(10)) FROM "
                          "(SELECT * FROM sqlite_master ORDER BY name)",
                          "SELECT group_concat(version || ' ' || success || ' ' || hex(checksum), char(10)) FROM "
                          "(SELECT * FROM schema_migrations ORDER BY version)",
                          "PRAGMA journal_mode"}) {
    const std::string want = test::scalar(runtime_, **fresh, sql);
    EXPECT_FALSE(want.empty()) << sql;
    EXPECT_EQ(test::scalar(runtime_, **copied, sql), want) << sql;
  }
}

}  // namespace
}  // namespace glimmerbox::db
