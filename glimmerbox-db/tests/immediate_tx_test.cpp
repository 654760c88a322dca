#include "glimmerbox/db/immediate_tx.h"

#include <sqlite3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/db/sqlite_error.h"

namespace glimmerbox::db {
namespace {

using namespace std::chrono_literals;
using base::Result;
using base::Task;

// What the database logger writes, with the name of the thread that wrote it.
constexpr const char* kDbLog = "glimmerbox_db::db";

constexpr const char* kDropped = "ImmediateTx dropped without commit — rolling back";
constexpr const char* kRolledBack = "ImmediateTx rollback succeeded, connection returned to pool";

Result<std::uint64_t> insert_note(Connection& connection) {
  auto insert = connection.prepare("INSERT INTO notes(text) VALUES ('draft')");
  if (!insert) return std::unexpected(insert.error());
  return insert->execute();
}

class ImmediateTxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = database_connect_options((dir_.path() / "db.sqlite").string());
    ASSERT_TRUE(options);
    options_ = *options;
    options_.create_if_missing = true;
    options_.busy_timeout = 100ms;
    auto setup = Connection::open(options_);
    ASSERT_TRUE(setup) << setup.error().message;
    ASSERT_TRUE(setup->execute(
        "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT);"
        "CREATE TABLE speakers(id INTEGER PRIMARY KEY);"
        "CREATE TABLE embeddings(speaker_id INTEGER REFERENCES speakers(id) DEFERRABLE INITIALLY DEFERRED)"));
  }

  void open_pool(PoolOptions pool_options = PoolOptions{.max_connections = 2, .min_connections = 1}) {
    auto pool = runtime_.block_on(Pool::connect(options_, pool_options));
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
  }

  Result<ImmediateTx> begin(ImmediateTxOptions options = fast()) {
    return runtime_.block_on(begin_immediate_with_retry(semaphore_, pool_, options));
  }

  static ImmediateTxOptions fast() { return ImmediateTxOptions{.permit_timeout = 300ms, .acquire_timeout = 300ms}; }

