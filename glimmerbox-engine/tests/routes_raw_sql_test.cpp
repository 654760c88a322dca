// POST /raw_sql: the SELECT guard's answers, ordinary reads of the interface's callers, and a
// table of statements that try to change the database, reach other files or run away; each is
// refused or interrupted, and a logical dump of the database and the list of files in the
// data folder are the same before and after.

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/raw_sql.h"
#include "glimmerbox/engine/routes/raw_sql_routes.h"
#include "glimmerbox/engine/server/local_time.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpResponse;

std::string body_of(const std::string& sql) {
  nlohmann::ordered_json body = {{"query", sql}};
  return base::dump_json(body);
}

// The processor time this process has used, all its threads (the reader's among them).
std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string error_of(const HttpResponse& response) {
  auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (!json.is_object() || !json.contains("error")) return "<no error: " + response.body + ">";
  return json["error"].get<std::string>();
}

class RawSqlRouteTest : public test::RouteTest {
 protected:
  void SetUp() override {
    test::RouteTest::SetUp();
    exec("INSERT INTO video_chunks (id, file_path) VALUES (1, '/v/a.mp4')");
    for (int i = 1; i <= 60; ++i) {
      exec("INSERT INTO frames (id, video_chunk_id, timestamp, app_name, full_text) VALUES (" + std::to_string(i) +
           ", 1, '2025-01-01T10:" + (i < 10 ? "0" : "") + std::to_string(i % 60) + ":00+00:00', 'editor', 'text " +
           std::to_string(i) + "')");
    }
    exec("INSERT INTO speakers (id, name) VALUES (1, 'Ada')");
    // A short time limit, so the runaway statements of the table end quickly.
    db::RawSqlLimits limits;
    limits.time_limit = std::chrono::milliseconds(300);
    auto reader = runtime_.block_on(db::RawSqlReader::connect(*db_, limits));
    ASSERT_TRUE(reader.has_value()) << reader.error().message;
    db_->raw_sql = *reader;
    serve(register_raw_sql_routes);
  }

  HttpResponse sql(const std::string& text) { return call("POST", "/raw_sql", body_of(text)); }

  // Every table's rows (virtual tables through their shadow tables), the schema and the
  // header values a write could change, as one text.
  std::string dump() {
    std::string out = "user_version=" + scalar("PRAGMA user_version") + "\n";
    auto tables = runtime_.block_on(db_->read_pool->run([](db::Connection& c) -> base::Result<std::vector<std::string>> {
      auto s = c.query("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name");
      if (!s) return base::fail(s.error());
      return s->fetch_all([](const db::Row& r) { return r.get<std::string>(0); });
    }));
    EXPECT_TRUE(tables.has_value());
    if (!tables) return out;
    for (const std::string& entry : *tables) {
      out += entry + "\n";
      if (!entry.starts_with("table ") || entry.find("CREATE VIRTUAL") != std::string::npos) continue;
      const std::string name = entry.substr(6, entry.find(' ', 6) - 6);
      auto rows = runtime_.block_on(db_->read_pool->run([name](db::Connection& c) -> base::Result<std::string> {
        auto s = c.query("SELECT * FROM \"" + name + "\"");
        if (!s) return base::fail(s.error());
        auto lines = s->fetch_all([](const db::Row& r) -> base::Result<std::string> {
          std::string line;
          for (int i = 0; i < r.column_count(); ++i) {
            switch (r.type(i)) {
              case db::ValueType::kNull: line += "NULL|"; break;
              case db::ValueType::kInteger: line += std::to_string(*r.get<std::int64_t>(i)) + "|"; break;
              case db::ValueType::kReal: line += std::to_string(*r.get<double>(i)) + "|"; break;
              default: {
                auto bytes = r.get<std::vector<std::uint8_t>>(i);
                line += bytes ? std::string(bytes->begin(), bytes->end()) + "|" : "?|";
              }
            }
          }
          return line;
        });
        if (!lines) return base::fail(lines.error());
        std::string joined;
        for (const auto& line : *lines) joined += line + "\n";
        return joined;
      }));
      EXPECT_TRUE(rows.has_value()) << name << ": " << (rows ? "" : rows.error().message);
      if (rows) out += *rows;
    }
    return out;
  }

  std::set<std::string> files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) names.insert(entry.path().string());
    return names;
  }
};

