#include "glimmerbox/db/connection.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::db {
namespace {

using namespace std::chrono_literals;

// The value as text, or "error: <message>", so that cases of different types fit one table.
template <class T>
std::string show(const base::Result<T>& result) {
  if (!result) return "error: " + result.error().message;
  const auto& value = *result;
  if constexpr (std::is_same_v<T, std::string>) {
    return "'" + value + "'";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    std::string out = "x";
    for (auto byte : value) out += std::to_string(byte) + ",";
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

template <class T>
std::string show(const base::Result<std::optional<T>>& result) {
  if (!result) return "error: " + result.error().message;
  if (!*result) return "absent";
  return show(base::Result<T>(**result));
}

Connection open_memory() {
  auto options = ConnectOptions::parse("sqlite::memory:");
  EXPECT_TRUE(options.has_value());
  auto connection = Connection::open(*options);
  EXPECT_TRUE(connection.has_value()) << connection.error().message;
  return std::move(*connection);
}

TEST(ConnectOptionsTest, TakesThePathAfterThePrefixUnchanged) {
  struct Case {
    std::string url;
    std::string path_or_error;
  };
  const std::vector<Case> cases = {
      {"sqlite:/data/db.sqlite", "/data/db.sqlite"},
      {"sqlite:relative/db.sqlite", "relative/db.sqlite"},
      {"sqlite:/data/odd name?mode=ro#x", "/data/odd name?mode=ro#x"},
      {"sqlite:", "invalid connection string: sqlite:"},
      {"/data/db.sqlite", "invalid connection string: /data/db.sqlite"},
      {"postgres://localhost/db", "invalid connection string: postgres://localhost/db"},
  };
  for (const auto& c : cases) {
    auto options = ConnectOptions::parse(c.url);
    EXPECT_EQ(options ? options->path : options.error().message, c.path_or_error) << c.url;
  }
}

TEST(ConnectOptionsTest, AQuestionMarkInTheFileNameIsNotAUriParameter) {
  test::TempDir dir;
  const auto file = dir.path() / "db?mode=ro.sqlite";
  auto options = ConnectOptions::parse("sqlite:" + file.string());
  ASSERT_TRUE(options);
  options->create_if_missing = true;
  auto connection = Connection::open(*options);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(connection->execute("CREATE TABLE t(x)"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(ConnectionTest, OpensAnExistingFileOnlyUnlessAskedToCreateAndNeverTruncates) {
  test::TempDir dir;
  auto options = database_connect_options((dir.path() / "db.sqlite").string());
  ASSERT_TRUE(options);

  auto missing = Connection::open(*options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "error returned from database: (code: 14) unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "db.sqlite"));

  options->create_if_missing = true;
  {
    auto created = Connection::open(*options);
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(created->execute("CREATE TABLE kept(x); INSERT INTO kept VALUES (1)"));
  }
  auto reopened = Connection::open(*options);
  ASSERT_TRUE(reopened);
  auto count = reopened->prepare("SELECT COUNT(*) FROM kept");
  ASSERT_TRUE(count);
  EXPECT_EQ(show(count->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); })), "1");
}

TEST(ConnectionTest, MemoryDatabaseIsSharedByConnectionsOfTheSameOptionsOnly) {
  auto options = ConnectOptions::parse("sqlite::memory:");
  auto other_options = ConnectOptions::parse("sqlite::memory:");
  ASSERT_TRUE(options && other_options);
  auto first = Connection::open(*options);
  auto second = Connection::open(*options);
  auto unrelated = Connection::open(*other_options);
  ASSERT_TRUE(first && second && unrelated);
  ASSERT_TRUE(first->execute("CREATE TABLE shared(x); INSERT INTO shared VALUES (42)"));

  auto seen = second->prepare("SELECT x FROM shared");
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_EQ(show(seen->fetch_one([](const Row& row) { return row.get<std::int64_t>("x"); })), "42");
  auto elsewhere = unrelated->prepare("SELECT x FROM shared");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "error returned from database: (code: 1) no such table: shared");
}

TEST(ConnectionTest, PragmaTextThatIsNotAPlainWordIsRefused) {
  auto options = ConnectOptions::parse("sqlite::memory:");
  ASSERT_TRUE(options);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"journal_mode", "WAL; DROP TABLE frames"}, {"user_version = 1; --", "1"}, {"cache_size", ""}}) {
    options->pragmas = {{name, value}};
    auto connection = Connection::open(*options);
    ASSERT_FALSE(connection) << name;
    EXPECT_EQ(connection.error().message, "invalid pragma: " + name + " = " + value);
  }
}

