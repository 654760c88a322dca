#include "glimmerbox/engine/server/status_routes.h"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::server {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

base::Task<MonitorInfo> monitor_info_or_unknown(std::shared_ptr<ScreenView> screen, std::uint32_t id) {
  std::optional<MonitorDetails> monitor = co_await screen->find_monitor_by_id(id);
  MonitorInfo info;
  info.id = id;
  if (!monitor) {
    info.stable_id = "unknown_" + std::to_string(id);
    info.name = "Unknown";
    co_return info;
  }
  info.stable_id = monitor_stable_id(*monitor);
  info.name = monitor->name;
  info.width = monitor->width;
  info.height = monitor->height;
  info.is_default = monitor->is_primary;
  co_return info;
}

base::Task<HttpResponse> api_list_monitors(std::shared_ptr<ServerState> state, HttpRequest&) {
  auto listed = co_await state->screen->try_list_monitors();
  if (!listed || listed->empty()) co_return HttpResponse::json(404, R"({"error":"No monitors found"})");
  // Lookups run concurrently (each goes to the blocking pool in the real screen side); the
  // answer keeps the listing order.
  auto executor = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(executor, monitor_info_or_unknown(state->screen, 0), boost::asio::deferred));
  std::vector<Op> ops;
  for (std::uint32_t id : *listed) {
    ops.push_back(boost::asio::co_spawn(executor, monitor_info_or_unknown(state->screen, id), boost::asio::deferred));
  }
  auto [order, errors, infos] =
      co_await boost::asio::experimental::make_parallel_group(std::move(ops)).async_wait(
          boost::asio::experimental::wait_for_all(), boost::asio::deferred);
  (void)order;
  Json body = Json::array();
  for (std::size_t i = 0; i < infos.size(); ++i) {
    if (errors[i]) {
      MonitorInfo unknown;
      unknown.id = (*listed)[i];
      unknown.stable_id = "unknown_" + std::to_string(unknown.id);
      unknown.name = "Unknown";
      body.push_back(base::write_json(unknown));
    } else {
      body.push_back(base::write_json(infos[i]));
    }
  }
  co_return HttpResponse::json(200, base::dump_json(body));
}

base::Task<HttpResponse> vision_status_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  auto listed = co_await state->screen->try_list_monitors();
  Json body = Json::object();
  if (listed && !listed->empty()) {
    body["monitor_count"] = listed->size();
    body["monitor_ids"] = *listed;
    body["status"] = "ok";
  } else if (listed || listed.error().code == base::ErrorCode::kNotFound) {
    body["message"] = "No monitors found";
    body["status"] = "no_monitors";
  } else {
    body["message"] = listed.error().message;
    body["status"] = "error";
  }
  co_return HttpResponse::json(200, base::dump_json(body));
}

base::Task<HttpResponse> vision_metrics_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  co_return HttpResponse::json(200, base::dump_json(base::write_json(state->vision_metrics->snapshot())));
}

base::Task<HttpResponse> audio_metrics_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  co_return HttpResponse::json(200, base::dump_json(base::write_json(state->audio_metrics->snapshot())));
}

}  // namespace glimmerbox::engine::server
