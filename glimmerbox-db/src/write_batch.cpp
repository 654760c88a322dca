// The batch runner: one batch of queued writes in one immediate transaction.
//
// Order of a batch, all on one write-pool connection while the write permit is held:
//   BEGIN IMMEDIATE
//   batches of at least bulk_index_min_frames snapshot frames only: DROP TRIGGER frames_ai,
//     elements_ai (each tracked on its own)
//   per request: SAVEPOINT, the operation, RELEASE (or ROLLBACK TO + RELEASE on its error)
//   full-text rows of the batch's new frames and elements, in multi-row inserts, for exactly
//     the triggers that were dropped (a trigger that could not be dropped indexed its rows)
//   CREATE TRIGGER for each dropped trigger
//   COMMIT, or ROLLBACK after a fatal error
//
// Why this shape:
//   - One multi-row insert per table replaces one trigger run per inserted frame and element.
//     It pays off for many frames; for a few, the two DROPs and CREATEs cost more than they
//     save, and each is a schema change that every reader must catch up with, so a small batch
//     lets the triggers index its rows.
//   - The triggers come back inside the transaction, so the committed schema never lacks them
//     and a failed batch undoes their removal with everything else.
//   - The savepoint keeps a failing operation from leaving half a frame behind while the rest
//     of the batch commits.
//   - Rows of the batch that are committed must be in their index: a row of `elements`
//     missing from `elements_fts` would corrupt that external-content index when its 'delete'
//     command runs later. So a failed full-text insert or trigger re-creation rolls the batch
//     back instead of committing rows without their index entries.
//   - A COMMIT that fails is rolled back and its connection closed, since its state is not
//     one the next user of the pool should inherit.
//
// The whole batch runs as one job on the blocking pool: its statements run back to back on
// the one connection, and the drain task only waits for the job and sends the answers.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/schema.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/db/sqlite_error.h"
#include "glimmerbox/db/write_queue.h"