TEST(ConnectionTest, BoundValueLimitIs32766) {
  Connection connection = open_memory();
  EXPECT_EQ(connection.max_bound_values(), kMaxBoundValues);

  auto select_with = [&](int parameters) {
    std::string sql = "SELECT 1 WHERE 1 IN (?";
    for (int i = 1; i < parameters; ++i) sql += ", ?";
    return connection.prepare_uncached(sql + ")");
  };
  auto at_limit = select_with(kMaxBoundValues);
  EXPECT_TRUE(at_limit) << at_limit.error().message;
  auto too_many = select_with(kMaxBoundValues + 1);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "error returned from database: (code: 1) too many SQL variables");
}

TEST(RowTest, ReadsFollowTheNullAndTypeRules) {
  Connection connection = open_memory();
  auto statement = connection.prepare(
      "SELECT NULL AS n, 7 AS i, 2.5 AS r, 'txt' AS t, x'0102' AS b, 300 AS big, -1 AS neg, 3.0 AS whole");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->step(), base::Result<bool>(true));
  const Row row = statement->row();

  struct Case {
    std::string read;
    std::function<std::string()> value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // NULL: absent when optional, the zero value otherwise.
      {"n as optional int", [&] { return show(row.get<std::optional<std::int64_t>>("n")); }, "absent"},
      {"n as int", [&] { return show(row.get<std::int64_t>("n")); }, "0"},
      {"n as double", [&] { return show(row.get<double>("n")); }, "0.000000"},
      {"n as bool", [&] { return show(row.get<bool>("n")); }, "false"},
      {"n as text", [&] { return show(row.get<std::string>("n")); }, "''"},
      {"n as blob", [&] { return show(row.get<std::vector<std::uint8_t>>("n")); }, "x"},
      // Values of a fitting type.
      {"i as int", [&] { return show(row.get<std::int64_t>("i")); }, "7"},
      {"i as optional int", [&] { return show(row.get<std::optional<std::int64_t>>("i")); }, "7"},
      {"i as bool", [&] { return show(row.get<bool>("i")); }, "true"},
      {"r as double", [&] { return show(row.get<double>("r")); }, "2.500000"},
      {"whole as double", [&] { return show(row.get<double>("whole")); }, "3.000000"},
      {"t as text", [&] { return show(row.get<std::string>("t")); }, "'txt'"},
      {"b as blob", [&] { return show(row.get<std::vector<std::uint8_t>>("b")); }, "x1,2,"},
      {"t as blob", [&] { return show(row.get<std::vector<std::uint8_t>>("t")); }, "x116,120,116,"},
      {"big as int32", [&] { return show(row.get<std::int32_t>("big")); }, "300"},
      // Values of another type fail, optional or not.
      {"i as double", [&] { return show(row.get<double>("i")); },
       "error: mismatched types; column \"i\" holds INTEGER, expected REAL"},
      {"i as optional double", [&] { return show(row.get<std::optional<double>>("i")); },
       "error: mismatched types; column \"i\" holds INTEGER, expected REAL"},
      {"r as int", [&] { return show(row.get<std::int64_t>("r")); },
       "error: mismatched types; column \"r\" holds REAL, expected INTEGER"},
      {"t as int", [&] { return show(row.get<std::int64_t>("t")); },
       "error: mismatched types; column \"t\" holds TEXT, expected INTEGER"},
      {"i as text", [&] { return show(row.get<std::string>("i")); },
       "error: mismatched types; column \"i\" holds INTEGER, expected TEXT"},
      {"b as text", [&] { return show(row.get<std::string>("b")); },
       "error: mismatched types; column \"b\" holds BLOB, expected TEXT"},
      {"r as bool", [&] { return show(row.get<bool>("r")); },
       "error: mismatched types; column \"r\" holds REAL, expected INTEGER"},
      // Integers that do not fit the narrower type are refused, not truncated.
      {"big as int8", [&] { return show(row.get<std::int8_t>("big")); },
       "error: mismatched types; column \"big\" holds 300, out of range for a signed 8-bit integer"},
      {"big as uint8", [&] { return show(row.get<std::uint8_t>("big")); },
       "error: mismatched types; column \"big\" holds 300, out of range for an unsigned 8-bit integer"},
      {"neg as uint32", [&] { return show(row.get<std::uint32_t>("neg")); },
       "error: mismatched types; column \"neg\" holds -1, out of range for an unsigned 32-bit integer"},
      // Unknown columns.
      {"missing", [&] { return show(row.get<std::int64_t>("missing")); }, "error: no column found for name: missing"},
      {"index 8", [&] { return show(row.get<std::int64_t>(8)); }, "error: no column found for index: 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value(), c.expected) << c.read;
}

TEST(StatementTest, BindsEachTypeAsTheMatchingSqlValue) {
  Connection connection = open_memory();
  struct Case {
    std::string what;
    std::function<void(Statement&)> bind;
    std::string type;   // typeof(?1)
    std::string value;  // quote(?1)
  };
  const std::vector<std::uint8_t> bytes = {0xde, 0xad};
  const std::vector<std::uint8_t> no_bytes;
  const std::string with_nul("a\0b", 3);
  const std::vector<Case> cases = {
      {"int64 max", [](Statement& s) { s.bind(1, INT64_MAX); }, "integer", "9223372036854775807"},
      {"negative int", [](Statement& s) { s.bind(1, -5); }, "integer", "-5"},
      {"double", [](Statement& s) { s.bind(1, 0.25); }, "real", "0.25"},
      {"true", [](Statement& s) { s.bind(1, true); }, "integer", "1"},
      {"false", [](Statement& s) { s.bind(1, false); }, "integer", "0"},
      {"C string", [](Statement& s) { s.bind(1, "it's"); }, "text", "'it''s'"},
      {"std::string", [](Statement& s) { s.bind(1, std::string("x")); }, "text", "'x'"},
      {"empty text is text, not NULL", [](Statement& s) { s.bind(1, std::string_view()); }, "text", "''"},
      {"text with a NUL keeps its length",
       [&](Statement& s) { s.bind(1, with_nul); }, "text", "'a'"},
      {"blob", [&](Statement& s) { s.bind(1, bytes); }, "blob", "X'DEAD'"},
      {"empty blob is a blob, not NULL", [&](Statement& s) { s.bind(1, no_bytes); }, "blob", "X''"},
      {"nullopt", [](Statement& s) { s.bind(1, std::nullopt); }, "null", "NULL"},
      {"absent optional", [](Statement& s) { s.bind(1, std::optional<std::string>()); }, "null", "NULL"},
      {"present optional", [](Statement& s) { s.bind(1, std::optional<std::int32_t>(12)); }, "integer", "12"},
  };
  for (const auto& c : cases) {
    auto statement = connection.prepare("SELECT typeof(?1) AS type, quote(?1) AS value");
    ASSERT_TRUE(statement);
    c.bind(*statement);
    auto row = statement->fetch_one([](const Row& r) -> base::Result<std::pair<std::string, std::string>> {
      auto type = r.get<std::string>("type");
      auto value = r.get<std::string>("value");
      if (!type || !value) return base::fail(base::ErrorCode::kInternal, "unreadable");
      return std::make_pair(*type, *value);
    });
    ASSERT_TRUE(row) << c.what << ": " << row.error().message;
    EXPECT_EQ(row->first, c.type) << c.what;
    EXPECT_EQ(row->second, c.value) << c.what;
  }

  auto length = connection.prepare("SELECT length(CAST(?1 AS BLOB)) AS n");
  ASSERT_TRUE(length);
  length->bind(1, with_nul);
  EXPECT_EQ(show(length->fetch_one([](const Row& r) { return r.get<std::int64_t>("n"); })), "3");
}

TEST(StatementTest, AFailedBindIsReportedByTheRunAndNothingIsWritten) {
  Connection connection = open_memory();
  ASSERT_TRUE(connection.execute("CREATE TABLE t(a, b)"));
  auto insert = connection.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  insert->bind(1, std::uint64_t{1} << 63).bind(2, 1);
  auto result = insert->execute();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "value 9223372036854775808 of parameter 1 does not fit in a 64-bit signed integer");

  insert->bind(3, 1);
  result = insert->execute();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error returned from database: (code: 25) column index out of range");

  auto count = connection.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count);
  EXPECT_EQ(show(count->fetch_one([](const Row& r) { return r.get<std::int64_t>(0); })), "0");
}