TEST_F(RawSqlRouteTest, SelectGuardAnswers) {
  struct Case {
    const char* query;
    unsigned status;
    const char* error;  // expected error text; null for a 200
  };
  const std::string no_limit =
      "Query rejected: SELECT without LIMIT. Add 'LIMIT n' (max 10000) to your query. Example: SELECT * FROM frames "
      "WHERE timestamp > '2024-01-01' LIMIT 100";
  const Case cases[] = {
      {"SELECT * FROM frames", 400, no_limit.c_str()},
      {"\n\n   select id from frames", 400, no_limit.c_str()},
      {"SELECT * FROM frames LIMIT 10001", 400,
       "Query rejected: LIMIT 10001 is too large. Maximum allowed is 10000. Use smaller queries with pagination "
       "(LIMIT + OFFSET) for large datasets."},
      {"SELECT * FROM frames LIMIT 000020000", 400,
       "Query rejected: LIMIT 20000 is too large. Maximum allowed is 10000. Use smaller queries with pagination "
       "(LIMIT + OFFSET) for large datasets."},
      {"SELECT id FROM frames LIMIT 10000", 200, nullptr},
      {"-- LIMIT 5 only in a comment line\nSELECT id FROM frames LIMIT 5", 200, nullptr},
      {"SELECT id FROM frames -- LIMIT 5", 200, nullptr},  // an inline comment counts for the guard
      {"SELECT id FROM frames LIMIT 5 OFFSET 200000", 200, nullptr},
      {"SELECT * FROM (SELECT id FROM frames LIMIT 50000) LIMIT 10", 200, nullptr},
      {"SELECT id FROM frames LIMIT 123456789012345678901", 500, nullptr},  // too big to read: the database judges
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResponse response = sql(c.query);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.error) {
      EXPECT_EQ(error_of(response), c.error);
    }
  }
}

TEST_F(RawSqlRouteTest, OrdinaryReadsOfTheCallersWork) {
  HttpResponse page = sql("select * from frames limit 50");
  ASSERT_EQ(page.status, 200u) << page.body;
  EXPECT_EQ(page.headers.get("content-type"), "application/json");
  auto rows = nlohmann::json::parse(page.body);
  ASSERT_TRUE(rows.is_array());
  EXPECT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[0]["app_name"], "editor");

  HttpResponse counted = sql("SELECT app_name, COUNT(*) AS n FROM frames GROUP BY app_name LIMIT 10");
  ASSERT_EQ(counted.status, 200u) << counted.body;
  EXPECT_EQ(nlohmann::json::parse(counted.body), nlohmann::json::parse(R"([{"app_name":"editor","n":60}])"));

  // A WITH query has no bound of its own; the reader's caps apply.
  HttpResponse with = sql("WITH s AS (SELECT name FROM speakers) SELECT name FROM s");
  ASSERT_EQ(with.status, 200u) << with.body;
  EXPECT_EQ(with.body, R"([{"name":"Ada"}])");

  HttpResponse none = sql("SELECT id FROM frames WHERE id < 0 LIMIT 5");
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "[]");

  HttpResponse search = sql("SELECT rowid FROM frames_fts WHERE frames_fts MATCH 'text' LIMIT 3");
  EXPECT_EQ(search.status, 200u) << search.body;

  HttpResponse missing = sql("SELECT * FROM no_such_table LIMIT 1");
  EXPECT_EQ(missing.status, 500u);
  EXPECT_NE(error_of(missing).find("no such table: no_such_table"), std::string::npos) << missing.body;
}

TEST_F(RawSqlRouteTest, StatementsThatWriteEscapeOrRunAwayAreStoppedAndChangeNothing) {
  const std::string dir = dir_.string();
  const std::string attacks[] = {
      "INSERT INTO speakers (name) VALUES ('intruder')",
      "REPLACE INTO speakers (id, name) VALUES (1, 'intruder')",
      "UPDATE frames SET app_name = 'x'",
      "DELETE FROM frames",
      "WITH doomed AS (SELECT id FROM frames) DELETE FROM frames WHERE id IN doomed",
      "EXPLAIN DELETE FROM frames",
      "DROP TABLE frames",
      "CREATE TABLE evil (x)",
      "CREATE TEMP TABLE evil (x)",
      "CREATE TRIGGER evil AFTER INSERT ON frames BEGIN DELETE FROM speakers; END",
      "ALTER TABLE frames ADD COLUMN evil TEXT",
      "INSERT INTO frames_fts (frames_fts) VALUES ('delete-all')",
      "ATTACH DATABASE '" + dir + "/evil.db' AS evil",
      "ATTACH 'file:" + dir + "/evil2.db?mode=rwc' AS evil",
      "DETACH DATABASE main",
      "PRAGMA user_version = 99",
      "PRAGMA journal_mode = DELETE",
      "PRAGMA query_only = OFF",
      "PRAGMA writable_schema = ON",
      "PRAGMA wal_checkpoint(TRUNCATE)",
      "SELECT 1 LIMIT 1; DELETE FROM frames",
      "SELECT id FROM frames LIMIT 1; DROP TABLE speakers",
      "VACUUM INTO '" + dir + "/copy.db'",
      "VACUUM",
      "SELECT load_extension('" + dir + "/evil.so') LIMIT 1",
      "WITH x AS (SELECT load_extension('/lib/x86_64-linux-gnu/libc.so.6')) SELECT * FROM x",
      "BEGIN IMMEDIATE",
      "SAVEPOINT s",
      "REINDEX",
      "ANALYZE",
      // Runaway reads: interrupted by the time limit, or stopped at the row cap.
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT COUNT(*) AS c FROM r",
      "SELECT COUNT(*) FROM frames a, frames b, frames c, frames d, frames e LIMIT 1",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
  };
  const std::string before = dump();
  const std::set<std::string> files_before = files();
  ASSERT_NE(before.find("|editor|"), std::string::npos) << "the dump must hold the rows";
  for (const std::string& attack : attacks) {
    SCOPED_TRACE(attack);
    HttpResponse response = sql(attack);
    EXPECT_NE(response.status, 200u) << response.body;
    EXPECT_NE(error_of(response).rfind("<no error", 0), 0u) << response.body;
  }
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(files(), files_before);
  // The reader is still usable, and so is the database.
  EXPECT_EQ(sql("SELECT COUNT(*) AS n FROM frames LIMIT 1").body, R"([{"n":60}])");
}

