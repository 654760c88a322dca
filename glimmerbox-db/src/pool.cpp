#include "glimmerbox/db/pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/notifier.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/deletion_feed.h"
#include "sqlite_memory.h"

namespace glimmerbox::db {

using base::Clock;
using base::Error;
using base::ErrorCode;
using base::Result;
using namespace std::chrono_literals;

namespace {

struct Idle {
  Connection connection;
  Clock::time_point created;
  Clock::time_point idle_since;
};

// What a waiting caller is handed: a connection, the right to open one (a slot already counted
// in the pool's size), or the news that the pool closed.
struct Grant {
  std::optional<Idle> idle;
  bool closed = false;
};

struct Waiter {
  std::optional<Grant> grant;  // guarded by the pool's mutex
  base::Notifier notifier;
};

bool older_than(Clock::time_point since, const std::optional<std::chrono::milliseconds>& limit, Clock::time_point now) {
  return limit && now - since >= *limit;
}

void close_all(std::vector<Connection>& connections) {
  for (auto& connection : connections) Connection::close_in_background(std::move(connection));
}

}  // namespace

void limit_database_memory(std::int64_t bytes) {
  (void)detail::install_sqlite_memory_counting();  // the limit starts SQLite
  sqlite3_soft_heap_limit64(bytes);
}

PoolOptions read_pool_options() {
  return PoolOptions{.max_connections = 27,
                     .min_connections = 3,
                     .acquire_timeout = 5s,
                     .idle_timeout = 600s,
                     .max_lifetime = 1800s,
                     .test_before_acquire = true};
}

PoolOptions write_pool_options() {
  return PoolOptions{.max_connections = 3,
                     .min_connections = 1,
                     .acquire_timeout = 10s,
                     .idle_timeout = 600s,
                     .max_lifetime = 1800s,
                     .test_before_acquire = true};
}

// ---- pooled connections -------------------------------------------------------------------

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), created_(other.created_) {
  other.conn_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    other.conn_.reset();
    created_ = other.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  auto pool = std::move(pool_);
  pool_.reset();
  if (!pool) {
    if (conn_) Connection::close_in_background(std::move(*conn_));
    conn_.reset();
    return;
  }
  if (conn_) {
    Connection connection = std::move(*conn_);
    conn_.reset();
    pool->forget_lent(connection);
    pool->give_back(std::move(connection), created_);
  } else {
    pool->release_slot();
  }
}

void PooledConnection::discard() {
  auto pool = std::exchange(pool_, nullptr);
  if (conn_) {
    if (pool) pool->forget_lent(*conn_);
    Connection::close_in_background(std::move(*conn_));
  }
  conn_.reset();
  if (pool) pool->release_slot();
}

base::Task<bool> PooledConnection::run_erased(std::move_only_function<void(Connection&)> job) {
  bool completed = false;
  Connection* connection = &get();
  auto task = base::detail::run_blocking([&completed, &job, connection] {
    base::catch_and_log("database job", [&] {
      job(*connection);
      completed = true;
    });
  });
  co_await std::move(task);
  // A job that threw may have left the connection in any state.
  if (!completed) {
    discard();
    co_return completed;
  }
  // What the job's statements deleted is committed now: every holder of copies forgets it
  // before the job's caller goes on (and so before a delete's answer is sent).
  if (conn_ && !conn_->in_transaction() && conn_->has_deleted()) {
    DeletedRecords deleted = conn_->take_deleted();
    if (pool_ && pool_->options().deletions) {
      auto publishing = pool_->options().deletions->publish(std::move(deleted));
      co_await std::move(publishing);
    }
  }
  co_return completed;
}

Connection PooledConnection::detach() {
  Connection connection = std::move(*conn_);
  conn_.reset();
  if (auto pool = std::exchange(pool_, nullptr)) {
    pool->forget_lent(connection);
    pool->release_slot();
  }
  return connection;
}

// ---- the pool -----------------------------------------------------------------------------

struct Pool::State {
  mutable std::mutex mutex;
  std::deque<Idle> idle;  // back: most recently given back
  std::list<std::shared_ptr<Waiter>> waiters;
  std::size_t size = 0;  // open connections and reserved slots, lent ones included
  bool closed = false;
  // The handles of the lent connections. A handle leaves before its connection is given back
  // or closed, under this mutex, so interrupt_lent() never reaches a closed one.
  std::unordered_set<sqlite3*> lent;

  // Passes a free slot to the longest waiting caller, if the pool has room. Caller notifies.
  std::shared_ptr<Waiter> grant_slot_locked(std::size_t max) {
    if (closed || waiters.empty() || size >= max) return nullptr;
    auto waiter = std::move(waiters.front());
    waiters.pop_front();
    waiter->grant.emplace();
    ++size;
    return waiter;
  }

