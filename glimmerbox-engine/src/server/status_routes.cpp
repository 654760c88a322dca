#include "glimmerbox/engine/server/status_routes.h"

#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/engine/server/local_time.h"

namespace glimmerbox::engine::server {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

base::Task<MonitorInfo> monitor_info_or_unknown(std::shared_ptr<ScreenView> screen, std::uint32_t id) {
  std::optional<MonitorDetails> monitor;
  try {
    auto lookup = screen->find_monitor_by_id(id);
    monitor = co_await std::move(lookup);
  } catch (...) {
    // A lookup that fails lists the monitor as unknown; it does not fail the listing.
  }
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
  auto listing = state->screen->try_list_monitors();
  auto listed = co_await std::move(listing);
  if (!listed || listed->empty()) co_return HttpResponse::json(404, R"({"error":"No monitors found"})");
  // Lookups run concurrently (each goes to the blocking pool in the real screen side); the
  // answer keeps the listing order.
  std::vector<base::Task<MonitorInfo>> lookups;
  for (std::uint32_t id : *listed) lookups.push_back(monitor_info_or_unknown(state->screen, id));
  auto all = base::when_all(std::move(lookups));
  auto infos = co_await std::move(all);
  // The lookups themselves never fail, so only a broken group gets here.
  if (!infos) co_return json_document_answer(500, Json{{"error", infos.error().message}});
  Json body = Json::array();
  for (const MonitorInfo& info : *infos) body.push_back(base::write_json(info));
  co_return json_document_answer(200, std::move(body));
}

base::Task<HttpResponse> vision_status_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  auto listing = state->screen->try_list_monitors();
  auto listed = co_await std::move(listing);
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
  co_return json_document_answer(200, std::move(body));
}

base::Task<HttpResponse> vision_metrics_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  co_return json_document_answer(200, base::write_json(state->vision_metrics->snapshot()));
}

base::Task<HttpResponse> audio_metrics_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  co_return json_document_answer(200, base::write_json(state->audio_metrics->snapshot()));
}

}  // namespace glimmerbox::engine::server