  // Seen from a connection of its own, outside the pool.
  std::int64_t count(const std::string& table) {
    auto connection = Connection::open(options_);
    EXPECT_TRUE(connection);
    auto query = connection->prepare("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(query);
    auto n = query->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(-1);
  }

  // The permit comes back only after a background roll-back has finished.
  bool wait_for_permit() {
    auto permit = semaphore_->acquire_blocking(base::deadline_after(5s));
    return permit.has_value();
  }

  test::TempDir dir_;
  ConnectOptions options_;
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  std::shared_ptr<base::Semaphore> semaphore_ = std::make_shared<base::Semaphore>(1);
  std::shared_ptr<Pool> pool_;
};

TEST(ImmediateTxErrorTest, BusyAndStuckAreRecognisedOnlyInSqliteErrors) {
  struct Case {
    base::Error error;
    bool busy;
    bool stuck;
  };
  const std::vector<Case> cases = {
      {sqlite_error(5, "database is locked"), true, false},
      {sqlite_error(5, "Database BUSY"), true, false},
      {sqlite_error(261, "database is locked"), true, false},
      {sqlite_error(6, "database table is locked"), false, false},
      {sqlite_error(1, "cannot start a transaction within a transaction"), false, true},
      {sqlite_error(1, "Cannot start a transaction within a transaction"), false, true},
      {sqlite_error(10, "disk I/O error"), false, false},
      {pool_timed_out(), false, false},
      {base::Error(base::ErrorCode::kBusy, "busy"), false, false},
      {base::Error(base::ErrorCode::kInternal, "cannot start a transaction within a transaction"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_busy_error(c.error), c.busy) << c.error.message;
    EXPECT_EQ(is_stuck_transaction_error(c.error), c.stuck) << c.error.message;
  }
}

TEST_F(ImmediateTxTest, CommitPublishesTheWritesAndGivesEverythingBack) {
  open_pool();
  test::LogCapture log(kDbLog);
  auto tx = begin();
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_EQ(semaphore_->available(), 0u);
  EXPECT_TRUE(tx->conn().in_transaction());
  auto inserted = runtime_.block_on(tx->run(insert_note));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(count("notes"), 0);  // not visible before the commit

  auto committed = runtime_.block_on(tx->commit());
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_FALSE(tx->is_open());
  EXPECT_EQ(count("notes"), 1);
  EXPECT_EQ(semaphore_->available(), 1u);
  EXPECT_EQ(pool_->num_idle(), pool_->size());
  auto again = runtime_.block_on(tx->commit());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "connection already taken");
  { ImmediateTx dropped = std::move(*tx); }  // a committed guard does nothing more
  EXPECT_TRUE(log.texts("warning").empty());
  EXPECT_FALSE(log.find(kDropped));
}

TEST_F(ImmediateTxTest, ExplicitRollbackUndoesTheWritesWithoutAWarning) {
  open_pool();
  test::LogCapture log(kDbLog);
  auto tx = begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(runtime_.block_on(tx->run(insert_note)));
  auto rolled_back = runtime_.block_on(tx->rollback());
  ASSERT_TRUE(rolled_back) << rolled_back.error().message;
  EXPECT_EQ(count("notes"), 0);
  EXPECT_EQ(semaphore_->available(), 1u);
  EXPECT_EQ(pool_->num_idle(), pool_->size());
  EXPECT_TRUE(log.texts("warning").empty());
}

Task<void> write_then_drop(std::shared_ptr<base::Semaphore> semaphore, std::shared_ptr<Pool> pool,
                           ImmediateTxOptions options, std::string& next_outcome) {
  {
    auto tx = co_await begin_immediate_with_retry(semaphore, pool, options);
    if (!tx) co_return;
    auto task = tx->run([](Connection& connection) {
      // A slow roll-back, so that a writer let in early would meet the transaction's lock.
      sqlite3_rollback_hook(
          connection.handle(), [](void*) { std::this_thread::sleep_for(100ms); }, nullptr);
      return insert_note(connection);
    });
    co_await std::move(task);
  }  // dropped on a runtime thread
  // The next writer gets the permit only once the roll-back is done, so it never meets the
  // abandoned transaction's lock (the pool's busy time-out is 0 here) and sees no row.
  auto next = co_await begin_immediate_with_retry(semaphore, pool, options);
  if (!next) {
    next_outcome = next.error().message;
    co_return;
  }
  auto task = next->run([](Connection& connection) -> Result<std::int64_t> {
    auto query = connection.prepare("SELECT COUNT(*) FROM notes");
    if (!query) return std::unexpected(query.error());
    return query->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
  });
  auto rows = co_await std::move(task);
  next_outcome = rows ? "rows: " + std::to_string(*rows) : rows.error().message;
  auto commit = next->commit();
  co_await std::move(commit);
}

TEST_F(ImmediateTxTest, AGuardDroppedOnARuntimeThreadRollsBackOnTheBlockingPool) {
  options_.busy_timeout = 0ms;
  open_pool(PoolOptions{.max_connections = 2, .min_connections = 2});
  test::LogCapture log(kDbLog);
  std::string next_outcome;
  runtime_.block_on(write_then_drop(semaphore_, pool_, fast(), next_outcome));
  EXPECT_EQ(next_outcome, "rows: 0");
  ASSERT_TRUE(wait_for_permit());
  EXPECT_TRUE(log.texts("warning") == std::vector<std::string>{kDropped});

  auto dropped = log.find(kDropped);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->level, "warning");
  auto rolled_back = log.find(kRolledBack);
  ASSERT_TRUE(rolled_back);
  EXPECT_EQ(rolled_back->level, "debug");
  EXPECT_EQ(rolled_back->thread, "glimmerbox-blocking");
  EXPECT_EQ(count("notes"), 0);
  EXPECT_EQ(pool_->size(), 2u);
  EXPECT_EQ(pool_->num_idle(), 2u);
}

TEST_F(ImmediateTxTest, AGuardDroppedOutsideTheRuntimeRollsBackAtOnce) {
  open_pool();
  test::LogCapture log(kDbLog);
  {
    auto tx = begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(runtime_.block_on(tx->run(insert_note)));
  }
  EXPECT_EQ(semaphore_->available(), 1u);
  auto rolled_back = log.find(kRolledBack);
  ASSERT_TRUE(rolled_back);
  EXPECT_EQ(rolled_back->thread, "main");
  EXPECT_TRUE(log.find(kDropped));
  EXPECT_EQ(count("notes"), 0);
  EXPECT_EQ(pool_->num_idle(), pool_->size());
}

