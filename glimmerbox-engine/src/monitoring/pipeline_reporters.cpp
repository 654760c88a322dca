#include "glimmerbox/engine/monitoring/pipeline_reporters.h"

#include "glimmerbox/base/interval.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/monitoring/analytics.h"
#include "monitoring/capture_api.h"

namespace glimmerbox::engine::monitoring {

namespace {

constexpr std::string_view kPipelineReportersLogTarget = "glimmerbox_engine::server";

using Json = nlohmann::ordered_json;

// The snapshot's top-level floats that are NaN or infinite become null, as the event wants them.
Json finite_or_null(Json object) {
  for (auto& [key, value] : object.items()) {
    if (value.is_number_float()) value = detail::json_number(value.get<double>());
  }
  return object;
}

}  // namespace

AnalyticsSink default_analytics_sink() {
  return [](std::string event, Json properties) { capture_analytics_event(std::move(event), std::move(properties)); };
}

std::optional<Json> take_api_usage(ApiRequestCounter& counter) {
  const std::uint64_t count = counter.exchange(0, std::memory_order_relaxed);
  if (count == 0) return std::nullopt;
  base::logger(kPipelineReportersLogTarget)->info("api_usage_5min: {} requests", count);
  return Json{{"request_count", count}};
}

std::optional<Json> vision_health_properties(const server::VisionMetricsSnapshot& s) {
  if (s.frames_captured == 0) return std::nullopt;
  // The snapshot's own JSON form, less the two clock readings the event does not carry.
  Json p = finite_or_null(base::write_json(s));
  p.erase("last_db_write_ts");
  p.erase("last_capture_attempt_ts");
  return p;
}

std::optional<Json> audio_health_properties(const server::AudioMetricsSnapshot& s,
                                            const std::vector<server::AudioDeviceId>& devices) {
  if (s.chunks_sent == 0 && s.vad_rejected == 0) return std::nullopt;
  Json p = finite_or_null(base::write_json(s));
  p.erase("last_db_write_ts");
  p.erase("last_transcription_attempt_ts");
  p.erase("chunks_dropped_disk_full");  // said by /health; the event keeps its fields
  Json labels = Json::array();
  for (const server::AudioDeviceId& device : devices) labels.push_back(device.label());
  const std::size_t device_count = labels.size();
  p["audio_devices"] = std::move(labels);
  p["audio_device_count"] = device_count;
  return p;
}

base::Task<void> run_api_usage_reporter(std::shared_ptr<ApiRequestCounter> counter, AnalyticsSink sink,
                                        std::chrono::milliseconds period) {
  base::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    if (std::optional<Json> properties = take_api_usage(*counter)) sink("api_usage_5min", std::move(*properties));
  }
}

base::Task<void> run_vision_health_reporter(std::shared_ptr<server::VisionMetricsSource> metrics, AnalyticsSink sink,
                                            std::chrono::milliseconds period) {
  base::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    if (std::optional<Json> properties = vision_health_properties(metrics->snapshot())) {
      sink("vision_pipeline_health", std::move(*properties));
    }
  }
}

base::Task<void> run_audio_health_reporter(std::shared_ptr<server::AudioMetricsSource> metrics,
                                           std::shared_ptr<server::AudioCaptureView> audio, AnalyticsSink sink,
                                           std::chrono::milliseconds period) {
  base::Interval interval(period);
  for (;;) {
    co_await interval.tick();
    const server::AudioMetricsSnapshot snapshot = metrics->snapshot();
    if (snapshot.chunks_sent == 0 && snapshot.vad_rejected == 0) continue;  // skip listing devices
    if (std::optional<Json> properties = audio_health_properties(snapshot, audio->running_devices())) {
      sink("audio_pipeline_health", std::move(*properties));
    }
  }
}

void start_pipeline_reporters(base::Runtime& runtime, std::shared_ptr<ApiRequestCounter> counter,
                              std::shared_ptr<server::VisionMetricsSource> vision,
                              std::shared_ptr<server::AudioMetricsSource> audio_metrics,
                              std::shared_ptr<server::AudioCaptureView> audio, ReporterPeriods periods) {
  runtime.spawn(run_api_usage_reporter(std::move(counter), default_analytics_sink(), periods.api_usage),
                "api usage reporter");
  runtime.spawn(run_vision_health_reporter(std::move(vision), default_analytics_sink(), periods.vision),
                "vision health reporter");
  runtime.spawn(run_audio_health_reporter(std::move(audio_metrics), std::move(audio), default_analytics_sink(),
                                          periods.audio),
                "audio health reporter");
}

}  // namespace glimmerbox::engine::monitoring
