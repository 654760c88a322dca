#include "glimmerbox/base/timeout.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glimmerbox::base::detail {

namespace asio = boost::asio;

Task<bool> run_with_limit(Task<void> op, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline_after(limit));
  // wait_for_one, not the `||` operator: `||` waits for the first *success*, so an operation
  // that fails early would be reported only when the timer fires, and as a time-out.
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return true;
  }
  co_return false;
}

}  // namespace glimmerbox::base::detail