  // Closes idle connections past their lifetime, and those idle too long while more than the
  // minimum are open.
  void sweep_locked(const PoolOptions& options, Clock::time_point now, std::vector<Connection>& to_close) {
    for (auto it = idle.begin(); it != idle.end();) {
      const bool too_old = older_than(it->created, options.max_lifetime, now);
      const bool idle_too_long =
          older_than(it->idle_since, options.idle_timeout, now) && size > options.min_connections;
      if (too_old || idle_too_long) {
        to_close.push_back(std::move(it->connection));
        it = idle.erase(it);
        --size;
      } else {
        ++it;
      }
    }
  }
};

struct Pool::OpenCount {
  std::mutex mutex;
  std::size_t open = 0;
  base::Notifier notifier;  // told when `open` drops to 0

  void closed_one() {
    bool none_left = false;
    {
      std::lock_guard lock(mutex);
      none_left = --open == 0;
    }
    if (none_left) notifier.notify_all();
  }
};

Pool::Pool(ConnectOptions connect_options, PoolOptions options)
    : connect_options_(std::move(connect_options)),
      options_(options),
      state_(std::make_unique<State>()),
      open_(std::make_shared<OpenCount>()) {}

void Pool::count_open(Connection& connection) {
  {
    std::lock_guard lock(open_->mutex);
    ++open_->open;
  }
  connection.on_closed([open = open_] { open->closed_one(); });
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(open_->mutex);
  return open_->open;
}

base::Task<bool> Pool::wait_closed(base::Deadline deadline) {
  std::shared_ptr<OpenCount> open = open_;
  auto none_open = [&open]() -> std::optional<bool> {
    std::lock_guard lock(open->mutex);
    if (open->open == 0) return true;
    return std::nullopt;
  };
  const std::optional<bool> closed = co_await base::wait_for_value(open->notifier, deadline, none_open);
  co_return closed.has_value();
}

Pool::~Pool() {
  // Lent connections hold the pool alive, so only idle ones are left.
  std::vector<Connection> to_close;
  for (auto& entry : state_->idle) to_close.push_back(std::move(entry.connection));
  close_all(to_close);
}

