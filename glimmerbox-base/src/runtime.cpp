#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/interruptible_blocking.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/thread.h"

namespace glimmerbox::base {

namespace asio = boost::asio;

namespace {

thread_local Runtime* t_current_runtime = nullptr;

// Fixed set of named threads taking jobs in order. Jobs still queued at stop are run before the
// threads end: a queued job may be a database write whose loss the caller would never notice.
class BlockingPool {
 public:
  BlockingPool(std::size_t threads, const std::string& name, Runtime* owner) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, name, owner] {
        set_current_thread_name(name);
        t_current_runtime = owner;
        run();
      });
    }
  }
  ~BlockingPool() { stop(); }

  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      catch_and_log("blocking job", job);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

BlockingPool& fallback_pool() {
  static BlockingPool pool(4, "glimmerbox-blocking", nullptr);
  return pool;
}

bool is_operation_aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace

namespace detail {

using TaskStrand = asio::strand<asio::io_context::executor_type>;

// What a TaskHandle shares with its task. The strand, and the cancellation signal whose
// installed handler holds a copy of it, live in services of the runtime's io_context; a state
// kept by a handle that outlives the runtime (a process-wide object's clean-up task, say) would
// touch freed memory when it finally goes. So the runtime releases both in every state still
// alive before its io_context goes (release()), and cancel() does nothing after that.
struct TaskState {
  TaskState(TaskStrand s, std::string n) : strand(std::move(s)), name(std::move(n)) {}

  // Posts a cancellation on the task's strand; nothing once released.
  void post_cancel(const std::shared_ptr<TaskState>& self) {
    std::lock_guard lock(mutex);
    if (!strand) return;
    asio::post(*strand, [self] {
      // On the strand, where the signal is touched; release() runs only once the runtime's
      // threads are gone, so the signal is still there.
      if (self->signal) self->signal->emit(asio::cancellation_type::terminal);
    });
  }
  // Drops the strand and the signal (with its handler). Only while no runtime thread runs.
  void release() {
    std::optional<TaskStrand> released;
    {
      std::lock_guard lock(mutex);
      released.swap(strand);
    }
    signal.reset();
  }

  std::mutex mutex;
  std::optional<TaskStrand> strand;                                // guarded by mutex
  std::optional<asio::cancellation_signal> signal{std::in_place};  // on the strand only
  std::string name;
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> finished{false};
  Notifier done;
};

}  // namespace detail

void TaskHandle::cancel() const {
  if (!state_ || state_->finished.load()) return;
  state_->cancel_requested.store(true);
  state_->post_cancel(state_);
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

Task<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto state = state_;
  co_await wait_for_value(state->done, kNoDeadline,
                          [&]() -> std::optional<bool> {
                            if (state->finished.load()) return true;
                            return std::nullopt;
                          });
}

