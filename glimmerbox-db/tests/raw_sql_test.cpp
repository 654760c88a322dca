#include "glimmerbox/db/raw_sql.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/test/migrated_db.h"

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"

namespace glimmerbox::db {
namespace {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::Result;

class RawSqlTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    exec(
        "INSERT INTO frames (id, timestamp, app_name) VALUES (1, '2024-01-01T00:00:00+00:00', 'editor');"
        "INSERT INTO audio_chunks (id, file_path) VALUES (1, '/a.mp4');"
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id)"
        " VALUES (1, 0, '2024-01-01T00:00:00+00:00', 'hello', NULL);"
        "CREATE TABLE typed (i INTEGER, t TEXT, r REAL, b BLOB, ts TIMESTAMP, flag BOOLEAN, v VARCHAR(9), n NUMERIC);"
        "INSERT INTO typed VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
        "INSERT INTO typed VALUES (7, 'x', 1.5, x'00ff', '2024-01-01', 1, 'v', 2)");
    reader_ = connect({});
  }
  void TearDown() override {
    reader_.reset();
    MigratedDatabaseTest::TearDown();
  }

  std::shared_ptr<RawSqlReader> connect(RawSqlLimits limits) {
    auto reader = runtime_.block_on(RawSqlReader::connect(*db_, limits));
    EXPECT_TRUE(reader.has_value()) << reader.error().message;
    return reader ? *reader : nullptr;
  }
  Result<nlohmann::json> run(const std::string& sql, RawSqlReader* reader = nullptr) {
    return runtime_.block_on((reader ? reader : reader_.get())->execute(sql));
  }
  // The result as compact JSON text, or "error: <message>".
  std::string text(const std::string& sql) {
    auto r = run(sql);
    return r ? r->dump() : "error: " + r.error().message;
  }

  std::shared_ptr<RawSqlReader> reader_;
};

TEST_F(RawSqlTest, ValuesFollowStorageClassOrDeclaredTypeAndKeysAreSorted) {
  struct Case {
    const char* sql;
    const char* json;
  };
  const Case cases[] = {
      {"SELECT 1 AS b, 'x' AS a", R"([{"a":"x","b":1}])"},
      // NULLs take the zero value of INTEGER, TEXT, REAL and VARCHAR columns; BLOB, TIMESTAMP,
      // BOOLEAN, NUMERIC columns and expressions give null.
      {"SELECT * FROM typed WHERE i IS NULL",
       R"([{"b":null,"flag":null,"i":0,"n":null,"r":0.0,"t":"","ts":null,"v":""}])"},
      {"SELECT * FROM typed WHERE i = 7", R"([{"b":null,"flag":1,"i":7,"n":2,"r":1.5,"t":"x","ts":"2024-01-01","v":"v"}])"},
      {"SELECT speaker_id, NULL + 1 AS expr FROM audio_transcriptions", R"([{"expr":null,"speaker_id":0}])"},
      {"SELECT 1 AS k, 2 AS k", R"([{"k":2}])"},                        // the later column wins
      {"SELECT 9e999 AS inf, -9e999 AS ninf", R"([{"inf":0,"ninf":0}])"},  // infinities become 0
      {"SELECT CAST(x'ff61' AS TEXT) AS bad", R"([{"bad":""}])"},        // not UTF-8
      {"SELECT 1 AS n WHERE 0", "[]"},
      {"  -- comment\nSELECT id FROM frames LIMIT 5; -- trailing\n/* note */", R"([{"id":1}])"},
      {"", "[]"},
      {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3) SELECT x FROM c",
       R"([{"x":1},{"x":2},{"x":3}])"},
      // Full-text search and read-only pragmas work.
      {"SELECT rowid FROM frames_fts WHERE frames_fts MATCH 'nothing' LIMIT 1", "[]"},
      {"PRAGMA table_info(tags)", nullptr},
      {"PRAGMA user_version", R"([{"user_version":0}])"},
      // Reported, though SQLite counts the statement among writers.
      {"PRAGMA journal_mode", R"([{"journal_mode":"wal"}])"},
  };
  for (const Case& c : cases) {
    auto r = run(c.sql);
    ASSERT_TRUE(r.has_value()) << c.sql << ": " << r.error().message;
    if (c.json) {
      EXPECT_EQ(r->dump(), c.json) << c.sql;
    }
  }
}