TEST(StatementTest, ExecuteCountsOnlyTheRowsThisStatementChanged) {
  Connection connection = open_memory();
  struct Case {
    std::string sql;
    std::uint64_t rows;
  };
  // After the INSERT, sqlite3_changes() still says 3; the statements that change nothing
  // must not report that stale count.
  const std::vector<Case> cases = {
      {"CREATE TABLE t(x)", 0},
      {"INSERT INTO t VALUES (1), (2), (3)", 3},
      {"SELECT * FROM t", 0},
      {"CREATE INDEX t_x ON t(x)", 0},
      {"UPDATE t SET x = x + 1 WHERE x > 1", 2},
      {"DELETE FROM t WHERE x > 100", 0},
      {"DELETE FROM t", 3},
  };
  for (const auto& c : cases) {
    auto statement = connection.prepare(c.sql);
    ASSERT_TRUE(statement) << c.sql;
    auto rows = statement->execute();
    ASSERT_TRUE(rows) << c.sql << ": " << rows.error().message;
    EXPECT_EQ(*rows, c.rows) << c.sql;
  }
}

TEST(StatementTest, FetchHelpers) {
  Connection connection = open_memory();
  ASSERT_TRUE(connection.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)"));
  auto insert = connection.prepare("INSERT INTO t(name) VALUES (?1)");
  ASSERT_TRUE(insert);
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(insert->bind(1, name).execute());
    EXPECT_EQ(connection.changes(), 1u);
  }
  EXPECT_EQ(connection.last_insert_rowid(), 3);

  auto name = [](const Row& row) { return row.get<std::string>("name"); };
  auto all = connection.query("SELECT name FROM t WHERE id >= ?1 ORDER BY id", 2);
  ASSERT_TRUE(all);
  auto names = all->fetch_all(name);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "c"}));

  auto none = connection.query("SELECT name FROM t WHERE id = ?1", 99);
  ASSERT_TRUE(none);
  auto optional = none->fetch_optional(name);
  ASSERT_TRUE(optional);
  EXPECT_FALSE(optional->has_value());
  auto one = none->fetch_one(name);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "no rows returned by a query that expected to return at least one row");

  // A mapping error ends the fetch with that error.
  auto wrong = connection.query("SELECT id AS name FROM t");
  ASSERT_TRUE(wrong);
  auto mapped = wrong->fetch_all(name);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().message, "mismatched types; column \"name\" holds INTEGER, expected TEXT");
}