bool TaskHandle::join_blocking(Deadline deadline) const {
  if (!state_) return true;
  return wait_for_value_blocking(state_->done, deadline, [&]() -> std::optional<bool> {
           if (state_->finished.load()) return true;
           return std::nullopt;
         }).has_value();
}

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& options)
      : threads(options.worker_threads ? options.worker_threads
                                       : std::max(1u, std::thread::hardware_concurrency())),
        ioc(static_cast<int>(threads)),
        work(asio::make_work_guard(ioc)) {}

  // False once the runtime was shut down.
  bool track(const std::shared_ptr<detail::TaskState>& state) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    tasks.insert(state);
    return true;
  }
  void untrack(const std::shared_ptr<detail::TaskState>& state) {
    {
      std::lock_guard lock(mutex);
      tasks.erase(state);
    }
    all_done.notify_all();
  }

  // Remembers every state handed out (weakly) so that the runtime can release them all.
  void issue(const std::shared_ptr<detail::TaskState>& state) {
    std::lock_guard lock(mutex);
    if (issued.size() >= prune_at) {
      std::erase_if(issued, [](const auto& weak) { return weak.expired(); });
      prune_at = std::max<std::size_t>(64, 2 * issued.size());
    }
    issued.push_back(state);
  }

  // io_context's shutdown (destroying every handler still queued, coroutine frames included)
  // is protected; the runtime runs it before releasing the task states.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };

  std::size_t threads;
  Context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  std::unique_ptr<BlockingPool> blocking;

  std::mutex mutex;
  std::condition_variable all_done;
  std::unordered_set<std::shared_ptr<detail::TaskState>> tasks;
  std::vector<std::weak_ptr<detail::TaskState>> issued;  // pruned of expired entries now and then
  std::size_t prune_at = 64;
  bool stopped = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->blocking = std::make_unique<BlockingPool>(std::max<std::size_t>(1, options.blocking_threads),
                                                   options.blocking_name, this);
  for (std::size_t i = 0; i < impl_->threads; ++i) {
    impl_->workers.emplace_back([this, name = options.name] {
      set_current_thread_name(name);
      t_current_runtime = this;
      // Handlers do not throw (tasks report their own exceptions); if one ever does, the
      // worker reports it and goes on serving the others.
      for (;;) {
        if (catch_and_log("runtime worker", [&] { impl_->ioc.run(); })) break;
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  // The threads are gone. Destroy what is still queued (the frames of tasks that never ended
  // hold states too), then release every state still alive while the strand service exists.
  impl_->ioc.shutdown();
  std::vector<std::weak_ptr<detail::TaskState>> issued;
  {
    std::lock_guard lock(impl_->mutex);
    issued.swap(impl_->issued);
    impl_->tasks.clear();
  }
  for (const auto& weak : issued) {
    if (auto state = weak.lock()) state->release();
  }
}

TaskHandle Runtime::spawn(Task<void> task, std::string name) {
  detail::TaskStrand strand = asio::make_strand(impl_->ioc);
  auto state = std::make_shared<detail::TaskState>(strand, std::move(name));
  if (!impl_->track(state)) {
    // A runtime that was shut down runs nothing more: the task is dropped unstarted.
    logger("glimmerbox_base::runtime")->warn("runtime: task {} spawned after shutdown; not run", state->name);
    state->release();
    state->finished.store(true);
    return TaskHandle(state);
  }
  impl_->issue(state);
  Impl* impl = impl_.get();
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal->slot(), [impl, state](std::exception_ptr e) {
                   if (e && !(state->cancel_requested.load() && is_operation_aborted(e))) {
                     report_panic("task " + state->name, e);
                   }
                   state->finished.store(true);
                   impl->untrack(state);
                   state->done.notify_all();
                 }));
  return TaskHandle(state);
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<detail::TaskState>> running;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    running.assign(impl_->tasks.begin(), impl_->tasks.end());
  }
  for (auto& state : running) TaskHandle(state).cancel();
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->all_done.wait_for(lock, grace, [&] { return impl_->tasks.empty(); })) {
      logger("glimmerbox_base::runtime")
          ->warn("runtime: {} task(s) still running after {} ms; stopping anyway",
                 impl_->tasks.size(), grace.count());
    }
  }
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->blocking->stop();
  // The tasks that did not end are destroyed with the io_context; their handles may live on and
  // count them as ended, so that nobody waits for them for ever.
  std::vector<std::shared_ptr<detail::TaskState>> abandoned;
  {
    std::lock_guard lock(impl_->mutex);
    abandoned.assign(impl_->tasks.begin(), impl_->tasks.end());
  }
  for (auto& state : abandoned) {
    state->finished.store(true);
    state->done.notify_all();
  }
}

asio::io_context& Runtime::io_context() { return impl_->ioc; }

Runtime* Runtime::current() { return t_current_runtime; }

void Runtime::post_blocking(std::move_only_function<void()> job) { impl_->blocking->post(std::move(job)); }

namespace detail {

namespace {

// The blocking pool's operation, awaited by run_blocking and run_blocking_interruptible. The
// job's exception travels back as the completion's exception_ptr, which the awaiting coroutine
// rethrows; the handler is always posted, so the caller is always resumed.
auto blocking_operation(Runtime* runtime, std::move_only_function<void()> job, std::function<void()> interrupt) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [runtime, job = std::move(job), interrupt = std::move(interrupt)](auto handler) mutable {
        // The cancellation handler and the completion below both run on the caller's strand,
        // so the slot is cleared before anything else may use it.
        auto slot = asio::get_associated_cancellation_slot(handler);
        const bool interruptible = interrupt && slot.is_connected();
        if (interruptible) {
          slot.assign([interrupt = std::move(interrupt)](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) interrupt();
          });
        }
        auto run = [job = std::move(job), handler = std::move(handler), slot, interruptible]() mutable {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), error, slot, interruptible]() mutable {
            if (interruptible) slot.clear();
            std::move(handler)(error);
          });
        };
        if (runtime) {
          runtime->post_blocking(std::move(run));
        } else {
          fallback_pool().post(std::move(run));
        }
      },
      asio::use_awaitable);
}

}  // namespace

Task<void> run_blocking(std::move_only_function<void()> job) {
  auto operation = blocking_operation(Runtime::current(), std::move(job), {});
  co_await std::move(operation);
}

Task<void> run_blocking_interruptible(std::move_only_function<void()> job, std::function<void()> interrupt) {
  auto operation = blocking_operation(Runtime::current(), std::move(job), std::move(interrupt));
  co_await std::move(operation);
}

}  // namespace detail

Task<void> sleep_until(Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration duration) { co_await sleep_until(deadline_after(duration)); }

}  // namespace glimmerbox::base
