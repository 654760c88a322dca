#pragma once
// A pool of SQLite connections shared by the tasks of the runtime.
//
// Waiting callers are served strictly first come, first served: a connection given back while
// callers wait goes to the longest waiting one, and a newcomer queues behind them even when a
// connection is free at that instant. Connections too old (max_lifetime) or idle too long
// (idle_timeout) are closed instead of handed out, and one left inside a transaction by its
// previous user is closed rather than rolled back: its state is unknown (a failed COMMIT may
// have left it there), and closing is the one step that certainly ends the transaction. There
// is no background reaper; expired idle connections are closed when the pool is next used.
//
// SQLite work is blocking: `run` executes a job on the runtime's blocking pool, and closing a
// connection (which may checkpoint the WAL) is sent there too when it happens on a runtime
// thread.

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/sqlite_error.h"

namespace glimmerbox::db {

class DeletionFeed;  // deletion_feed.h

struct PoolOptions {
  std::uint32_t max_connections = 10;            // open connections, lent and idle together
  std::uint32_t min_connections = 0;             // opened by connect(); idle expiry keeps this many
  std::chrono::milliseconds acquire_timeout{30000};
  std::optional<std::chrono::milliseconds> idle_timeout;  // none: idle connections never expire
  std::optional<std::chrono::milliseconds> max_lifetime;  // none: connections never get too old
  bool test_before_acquire = true;  // close a connection found inside a transaction instead of lending it
  // Where what a job's committed statements deleted is published (deletion_feed.h); none: dropped.
  std::shared_ptr<const DeletionFeed> deletions;
};

// Caps, softly, the memory SQLite holds in this process, page caches of every connection
// together: above it, a connection reuses its own clean pages instead of growing its cache to
// the 64,000 KiB its setting allows. A work-off of a large database through a few connections
// then stays within the cap. Process-wide; 0 removes the cap.
void limit_database_memory(std::int64_t bytes);

// The pools of the recording database: reads (27 / 3 / 5 s) and writes (3 / 1 / 10 s), both with
// a lifetime of 30 minutes, an idle time-out of 10 minutes and the test before hand-out.
PoolOptions read_pool_options();
PoolOptions write_pool_options();

class Pool;

// A connection lent by a Pool; given back when destroyed. Move-only; used by one task at a time
// like the Connection it holds.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  // The connection; only while valid().
  Connection& get() { return *conn_; }
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return &*conn_; }
  // False after discard() or detach(), or when moved from.
  bool valid() const { return conn_.has_value(); }

  // Closes the connection (in the background from a runtime thread) instead of giving it back,
  // e.g. after a failed COMMIT; the pool stops counting it and may open a replacement.
  void discard();
  // Takes the connection out of the pool, which stops counting it; the caller closes it.
  Connection detach();

  // Runs `job(Connection&) -> Result<T>` on the blocking pool. A job that throws is reported as
  // a panic, its connection is discarded (its state is unknown) and the result is
  // worker_crashed(). A job that leaves the connection outside a transaction with rows deleted
  // (its COMMIT, or statements that committed by themselves) returns only once the pool's
  // deletion feed has published them (deletion_feed.h).
  template <class Job>
  auto run(Job job) -> base::Task<std::invoke_result_t<Job&, Connection&>>;

 private:
  friend class Pool;
  explicit PooledConnection(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  // What run() does, for every job type alike: the coroutine and the hand-over to the blocking
  // pool are compiled once here instead of once per query. False when the job threw.
  base::Task<bool> run_erased(std::move_only_function<void(Connection&)> job);
  void release();

  std::shared_ptr<Pool> pool_;  // null when not counted by a pool
  std::optional<Connection> conn_;
  base::Clock::time_point created_{};  // when the connection was opened, for max_lifetime
};