TEST_F(RawSqlTest, AnythingButOneReadingStatementIsRefusedAndChangesNothing) {
  struct Case {
    const char* sql;
    ErrorCode code;
    const char* message;  // contained in the error
  };
  const Case cases[] = {
      {"INSERT INTO tags (name) VALUES ('x')", ErrorCode::kPermissionDenied, "raw SQL may only read: INSERT"},
      {"UPDATE frames SET app_name = 'x'", ErrorCode::kPermissionDenied, "raw SQL may only read: UPDATE"},
      {"DELETE FROM frames", ErrorCode::kPermissionDenied, "raw SQL may only read: DELETE"},
      {"WITH doomed AS (SELECT id FROM frames) DELETE FROM frames WHERE id IN (SELECT id FROM doomed)",
       ErrorCode::kPermissionDenied, "raw SQL may only read: DELETE"},
      {"DROP TABLE typed", ErrorCode::kPermissionDenied, "changes the schema"},
      {"CREATE TABLE t2 (x)", ErrorCode::kPermissionDenied, "changes the schema"},
      {"CREATE TEMP VIEW v AS SELECT 1", ErrorCode::kPermissionDenied, "changes the schema"},
      {"ATTACH DATABASE '/tmp/gb-raw-attached.db' AS other", ErrorCode::kPermissionDenied, "ATTACH"},
      {"PRAGMA user_version = 5", ErrorCode::kPermissionDenied, "PRAGMA user_version with a value"},
      {"PRAGMA query_only = 0", ErrorCode::kPermissionDenied, "PRAGMA query_only"},
      {"PRAGMA journal_mode = DELETE", ErrorCode::kPermissionDenied, "PRAGMA journal_mode with a value"},
      {"PRAGMA writable_schema", ErrorCode::kPermissionDenied, "PRAGMA writable_schema"},
      {"BEGIN", ErrorCode::kPermissionDenied, "transaction control"},
      {"SELECT load_extension('/tmp/evil.so')", ErrorCode::kPermissionDenied, "the function load_extension"},
      {"SELECT jieba_dict('/tmp')", ErrorCode::kPermissionDenied, "the function jieba_dict"},
      {"SELECT 1; DELETE FROM frames", ErrorCode::kInvalidInput, "raw SQL must be a single statement"},
      {"SELECT 1; SELECT 2", ErrorCode::kInvalidInput, "raw SQL must be a single statement"},
      {"SELECT * FROM no_such_table", ErrorCode::kInternal, "no such table: no_such_table"},
  };
  for (const Case& c : cases) {
    auto r = run(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().code, c.code) << c.sql << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.sql << ": " << r.error().message;
  }
  EXPECT_FALSE(fs::exists("/tmp/gb-raw-attached.db"));
  EXPECT_EQ(text("SELECT (SELECT count(*) FROM frames) AS f, (SELECT count(*) FROM tags) AS t, "
                 "(SELECT count(*) FROM typed) AS ty"),
            R"([{"f":1,"t":0,"ty":2}])");
  // The refusals left the connection locked down.
  EXPECT_EQ(text("PRAGMA query_only"), R"([{"query_only":1}])");
}

TEST_F(RawSqlTest, SlowQueryIsInterruptedAtItsTimeLimit) {
  auto reader = connect({.time_limit = std::chrono::milliseconds(200)});
  const auto start = std::chrono::steady_clock::now();
  auto r = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", reader.get());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::kTimeout);
  EXPECT_EQ(r.error().message, "raw SQL query exceeded its time limit of 200 ms");
  EXPECT_LT(took, std::chrono::seconds(5));
  // The next query on the same reader runs normally.
  auto after = run("SELECT 1 AS one", reader.get());
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->dump(), R"([{"one":1}])");
}

// The engine's stop: a caller's statement running for its 10 s limit ends at once, and the
// reader refuses every later call in the same words.
TEST_F(RawSqlTest, AStopEndsTheRunningQueryAtOnceAndRefusesLaterOnes) {
  auto running = std::async(std::launch::async, [&] {
    return run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  });
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "nothing ran";
  const auto stopped_at = std::chrono::steady_clock::now();
  reader_->interrupt();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(1));
  const auto ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, ErrorCode::kUnavailable);
  EXPECT_EQ(ended.error().message, "raw SQL query was interrupted: the engine is stopping");
  const auto later = run("SELECT 1 AS one");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "raw SQL query was interrupted: the engine is stopping");
}