TEST_F(ImmediateTxTest, AFailedCommitReturnsItsErrorRollsBackAndClosesTheConnection) {
  open_pool(PoolOptions{.max_connections = 1, .min_connections = 1});
  test::LogCapture log(kDbLog);
  auto tx = begin();
  ASSERT_TRUE(tx);
  // A deferred foreign key fails at COMMIT and leaves the transaction open.
  auto orphan = runtime_.block_on(
      tx->run([](Connection& connection) { return connection.execute("INSERT INTO embeddings VALUES (7)"); }));
  ASSERT_TRUE(orphan);
  auto committed = runtime_.block_on(tx->commit());
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message, "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  ASSERT_TRUE(wait_for_permit());

  EXPECT_TRUE(log.find(kDropped));
  EXPECT_EQ(count("embeddings"), 0);
  EXPECT_EQ(pool_->size(), 0u);  // closed, not given back
  auto next = begin();           // on a fresh connection
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_TRUE(runtime_.block_on(next->commit()));
}

TEST_F(ImmediateTxTest, TheHeldPermitMakesASecondTransactionWaitAndTimeOut) {
  open_pool();
  auto first = begin();
  ASSERT_TRUE(first);

  const auto start = std::chrono::steady_clock::now();
  auto second = begin(ImmediateTxOptions{.permit_timeout = 200ms});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "pool timed out while waiting for an open connection");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(pool_->size() - pool_->num_idle(), 1u);  // it took no connection

  ASSERT_TRUE(runtime_.block_on(first->commit()));
  auto third = begin();
  ASSERT_TRUE(third);
}

TEST_F(ImmediateTxTest, ACancelledWaitForThePermitReleasesEverything) {
  open_pool();
  auto first = begin();
  ASSERT_TRUE(first);
  auto waiting = runtime_.spawn(
      [](std::shared_ptr<base::Semaphore> semaphore, std::shared_ptr<Pool> pool) -> Task<void> {
        auto tx = co_await begin_immediate_with_retry(semaphore, pool, ImmediateTxOptions{});
      }(semaphore_, pool_));
  std::this_thread::sleep_for(50ms);
  waiting.cancel();
  ASSERT_TRUE(waiting.join_blocking(base::deadline_after(5s)));
  ASSERT_TRUE(runtime_.block_on(first->commit()));
  EXPECT_EQ(semaphore_->available(), 1u);
  EXPECT_TRUE(begin());
}

TEST_F(ImmediateTxTest, NoConnectionWithinTheBoundFailsAtOnceWithoutRetry) {
  open_pool(PoolOptions{.max_connections = 1, .acquire_timeout = 10s});
  auto held = runtime_.block_on(pool_->acquire());
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto tx = begin(ImmediateTxOptions{.permit_timeout = 1s, .acquire_timeout = 200ms});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message, "pool timed out while waiting for an open connection");
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 400ms);  // one attempt only
  EXPECT_EQ(semaphore_->available(), 1u);
}

TEST_F(ImmediateTxTest, BusyBeginIsRetriedWithGrowingPausesThenReturned) {
  open_pool();
  auto locker = Connection::open(options_);
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->execute("BEGIN IMMEDIATE"));
  test::LogCapture log(kDbLog);

  const auto start = std::chrono::steady_clock::now();
  auto tx = begin();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message, "error returned from database: (code: 5) database is locked");
  EXPECT_EQ(log.texts("warning"), (std::vector<std::string>{"BEGIN IMMEDIATE busy (attempt 1/3), retrying...",
                                                            "BEGIN IMMEDIATE busy (attempt 2/3), retrying..."}));
  // Three busy waits of 100 ms and pauses of 50 and 100 ms; none after the last attempt.
  EXPECT_GE(waited, 450ms);
  EXPECT_LT(waited, 1500ms);
  EXPECT_EQ(semaphore_->available(), 1u);
  EXPECT_EQ(pool_->num_idle(), pool_->size());
}

