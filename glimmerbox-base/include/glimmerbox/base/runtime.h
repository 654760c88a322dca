#pragma once
// The asynchronous runtime: a pool of worker threads running coroutines (Task<T>), and a
// separate pool for blocking work (SQLite statements, ffmpeg, OCR, model inference) whose
// result the calling coroutine awaits. Runtime threads never block; everything that may block
// goes through spawn_blocking.
//
// Each spawned task runs on its own strand, so it is never resumed on two threads at once and
// its cancellation can be requested from any thread.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace boost::asio {
class io_context;
}

namespace glimmerbox::base {

namespace detail {
struct TaskState;
}

// Handle of a spawned task; dropping it does not stop the task; cancel() asks it to stop at its
// next suspension point. It may outlive its runtime (its task then counts as ended). Thread-safe.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  void cancel() const;
  bool finished() const;
  // Waits until the task has ended, whatever the reason.
  Task<void> join() const;
  // The same from a thread outside the runtime; false when the deadline passed first.
  bool join_blocking(Deadline deadline = kNoDeadline) const;
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

struct RuntimeOptions {
  std::string name = "glimmerbox-worker";          // worker thread names
  std::size_t worker_threads = 0;                   // 0: one per core
  std::string blocking_name = "glimmerbox-blocking";
  std::size_t blocking_threads = 16;                // blocking work may wait on disk or children
};

// Owns the threads; destroying it cancels the tasks still running, waits for them briefly and
// joins every thread. Thread-safe.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Starts `task`; anything it throws (other than its own cancellation) is reported as a panic
  // of "task <name>".
  TaskHandle spawn(Task<void> task, std::string name = "task");

  // Runs `task` to completion from a thread that is not one of this runtime's, returning its
  // value or rethrowing its exception. For main() and tests.
  template <class T>
  T block_on(Task<T> task);

  // Cancels every task, waits up to `grace` for them to end, then stops and joins the threads.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  boost::asio::io_context& io_context();

  // The runtime whose worker or blocking thread calls this; null elsewhere.
  static Runtime* current();

  // Runs `job` on the blocking pool (used by spawn_blocking).
  void post_blocking(std::move_only_function<void()> job);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Runs `job` on the blocking pool of the current runtime (or a process-wide fallback pool when
// the caller's executor belongs to no Runtime) and resumes the caller when it is done; an
// exception thrown by `job` is rethrown in the caller.
Task<void> run_blocking(std::move_only_function<void()> job);
}  // namespace detail

// Runs `fn` on the blocking pool and returns its result to the awaiting coroutine. An exception
// thrown by `fn` is rethrown in the coroutine.
template <class Fn>
auto spawn_blocking(Fn fn) -> Task<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking(std::move(fn));
  } else {
    std::optional<R> out;
    co_await detail::run_blocking([&] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

// Suspends the calling coroutine for `duration`.
Task<void> sleep_for(Clock::duration duration);
Task<void> sleep_until(Deadline deadline);

template <class T>
T Runtime::block_on(Task<T> task) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    auto handle = spawn(
        [](Task<void> inner, std::exception_ptr& err) -> Task<void> {
          try {
            co_await std::move(inner);
          } catch (...) {
            err = std::current_exception();
          }
        }(std::move(task), error),
        "block_on");
    handle.join_blocking();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> out;
    auto handle = spawn(
        [](Task<T> inner, std::optional<T>& result, std::exception_ptr& err) -> Task<void> {
          try {
            result.emplace(co_await std::move(inner));
          } catch (...) {
            err = std::current_exception();
          }
        }(std::move(task), out, error),
        "block_on");
    handle.join_blocking();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

}  // namespace glimmerbox::base