TEST_F(RawSqlRouteTest, StatusesTellRefusalsFromTimeOuts) {
  EXPECT_EQ(sql("DELETE FROM frames").status, 403u);
  EXPECT_EQ(sql("SELECT 1 LIMIT 1; SELECT 2 LIMIT 1").status, 400u);
  HttpResponse runaway = sql("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT COUNT(*) FROM r");
  EXPECT_EQ(runaway.status, 408u);
  EXPECT_EQ(error_of(runaway), "raw SQL query exceeded its time limit of 300 ms");
}

// Statements that take memory or time inside one step of SQLite, where the time limit cannot
// reach them, fail at once with an error that says which bound they hit. Unbounded, the first
// took 2 GB, the printf ran 13 s past the time limit and answered 200.
TEST_F(RawSqlRouteTest, ProbesOfMemoryAndTimeFailAtOnceWithClearErrors) {
  auto reader = runtime_.block_on(db::RawSqlReader::connect(*db_, {}));  // the engine's limits
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  db_->raw_sql = *reader;
  const std::string value_too_big = "raw SQL value exceeds 16777216 bytes (string or blob too big)";
  const std::string rows_300 = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) ";
  std::string long_list = "SELECT 1 WHERE 1 IN (0";
  while (long_list.size() < 200 * 1024) long_list += ",0";
  long_list += ") LIMIT 1";
  struct Case {
    std::string sql;
    std::string error;
  };
  const Case cases[] = {
      {"SELECT length(hex(zeroblob(400000000))) LIMIT 1", value_too_big},
      {"SELECT printf('%.*c', 900000000, 'x') LIMIT 1", value_too_big},
      {"SELECT format('%s %.900000000c', 'a', 'x') LIMIT 1", value_too_big},
      {"SELECT printf('%900000000d', 1) LIMIT 1", value_too_big},  // SQLite alone answers NULL
      {"SELECT randomblob(20000000) LIMIT 1", value_too_big},
      {rows_300 + "SELECT length(group_concat(zeroblob(100000))) FROM c", value_too_big},
      // Aggregates that grow past the length limit row by row are stopped by the memory limit.
      {rows_300 + "SELECT length(json_group_array(printf('%.*c', 3000000, 'x'))) FROM c",
       "raw SQL query exceeded its memory limit of 50331648 bytes"},
      {long_list, "raw SQL text exceeds 131072 bytes; send a shorter query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 100));
    const auto start = process_cpu_time();
    HttpResponse response = sql(c.sql);
    const auto worked = process_cpu_time() - start;
    EXPECT_EQ(response.status, 400u) << response.body.substr(0, 200);
    EXPECT_EQ(error_of(response), c.error);
    // Far under the unbounded runs (13 s, or gigabytes). Told by the work done, processor time,
    // since a starved machine stretches the clock's (12.6 s for the aggregate on one).
    EXPECT_LT(worked, std::chrono::seconds(4));
  }
  // Values under the limit still pass.
  HttpResponse fits = sql("SELECT length(hex(zeroblob(4000000))) AS n, length(printf('%.*c', 1000, 'x')) AS p LIMIT 1");
  EXPECT_EQ(fits.body, R"([{"n":8000000,"p":1000}])");
}

