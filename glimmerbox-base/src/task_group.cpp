// The one place that runs tasks side by side: an Asio parallel group of co_spawned tasks on the
// caller's executor. The group forwards the caller's cancellation to every task and completes
// only when every task has ended, which is what lets the tasks refer to the caller's locals.

#include "glimmerbox/base/task_group.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "glimmerbox/base/panic.h"

namespace glimmerbox::base::detail {

namespace asio = boost::asio;

Task<GroupOutcome> run_group(std::vector<Task<bool>> tasks, GroupWait wait) {
  std::vector<Task<bool>> local = std::move(tasks);
  GroupOutcome outcome;
  if (local.empty()) co_return outcome;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::move(local.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(local.size());
  for (Task<bool>& task : local) ops.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));

  // The condition runs as each task ends; anything but `none` cancels the tasks still running.
  const bool first_only = wait == GroupWait::kFirst;
  auto condition = [first_only](std::exception_ptr thrown, bool succeeded) {
    return first_only || thrown || !succeeded ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto waiting = asio::experimental::make_parallel_group(std::move(ops)).async_wait(condition, asio::use_awaitable);
  auto [order, thrown, succeeded] = co_await std::move(waiting);

  // A cancelled caller gets the cancellation, not the errors its own cancellation caused.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "task group");
  }
  outcome.order = std::move(order);
  outcome.thrown = std::move(thrown);
  outcome.succeeded.assign(succeeded.begin(), succeeded.end());
  co_return outcome;
}

std::size_t first_failure(const GroupOutcome& outcome) {
  for (std::size_t position : outcome.order) {
    if (outcome.thrown[position] || !outcome.succeeded[position]) return position;
  }
  return npos;
}

Error error_from_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return Error(ErrorCode::kCancelled, "the task was cancelled");
  } catch (...) {
  }
  return Error(ErrorCode::kInternal, "task failed: " + exception_text(error));
}

}  // namespace glimmerbox::base::detail
