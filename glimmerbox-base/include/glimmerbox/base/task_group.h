#pragma once
// Running tasks side by side: when_all waits for all of them, first_of for the first to end.
//
// Both start their tasks on the caller's executor (for a runtime task, its strand: the tasks
// interleave at their suspension points, while the work they hand to the blocking pool runs in
// parallel), and neither returns before every task it started has ended. A task that is no
// longer wanted is cancelled (it sees operation_aborted at its current suspension point) and
// awaited, so the tasks may refer to the caller's locals.
//
// Failures:
//  - when_all fails with the first task to fail, in the order they end: a Task<Result<U>> that
//    returned an error, or any task that threw. The others are cancelled and awaited, and the
//    call returns that error. The values of Result tasks are unwrapped:
//    when_all(Task<Result<int>>, Task<std::string>) gives Result<std::tuple<int, std::string>>.
//  - first_of hands back the value of the first task to end as it is (a Result error included)
//    with that task's position, and cancels the others; only an exception thrown by the winner
//    makes the call fail. A loser that finished in the same instant is not reported: a task whose
//    outcome must not be lost stores it itself.
//  - An exception becomes an Error: kCancelled for operation_aborted, else kInternal carrying
//    what().
//  - When the caller itself is cancelled, every task is cancelled and awaited, and the call
//    throws operation_aborted as any other wait would.
//
// void is reported as std::monostate.

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {

namespace detail {

template <class T>
struct TaskValue {
  using type = T;
};
template <>
struct TaskValue<void> {
  using type = std::monostate;
};
// What a Task<T> gives back, void as std::monostate.
template <class T>
using TaskValueT = typename TaskValue<T>::type;

template <class T>
struct SuccessValue {
  using type = TaskValueT<T>;
};
template <class U>
struct SuccessValue<Result<U>> {
  using type = TaskValueT<U>;
};
// What a successful Task<T> contributes to when_all: the value of a Result, else T itself.
template <class T>
using SuccessValueT = typename SuccessValue<T>::type;

template <class T>
inline constexpr bool kIsResult = false;
template <class U>
inline constexpr bool kIsResult<Result<U>> = true;

enum class GroupWait {
  kAll,    // until every task has ended; the first failure cancels the rest
  kFirst,  // until the first task ends; then the rest are cancelled
};

struct GroupOutcome {
  std::vector<std::size_t> order;            // positions of the tasks in the order they ended
  std::vector<std::exception_ptr> thrown;    // per task: what it threw, or null
  std::vector<bool> succeeded;               // per task: ended with true (false also when it threw)
};

// The machinery under when_all, first_of and with_timeout. Each task ends with true for success,
// false for a failure it has stored itself. Throws operation_aborted when the caller was
// cancelled. An empty list returns at once.
Task<GroupOutcome> run_group(std::vector<Task<bool>> tasks, GroupWait wait);

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The position of the first task, in the order they ended, that failed or threw; npos if none.
std::size_t first_failure(const GroupOutcome& outcome);

// An exception as an Error (see the head of this file).
Error error_from_exception(const std::exception_ptr& error);

// Awaits `task` and stores what when_all keeps of it: the value, or a Result's error.
template <class T>
Task<bool> settle_into(Task<T> task, std::optional<SuccessValueT<T>>& value, std::optional<Error>& error) {
  Task<T> local = std::move(task);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(local);
    value.emplace();
  } else if constexpr (kIsResult<T>) {
    T result = co_await std::move(local);
    if (!result) {
      error.emplace(std::move(result.error()));
      co_return false;
    }
    if constexpr (std::is_void_v<typename T::value_type>) {
      value.emplace();
    } else {
      value.emplace(std::move(*result));
    }
  } else {
    value.emplace(co_await std::move(local));
  }
  co_return true;
}

// Awaits `task` and stores its value as it is (first_of, with_timeout).
template <class T>
Task<bool> keep_into(Task<T> task, std::optional<TaskValueT<T>>& value) {
  Task<T> local = std::move(task);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(local);
    value.emplace();
  } else {
    value.emplace(co_await std::move(local));
  }
  co_return true;
}

// The error when_all returns for the failed task at `position`.
inline Error failure_of(const GroupOutcome& outcome, std::size_t position, std::optional<Error>& stored) {
  if (outcome.thrown[position]) return error_from_exception(outcome.thrown[position]);
  return std::move(*stored);
}

