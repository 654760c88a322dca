#include "glimmerbox/db/pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/db/extensions.h"
#include "support/resident_mapping.h"

namespace glimmerbox::db {
namespace {

using namespace std::chrono_literals;
using base::Result;
using base::Task;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A connection-local mark: temporary tables belong to one connection, so finding the mark
// tells that a pool handed out the same connection again.
void mark(Connection& connection) { ASSERT_TRUE(connection.execute("CREATE TEMP TABLE marker(x)")); }

bool is_marked(Connection& connection) {
  auto query = connection.prepare("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'marker'");
  if (!query) return false;
  auto count = query->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
  return count && *count == 1;
}

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<Pool> connect(PoolOptions pool_options, ConnectOptions options) {
    auto pool = runtime_.block_on(Pool::connect(std::move(options), pool_options));
    EXPECT_TRUE(pool) << pool.error().message;
    return pool ? *pool : nullptr;
  }
  std::shared_ptr<Pool> connect_memory(PoolOptions pool_options) {
    return connect(pool_options, *ConnectOptions::parse("sqlite::memory:"));
  }
  Result<PooledConnection> acquire(Pool& pool) { return runtime_.block_on(pool.acquire()); }

  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
};

TEST_F(PoolTest, EveryPooledConnectionHasTheDatabasePragmas) {
  test::TempDir dir;
  auto options = database_connect_options((dir.path() / "db.sqlite").string());
  ASSERT_TRUE(options);
  options->create_if_missing = true;
  auto pool = connect(PoolOptions{.max_connections = 3, .min_connections = 2}, *options);
  ASSERT_TRUE(pool);

  // All three at once: the two opened by connect() and one opened on demand.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    auto connection = acquire(*pool);
    ASSERT_TRUE(connection) << connection.error().message;
    held.push_back(std::move(*connection));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"journal_mode", "wal"},      {"foreign_keys", "1"},           {"synchronous", "1"},
      {"cache_size", "-64000"},     {"mmap_size", "268435456"},      {"temp_store", "2"},
      {"wal_autocheckpoint", "4000"}, {"busy_timeout", "5000"},
  };
  for (auto& connection : held) {
    for (const auto& [pragma, value] : expected) {
      auto query = connection->prepare("PRAGMA " + pragma);
      ASSERT_TRUE(query) << pragma;
      auto read = query->fetch_one([](const Row& row) -> Result<std::string> {
        if (row.type(0) == ValueType::kText) return row.get<std::string>(0);
        auto number = row.get<std::int64_t>(0);
        if (!number) return std::unexpected(number.error());
        return std::to_string(*number);
      });
      ASSERT_TRUE(read) << pragma << ": " << read.error().message;
      EXPECT_EQ(*read, value) << pragma;
    }
    EXPECT_EQ(connection->max_bound_values(), kMaxBoundValues);
  }
}

using test_support::resident_kib_of;