namespace glimmerbox::db {

namespace {

using base::Clock;

std::shared_ptr<spdlog::logger> queue_log() {
  static const auto log = base::logger("glimmerbox_db::write_queue");
  return log;
}

// A duration the way the log lines show it: the largest unit that keeps the whole part
// non-zero, the fraction without trailing zeros ("1.5ms", "12.03µs", "2s", "0ns").
std::string debug_duration(Clock::duration duration) {
  const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
  struct Unit {
    std::int64_t size;
    int digits;
    std::string_view suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  const Unit* unit = &kUnits[3];
  for (const Unit& candidate : kUnits) {
    if (ns >= candidate.size) {
      unit = &candidate;
      break;
    }
  }
  std::string text = std::to_string(ns / unit->size);
  if (unit->digits > 0 && ns % unit->size != 0) {
    std::string fraction = fmt::format("{:0{}}", ns % unit->size, unit->digits);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  text += unit->suffix;
  return text;
}

double millis(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Errors after which the connection or its transaction cannot be trusted: I/O failures (disk
// full, corruption included), lack of memory, and the access layer's own connection errors.
bool is_fatal_connection_error(const base::Error& error) {
  if (error.code == base::ErrorCode::kIo) return true;
  if ((sqlite_code(error) & 0xff) == SQLITE_NOMEM) return true;
  return error == pool_timed_out() || error == pool_closed() || error == worker_crashed();
}

// What the blocking part of a batch tells the drain task.
struct BatchRun {
  enum class End { kBeginFailed, kCommitted, kRolledBack, kCommitFailed };
  End end = End::kCommitted;
  std::optional<base::Error> error;     // what ended the batch, unless it committed
  std::vector<WriteOutcome> outcomes;   // one per request, in request order
  bool discard_connection = false;      // left inside a transaction it could not end
  std::size_t failed_writes = 0;        // operations undone alone
  bool bulk_indexed = false;            // triggers dropped, rows inserted in bulk
  std::uint64_t indexed_frames = 0;
  std::uint64_t indexed_elements = 0;
};

// `head` followed by one `group` of placeholders per row, in statements of as many rows as the
// bound-value limit allows (the last one shorter); a full statement is built and prepared once.
// `bind_row(statement, first_index, row)` binds one row's values from parameter first_index on.
// Returns the number of rows inserted.
template <class Item, class BindRow>
base::Result<std::uint64_t> insert_rows(Connection& connection, std::string_view head, std::string_view group,
                                        int values_per_row, const std::vector<Item>& rows, BindRow bind_row) {
  const int limit = std::min(kMaxBoundValues, connection.max_bound_values());
  const std::size_t max_rows = static_cast<std::size_t>(std::max(1, limit / values_per_row));
  const auto build = [&](std::size_t count) {
    std::string sql(head);
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) sql += ", ";
      sql += group;
    }
    return sql;
  };

  std::optional<Statement> full;  // reused for every chunk of max_rows rows
  std::uint64_t inserted = 0;
  for (std::size_t start = 0; start < rows.size(); start += max_rows) {
    const std::size_t count = std::min(max_rows, rows.size() - start);
    std::optional<Statement> partial;
    Statement* statement = nullptr;
    if (count == max_rows) {
      if (!full) {
        auto prepared = connection.prepare_uncached(build(count));
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        full.emplace(std::move(*prepared));
      }
      statement = &*full;
    } else {
      auto prepared = connection.prepare_uncached(build(count));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      partial.emplace(std::move(*prepared));
      statement = &*partial;
    }
    for (std::size_t i = 0; i < count; ++i) {
      bind_row(*statement, static_cast<int>(i) * values_per_row + 1, rows[start + i]);
    }
    auto changed = statement->execute();
    if (!changed) return std::unexpected(std::move(changed.error()));
    inserted += *changed;
  }
  return inserted;
}

// Plain "?" placeholders: SQLite looks up every numbered one ("?123") among those seen before
// while it parses, which makes a statement of thousands of them slow to prepare.
constexpr std::string_view kFrameGroup = "(?, ?, ?, ?, ?, ?)";
constexpr std::string_view kElementGroup = "(?, ?, ?, ?)";

base::Result<std::uint64_t> insert_frame_rows(Connection& connection, const std::vector<FrameFtsRow>& rows) {
  // The frame id is both the FTS rowid and the stored `id` column.
  return insert_rows(connection,
                     "INSERT INTO frames_fts(rowid, id, full_text, app_name, window_name, browser_url) VALUES ",
                     kFrameGroup, 6, rows, [](Statement& statement, int first, const FrameFtsRow& row) {
                       statement.bind(first, row.frame_id)
                           .bind(first + 1, row.frame_id)
                           .bind(first + 2, row.full_text)
                           .bind(first + 3, row.app_name)
                           .bind(first + 4, row.window_name)
                           .bind(first + 5, row.browser_url);
                     });
}

base::Result<std::uint64_t> insert_element_rows(Connection& connection, const std::vector<ElementFtsRow>& rows) {
  return insert_rows(connection, "INSERT INTO elements_fts(rowid, text, role, frame_id) VALUES ", kElementGroup,
                     4, rows, [](Statement& statement, int first, const ElementFtsRow& row) {
                       statement.bind(first, row.element_id)
                           .bind(first + 1, row.text)
                           .bind(first + 2, row.role)
                           .bind(first + 3, row.frame_id);
                     });
}

// The blocking part of one batch, run start to end by one blocking-pool thread on the batch's
// connection; the drain task waits for it and does not touch the batch meanwhile.
class BatchJob {
 public:
  BatchJob(Connection& connection, const std::vector<WriteRequest>& batch, std::size_t bulk_index_min_frames)
      : connection_(connection), batch_(batch), bulk_index_min_frames_(bulk_index_min_frames), log_(queue_log()) {}

  BatchRun run() {
    BatchRun out;
    auto begin = connection_.execute("BEGIN IMMEDIATE");
    if (!begin) {
      log_->warn("write_queue: BEGIN IMMEDIATE failed: {}", begin.error().message);
      out.end = BatchRun::End::kBeginFailed;
      out.error = std::move(begin.error());
      return out;
    }
    const auto transaction_start = Clock::now();

    const auto frames = static_cast<std::size_t>(
        std::count_if(batch_.begin(), batch_.end(), [](const WriteRequest& r) { return r.op.is_snapshot_frame(); }));
    if (frames > 0 && frames >= bulk_index_min_frames_) drop_triggers();

    const auto writes_start = Clock::now();
    out.outcomes.reserve(batch_.size());
    for (const WriteRequest& request : batch_) out.outcomes.push_back(execute(request.op));
    const auto writes_time = Clock::now() - writes_start;
    log_->info("write_queue: executed {} writes in {} ({:.1f}ms avg per write), {} new elements, {} new frames",
               batch_.size(), debug_duration(writes_time), millis(writes_time) / static_cast<double>(batch_.size()),
               elements_.size(), frames_.size());

    if (!fatal_ && (frames_dropped_ || elements_dropped_)) {
      out.bulk_indexed = true;
      index_rows(out);
      if (!fatal_) recreate_triggers();
    }
    out.failed_writes = failed_writes_;

    if (fatal_) {
      out.error = fatal_error_;
      (void)connection_.execute("ROLLBACK");
      // Every waiter hears why its write was not kept ("database or disk is full", say).
      for (WriteOutcome& outcome : out.outcomes) {
        if (outcome) outcome = base::fail(*fatal_error_);
      }
      out.end = BatchRun::End::kRolledBack;
      out.discard_connection = connection_.in_transaction();
      log_->warn("write_queue: rolled back batch of {} writes after {}", batch_.size(), debug_duration(writes_time));
      return out;
    }

    const auto commit_start = Clock::now();
    auto commit = connection_.execute("COMMIT");
    if (!commit) {
      log_->warn("write_queue: COMMIT failed after {}: {}", debug_duration(writes_time), commit.error().message);
      out.error = commit.error();
      // Whatever the COMMIT left open goes, and the connection with it (the caller discards it).
      (void)connection_.execute("ROLLBACK");
      out.end = BatchRun::End::kCommitFailed;
      out.discard_connection = true;
      return out;
    }
    const auto now = Clock::now();
    log_->info("write_queue: committed {} writes (pragma_reset: {}, batch: {}, commit: {})", batch_.size(),
               debug_duration(now - transaction_start), debug_duration(writes_time),
               debug_duration(now - commit_start));
    return out;
  }

 private:
  void drop_triggers() {
    const auto start = Clock::now();
    auto frames = connection_.execute("DROP TRIGGER IF EXISTS frames_ai");
    auto elements = connection_.execute("DROP TRIGGER IF EXISTS elements_ai");
    if (!frames) log_->warn("write_queue: failed to DROP frames_ai trigger: {}", frames.error().message);
    if (!elements) log_->warn("write_queue: failed to DROP elements_ai trigger: {}", elements.error().message);
    log_->info("write_queue: FTS triggers dropped (frames_ai + elements_ai): {}", debug_duration(Clock::now() - start));
    frames_dropped_ = frames.has_value();
    elements_dropped_ = elements.has_value();
  }

  // One operation under its own savepoint; its full-text rows join the batch's lists.
  WriteOutcome execute(const WriteOp& op) {
    if (fatal_) return base::fail(*fatal_error_);
    if (auto savepoint = connection_.execute("SAVEPOINT write_op"); !savepoint) {
      return fatal(std::move(savepoint.error()));
    }
    auto result = WriteQueue::execute_write(connection_, op);
    if (!result) {
      if (is_fatal_connection_error(result.error())) return fatal(std::move(result.error()));
      auto undo = connection_.execute("ROLLBACK TO write_op; RELEASE write_op");
      // SQLite ends the whole transaction on some errors (an interrupt, for one); what follows
      // would then run outside it, one autocommit at a time.
      if (!undo || !connection_.in_transaction()) return fatal(std::move(result.error()));
      log_->debug("write_queue: per-row error (continuing batch): {}", result.error().message);
      ++failed_writes_;
      return result;
    }
    if (auto release = connection_.execute("RELEASE write_op"); !release) return fatal(std::move(release.error()));

    if (auto* inserted = std::get_if<WriteResult::Inserted>(&result->value)) {
      elements_.insert(elements_.end(), std::make_move_iterator(inserted->fts_elements.begin()),
                       std::make_move_iterator(inserted->fts_elements.end()));
      if (inserted->fts_frame) frames_.push_back(std::move(*inserted->fts_frame));
      return WriteResult(WriteResult::Inserted{inserted->id, {}, std::nullopt});
    }
    return result;
  }

  WriteOutcome fatal(base::Error error) {
    log_->warn("write_queue: fatal connection error during batch: {}", error.message);
    set_fatal(error);
    return base::fail(std::move(error));
  }

  // The first fatal error is the one that ends the batch.
  void set_fatal(const base::Error& error) {
    if (!fatal_) fatal_error_ = error;
    fatal_ = true;
  }

  // Rows of a table whose trigger was not dropped were indexed by that trigger already.
  void index_rows(BatchRun& out) {
    if (frames_dropped_ && !frames_.empty()) {
      const auto start = Clock::now();
      auto inserted = insert_frame_rows(connection_, frames_);
      if (inserted) {
        log_->info("write_queue: FTS bulk insert frames: {} ({} frames)", debug_duration(Clock::now() - start),
                   *inserted);
        out.indexed_frames = *inserted;
      } else {
        log_->warn("write_queue: FTS bulk insert frames failed: {}", inserted.error().message);
        set_fatal(inserted.error());
        return;
      }
    }
    if (elements_dropped_ && !elements_.empty()) {
      const auto start = Clock::now();
      auto inserted = insert_element_rows(connection_, elements_);
      if (inserted) {
        log_->info("write_queue: FTS bulk insert elements: {} ({} elements)", debug_duration(Clock::now() - start),
                   *inserted);
        out.indexed_elements = *inserted;
      } else {
        log_->warn("write_queue: FTS bulk insert elements failed: {}", inserted.error().message);
        set_fatal(inserted.error());
        return;
      }
    }
    if (frames_.empty() && elements_.empty()) log_->info("write_queue: FTS no new frames/elements to insert");
  }

  void recreate_triggers() {
    const auto start = Clock::now();
    if (frames_dropped_) {
      if (auto created = connection_.execute(kCreateFramesInsertTrigger); !created) {
        log_->warn("write_queue: failed to RECREATE frames_ai trigger: {}", created.error().message);
        set_fatal(created.error());
      }
    }
    if (elements_dropped_) {
      if (auto created = connection_.execute(kCreateElementsInsertTrigger); !created) {
        log_->warn("write_queue: failed to RECREATE elements_ai trigger: {}", created.error().message);
        set_fatal(created.error());
      }
    }
    if (!fatal_) {
      log_->info("write_queue: FTS triggers recreated (frames_ai + elements_ai): {}",
                 debug_duration(Clock::now() - start));
    }
  }

  Connection& connection_;
  const std::vector<WriteRequest>& batch_;
  const std::size_t bulk_index_min_frames_;
  std::shared_ptr<spdlog::logger> log_;
  std::vector<ElementFtsRow> elements_;  // of the successful operations, in request order
  std::vector<FrameFtsRow> frames_;
  bool frames_dropped_ = false;
  bool elements_dropped_ = false;
  bool fatal_ = false;
  std::optional<base::Error> fatal_error_;  // the first fatal error
  std::size_t failed_writes_ = 0;
};

void answer_all(std::vector<WriteRequest>& batch, const base::Error& error) {
  for (WriteRequest& request : batch) request.reply.send(base::fail(error));
  batch.clear();
}

}  // namespace

void WriteQueue::fail_batch(std::vector<WriteRequest>& batch, const base::Error& cause) {
  // Waiters of a batch that never started all see the same error, whatever stopped it.
  answer_all(batch, pool_timed_out());
  queue_log()->error("write_queue: batch failed: {}", cause.message);
}

base::Task<void> WriteQueue::execute_batch(Pool& write_pool, base::Semaphore& write_semaphore,
                                           std::vector<WriteRequest>& batch, const WriteQueueOptions& options) {
  const auto started = Clock::now();
  WriteBatchReport report;
  report.size = batch.size();
  // Told before the answers go out, so a submitter holding its answer finds its batch reported.
  const auto tell_observer = [&](WriteBatchReport::End end, std::optional<base::Error> error) {
    if (!options.observer) return;
    report.end = end;
    report.error = std::move(error);
    report.duration = Clock::now() - started;
    options.observer->batch_done(report);
  };

  // The permit before the connection, and back in the opposite order: `connection` is
  // destroyed (returned to the pool) before `permit` is.
  auto acquire_permit = write_semaphore.acquire_until(base::deadline_after(options.permit_timeout));
  std::optional<base::Semaphore::Permit> permit = co_await std::move(acquire_permit);
  if (!permit) {
    queue_log()->warn("write_queue: semaphore acquisition timed out for batch");
    tell_observer(WriteBatchReport::End::kNotStarted, pool_timed_out());
    fail_batch(batch, pool_timed_out());
    co_return;
  }

  auto acquire_connection = write_pool.acquire_within(options.connection_timeout);
  auto acquired = co_await std::move(acquire_connection);
  if (!acquired) {
    tell_observer(WriteBatchReport::End::kNotStarted, acquired.error());
    fail_batch(batch, acquired.error());
    co_return;
  }
  PooledConnection connection = std::move(*acquired);

  const std::vector<WriteRequest>& requests = batch;
  const std::size_t bulk_index_min_frames = options.bulk_index_min_frames;
  auto job = connection.run([&requests, bulk_index_min_frames](Connection& c) -> base::Result<BatchRun> {
    return BatchJob(c, requests, bulk_index_min_frames).run();
  });
  auto ran = co_await std::move(job);
  if (!ran) {
    // The job itself broke off (its connection is closed already): nothing of it is known.
    tell_observer(WriteBatchReport::End::kJobFailed, ran.error());
    answer_all(batch, worker_crashed());
    co_return;
  }

  report.failed_writes = ran->failed_writes;
  report.bulk_indexed = ran->bulk_indexed;
  report.indexed_frames = ran->indexed_frames;
  report.indexed_elements = ran->indexed_elements;
  switch (ran->end) {
    case BatchRun::End::kBeginFailed:
      tell_observer(WriteBatchReport::End::kNotStarted, ran->error);
      fail_batch(batch, *ran->error);
      break;
    case BatchRun::End::kCommitFailed:
      tell_observer(WriteBatchReport::End::kCommitFailed, ran->error);
      answer_all(batch, *ran->error);
      break;
    case BatchRun::End::kCommitted:
    case BatchRun::End::kRolledBack:
      tell_observer(ran->end == BatchRun::End::kCommitted ? WriteBatchReport::End::kCommitted
                                                          : WriteBatchReport::End::kRolledBack,
                    ran->error);
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i].reply.send(std::move(ran->outcomes[i]));
      batch.clear();
      break;
  }
  if (ran->discard_connection) connection.discard();
}

}  // namespace glimmerbox::db