TEST_F(ImmediateTxTest, BusyBeginSucceedsOnceTheOtherWriterFinishes) {
  options_.busy_timeout = 300ms;
  open_pool();
  auto locker = Connection::open(options_);
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->execute("BEGIN IMMEDIATE"));
  test::LogCapture log(kDbLog);
  // Attempt 1 gives up after 300 ms and logs its warning; attempt 2 starts 50 ms later and waits
  // 300 ms: the other writer commits once the warning is there. (A fixed 480 ms could run out
  // before a loaded machine even made attempt 1, and then nothing was ever busy.)
  std::thread release([&] {
    EXPECT_TRUE(test::wait_until([&] { return !log.texts("warning").empty(); }, 10s, 5ms));
    EXPECT_TRUE(locker->execute("COMMIT"));
  });
  auto tx = begin();
  release.join();
  ASSERT_TRUE(tx) << tx.error().message;
  EXPECT_EQ(log.texts("warning"), (std::vector<std::string>{"BEGIN IMMEDIATE busy (attempt 1/3), retrying..."}));
  EXPECT_TRUE(runtime_.block_on(tx->commit()));
}

TEST_F(ImmediateTxTest, StuckConnectionsAreDetachedAndClosed) {
  struct Case {
    int stuck;
    bool succeeds;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {1, true, {"BEGIN IMMEDIATE hit stuck transaction (attempt 1/3), detaching connection"}},
      {3,
       false,
       {"BEGIN IMMEDIATE hit stuck transaction (attempt 1/3), detaching connection",
        "BEGIN IMMEDIATE hit stuck transaction (attempt 2/3), detaching connection",
        "BEGIN IMMEDIATE hit stuck transaction (attempt 3/3), detaching connection"}},
  };
  for (const auto& c : cases) {
    // Without the pool's own test, so that the stale transactions reach BEGIN IMMEDIATE.
    open_pool(PoolOptions{.max_connections = 3, .test_before_acquire = false});
    {
      std::vector<PooledConnection> stale;
      for (int i = 0; i < c.stuck; ++i) {
        auto connection = runtime_.block_on(pool_->acquire());
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->get().execute("BEGIN"));
        stale.push_back(std::move(*connection));
      }
    }
    ASSERT_EQ(pool_->num_idle(), static_cast<std::size_t>(c.stuck));
    test::LogCapture log(kDbLog);
    const auto start = std::chrono::steady_clock::now();
    auto tx = begin();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(log.texts("warning"), c.warnings) << c.stuck;
    EXPECT_GE(waited, 50ms * c.stuck) << c.stuck;
    if (c.succeeds) {
      ASSERT_TRUE(tx) << tx.error().message;
      EXPECT_EQ(pool_->size(), 1u);  // the stuck one is no longer counted
      EXPECT_TRUE(runtime_.block_on(tx->commit()));
    } else {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error().message,
                "error returned from database: (code: 1) cannot start a transaction within a transaction");
      EXPECT_EQ(pool_->size(), 0u);
      EXPECT_EQ(semaphore_->available(), 1u);
    }
  }
}

TEST_F(ImmediateTxTest, AnyOtherBeginFailureIsReturnedAtOnce) {
  open_pool(PoolOptions{.max_connections = 1, .min_connections = 1});
  static int transaction_checks = 0;
  transaction_checks = 0;
  {
    auto connection = runtime_.block_on(pool_->acquire());
    ASSERT_TRUE(connection);
    sqlite3_set_authorizer(
        connection->get().handle(),
        [](void*, int action, const char*, const char*, const char*, const char*) {
          if (action != SQLITE_TRANSACTION) return SQLITE_OK;
          ++transaction_checks;
          return SQLITE_DENY;
        },
        nullptr);
  }
  test::LogCapture log(kDbLog);
  auto tx = begin();
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message, "error returned from database: (code: 23) not authorized");
  EXPECT_EQ(transaction_checks, 1);  // no second attempt
  EXPECT_TRUE(log.texts("warning").empty());
  EXPECT_EQ(semaphore_->available(), 1u);
  EXPECT_EQ(pool_->num_idle(), 1u);  // back in the pool
}

}  // namespace
}  // namespace glimmerbox::db
