#include "glimmerbox/db/immediate_tx.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/sqlite_error.h"

namespace glimmerbox::db {

using base::Error;
using base::ErrorCode;
using base::Result;

namespace {

auto immediate_tx_log() { return base::logger("glimmerbox_db::db"); }

// Only errors SQLite reported count: a pool time-out or a decoding error is neither busy nor
// stuck, whatever its wording.
bool sqlite_message_contains(const Error& error, std::initializer_list<std::string_view> needles) {
  if (sqlite_code(error) == 0) return false;
  std::string lower = error.message;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
}

// Ends the transaction of an abandoned guard on a thread that may block, then gives the
// connection back (or closes it) and only after that releases the permit. Member order is the
// release order if the job is dropped unrun: connection, permit, semaphore.
struct RollbackJob {
  std::shared_ptr<base::Semaphore> semaphore;
  std::optional<base::Semaphore::Permit> permit;
  std::optional<PooledConnection> connection;
  bool close_after = false;

  void operator()() {
    Connection& conn = connection->get();
    // SQLite ends some transactions itself (after an I/O error or a full disk, say); a ROLLBACK
    // then fails with "no transaction is active" although nothing is wrong with the connection.
    Result<void> rolled_back = conn.in_transaction() ? conn.execute("ROLLBACK") : Result<void>{};
    if (!rolled_back) {
      immediate_tx_log()->warn("ImmediateTx rollback failed ({}), detaching connection", rolled_back.error().message);
      connection->detach().close();
    } else if (close_after) {
      immediate_tx_log()->debug("ImmediateTx rollback succeeded after a failed COMMIT, connection closed");
      connection->detach().close();
    } else {
      immediate_tx_log()->debug("ImmediateTx rollback succeeded, connection returned to pool");
    }
    connection.reset();
    permit.reset();
  }
};

// A connection taken out of the pool, closed on the blocking pool if the task is cancelled
// before it could close it itself.
struct Detached {
  Connection connection;
  ~Detached() { Connection::close_in_background(std::move(connection)); }
};

}  // namespace

bool is_busy_error(const Error& error) { return sqlite_message_contains(error, {"database is locked", "busy"}); }

bool is_stuck_transaction_error(const Error& error) {
  return sqlite_message_contains(error, {"cannot start a transaction within a transaction"});
}

ImmediateTx::ImmediateTx(PooledConnection connection, std::shared_ptr<base::Semaphore> semaphore,
                         base::Semaphore::Permit permit)
    : semaphore_(std::move(semaphore)) {
  permit_.emplace(std::move(permit));
  conn_.emplace(std::move(connection));
}

ImmediateTx::ImmediateTx(ImmediateTx&& other) noexcept
    : semaphore_(std::move(other.semaphore_)),
      permit_(std::move(other.permit_)),
      conn_(std::move(other.conn_)),
      finished_(other.finished_),
      close_after_rollback_(other.close_after_rollback_) {
  other.permit_.reset();
  other.conn_.reset();
}

ImmediateTx& ImmediateTx::operator=(ImmediateTx&& other) noexcept {
  if (this != &other) {
    abandon();
    semaphore_ = std::move(other.semaphore_);
    permit_ = std::move(other.permit_);
    conn_ = std::move(other.conn_);
    finished_ = other.finished_;
    close_after_rollback_ = other.close_after_rollback_;
    other.permit_.reset();
    other.conn_.reset();
  }
  return *this;
}

ImmediateTx::~ImmediateTx() { abandon(); }

bool ImmediateTx::is_open() const { return conn_ && conn_->valid() && !finished_; }

PooledConnection& ImmediateTx::pooled() {
  if (!conn_ || !conn_->valid()) {
    immediate_tx_log()->error("ImmediateTx: connection already taken");
    base::flush_logs();
    std::abort();
  }
  return *conn_;
}

Connection& ImmediateTx::conn() { return pooled().get(); }

void ImmediateTx::abandon() noexcept {
  if (!is_open()) {
    // Committed, rolled back, or its connection was closed by a crashed job: give back what is
    // left, the connection before the permit.
    conn_.reset();
    permit_.reset();
    semaphore_.reset();
    finished_ = false;
    close_after_rollback_ = false;
    return;
  }
  immediate_tx_log()->warn("ImmediateTx dropped without commit — rolling back");
  RollbackJob job{std::move(semaphore_), std::move(permit_), std::move(conn_), close_after_rollback_};
  semaphore_.reset();
  permit_.reset();
  conn_.reset();
  close_after_rollback_ = false;
  if (auto* runtime = base::Runtime::current()) {
    runtime->post_blocking(std::move(job));
  } else {
    base::catch_and_log("ImmediateTx rollback", job);
  }
}

base::Task<Result<void>> ImmediateTx::commit() {
  ImmediateTx self = std::move(*this);
  if (!self.is_open()) co_return base::fail(ErrorCode::kInternal, "connection already taken");
  auto task = self.pooled().run([](Connection& connection) { return connection.execute("COMMIT"); });
  auto committed = co_await std::move(task);
  if (!committed) {
    // `self` goes out of scope unfinished: rolled back in the background, then closed.
    self.close_after_rollback_ = true;
    co_return committed;
  }
  self.finished_ = true;
  self.conn_.reset();
  self.permit_.reset();
  co_return committed;
}

base::Task<Result<void>> ImmediateTx::rollback() {
  ImmediateTx self = std::move(*this);
  if (!self.is_open()) co_return base::fail(ErrorCode::kInternal, "connection already taken");
  auto task = self.pooled().run([](Connection& connection) -> Result<void> {
    if (!connection.in_transaction()) return {};
    return connection.execute("ROLLBACK");
  });
  auto rolled_back = co_await std::move(task);
  self.finished_ = true;
  if (!rolled_back && self.conn_->valid()) self.conn_->discard();
  self.conn_.reset();
  self.permit_.reset();
  co_return rolled_back;
}

base::Task<Result<ImmediateTx>> begin_immediate_with_retry(std::shared_ptr<base::Semaphore> write_semaphore,
                                                           std::shared_ptr<Pool> write_pool,
                                                           ImmediateTxOptions options) {
  const int attempts = std::max(1, options.attempts);
  auto permit = co_await write_semaphore->acquire_until(base::deadline_after(options.permit_timeout));
  if (!permit) co_return std::unexpected(pool_timed_out());

  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto connection = co_await write_pool->acquire_within(options.acquire_timeout);
    if (!connection) co_return std::unexpected(std::move(connection.error()));

    auto task = connection->run([](Connection& conn) { return conn.execute("BEGIN IMMEDIATE"); });
    auto begun = co_await std::move(task);
    if (begun) co_return ImmediateTx(std::move(*connection), std::move(write_semaphore), std::move(*permit));

    Error error = std::move(begun.error());
    if (is_stuck_transaction_error(error)) {
      immediate_tx_log()->warn("BEGIN IMMEDIATE hit stuck transaction (attempt {}/{}), detaching connection", attempt,
                     attempts);
      Detached stuck{connection->detach()};
      last_error = std::move(error);
      co_await base::sleep_for(options.stuck_pause);
      co_await base::spawn_blocking([&stuck] { stuck.connection.close(); });
      continue;
    }
    if (attempt == attempts) co_return std::unexpected(std::move(error));
    if (is_busy_error(error)) {
      immediate_tx_log()->warn("BEGIN IMMEDIATE busy (attempt {}/{}), retrying...", attempt, attempts);
      { PooledConnection returned = std::move(*connection); }
      last_error = std::move(error);
      co_await base::sleep_for(options.busy_pause * attempt);
      continue;
    }
    co_return std::unexpected(std::move(error));
  }
  co_return std::unexpected(std::move(*last_error));
}

}  // namespace glimmerbox::db