TEST_F(RawSqlTest, RowAndByteCapsStopOversizedResults) {
  auto reader = connect({.max_rows = 3, .max_bytes = 1000});
  const std::string counting = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ";
  auto three = run(counting + "3) SELECT x FROM c", reader.get());
  ASSERT_TRUE(three.has_value()) << three.error().message;
  EXPECT_EQ(three->size(), 3u);

  auto four = run(counting + "4) SELECT x FROM c", reader.get());
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message, "raw SQL result exceeds 3 rows; use LIMIT and OFFSET to page through it");

  auto big = run("SELECT zeroblob(0) AS z, printf('%.2000c', 'x') AS big", reader.get());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message, "raw SQL result exceeds 1000 bytes; select fewer rows or columns");
}

// The endpoint sends the answer's text as written: it must be what the JSON library writes for
// the same rows (the form clients and the local-time layer expect), and only text values go
// through the rewrite.
TEST_F(RawSqlTest, AnswerTextIsTheLibraryDumpAndOnlyTextValuesAreRewritten) {
  const std::string sql =
      "SELECT 1.0 AS \"one\", 1e20 AS big, 0.1 AS tenth, 9223372036854775807 AS max, "
      "char(1, 34, 92, 233, 10) AS esc, CAST(x'ff' AS TEXT) AS bad, x'00' AS blob, NULL AS n, "
      "'2024-01-01T00:00:00+00:00' AS \"q\"\"uote\", timestamp AS ts FROM frames";
  auto document = run(sql);
  ASSERT_TRUE(document.has_value()) << document.error().message;
  auto answer = runtime_.block_on(reader_->answer(sql));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->text(),
            "[{\"bad\":\"\",\"big\":1e+20,\"blob\":null,\"esc\":\"\\u0001\\\"\\\\\u00e9\\n\","
            "\"max\":9223372036854775807,\"n\":null,\"one\":1.0,\"q\\\"uote\":\"2024-01-01T00:00:00+00:00\","
            "\"tenth\":0.1,\"ts\":\"2024-01-01T00:00:00+00:00\"}]");
  EXPECT_EQ(answer->text(), document->dump());
  EXPECT_EQ(answer->size(), answer->text().size());

  RawSqlAnswerOptions options;
  options.rewrite_text = [](std::string_view text) -> std::optional<std::string> {
    if (text == "2024-01-01T00:00:00+00:00") return std::string("local \"time\"");
    return std::nullopt;
  };
  auto rewritten = runtime_.block_on(reader_->answer("SELECT timestamp AS \"2024-01-01T00:00:00+00:00\", "
                                                     "app_name FROM frames",
                                                     options));
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message;
  EXPECT_EQ(rewritten->text(), R"([{"2024-01-01T00:00:00+00:00":"local \"time\"","app_name":"editor"}])");
}

// Answers in flight share one budget. A large answer takes the rest of its cap once it outgrows
// the small size, so it never waits again; another large one then waits, briefly, and is
// refused; pieces already sent go back at once, and a destroyed answer gives back the rest.
TEST_F(RawSqlTest, AnswersShareOneBudgetThatRefusesWhenFull) {
  constexpr std::size_t kMiB = 1024 * 1024;
  auto reader = connect({.max_bytes = 12 * kMiB,
                         .answer_budget = 13 * kMiB,
                         .budget_wait = std::chrono::milliseconds(200),
                         .max_connections = 2,
                         .max_value_bytes = 4 * kMiB});
  const std::string ten_megabytes =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10) "
      "SELECT printf('%.*c', 1000000, 'x') AS s FROM c";
  auto large = runtime_.block_on(reader->answer(ten_megabytes));
  ASSERT_TRUE(large.has_value()) << large.error().message;
  EXPECT_GT(large->size(), 10'000'000u);
  EXPECT_EQ(large->reserved(), 12 * kMiB);
  EXPECT_EQ(reader->budget().in_use(), 12 * kMiB);

  auto small = runtime_.block_on(reader->answer("SELECT 1 AS one"));
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(reader->budget().in_use(), 13 * kMiB);

  const auto start = std::chrono::steady_clock::now();
  auto refused = runtime_.block_on(reader->answer(ten_megabytes));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kBusy);
  EXPECT_EQ(refused.error().message,
            "raw SQL answers in flight hold the engine's whole answer memory (13 MiB) for more than 200 ms; try "
            "again shortly");
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_EQ(reader->budget().in_use(), 13 * kMiB);  // the refused answer gave back what it took

  for (std::size_t i = 0; i < large->piece_count(); ++i) large->release_piece(i);
  EXPECT_EQ(reader->budget().in_use(), 13 * kMiB - large->piece_count() * kMiB);
  *large = RawSqlAnswer();
  *small = RawSqlAnswer();
  EXPECT_EQ(reader->budget().in_use(), 0u);
  auto again = runtime_.block_on(reader->answer(ten_megabytes));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(nlohmann::json::parse(again->text()).size(), 10u);
}

