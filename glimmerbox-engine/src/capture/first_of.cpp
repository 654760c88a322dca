#include "first_of.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace glimmerbox::engine::capture {

namespace asio = boost::asio;

base::Task<void> first_of(std::vector<base::Task<void>> waits) {
  if (waits.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::move(waits.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(waits.size());
  for (base::Task<void>& wait : waits) ops.push_back(asio::co_spawn(executor, std::move(wait), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!order.empty() && errors[order.front()]) std::rethrow_exception(errors[order.front()]);
}

}  // namespace glimmerbox::engine::capture