// A pool of connections opened with one ConnectOptions. Held by std::shared_ptr; every member is
// thread-safe.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens min_connections at once; the first failure is returned. Fails with kInvalidInput when
  // max_connections is 0 or below min_connections.
  [[nodiscard]] static base::Task<base::Result<std::shared_ptr<Pool>>> connect(ConnectOptions connect_options,
                                                                               PoolOptions options);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A connection, waiting at most acquire_timeout; pool_timed_out() after that, pool_closed()
  // once the pool is closed, or the error of opening a new connection.
  [[nodiscard]] base::Task<base::Result<PooledConnection>> acquire();
  // The same waiting at most `limit` when that is shorter than acquire_timeout.
  [[nodiscard]] base::Task<base::Result<PooledConnection>> acquire_within(base::Clock::duration limit);

  // Acquires a connection and runs `job(Connection&) -> Result<T>` on it on the blocking pool
  // (see PooledConnection::run). The common path of every query.
  template <class Job>
  auto run(Job job) -> base::Task<std::invoke_result_t<Job&, Connection&>>;

  // Later acquires, and callers waiting now, fail with pool_closed(); idle connections are
  // closed now and lent ones when they come back. Idempotent. Returns before they are all
  // closed (closes run in the background): wait_closed() waits for that.
  void close();
  bool is_closed() const;

  // Makes the statements running now on lent connections fail with SQLITE_INTERRUPT, so that
  // a stop is not held by a long read; idle connections and statements started later run as
  // usual. Any thread.
  void interrupt_lent();

  // Connections this pool opened that are not closed yet, wherever they are: idle, lent,
  // detached by their holder, or being closed in the background.
  std::size_t open_connections() const;
  // Waits until open_connections() is 0, which after close() happens once every lent
  // connection came back and every close finished. True then; false when the deadline passed
  // first. (Before close() idle connections stay open, so it waits for the deadline.)
  [[nodiscard]] base::Task<bool> wait_closed(base::Deadline deadline);

  // Gives the memory of the idle connections back: their page caches are emptied and their
  // memory-mapped views of the file are mapped afresh (same size, nothing resident), so a
  // connection that once read a large part of the database stops holding it. Their settings
  // do not change; lent connections are left alone. Blocks: call it off the runtime's threads.
  void release_idle_memory();

  std::size_t size() const;         // connections open or being opened, lent ones included
  std::size_t num_idle() const;
  std::size_t num_waiting() const;  // callers queued for a connection
  const ConnectOptions& connect_options() const { return connect_options_; }
  const PoolOptions& options() const { return options_; }

 private:
  friend class PooledConnection;
  struct State;  // idle connections and waiters, in pool.cpp
  struct OpenCount;  // connections not yet closed, shared with their close callbacks
  // What run() does, for every job type alike (see PooledConnection::run_erased).
  base::Task<base::Result<void>> run_erased(std::move_only_function<void(Connection&)> job);
  Pool(ConnectOptions connect_options, PoolOptions options);

  // Hands `connection` to `lent`, which interrupt_lent() reaches from then until it is given
  // back, discarded or detached (forget_lent).
  void lend(PooledConnection& lent, Connection connection, base::Clock::time_point created);
  void forget_lent(const Connection& connection);
  void give_back(Connection connection, base::Clock::time_point created);
  void release_slot();
  // Counts a connection this pool just opened until it is closed.
  void count_open(Connection& connection);

  const ConnectOptions connect_options_;
  const PoolOptions options_;
  std::unique_ptr<State> state_;
  std::shared_ptr<OpenCount> open_;  // outlives the pool while a detached connection is open
};

// ---- templates ---------------------------------------------------------------------------

template <class Job>
auto PooledConnection::run(Job job) -> base::Task<std::invoke_result_t<Job&, Connection&>> {
  using R = std::invoke_result_t<Job&, Connection&>;
  static_assert(std::is_same_v<R, base::Result<typename detail::ResultValue<R>::type>>,
                "a connection job returns base::Result<T>");
  std::optional<R> out;
  // Kept in a local: g++ 12 mishandles a coroutine call made inside a co_await expression.
  auto task = run_erased([&out, &job](Connection& connection) { out.emplace(job(connection)); });
  if (!co_await std::move(task)) co_return R(std::unexpect, worker_crashed());
  co_return std::move(*out);
}

template <class Job>
auto Pool::run(Job job) -> base::Task<std::invoke_result_t<Job&, Connection&>> {
  using R = std::invoke_result_t<Job&, Connection&>;
  static_assert(std::is_same_v<R, base::Result<typename detail::ResultValue<R>::type>>,
                "a connection job returns base::Result<T>");
  std::optional<R> out;
  auto task = run_erased([&out, &job](Connection& connection) { out.emplace(job(connection)); });
  base::Result<void> done = co_await std::move(task);
  if (!done) co_return R(std::unexpect, std::move(done.error()));
  co_return std::move(*out);
}

}  // namespace glimmerbox::db
