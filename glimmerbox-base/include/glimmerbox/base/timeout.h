#pragma once
// Time limits for coroutines. with_timeout runs an operation side by side with a timer (the
// task group's first-to-end wait) and, if the limit passes first, cancels it (the operation
// sees the usual operation_aborted at its current suspension point) and returns kTimeout. An
// exception thrown by the operation before the limit is rethrown, not turned into an Error:
// the wrapper adds a time limit and nothing else.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/task_group.h"

namespace glimmerbox::base {

namespace detail {
// Ends with true once `limit` has passed.
Task<bool> limit_timer(Clock::duration limit);
}  // namespace detail

inline Error timeout_error(Clock::duration limit) {
  return Error(ErrorCode::kTimeout,
               "deadline has elapsed after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms");
}

template <class T>
Task<Result<T>> with_timeout(Clock::duration limit, Task<T> op) {
  Task<T> inner = std::move(op);
  std::optional<detail::TaskValueT<T>> out;
  std::vector<Task<bool>> racers;
  racers.push_back(detail::keep_into(std::move(inner), out));
  racers.push_back(detail::limit_timer(limit));
  auto running = detail::run_group(std::move(racers), detail::GroupWait::kFirst);
  detail::GroupOutcome outcome = co_await std::move(running);
  if (outcome.order.front() != 0) co_return fail(timeout_error(limit));
  if (outcome.thrown[0]) std::rethrow_exception(outcome.thrown[0]);
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>{};
  } else {
    co_return std::move(*out);
  }
}

}  // namespace glimmerbox::base