// What SQLite holds for the row being read counts before the row reaches the answer: a row of
// one value made from an intermediate blob (its hex text, 6 MB, beside the 3 MB blob) is past a
// limit of 8 MiB for the statement's memory in its single step, where nothing else would look;
// half of it passes; and whatever a call took of the statements' share is back once it ends.
TEST_F(RawSqlTest, TheRowBeingReadCountsAgainstTheStatementsMemory) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  auto reader = connect({.max_memory = 8 * kMiB});
  auto refused = runtime_.block_on(reader->answer("SELECT hex(zeroblob(3000000)) AS a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kInvalidInput);
  EXPECT_EQ(refused.error().message, "raw SQL query exceeded its memory limit of 8388608 bytes");
  auto answered = runtime_.block_on(reader->answer("SELECT hex(zeroblob(1500000)) AS a"));
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  EXPECT_EQ(answered->size(), 3'000'000u + 10);
  EXPECT_EQ(reader->statement_budget().in_use(), 0u);
}

// A statement that waits for other answers to be sent is not interrupted for that wait: only
// its own work counts against its time limit.
TEST_F(RawSqlTest, WaitingForTheAnswerBudgetDoesNotCountAgainstTheTimeLimit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  auto reader = connect({.max_bytes = 12 * kMiB,
                         .answer_budget = 13 * kMiB,
                         .budget_wait = std::chrono::seconds(20),
                         .time_limit = std::chrono::seconds(1),
                         .max_connections = 2,
                         .max_value_bytes = 4 * kMiB});
  const std::string ten_megabytes =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10) "
      "SELECT printf('%.*c', 1000000, 'x') AS s FROM c";
  auto held = runtime_.block_on(reader->answer(ten_megabytes));
  ASSERT_TRUE(held.has_value()) << held.error().message;
  // The held answer is sent (given back) twice the time limit later.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    *held = RawSqlAnswer();
  });
  const auto start = std::chrono::steady_clock::now();
  auto waited = runtime_.block_on(reader->answer(ten_megabytes));
  const auto took = std::chrono::steady_clock::now() - start;
  sender.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().message;
  EXPECT_EQ(nlohmann::json::parse(waited->text()).size(), 10u);
  EXPECT_GE(took, std::chrono::seconds(2));
}

