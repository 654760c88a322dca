#pragma once
// Runs one write job in its own immediate transaction: the way the row operations outside the
// write queue change the database. The job either commits whole or leaves nothing behind.

#include <type_traits>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"

namespace glimmerbox::db::detail {

// Takes the write permit and a write connection (begin_immediate_with_retry), runs
// `job(Connection&) -> Result<T>` on the blocking pool and commits. A failed job is rolled back
// (awaited, so the next writer never meets its lock) and its error returned unchanged; a failed
// COMMIT returns the COMMIT's error. `db` must outlive the returned task.
template <class Job>
auto write_in_immediate_tx(DatabaseManager& db, Job job) -> base::Task<std::invoke_result_t<Job&, Connection&>> {
  using R = std::invoke_result_t<Job&, Connection&>;
  auto begin = begin_immediate_with_retry(db.write_semaphore, db.write_pool);
  auto tx = co_await std::move(begin);
  if (!tx) co_return R(std::unexpect, std::move(tx.error()));
  auto run = tx->run(std::move(job));
  R out = co_await std::move(run);
  if (!out) {
    // A job that threw has already lost its connection; its guard is closed then.
    if (tx->is_open()) {
      auto rollback = tx->rollback();
      if (auto undone = co_await std::move(rollback); !undone) {
        base::logger("glimmerbox_db::db")->warn("rollback after a failed write failed: {}", undone.error().message);
      }
    }
    co_return out;
  }
  auto commit = tx->commit();
  if (auto committed = co_await std::move(commit); !committed) co_return R(std::unexpect, std::move(committed.error()));
  co_return out;
}

}  // namespace glimmerbox::db::detail
