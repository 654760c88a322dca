#pragma once
// Blocking work that a cancellation of the awaiting task interrupts: feeding or waiting for a
// child process, say, which spawn_blocking would let outlast the cancellation (the task cannot
// end before the work returns).

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "glimmerbox/base/runtime.h"

namespace glimmerbox::base {

namespace detail {
// As run_blocking; when the caller is cancelled while `job` runs, `interrupt` is called on the
// caller's strand.
Task<void> run_blocking_interruptible(std::move_only_function<void()> job, std::function<void()> interrupt);
}  // namespace detail

// spawn_blocking, and when the awaiting task is cancelled while `fn` runs, `interrupt` is called
// on the task's strand: it must make `fn` return soon (by killing the child `fn` waits for, say)
// and be quick and thread-safe. The task still waits for `fn` to return; its next suspension
// then ends it.
template <class Fn>
auto spawn_blocking_interruptible(Fn fn, std::function<void()> interrupt) -> Task<std::invoke_result_t<Fn&>> {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_interruptible(std::move(fn), std::move(interrupt));
  } else {
    std::optional<R> out;
    co_await detail::run_blocking_interruptible([&] { out.emplace(fn()); }, std::move(interrupt));
    co_return std::move(*out);
  }
}

}  // namespace glimmerbox::base
