// The write queue's handle, its submit path and the drain task that forms batches.
//
// The drain task sleeps until a request arrives: a request that reaches an idle queue is taken
// at once and forms a batch of its own; whatever piled up while a batch ran is taken, up to the
// batch limit, the moment that batch ends. It has no periodic wake-up: nothing is done on a
// timer, and the engine runs all day, so an idle queue costs no CPU. There is deliberately no
// second wait raced against the channel either: a race between two waits can drop the value of
// the one that lost, and a request taken from the channel must never be dropped.

#include "glimmerbox/db/write_queue.h"

#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/db/sqlite_error.h"

namespace glimmerbox::db {

namespace {

constexpr std::size_t kInitialBatchRoom = 256;

std::shared_ptr<spdlog::logger> write_queue_log() {
  static const auto log = base::logger("glimmerbox_db::write_queue");
  return log;
}

// The body of submit(). It owns its sender copy, so the caller's handle may go away, and lets
// go of it as soon as the request is queued: a submitter waiting for its answer must not keep
// the channel open.
base::Task<WriteOutcome> submit_on(base::Sender<WriteRequest> sender, WriteOp op) {
  auto [reply, answer] = base::make_oneshot<WriteOutcome>();
  {
    const base::Sender<WriteRequest> queue = std::move(sender);
    auto send = queue.send(WriteRequest{std::move(op), std::move(reply)});
    auto sent = co_await std::move(send);
    if (!sent) co_return base::fail(pool_closed());
  }
  auto receive = answer.recv();
  auto outcome = co_await std::move(receive);
  // The only error of the reply itself is its sender dropped unanswered (the drain task ended).
  if (!outcome) co_return base::fail(pool_closed());
  co_return std::move(*outcome);
}

}  // namespace

base::Result<WriteQueue> WriteQueue::create(std::shared_ptr<Pool> write_pool,
                                            std::shared_ptr<base::Semaphore> write_semaphore,
                                            WriteQueueOptions options) {
  base::Runtime* runtime = base::Runtime::current();
  if (runtime == nullptr) {
    return base::fail(base::ErrorCode::kInternal, "write queue: must be created on the runtime");
  }
  if (!write_pool || !write_semaphore) {
    return base::fail(base::ErrorCode::kInvalidInput, "write queue: a pool and a semaphore are required");
  }
  if (options.max_batch == 0) options.max_batch = 1;
  auto [sender, receiver] = base::make_channel<WriteRequest>(options.capacity);
  runtime->spawn(drain_loop(std::move(receiver), std::move(write_pool), std::move(write_semaphore), options),
                 "write_queue");
  return WriteQueue(std::move(sender));
}

base::Task<WriteOutcome> WriteQueue::submit(WriteOp op) const { return submit_on(sender_, std::move(op)); }

base::Task<void> WriteQueue::drain_loop(base::Receiver<WriteRequest> receiver, std::shared_ptr<Pool> write_pool,
                                        std::shared_ptr<base::Semaphore> write_semaphore,
                                        WriteQueueOptions options) {
  const auto log = write_queue_log();
  std::vector<WriteRequest> batch;
  batch.reserve(kInitialBatchRoom);
  for (;;) {
    auto wait = receiver.recv();
    auto received = co_await std::move(wait);
    if (!received) break;  // every handle is gone and nothing is queued
    batch.push_back(std::move(*received));

    while (batch.size() < options.max_batch) {
      auto ready = receiver.try_recv();
      if (!ready || !*ready) break;
      batch.push_back(std::move(**ready));
    }

    log->debug("write_queue: draining batch of {} writes", batch.size());
    auto run = execute_batch(*write_pool, *write_semaphore, batch, options);
    co_await std::move(run);
    batch.clear();
  }

  // Shutdown. The channel reported closed and empty, which with every handle gone means no
  // request can still arrive; take whatever is there anyway before closing, because closing
  // this channel drops what it still holds.
  for (;;) {
    auto ready = receiver.try_recv();
    if (!ready || !*ready) break;
    batch.push_back(std::move(**ready));
  }
  receiver.close();
  if (!batch.empty()) {
    log->debug("write_queue: shutdown — flushing {} remaining writes", batch.size());
    auto run = execute_batch(*write_pool, *write_semaphore, batch, options);
    co_await std::move(run);
  }
  log->debug("write_queue: drain loop exited");
  if (options.observer) options.observer->drain_ended();
}

}  // namespace glimmerbox::db

