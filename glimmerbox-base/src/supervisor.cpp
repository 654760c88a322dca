#include "glimmerbox/base/supervisor.h"

#include <boost/asio/this_coro.hpp>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/panic.h"

namespace glimmerbox::base {

namespace asio = boost::asio;

namespace {

Task<void> supervise_loop(std::string name, std::function<Task<void>()> make_task, SupervisorOptions options) {
  auto log = logger("glimmerbox_base::supervisor");
  auto backoff = options.initial_backoff;
  for (;;) {
    const auto started = Clock::now();
    std::exception_ptr error;
    try {
      co_await make_task();
    } catch (...) {
      error = std::current_exception();
    }
    // Our own cancellation ends the supervision, however the task reacted to it.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      if (error) std::rethrow_exception(error);
      co_return;
    }
    if (error) {
      report_panic("task " + name, error);
    } else {
      log->warn("supervisor: task {} ended unexpectedly; restarting in {} ms", name, backoff.count());
    }
    if (Clock::now() - started >= options.healthy_after) backoff = options.initial_backoff;
    co_await sleep_for(backoff);
    backoff = std::min(backoff * 2, options.max_backoff);
  }
}

}  // namespace

TaskHandle supervise(Runtime& runtime, std::string name, std::function<Task<void>()> make_task,
                     SupervisorOptions options) {
  std::string task_name = "supervisor " + name;
  return runtime.spawn(supervise_loop(std::move(name), std::move(make_task), options), std::move(task_name));
}

}  // namespace glimmerbox::base