TEST_F(PoolTest, ReleasingIdleMemoryEmptiesCachesAndMappingsButKeepsTheSettings) {
  test::TempDir dir;
  const std::string file = std::filesystem::canonical(dir.path()).string() + "/db.sqlite";
  auto options = database_connect_options(file);
  ASSERT_TRUE(options);
  options->create_if_missing = true;
  auto pool = connect(PoolOptions{.max_connections = 1, .min_connections = 1}, *options);
  ASSERT_TRUE(pool);
  auto read_everything = [&](std::int64_t& rows, int& cache_used) {
    auto connection = acquire(*pool);
    ASSERT_TRUE(connection) << connection.error().message;
    auto query = (*connection)->prepare("SELECT COUNT(*), SUM(LENGTH(body)) FROM pages");
    ASSERT_TRUE(query);
    auto count = query->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
    ASSERT_TRUE(count) << count.error().message;
    rows = *count;
    int highwater = 0;
    sqlite3_db_status((*connection)->handle(), SQLITE_DBSTATUS_CACHE_USED, &cache_used, &highwater, 0);
  };
  {
    auto connection = acquire(*pool);
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute(
        "CREATE TABLE pages(body BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO pages SELECT randomblob(3000) FROM n;"
        "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  std::int64_t rows = 0;
  int cache_before = 0;
  read_everything(rows, cache_before);
  ASSERT_EQ(rows, 2000);
  const std::int64_t mapped_before = resident_kib_of(file);
  EXPECT_GT(mapped_before, 4000) << "the file is read through its mapping";

  pool->release_idle_memory();
  EXPECT_LT(resident_kib_of(file), mapped_before / 4);
  {
    auto connection = acquire(*pool);
    ASSERT_TRUE(connection);
    int cache_after = 0;
    int highwater = 0;
    sqlite3_db_status((*connection)->handle(), SQLITE_DBSTATUS_CACHE_USED, &cache_after, &highwater, 0);
    EXPECT_LT(cache_after, cache_before);
    auto mmap_size = (*connection)->prepare("PRAGMA mmap_size");
    ASSERT_TRUE(mmap_size);
    auto value = mmap_size->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, 268435456);
  }
  int cache_again = 0;
  read_everything(rows, cache_again);
  EXPECT_EQ(rows, 2000);
  EXPECT_GT(resident_kib_of(file), 4000) << "the mapping serves reads again";
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = connect_memory(PoolOptions{.max_connections = 1, .acquire_timeout = 10s});
  ASSERT_TRUE(pool);
  auto holder = acquire(*pool);
  ASSERT_TRUE(holder);

  std::mutex mutex;
  std::vector<int> served;
  std::vector<base::TaskHandle> tasks;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(runtime_.spawn(
        [](std::shared_ptr<Pool> pool, int id, std::mutex& mutex, std::vector<int>& served) -> Task<void> {
          auto connection = co_await pool->acquire();
          if (!connection) co_return;
          {
            std::lock_guard lock(mutex);
            served.push_back(id);
          }
          co_await base::sleep_for(2ms);  // hold it a moment so that the next ones really queue
        }(pool, i, mutex, served)));
    ASSERT_TRUE(wait_until([&] { return pool->num_waiting() == static_cast<std::size_t>(i + 1); }));
  }
  { PooledConnection released = std::move(*holder); }
  for (auto& task : tasks) ASSERT_TRUE(task.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, AcquireGivesUpAtTheTimeoutAndLeavesTheQueue) {
  auto pool = connect_memory(PoolOptions{.max_connections = 1, .acquire_timeout = 200ms});
  ASSERT_TRUE(pool);
  auto holder = acquire(*pool);
  ASSERT_TRUE(holder);

  const auto start = std::chrono::steady_clock::now();
  auto late = acquire(*pool);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "pool timed out while waiting for an open connection");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(pool->num_waiting(), 0u);

  // A shorter bound of the caller wins over the pool's.
  auto pool_long = connect_memory(PoolOptions{.max_connections = 1, .acquire_timeout = 30s});
  auto held = acquire(*pool_long);
  ASSERT_TRUE(held);
  const auto bounded_start = std::chrono::steady_clock::now();
  auto bounded = runtime_.block_on(pool_long->acquire_within(100ms));
  ASSERT_FALSE(bounded);
  EXPECT_LT(std::chrono::steady_clock::now() - bounded_start, 2s);

  // The timed-out waiters took nothing with them.
  { PooledConnection released = std::move(*holder); }
  EXPECT_TRUE(acquire(*pool));
}

Task<void> acquire_into(std::shared_ptr<Pool> pool, std::string& outcome) {
  auto connection = co_await pool->acquire();
  outcome = connection ? "connection" : connection.error().message;
}

Task<void> wait_closed_into(std::shared_ptr<Pool> pool, bool& closed) {
  closed = co_await pool->wait_closed(base::deadline_after(10s));
}

TEST_F(PoolTest, CloseFailsWaitersAndLaterAcquiresAndClosesConnections) {
  auto pool = connect_memory(PoolOptions{.max_connections = 3, .min_connections = 3, .acquire_timeout = 10s});
  ASSERT_TRUE(pool);
  std::vector<PooledConnection> lent;
  for (int i = 0; i < 3; ++i) lent.push_back(std::move(*acquire(*pool)));
  lent.pop_back();  // one idle
  ASSERT_EQ(pool->num_idle(), 1u);
  auto third = acquire(*pool);
  ASSERT_TRUE(third);
  lent.push_back(std::move(*third));

  std::string outcome;
  auto waiter = runtime_.spawn(acquire_into(pool, outcome));
  ASSERT_TRUE(wait_until([&] { return pool->num_waiting() == 1; }));
  pool->close();
  ASSERT_TRUE(waiter.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(outcome, "attempted to acquire a connection on a closed pool");

  auto after = acquire(*pool);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "attempted to acquire a connection on a closed pool");
  EXPECT_EQ(pool->size(), 3u);  // all lent
  lent.pop_back();
  EXPECT_EQ(pool->size(), 2u);  // closed on return, not kept idle
  EXPECT_EQ(pool->num_idle(), 0u);

  // Closed means closed by every holder: a lent connection, or one its holder took out of the
  // pool, is still open and keeps the wait going.
  EXPECT_EQ(pool->open_connections(), 2u);
  Connection detached = lent.back().detach();
  lent.pop_back();
  EXPECT_FALSE(runtime_.block_on(pool->wait_closed(base::deadline_after(50ms))));
  lent.clear();
  EXPECT_EQ(pool->open_connections(), 1u);
  EXPECT_FALSE(runtime_.block_on(pool->wait_closed(base::deadline_after(50ms))));
  bool closed = false;
  auto waiting = runtime_.spawn(wait_closed_into(pool, closed));
  detached.close();
  ASSERT_TRUE(waiting.join_blocking(base::deadline_after(5s)));
  EXPECT_TRUE(closed);
  EXPECT_EQ(pool->open_connections(), 0u);
  EXPECT_TRUE(runtime_.block_on(pool->wait_closed(base::deadline_after(0ms))));
}

