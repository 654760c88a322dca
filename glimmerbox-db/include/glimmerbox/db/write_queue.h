#pragma once
// The write queue: the one way captured data enters the database.
//
// Producers submit one WriteOp each and wait for its outcome. One drain task takes whatever is
// waiting, up to 500 requests, and runs them as one batch: one immediate transaction and one
// commit instead of one per row. A request that reaches an idle queue runs at once as a batch
// of its own; requests that arrive while a batch runs pile up and form the next one.
//
// A batch takes the write permit (the semaphore shared with immediate transactions) before a
// write-pool connection, so one write transaction of the program is open at a time. Each
// operation runs under its own savepoint: a failing operation leaves nothing behind and the
// others commit. A waiter is answered only after its batch has ended, so an answered write is
// committed, or known to be rolled back.
//
// Errors a waiter can get besides its operation's own database error:
//   pool_closed()     the queue has stopped, or the answer was lost;
//   pool_timed_out()  the batch could not start (no permit, no connection, BEGIN failed);
//   the batch's error  the batch was rolled back after a fatal error (the first one: a full
//                      disk, an I/O error), or its COMMIT failed (the COMMIT's error);
//   worker_crashed()  the batch's job itself broke off.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/oneshot.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/write_op.h"

namespace glimmerbox::db {

class Connection;
class Pool;

// What one batch did, as its observer is told.
struct WriteBatchReport {
  enum class End {
    kCommitted,     // committed; failed_writes of its operations were undone alone
    kRolledBack,    // a fatal error (connection, full-text index, triggers) rolled it all back
    kCommitFailed,  // the COMMIT failed and the batch was rolled back
    kNotStarted,    // no write permit, no connection, or BEGIN failed
    kJobFailed,     // the blocking job broke off; what it did is not known
  };
  std::size_t size = 0;                 // requests in the batch
  std::chrono::nanoseconds duration{};  // from taking the batch up to answering its requests
  End end = End::kCommitted;
  std::optional<base::Error> error;     // what ended a batch that did not commit
  std::size_t failed_writes = 0;        // operations that failed alone while the batch went on
  bool bulk_indexed = false;            // its full-text rows were inserted in bulk (triggers dropped)
  std::uint64_t indexed_frames = 0;     // rows the bulk insert put into frames_fts
  std::uint64_t indexed_elements = 0;   // rows the bulk insert put into elements_fts
};

// Told about each batch just before its requests are answered (so a submitter that has its
// answer finds its batch reported), and about the end of the drain task. Called on the drain
// task, in order: it must return quickly and not block.
class WriteQueueObserver {
 public:
  virtual ~WriteQueueObserver() = default;
  virtual void batch_done(const WriteBatchReport& report) = 0;
  // The drain task has run its last batch and ends.
  virtual void drain_ended() {}
};

struct WriteQueueOptions {
  std::size_t capacity = 4096;   // queued requests before submitters wait for room
  std::size_t max_batch = 500;   // requests per batch transaction
  base::Clock::duration permit_timeout = std::chrono::seconds(30);     // wait for the write permit
  base::Clock::duration connection_timeout = std::chrono::seconds(5);  // wait for a connection
  // Snapshot frames a batch needs before its full-text rows are indexed in bulk (the insert
  // triggers dropped and recreated around it). Smaller batches, the usual case of a live
  // capture, leave the triggers alone: dropping them changes the schema, which makes every
  // reading connection parse the schema and prepare its statements again, so searches run
  // while frames trickle in would pay that on every batch.
  std::size_t bulk_index_min_frames = 8;
  std::shared_ptr<WriteQueueObserver> observer;  // may be null
};

// The outcome sent back to a submitter.
using WriteOutcome = base::Result<WriteResult>;

// One queued write: owned by the channel, then by the drain task's batch.
struct WriteRequest {
  WriteOp op;
  base::OneShotSender<WriteOutcome> reply;
};

// Handle of the queue. Copies are cheap and feed the same channel; the drain task ends once
// every copy is gone and every queued request has been executed. Thread-safe: any number of
// tasks may submit at once; batches keep the order in which requests entered the channel.
class WriteQueue {
 public:
  // Starts the drain task on the calling runtime (fails with kInternal outside one). The task
  // keeps both handles until it ends.
  [[nodiscard]] static base::Result<WriteQueue> create(std::shared_ptr<Pool> write_pool,
                                                       std::shared_ptr<base::Semaphore> write_semaphore,
                                                       WriteQueueOptions options = {});

  // Queues `op` and waits for its outcome; neither the wait for room in the channel nor the
  // wait for the answer has a time limit. A caller that stops waiting after its request was
  // queued does not withdraw it: it runs with its batch and its answer is dropped. On success
  // an Inserted result carries the id only. The returned task does not refer to this handle,
  // so the handle may be dropped before the task is awaited.
  [[nodiscard]] base::Task<WriteOutcome> submit(WriteOp op) const;

  // Runs one operation's statements on `connection`, which must be inside a transaction (the
  // batch's); never begins, commits or rolls back. Returns the operation's result with its
  // full-text rows, or the error of the statement that failed; statements that succeeded before
  // it stay in the transaction. Blocking: call it on the blocking pool.
  [[nodiscard]] static base::Result<WriteResult> execute_write(Connection& connection, const WriteOp& op);

 private:
  explicit WriteQueue(base::Sender<WriteRequest> sender) : sender_(std::move(sender)) {}

  // The drain task: collects batches and runs them one after another until the channel is
  // closed and empty.
  static base::Task<void> drain_loop(base::Receiver<WriteRequest> receiver, std::shared_ptr<Pool> write_pool,
                                     std::shared_ptr<base::Semaphore> write_semaphore, WriteQueueOptions options);
  // Executes `batch`, reports it to the observer and answers every request of it; never fails.
  // Empties `batch`.
  static base::Task<void> execute_batch(Pool& write_pool, base::Semaphore& write_semaphore,
                                        std::vector<WriteRequest>& batch, const WriteQueueOptions& options);
  // Answers every request of a batch that could not start with pool_timed_out(), whatever the
  // cause, and logs the cause. Empties `batch`.
  static void fail_batch(std::vector<WriteRequest>& batch, const base::Error& cause);

  base::Sender<WriteRequest> sender_;
};

}  // namespace glimmerbox::db
