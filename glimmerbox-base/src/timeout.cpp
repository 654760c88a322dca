#include "glimmerbox/base/timeout.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glimmerbox::base::detail {

namespace asio = boost::asio;

Task<bool> limit_timer(Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline_after(limit));
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
  co_return true;
}

}  // namespace glimmerbox::base::detail