TEST_F(PoolTest, ACancelledWaiterLeavesTheQueueAndTakesNothing) {
  auto pool = connect_memory(PoolOptions{.max_connections = 1, .acquire_timeout = 10s});
  ASSERT_TRUE(pool);
  auto holder = acquire(*pool);
  ASSERT_TRUE(holder);
  std::string outcome = "not finished";
  auto waiter = runtime_.spawn(acquire_into(pool, outcome));
  ASSERT_TRUE(wait_until([&] { return pool->num_waiting() == 1; }));
  waiter.cancel();
  ASSERT_TRUE(waiter.join_blocking(base::deadline_after(5s)));
  EXPECT_EQ(outcome, "not finished");
  EXPECT_EQ(pool->num_waiting(), 0u);

  { PooledConnection back = std::move(*holder); }
  EXPECT_EQ(pool->num_idle(), 1u);
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, OldOrLongIdleConnectionsAreReplacedInsteadOfLent) {
  struct Case {
    std::string what;
    PoolOptions options;
    bool same_connection;
  };
  const std::vector<Case> cases = {
      {"no limits", PoolOptions{.max_connections = 1}, true},
      {"max_lifetime passed", PoolOptions{.max_connections = 1, .max_lifetime = 100ms}, false},
      {"idle_timeout passed", PoolOptions{.max_connections = 1, .idle_timeout = 100ms}, false},
      {"limits not reached", PoolOptions{.max_connections = 1, .idle_timeout = 60s, .max_lifetime = 60s}, true},
  };
  for (const auto& c : cases) {
    auto pool = connect_memory(c.options);
    ASSERT_TRUE(pool);
    {
      auto connection = acquire(*pool);
      ASSERT_TRUE(connection);
      mark(connection->get());
    }
    std::this_thread::sleep_for(150ms);
    auto again = acquire(*pool);
    ASSERT_TRUE(again) << c.what;
    EXPECT_EQ(is_marked(again->get()), c.same_connection) << c.what;
    EXPECT_EQ(pool->size(), 1u) << c.what;
  }
}

TEST_F(PoolTest, AConnectionGivenBackInsideATransactionIsNotLentInThatState) {
  for (const bool test_before_acquire : {true, false}) {
    auto pool = connect_memory(PoolOptions{.max_connections = 1, .test_before_acquire = test_before_acquire});
    ASSERT_TRUE(pool);
    {
      auto connection = acquire(*pool);
      ASSERT_TRUE(connection);
      mark(connection->get());
      ASSERT_TRUE(connection->get().execute("BEGIN IMMEDIATE"));
    }
    auto again = acquire(*pool);
    ASSERT_TRUE(again);
    // Without the test the stale transaction comes back: what an immediate transaction's
    // "stuck" check is for.
    EXPECT_EQ(again->get().in_transaction(), !test_before_acquire);
    EXPECT_EQ(is_marked(again->get()), !test_before_acquire);
    EXPECT_EQ(pool->size(), 1u);
  }
}