TEST(StatementTest, CachedStatementsComeBackCleanAndAreNotSharedWhileInUse) {
  Connection connection = open_memory();
  const std::string sql = "SELECT ?1 AS v";
  sqlite3_stmt* first_handle = nullptr;
  {
    auto first = connection.prepare(sql);
    ASSERT_TRUE(first);
    first_handle = first->handle();
    first->bind(1, 5);
    ASSERT_EQ(first->step(), base::Result<bool>(true));

    // The same text while the first is mid-row: a separate statement.
    auto second = connection.prepare(sql);
    ASSERT_TRUE(second);
    EXPECT_NE(second->handle(), first_handle);
    second->bind(1, 6);
    EXPECT_EQ(show(second->fetch_one([](const Row& r) { return r.get<std::int64_t>("v"); })), "6");
    EXPECT_EQ(show(first->row().get<std::int64_t>("v")), "5");
  }
  // Back from the cache: the same statement, without the previous user's binding.
  auto again = connection.prepare(sql);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->handle(), first_handle);
  EXPECT_EQ(show(again->fetch_one([](const Row& r) { return r.get<std::optional<std::int64_t>>("v"); })), "absent");
}

TEST(StatementTest, PrepareRefusesASecondStatementInsteadOfDroppingIt) {
  Connection connection = open_memory();
  ASSERT_TRUE(connection.execute("CREATE TABLE t(x)"));
  auto two = connection.prepare("INSERT INTO t VALUES (1); DELETE FROM t");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message,
            "more than one SQL statement given to prepare: INSERT INTO t VALUES (1); DELETE FROM t");
  EXPECT_TRUE(connection.prepare("INSERT INTO t VALUES (1);  -- one statement\n ;"));

  auto empty = connection.prepare("  -- nothing");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "no SQL statement in:   -- nothing");
}

TEST(ConnectionTest, TransactionStateAndInterruptFromAnotherThread) {
  Connection connection = open_memory();
  EXPECT_FALSE(connection.in_transaction());
  ASSERT_TRUE(connection.execute("BEGIN"));
  EXPECT_TRUE(connection.in_transaction());
  ASSERT_TRUE(connection.execute("ROLLBACK"));
  EXPECT_FALSE(connection.in_transaction());

  auto endless = connection.prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  ASSERT_TRUE(endless);
  std::thread interrupter([&] {
    std::this_thread::sleep_for(50ms);
    connection.interrupt();
  });
  auto result = endless->fetch_one([](const Row& r) { return r.get<std::int64_t>(0); });
  interrupter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error returned from database: (code: 9) interrupted");
  EXPECT_EQ(result.error().code, base::ErrorCode::kCancelled);
}

}  // namespace
}  // namespace glimmerbox::db
