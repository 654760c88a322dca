#pragma once
// Time limits for coroutines. with_timeout runs an operation and, if the limit passes first,
// cancels it (the operation sees the usual operation_aborted at its current suspension point)
// and returns kTimeout. An exception thrown by the operation before the limit is rethrown.

#include <chrono>
#include <optional>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

namespace detail {
// True when `op` finished within `limit`; false when it was cancelled because the limit passed.
Task<bool> run_with_limit(Task<void> op, Clock::duration limit);
}  // namespace detail

inline Error timeout_error(Clock::duration limit) {
  return Error(ErrorCode::kTimeout,
               "deadline has elapsed after " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms");
}

template <class T>
Task<Result<T>> with_timeout(Clock::duration limit, Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    // Moved to a local first: g++ 12 miscompiles passing a coroutine's awaitable parameter
    // straight into a call inside a co_await expression (the callee sees a dead frame).
    Task<void> inner = std::move(op);
    const bool finished = co_await detail::run_with_limit(std::move(inner), limit);
    if (finished) co_return Result<void>{};
    co_return fail(timeout_error(limit));
  } else {
    std::optional<T> out;
    auto wrapped = [](Task<T> inner, std::optional<T>& slot) -> Task<void> {
      slot.emplace(co_await std::move(inner));
    }(std::move(op), out);
    if (co_await detail::run_with_limit(std::move(wrapped), limit)) co_return std::move(*out);
    co_return fail(timeout_error(limit));
  }
}

}  // namespace glimmerbox::base