base::Task<Result<std::shared_ptr<Pool>>> Pool::connect(ConnectOptions connect_options, PoolOptions options) {
  if (options.max_connections == 0 || options.min_connections > options.max_connections) {
    co_return base::fail(ErrorCode::kInvalidInput,
                         "invalid pool options: max_connections " + std::to_string(options.max_connections) +
                             ", min_connections " + std::to_string(options.min_connections));
  }
  std::shared_ptr<Pool> pool(new Pool(std::move(connect_options), options));
  auto opened = co_await base::spawn_blocking([&pool]() -> Result<void> {
    for (std::uint32_t i = 0; i < pool->options_.min_connections; ++i) {
      auto connection = Connection::open(pool->connect_options_);
      if (!connection) return std::unexpected(std::move(connection.error()));
      pool->count_open(*connection);
      const auto now = Clock::now();
      std::lock_guard lock(pool->state_->mutex);
      pool->state_->idle.push_back(Idle{std::move(*connection), now, now});
      ++pool->state_->size;
    }
    return {};
  });
  if (!opened) {
    pool->close();
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return pool;
}

base::Task<Result<void>> Pool::run_erased(std::move_only_function<void(Connection&)> job) {
  auto connection = co_await acquire();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto task = connection->run_erased(std::move(job));
  if (!co_await std::move(task)) co_return std::unexpected(worker_crashed());
  co_return Result<void>{};
}

base::Task<Result<PooledConnection>> Pool::acquire() { return acquire_within(options_.acquire_timeout); }

base::Task<Result<PooledConnection>> Pool::acquire_within(Clock::duration limit) {
  auto self = shared_from_this();
  State& state = *state_;
  const auto deadline = base::deadline_after(std::min<Clock::duration>(limit, options_.acquire_timeout));

  std::optional<Grant> grant;
  std::shared_ptr<Waiter> waiter;
  std::vector<Connection> to_close;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed) co_return std::unexpected(pool_closed());
    // Only when nobody queues: a newcomer must not overtake the callers already waiting.
    if (state.waiters.empty()) {
      state.sweep_locked(options_, Clock::now(), to_close);
      if (!state.idle.empty()) {
        grant.emplace();
        grant->idle.emplace(std::move(state.idle.back()));
        state.idle.pop_back();
      } else if (state.size < options_.max_connections) {
        grant.emplace();
        ++state.size;
      }
    }
    if (!grant) {
      waiter = std::make_shared<Waiter>();
      state.waiters.push_back(waiter);
    }
  }
  close_all(to_close);

  if (waiter) {
    // Leaves the queue however the wait ends (deadline, cancellation); a grant that arrived in
    // the meantime is passed on as if it had been given back.
    struct Abandon {
      Pool* pool;
      std::shared_ptr<Waiter> waiter;
      bool armed = true;
      ~Abandon() {
        if (!armed) return;
        std::optional<Grant> late;
        {
          std::lock_guard lock(pool->state_->mutex);
          auto& waiters = pool->state_->waiters;
          if (auto it = std::find(waiters.begin(), waiters.end(), waiter); it != waiters.end()) waiters.erase(it);
          late = std::exchange(waiter->grant, std::nullopt);
        }
        if (!late || late->closed) return;
        if (late->idle) {
          pool->give_back(std::move(late->idle->connection), late->idle->created);
        } else {
          pool->release_slot();
        }
      }
    } abandon{this, waiter};

    auto take = [&state, &waiter]() -> std::optional<Grant> {
      std::lock_guard lock(state.mutex);
      return std::exchange(waiter->grant, std::nullopt);
    };
    grant = co_await base::wait_for_value(waiter->notifier, deadline, take);
    if (!grant) co_return std::unexpected(pool_timed_out());  // `abandon` leaves the queue
    abandon.armed = false;
  }

  if (grant->closed) co_return std::unexpected(pool_closed());
  PooledConnection lent(self);  // gives the slot back if anything below fails
  if (grant->idle) {
    Idle& entry = *grant->idle;
    const auto now = Clock::now();
    bool usable = true;
    if (older_than(entry.created, options_.max_lifetime, now) ||
        older_than(entry.idle_since, options_.idle_timeout, now)) {
      usable = false;
    } else if (options_.test_before_acquire && entry.connection.in_transaction()) {
      base::logger("glimmerbox_db::db")->warn("pool: closing a connection given back inside an open transaction");
      usable = false;
    }
    if (usable) {
      lend(lent, std::move(entry.connection), entry.created);
      co_return lent;
    }
    Connection::close_in_background(std::move(entry.connection));
  }
  auto opened = co_await base::spawn_blocking([this] { return Connection::open(connect_options_); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  count_open(*opened);
  lend(lent, std::move(*opened), Clock::now());
  co_return lent;
}

void Pool::lend(PooledConnection& lent, Connection connection, Clock::time_point created) {
  {
    std::lock_guard lock(state_->mutex);
    state_->lent.insert(connection.handle());
  }
  lent.conn_.emplace(std::move(connection));
  lent.created_ = created;
}

void Pool::forget_lent(const Connection& connection) {
  std::lock_guard lock(state_->mutex);
  state_->lent.erase(connection.handle());
}

void Pool::interrupt_lent() {
  std::lock_guard lock(state_->mutex);
  for (sqlite3* handle : state_->lent) sqlite3_interrupt(handle);
}

void Pool::give_back(Connection connection, Clock::time_point created) {
  State& state = *state_;
  std::vector<Connection> to_close;
  std::shared_ptr<Waiter> woken;
  {
    std::lock_guard lock(state.mutex);
    const auto now = Clock::now();
    if (state.closed) {
      --state.size;
      to_close.push_back(std::move(connection));
    } else if (older_than(created, options_.max_lifetime, now)) {
      --state.size;
      to_close.push_back(std::move(connection));
      woken = state.grant_slot_locked(options_.max_connections);
    } else if (!state.waiters.empty()) {
      woken = std::move(state.waiters.front());
      state.waiters.pop_front();
      woken->grant.emplace();
      woken->grant->idle.emplace(Idle{std::move(connection), created, now});
    } else {
      state.idle.push_back(Idle{std::move(connection), created, now});
      state.sweep_locked(options_, now, to_close);
    }
  }
  if (woken) woken->notifier.notify_one();
  close_all(to_close);
}

void Pool::release_slot() {
  std::shared_ptr<Waiter> woken;
  {
    std::lock_guard lock(state_->mutex);
    --state_->size;
    woken = state_->grant_slot_locked(options_.max_connections);
  }
  if (woken) woken->notifier.notify_one();
}

void Pool::close() {
  std::vector<Connection> to_close;
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    for (auto& entry : state_->idle) to_close.push_back(std::move(entry.connection));
    state_->size -= state_->idle.size();
    state_->idle.clear();
    woken.swap(state_->waiters);
    for (auto& waiter : woken) {
      waiter->grant.emplace();
      waiter->grant->closed = true;
    }
  }
  for (auto& waiter : woken) waiter->notifier.notify_one();
  close_all(to_close);
}

void Pool::release_idle_memory() {
  std::string remap;
  for (const auto& [pragma, value] : connect_options_.pragmas) {
    if (pragma == "mmap_size") remap = "PRAGMA mmap_size = " + value;
  }
  // Under the lock, so that no caller takes one of these connections meanwhile; a few
  // milliseconds per connection.
  std::lock_guard lock(state_->mutex);
  for (auto& entry : state_->idle) {
    sqlite3_db_release_memory(entry.connection.handle());
    if (remap.empty()) continue;
    // A new limit unmaps the file; the configured one maps it again, untouched.
    if (entry.connection.execute("PRAGMA mmap_size = 0")) (void)entry.connection.execute(remap);
  }
}

bool Pool::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Pool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->size;
}

std::size_t Pool::num_idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t Pool::num_waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace glimmerbox::db