template <std::size_t... I, class... T>
Task<Result<std::tuple<SuccessValueT<T>...>>> when_all_indexed(std::index_sequence<I...>, Task<T>... tasks) {
  std::tuple<std::optional<SuccessValueT<T>>...> values;
  std::array<std::optional<Error>, sizeof...(T)> errors;
  std::vector<Task<bool>> erased;
  erased.reserve(sizeof...(T));
  (erased.push_back(settle_into(std::move(tasks), std::get<I>(values), errors[I])), ...);
  auto running = run_group(std::move(erased), GroupWait::kAll);
  GroupOutcome outcome = co_await std::move(running);
  if (const std::size_t failed = first_failure(outcome); failed != npos) {
    co_return fail(failure_of(outcome, failed, errors[failed]));
  }
  co_return std::tuple<SuccessValueT<T>...>(std::move(*std::get<I>(values))...);
}

template <std::size_t... I, class... T>
Task<Result<std::variant<TaskValueT<T>...>>> first_of_indexed(std::index_sequence<I...>, Task<T>... tasks) {
  std::tuple<std::optional<TaskValueT<T>>...> values;
  std::vector<Task<bool>> erased;
  erased.reserve(sizeof...(T));
  (erased.push_back(keep_into(std::move(tasks), std::get<I>(values))), ...);
  auto running = run_group(std::move(erased), GroupWait::kFirst);
  GroupOutcome outcome = co_await std::move(running);
  const std::size_t winner = outcome.order.front();
  if (outcome.thrown[winner]) co_return fail(error_from_exception(outcome.thrown[winner]));
  std::optional<std::variant<TaskValueT<T>...>> out;
  ((winner == I ? (out.emplace(std::in_place_index<I>, std::move(*std::get<I>(values))), true) : false) || ...);
  co_return std::move(*out);
}

}  // namespace detail

// Runs `tasks` side by side and returns all their values in argument order, or the first
// failure (see the head of this file).
template <class... T>
Task<Result<std::tuple<detail::SuccessValueT<T>...>>> when_all(Task<T>... tasks) {
  return detail::when_all_indexed(std::index_sequence_for<T...>{}, std::move(tasks)...);
}

// The same for a list of tasks of one type; the values come back in list order. An empty list
// gives an empty list at once.
template <class T>
Task<Result<std::vector<detail::SuccessValueT<T>>>> when_all(std::vector<Task<T>> tasks) {
  std::vector<Task<T>> local = std::move(tasks);
  const std::size_t n = local.size();
  std::vector<std::optional<detail::SuccessValueT<T>>> values(n);
  std::vector<std::optional<Error>> errors(n);
  std::vector<Task<bool>> erased;
  erased.reserve(n);
  for (std::size_t i = 0; i < n; ++i) erased.push_back(detail::settle_into(std::move(local[i]), values[i], errors[i]));
  auto running = detail::run_group(std::move(erased), detail::GroupWait::kAll);
  detail::GroupOutcome outcome = co_await std::move(running);
  if (const std::size_t failed = detail::first_failure(outcome); failed != detail::npos) {
    co_return fail(detail::failure_of(outcome, failed, errors[failed]));
  }
  std::vector<detail::SuccessValueT<T>> out;
  out.reserve(n);
  for (auto& value : values) out.push_back(std::move(*value));
  co_return out;
}

// Runs `tasks` side by side until the first ends; returns its value as the alternative at its
// argument position, and cancels the others.
template <class... T>
Task<Result<std::variant<detail::TaskValueT<T>...>>> first_of(Task<T>... tasks) {
  static_assert(sizeof...(T) > 0, "first_of needs at least one task");
  return detail::first_of_indexed(std::index_sequence_for<T...>{}, std::move(tasks)...);
}

// The same for a list of tasks of one type: the position of the first to end and its value. An
// empty list has no first task: kInvalidInput.
template <class T>
Task<Result<std::pair<std::size_t, detail::TaskValueT<T>>>> first_of(std::vector<Task<T>> tasks) {
  std::vector<Task<T>> local = std::move(tasks);
  if (local.empty()) co_return fail(ErrorCode::kInvalidInput, "first_of: no task to wait for");
  std::vector<std::optional<detail::TaskValueT<T>>> values(local.size());
  std::vector<Task<bool>> erased;
  erased.reserve(local.size());
  for (std::size_t i = 0; i < local.size(); ++i) erased.push_back(detail::keep_into(std::move(local[i]), values[i]));
  auto running = detail::run_group(std::move(erased), detail::GroupWait::kFirst);
  detail::GroupOutcome outcome = co_await std::move(running);
  const std::size_t winner = outcome.order.front();
  if (outcome.thrown[winner]) co_return fail(detail::error_from_exception(outcome.thrown[winner]));
  co_return std::pair<std::size_t, detail::TaskValueT<T>>(winner, std::move(*values[winner]));
}

}  // namespace glimmerbox::base