// printf and format are replaced on the raw connections (to refuse a huge %c repeat before it
// runs); what they produce must still be SQLite's own output, which a main connection gives.
TEST_F(RawSqlTest, PrintfAndFormatGiveSqliteOwnOutput) {
  const char* calls[] = {
      "printf('%5.2f|%-4d|%s|%c|%.3c|%q|%Q|%w', 3.14159, 7, 'ab', 'xyz', 'y', 'it''s', NULL, 'a\"b')",
      "format('%*d|%-*d|%.*s|%.*c', 4, 7, -3, 8, 2, 'abcdef', 3, 'z')",
      "printf('%,d %!.3g %#x %o %e %i %u %%', 1234567, 0.1, 255, 8, 12345.678, -3, 42)",
      "printf('%d %s', 1)",          // missing arguments read as 0 and ''
      "printf('%d %z', 1, 2, 3)",    // extra arguments are ignored
      "printf('%5.c|%.0c|%.1c', 'q', 'r', 's')",
      "printf('100%% done %n', 5)",  // %n writes nothing and takes no argument
      "printf('%y %d', 1, 2)",       // an unknown conversion ends the output (NULL when empty)
      "printf('')",
      "printf('%s', '')",
      "printf(42)",
      "printf(NULL)",
      "printf()",
      "printf('%.*c', -5, 'm')",     // a negative precision counts by its size
  };
  for (const char* call : calls) {
    const std::string sql = std::string("SELECT ") + call + " AS v";
    auto builtin = runtime_.block_on(db_->read_pool->run([sql](Connection& c) -> Result<nlohmann::json> {
      auto s = c.query(sql);
      if (!s) return base::fail(s.error());
      return s->fetch_one([](const Row& row) -> Result<nlohmann::json> {
        if (row.type(0) == ValueType::kNull) return nlohmann::json(nullptr);
        return nlohmann::json(*row.get<std::string>(0));
      });
    }));
    ASSERT_TRUE(builtin.has_value()) << call << ": " << builtin.error().message;
    auto raw = run(sql);
    ASSERT_TRUE(raw.has_value()) << call << ": " << raw.error().message;
    ASSERT_EQ(raw->size(), 1u) << call;
    EXPECT_EQ((*raw)[0]["v"], *builtin) << call;
  }
}

TEST_F(RawSqlTest, ReadsSeeCommittedWritesOfTheMainConnections) {
  exec("INSERT INTO tags (name) VALUES ('fresh')");
  EXPECT_EQ(text("SELECT name FROM tags"), R"([{"name":"fresh"}])");
}

TEST(RawSqlLimitGuard, SelectNeedsABoundedLimit) {
  const std::string without =
      "Query rejected: SELECT without LIMIT. Add 'LIMIT n' (max 10000) to your query. Example: SELECT * FROM frames "
      "WHERE timestamp > '2024-01-01' LIMIT 100";
  auto too_large = [](const char* n) {
    return std::string("Query rejected: LIMIT ") + n +
           " is too large. Maximum allowed is 10000. Use smaller queries with pagination (LIMIT + OFFSET) for large "
           "datasets.";
  };
  struct Case {
    const char* query;
    std::string error;  // empty: passes
  };
  const Case cases[] = {
      {"select * from frames limit 50", ""},
      {"SELECT * FROM frames", without},
      {"\n\n   SELECT * FROM frames", without},
      {"SELECT * FROM frames LIMIT 10001", too_large("10001")},
      {"SELECT * FROM frames LIMIT 10000", ""},
      {"SELECT * FROM frames LIMIT 000020000", too_large("20000")},
      {"-- a comment\nSELECT id FROM frames LIMIT 5", ""},
      {"-- LIMIT 5\r\nSELECT id FROM frames", without},  // a comment line is not read
      {"SELECT id FROM frames -- LIMIT 5", ""},         // an inline comment is
      {"SELECT id FROM frames LIMIT ?", ""},
      {"SELECT id FROM frames LIMIT (SELECT 99999)", ""},
      {"SELECT id FROM frames LIMIT -1", ""},
      {"SELECT id FROM frames LIMIT 123456789012345678901", ""},  // over 64 bits: the database decides
      {"SELECT * FROM (SELECT * FROM frames LIMIT 50000) LIMIT 10", ""},
      {"SELECT * FROM frames LIMIT 10 OFFSET 200000", ""},
      {"SELECT * FROM frames LIMIT 20000 OFFSET 5", too_large("20000")},
      {"WITH x AS (SELECT 1) SELECT * FROM x", ""},
      {"PRAGMA table_info(frames)", ""},
      {"\xC5\xBF" "elect * from frames", without},          // ſ upper-cases to S
      {"SELECT * FROM frames l\xC4\xB1mit 20000", too_large("20000")},  // ı upper-cases to I
      {"SELECTED", without},
  };
  for (const Case& c : cases) {
    auto r = check_raw_sql_limit(c.query);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.query << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value()) << c.query;
      EXPECT_EQ(r.error().code, ErrorCode::kInvalidInput);
      EXPECT_EQ(r.error().message, c.error) << c.query;
    }
  }
}

}  // namespace
}  // namespace glimmerbox::db
