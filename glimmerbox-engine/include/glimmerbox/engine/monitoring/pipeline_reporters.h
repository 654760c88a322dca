#pragma once
// Usage reporting of the engine server: a count of API requests turned into one analytics event
// per five minutes, and snapshots of the screen and audio pipeline counters sent once a minute
// while the pipelines produce anything.
//
// The tasks never end by themselves; they stop with the runtime. Each cycle is also a plain
// function (the *_properties functions below) so that what a cycle sends can be checked without
// waiting for timers.
//
// Thread safety: the counter is touched only with atomic read-modify-write operations; the
// snapshot sources synchronise themselves. Everything here may run on any runtime thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/capture_views.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::engine::monitoring {

// API requests counted since the last usage report. Not persisted: each router build starts a
// new one at 0.
using ApiRequestCounter = std::atomic<std::uint64_t>;

// The request-counting layer's whole job: one more request, before its handler runs.
inline void count_api_request(ApiRequestCounter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Where a reporter's events go: capture_analytics_event in the engine, a recorder in tests.
using AnalyticsSink = std::function<void(std::string event, nlohmann::ordered_json properties)>;
AnalyticsSink default_analytics_sink();

struct ReporterPeriods {
  std::chrono::milliseconds api_usage{std::chrono::minutes(5)};
  std::chrono::milliseconds vision{std::chrono::minutes(1)};
  std::chrono::milliseconds audio{std::chrono::minutes(1)};
};

// One API-usage cycle: takes the count (resetting it to 0 atomically, so a request racing the
// exchange is counted in exactly one window). With a count above 0, logs "api_usage_5min: {n}
// requests" (info) and returns the event's properties {"request_count": n}; with 0, none.
std::optional<nlohmann::ordered_json> take_api_usage(ApiRequestCounter& counter);

// The vision_pipeline_health properties, or none while no frame was captured. Floats that are
// not finite, and an absent time_to_first_frame_ms, are null.
std::optional<nlohmann::ordered_json> vision_health_properties(const server::VisionMetricsSnapshot& snapshot);

// The audio_pipeline_health properties, or none while both chunks_sent and vad_rejected are 0.
// audio_devices lists "{name} (input|output)" in the order given; audio_device_count is its size.
std::optional<nlohmann::ordered_json> audio_health_properties(const server::AudioMetricsSnapshot& snapshot,
                                                              const std::vector<server::AudioDeviceId>& devices);

// The endless tasks; the first cycle runs at once, later ones at whole periods after the start.
base::Task<void> run_api_usage_reporter(std::shared_ptr<ApiRequestCounter> counter, AnalyticsSink sink,
                                        std::chrono::milliseconds period);
base::Task<void> run_vision_health_reporter(std::shared_ptr<server::VisionMetricsSource> metrics, AnalyticsSink sink,
                                            std::chrono::milliseconds period);
base::Task<void> run_audio_health_reporter(std::shared_ptr<server::AudioMetricsSource> metrics,
                                           std::shared_ptr<server::AudioCaptureView> audio, AnalyticsSink sink,
                                           std::chrono::milliseconds period);

// What the router builder does at each build: spawns the three reporters detached on `runtime`,
// in the order API usage, vision, audio, sending through capture_analytics_event.
void start_pipeline_reporters(base::Runtime& runtime, std::shared_ptr<ApiRequestCounter> counter,
                              std::shared_ptr<server::VisionMetricsSource> vision,
                              std::shared_ptr<server::AudioMetricsSource> audio_metrics,
                              std::shared_ptr<server::AudioCaptureView> audio, ReporterPeriods periods = {});

}  // namespace glimmerbox::engine::monitoring