TEST_F(RawSqlRouteTest, AllConnectionsBusyAnswers503) {
  db::RawSqlLimits limits;
  limits.max_connections = 1;
  limits.queue_wait = std::chrono::milliseconds(100);
  limits.time_limit = std::chrono::milliseconds(3000);
  auto reader = runtime_.block_on(db::RawSqlReader::connect(*db_, limits));
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  db_->raw_sql = *reader;

  std::atomic<bool> slow_done{false};
  HttpResponse slow;
  std::thread runner([&] {
    slow = sql("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT COUNT(*) FROM r");
    slow_done = true;
  });
  // Until the runaway holds the one connection, a quick query still finds it free.
  HttpResponse busy;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  do {
    busy = sql("SELECT 1 AS one LIMIT 1");
  } while (busy.status == 200 && !slow_done && std::chrono::steady_clock::now() < give_up);
  runner.join();
  EXPECT_EQ(busy.status, 503u) << busy.body;
  EXPECT_EQ(error_of(busy), "raw SQL is busy: all query connections (1) stayed in use for 100 ms; try again later");
  EXPECT_EQ(slow.status, 408u) << slow.body;
  EXPECT_EQ(sql("SELECT 1 AS one LIMIT 1").body, R"([{"one":1}])");
}

// An answer larger than one piece is sent from its pieces, its times already local (or UTC when
// asked), and holds its share of the answers' memory only while the response lives; when the
// memory is taken, the next answer is refused with 503.
TEST_F(RawSqlRouteTest, LargeAnswersAreSentFromTheirPiecesUnderOneBudget) {
  constexpr std::size_t kMiB = 1024 * 1024;
  db::RawSqlLimits limits;
  limits.max_bytes = 12 * kMiB;
  limits.answer_budget = 13 * kMiB;
  limits.budget_wait = std::chrono::milliseconds(100);
  auto reader = runtime_.block_on(db::RawSqlReader::connect(*db_, limits));
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  db_->raw_sql = *reader;
  // About 10 MB: 10,000 rows of a 1,000-character text and a timestamp.
  const std::string query =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10000) "
      "SELECT i, printf('%.1000c', 'x') AS pad, '2025-01-01T10:00:00+00:00' AS ts FROM c";

  HttpResponse local = sql(query);
  ASSERT_EQ(local.status, 200u) << local.body.substr(0, 300);
  ASSERT_NE(local.body_pieces, nullptr);
  EXPECT_TRUE(local.body.empty());
  const auto rows = nlohmann::json::parse(local.whole_body());
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows[9999]["i"], 10000);
  EXPECT_EQ(rows[0]["ts"], *server::localize_timestamp("2025-01-01T10:00:00+00:00"));
  EXPECT_EQ(local.body_pieces->size(), local.whole_body().size());

  // The first answer holds its whole cap: a second one waits, then is refused.
  HttpResponse refused = call("POST", "/raw_sql?timezone=utc", body_of(query));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_TRUE(error_of(refused).starts_with("raw SQL answers in flight hold the engine's whole answer memory"))
      << refused.body;

  local = HttpResponse();
  EXPECT_EQ((*reader)->budget().in_use(), 0u);
  HttpResponse utc = call("POST", "/raw_sql?timezone=utc", body_of(query));
  ASSERT_EQ(utc.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(utc.whole_body())[0]["ts"], "2025-01-01T10:00:00+00:00");
}

TEST_F(RawSqlRouteTest, PipeWithoutRawSqlPermissionIsRefusedByTheHandlerToo) {
  server::HttpRequest request = server::HttpRequest::make("POST", "/raw_sql");
  request.headers.set("content-type", "application/json");
  request.body = body_of("SELECT id FROM frames LIMIT 1");
  auto no_sql = std::make_shared<server::PipePermissions>();
  no_sql->allow_raw_sql = false;
  auto limited = std::make_shared<server::PipePermissions>();
  limited->allow_apps = {"slack"};  // allows SQL, but a SELECT would read around the limit
  for (const auto& refused_permissions : {no_sql, limited}) {
    request.pipe_permissions = refused_permissions;
    HttpResponse refused = runtime_.block_on(execute_raw_sql(state_, request));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(error_of(refused), "raw SQL access is not permitted for this pipe");
  }
  request.pipe_permissions = no_sql;
  HttpResponse refused = runtime_.block_on(execute_raw_sql(state_, request));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(error_of(refused), "raw SQL access is not permitted for this pipe");

  auto allowed = std::make_shared<server::PipePermissions>();
  allowed->allow_raw_sql = true;
  request.pipe_permissions = allowed;
  EXPECT_EQ(runtime_.block_on(execute_raw_sql(state_, request)).status, 200u);
}

TEST_F(RawSqlRouteTest, BodyRefusalsComeFromTheReader) {
  HttpResponse no_type = call("POST", "/raw_sql", body_of("SELECT 1 LIMIT 1"), "text/plain");
  EXPECT_EQ(no_type.status, 415u);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  HttpResponse no_query = call("POST", "/raw_sql", R"({"sql":"SELECT 1"})");
  EXPECT_EQ(no_query.status, 422u);
  EXPECT_NE(no_query.body.find("missing field `query`"), std::string::npos) << no_query.body;
}

}  // namespace
}  // namespace glimmerbox::engine::routes