TEST_F(PoolTest, AFailedOpenIsReturnedAndFreesItsPlace) {
  test::TempDir dir;
  auto options = ConnectOptions::parse("sqlite:" + (dir.path() / "missing.sqlite").string());
  ASSERT_TRUE(options);

  auto eager = runtime_.block_on(Pool::connect(*options, PoolOptions{.max_connections = 1, .min_connections = 1}));
  ASSERT_FALSE(eager);
  EXPECT_EQ(eager.error().message, "error returned from database: (code: 14) unable to open database file");

  auto lazy = connect(PoolOptions{.max_connections = 1, .acquire_timeout = 100ms}, *options);
  ASSERT_TRUE(lazy);
  for (int i = 0; i < 2; ++i) {
    auto connection = acquire(*lazy);
    ASSERT_FALSE(connection);
    // The second try opens again rather than timing out behind a place never given back.
    EXPECT_EQ(connection.error().message, "error returned from database: (code: 14) unable to open database file");
  }
  EXPECT_EQ(lazy->size(), 0u);

  auto invalid = runtime_.block_on(Pool::connect(*options, PoolOptions{.max_connections = 1, .min_connections = 2}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "invalid pool options: max_connections 1, min_connections 2");
}

TEST_F(PoolTest, RunExecutesOnTheBlockingPoolAndDiscardsTheConnectionOfAJobThatThrew) {
  std::vector<std::string> panics;
  auto previous = base::set_panic_hook([&](const base::PanicInfo& info) { panics.push_back(info.message); });
  auto pool = connect_memory(PoolOptions{.max_connections = 1, .min_connections = 1});
  ASSERT_TRUE(pool);

  auto value = runtime_.block_on(pool->run([](Connection& connection) -> Result<std::string> {
    auto query = connection.prepare("SELECT 6 * 7");
    if (!query) return std::unexpected(query.error());
    auto answer = query->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
    if (!answer) return std::unexpected(answer.error());
    return std::to_string(*answer) + " on " + base::current_thread_name();
  }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "42 on glimmerbox-blocking");

  auto crashed = runtime_.block_on(pool->run([](Connection&) -> Result<void> { throw std::runtime_error("boom"); }));
  base::set_panic_hook(previous);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message, "attempted to communicate with a crashed background worker");
  EXPECT_EQ(panics, (std::vector<std::string>{"boom"}));
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(acquire(*pool));
}

// A stop must not wait for a long read: interrupt_lent() ends the statement running on a lent
// connection at once, and leaves the idle connections, and the next statements, untouched.
TEST_F(PoolTest, InterruptingTheLentConnectionsEndsTheirRunningStatementsOnly) {
  auto pool = connect_memory(PoolOptions{.max_connections = 2, .min_connections = 2});
  ASSERT_TRUE(pool);
  const auto count_forever = [](Connection& connection) -> Result<std::int64_t> {
    auto query = connection.prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                    "SELECT count(*) FROM c");
    if (!query) return std::unexpected(query.error());
    return query->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
  };
  std::atomic<bool> running{false};
  auto long_read = std::async(std::launch::async, [&] {
    return runtime_.block_on(pool->run([&](Connection& connection) {
      running = true;
      return count_forever(connection);
    }));
  });
  ASSERT_TRUE(wait_until([&] { return running.load(); }));
  std::this_thread::sleep_for(50ms);  // inside the statement
  const auto interrupted_at = std::chrono::steady_clock::now();
  pool->interrupt_lent();
  ASSERT_EQ(long_read.wait_for(5s), std::future_status::ready) << "the statement ran on";
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted_at, 1s);
  const auto ended = long_read.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "error returned from database: (code: 9) interrupted");

  // Both connections are idle now; an interrupt then reaches nothing.
  pool->interrupt_lent();
  for (int i = 0; i < 2; ++i) {
    auto value = runtime_.block_on(pool->run([](Connection& connection) -> Result<std::int64_t> {
      auto query = connection.prepare("SELECT 6 * 7");
      if (!query) return std::unexpected(query.error());
      return query->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
    }));
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, 42);
  }
}

TEST_F(PoolTest, SqliteVecIsAvailableOnPooledConnections) {
  auto registered = register_auto_extensions();
  ASSERT_TRUE(registered) << registered.error().message;
  ASSERT_TRUE(register_auto_extensions());  // a second call is harmless

  auto pool = connect_memory(PoolOptions{.max_connections = 1});
  ASSERT_TRUE(pool);
  const float left[] = {1.0f, 0.0f, 0.0f};
  const float right[] = {0.0f, 2.0f, 0.0f};
  auto as_blob = [](const float(&values)[3]) {
    std::vector<std::uint8_t> bytes(sizeof(values));
    std::memcpy(bytes.data(), values, sizeof(values));  // little-endian on this platform
    return bytes;
  };
  auto distance = runtime_.block_on(pool->run([&](Connection& connection) -> Result<double> {
    auto query = connection.query(
        "SELECT vec_distance_cosine(vec_f32(?1), vec_f32(?2)) AS d, vec_length(vec_f32(?1)) AS n", as_blob(left),
        as_blob(right));
    if (!query) return std::unexpected(query.error());
    return query->fetch_one([](const Row& row) -> Result<double> {
      auto n = row.get<std::int64_t>("n");
      if (!n || *n != 3) return base::fail(base::ErrorCode::kInternal, "wrong vector length");
      return row.get<double>("d");
    });
  }));
  ASSERT_TRUE(distance) << distance.error().message;
  EXPECT_DOUBLE_EQ(*distance, 1.0);
}

}  // namespace
}  // namespace glimmerbox::db
