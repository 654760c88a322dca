#pragma once
// The read-only status endpoints of the screen side and the pipeline counters:
//   GET /vision/list     monitors as MonitorInfo, or 404 {"error":"No monitors found"}
//   GET /vision/status   {"monitor_count","monitor_ids","status":"ok"}, "no_monitors" or "error"
//   GET /vision/metrics  VisionMetricsSnapshot
//   GET /audio/metrics   AudioMetricsSnapshot
// None touches the database or changes pipeline state. Thread-safe like the state they read.

#include <cstdint>
#include <memory>

#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"

namespace glimmerbox::engine::server {

struct ServerState;
class ScreenView;

// The monitor, or an "unknown_{id}" entry when it is gone by the time it is looked up.
base::Task<MonitorInfo> monitor_info_or_unknown(std::shared_ptr<ScreenView> screen, std::uint32_t id);

base::Task<HttpResponse> api_list_monitors(std::shared_ptr<ServerState> state, HttpRequest& request);
base::Task<HttpResponse> vision_status_handler(std::shared_ptr<ServerState> state, HttpRequest& request);
base::Task<HttpResponse> vision_metrics_handler(std::shared_ptr<ServerState> state, HttpRequest& request);
base::Task<HttpResponse> audio_metrics_handler(std::shared_ptr<ServerState> state, HttpRequest& request);

}  // namespace glimmerbox::engine::server
