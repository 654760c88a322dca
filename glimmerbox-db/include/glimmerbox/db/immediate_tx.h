#pragma once
// Immediate transactions: the way every multi-statement write outside the write queue runs.
//
// begin_immediate_with_retry() takes the one write permit first (the write queue's batches take
// the same permit, so one write transaction of the program is open at a time), then a write-pool
// connection, and sends "BEGIN IMMEDIATE", retrying briefly when SQLite reports the database
// busy and replacing a pooled connection found still inside an earlier transaction. The
// ImmediateTx guard it returns holds the connection and the permit until commit() or
// rollback(); a guard destroyed without either (early return, cancelled task) rolls back.
//
// The roll-back of an abandoned guard runs on the runtime's blocking pool, never on the runtime
// thread that dropped it (outside a runtime it runs at once). The guard's permit is held until
// that roll-back has finished, so the next writer never meets the abandoned transaction's lock
// in SQLite; waiters for the permit keep their order. A failed COMMIT is rolled back the same
// way and its connection is then closed rather than returned, since a connection whose COMMIT
// failed may be in a state the next user should not inherit.

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/pool.h"

namespace glimmerbox::db {

struct ImmediateTxOptions {
  base::Clock::duration permit_timeout = std::chrono::seconds(10);       // wait for the write permit
  base::Clock::duration acquire_timeout = std::chrono::seconds(3);       // wait for a connection, per attempt
  int attempts = 3;                                                      // BEGIN IMMEDIATE tries
  base::Clock::duration busy_pause = std::chrono::milliseconds(50);      // times the attempt number
  base::Clock::duration stuck_pause = std::chrono::milliseconds(50);     // after a stuck connection
};

// Errors reported by SQLite itself (made by sqlite_error) whose message, lower-cased, contains
// "database is locked" or "busy".
bool is_busy_error(const base::Error& error);
// SQLite errors whose message, lower-cased, contains "cannot start a transaction within a
// transaction": BEGIN on a connection that still has a transaction open.
bool is_stuck_transaction_error(const base::Error& error);

// One open immediate transaction: a write-pool connection with "BEGIN IMMEDIATE" done on it,
// and the write permit. Move-only; used by one task at a time.
class ImmediateTx {
 public:
  ImmediateTx(ImmediateTx&& other) noexcept;
  ImmediateTx& operator=(ImmediateTx&& other) noexcept;
  ImmediateTx(const ImmediateTx&) = delete;
  ImmediateTx& operator=(const ImmediateTx&) = delete;
  // Without a commit: logs "ImmediateTx dropped without commit — rolling back" (warn) and rolls
  // back in the background; the connection goes back to the pool, or is closed when the
  // ROLLBACK fails.
  ~ImmediateTx();

  // The connection of the transaction, for use on the blocking pool. Calling it on a guard that
  // was committed, rolled back or moved from is a programming error: it logs "connection
  // already taken" and aborts.
  Connection& conn();
  // Runs `job(Connection&) -> Result<T>` inside the transaction on the blocking pool. A job that
  // throws is reported as a panic; its connection is closed, which ends the transaction, and
  // the result is worker_crashed().
  template <class Job>
  auto run(Job job) -> base::Task<std::invoke_result_t<Job&, Connection&>>;

  // "COMMIT". Consumes the guard whatever the outcome: on success the connection goes back to
  // the pool, then the permit is released; on failure the error is returned and the transaction
  // is rolled back as for a dropped guard, after which the connection is closed.
  // "connection already taken" (kInternal) on a guard that is no longer open.
  [[nodiscard]] base::Task<base::Result<void>> commit();
  // "ROLLBACK", awaited. Consumes the guard; the connection is closed when the ROLLBACK fails.
  // "connection already taken" (kInternal) on a guard that is no longer open.
  [[nodiscard]] base::Task<base::Result<void>> rollback();

  // False once committed, rolled back or moved from.
  bool is_open() const;

 private:
  friend base::Task<base::Result<ImmediateTx>> begin_immediate_with_retry(std::shared_ptr<base::Semaphore>,
                                                                          std::shared_ptr<Pool>, ImmediateTxOptions);
  ImmediateTx(PooledConnection connection, std::shared_ptr<base::Semaphore> semaphore,
              base::Semaphore::Permit permit);
  PooledConnection& pooled();
  void abandon() noexcept;

  // Declaration order matters: the permit must go before the semaphore it belongs to.
  std::shared_ptr<base::Semaphore> semaphore_;  // keeps the permit's semaphore alive
  std::optional<base::Semaphore::Permit> permit_;
  std::optional<PooledConnection> conn_;
  bool finished_ = false;         // committed or rolled back on purpose
  bool close_after_rollback_ = false;  // set by a failed COMMIT
};

// Opens an immediate transaction: the permit of `write_semaphore` within permit_timeout
// (pool_timed_out() otherwise), then up to `attempts` tries of a `write_pool` connection within
// acquire_timeout each (pool_timed_out() or the pool's error at once, no retry) and
// "BEGIN IMMEDIATE" on it:
//   stuck  warn "BEGIN IMMEDIATE hit stuck transaction (attempt {}/{}), detaching connection",
//          the connection is taken out of the pool, stuck_pause, it is closed, next attempt
//          (after the last attempt: the stuck error);
//   busy   on the last attempt: the error; before it warn "BEGIN IMMEDIATE busy (attempt {}/{}),
//          retrying...", the connection goes back, busy_pause × attempt, next attempt;
//   other  the error at once.
// The permit is released on every failure, and everything held is released if the calling task
// is cancelled.
[[nodiscard]] base::Task<base::Result<ImmediateTx>> begin_immediate_with_retry(
    std::shared_ptr<base::Semaphore> write_semaphore, std::shared_ptr<Pool> write_pool,
    ImmediateTxOptions options = {});

template <class Job>
auto ImmediateTx::run(Job job) -> base::Task<std::invoke_result_t<Job&, Connection&>> {
  auto task = pooled().run(std::move(job));
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
