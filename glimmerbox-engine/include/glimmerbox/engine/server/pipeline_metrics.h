#pragma once
// The raw counters of the two capture pipelines as the server reads them, and the monitor
// record of GET /vision/list. The pipelines themselves live in other components; the server
// reads them through the small interfaces below, so that it runs (reporting "not running")
// before they exist and tests drive it with fakes.
//
// Records serialise in declaration order through base/json.h; an empty optional is written
// as null and a value that is not finite as null.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "glimmerbox/audio/metrics.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/screen/vision_metrics.h"

namespace glimmerbox::engine::server {

// Snapshot of the screen-capture pipeline counters, as the capture pipeline takes it.
using VisionMetricsSnapshot = screen::VisionMetricsSnapshot;

// Snapshot of the audio pipeline counters, as the audio pipeline takes it.
using AudioMetricsSnapshot = audio::AudioMetricsSnapshot;

// One monitor as GET /vision/list reports it.
struct MonitorInfo {
  std::uint32_t id = 0;
  std::string stable_id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_default = false;
  static constexpr std::string_view api_schema_name = "MonitorInfo";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &MonitorInfo::id), base::json_field("stable_id", &MonitorInfo::stable_id),
      base::json_field("name", &MonitorInfo::name), base::json_field("width", &MonitorInfo::width),
      base::json_field("height", &MonitorInfo::height), base::json_field("is_default", &MonitorInfo::is_default));
};

// Counters of the screen-capture pipeline. snapshot() never changes them. Thread-safe.
class VisionMetricsSource {
 public:
  virtual ~VisionMetricsSource() = default;
  [[nodiscard]] virtual VisionMetricsSnapshot snapshot() const = 0;
};

// Counters of the audio pipeline, and the last level of each device (already divided by
// 10000; empty when none or when the level map cannot be read). Thread-safe.
class AudioMetricsSource {
 public:
  virtual ~AudioMetricsSource() = default;
  [[nodiscard]] virtual AudioMetricsSnapshot snapshot() const = 0;
  [[nodiscard]] virtual std::map<std::string, double> device_levels() const = 0;
  // Realtime streams that ended in a failure, and the state of each device's stream after one
  // (`stopped`: it gave up, realtime is off for the device). None without realtime streams.
  struct RealtimeStream {
    std::string text;
    bool stopped = false;
  };
  [[nodiscard]] virtual std::uint64_t realtime_stream_failures() const { return 0; }
  [[nodiscard]] virtual std::map<std::string, RealtimeStream> realtime_streams() const { return {}; }
};

// Counters of a pipeline that is not running: all zero, uptime counted from creation, as the
// real counters read before anything was captured.
std::shared_ptr<VisionMetricsSource> idle_vision_metrics();
std::shared_ptr<AudioMetricsSource> idle_audio_metrics();

}  // namespace glimmerbox::engine::server

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::server::AudioMetricsSnapshot>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::server::MonitorInfo>;
