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

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/screen/vision_metrics.h"

namespace glimmerbox::engine::server {

// Snapshot of the screen-capture pipeline counters, as the capture pipeline takes it.
using VisionMetricsSnapshot = screen::VisionMetricsSnapshot;

// Snapshot of the audio pipeline counters.
struct AudioMetricsSnapshot {
  double uptime_secs = 0;
  std::uint64_t chunks_sent = 0;
  std::uint64_t chunks_channel_full = 0;
  std::uint64_t stream_timeouts = 0;
  std::uint64_t chunks_received = 0;
  std::uint64_t process_errors = 0;
  std::uint64_t vad_passed = 0;
  std::uint64_t vad_rejected = 0;
  double avg_speech_ratio = 0;
  std::uint64_t transcriptions_completed = 0;
  std::uint64_t transcriptions_empty = 0;
  std::uint64_t transcription_errors = 0;
  std::uint64_t db_inserted = 0;
  std::uint64_t db_duplicates_blocked = 0;
  std::uint64_t db_overlaps_trimmed = 0;
  std::uint64_t total_words = 0;
  std::uint64_t segments_deferred = 0;
  std::uint64_t segments_batch_processed = 0;
  std::uint64_t batch_pause_events = 0;
  std::uint64_t batch_resume_events = 0;
  double vad_passthrough_rate = 0;
  double words_per_minute = 0;
  double audio_level_rms = 0;
  std::uint64_t last_db_write_ts = 0;               // Unix second, 0 when none
  std::uint64_t last_transcription_attempt_ts = 0;  // Unix second, 0 when none

  using S = AudioMetricsSnapshot;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("uptime_secs", &S::uptime_secs), base::json_field("chunks_sent", &S::chunks_sent),
      base::json_field("chunks_channel_full", &S::chunks_channel_full),
      base::json_field("stream_timeouts", &S::stream_timeouts), base::json_field("chunks_received", &S::chunks_received),
      base::json_field("process_errors", &S::process_errors), base::json_field("vad_passed", &S::vad_passed),
      base::json_field("vad_rejected", &S::vad_rejected), base::json_field("avg_speech_ratio", &S::avg_speech_ratio),
      base::json_field("transcriptions_completed", &S::transcriptions_completed),
      base::json_field("transcriptions_empty", &S::transcriptions_empty),
      base::json_field("transcription_errors", &S::transcription_errors), base::json_field("db_inserted", &S::db_inserted),
      base::json_field("db_duplicates_blocked", &S::db_duplicates_blocked),
      base::json_field("db_overlaps_trimmed", &S::db_overlaps_trimmed), base::json_field("total_words", &S::total_words),
      base::json_field("segments_deferred", &S::segments_deferred),
      base::json_field("segments_batch_processed", &S::segments_batch_processed),
      base::json_field("batch_pause_events", &S::batch_pause_events),
      base::json_field("batch_resume_events", &S::batch_resume_events),
      base::json_field("vad_passthrough_rate", &S::vad_passthrough_rate),
      base::json_field("words_per_minute", &S::words_per_minute), base::json_field("audio_level_rms", &S::audio_level_rms),
      base::json_field("last_db_write_ts", &S::last_db_write_ts),
      base::json_field("last_transcription_attempt_ts", &S::last_transcription_attempt_ts));
};

// One monitor as GET /vision/list reports it.
struct MonitorInfo {
  std::uint32_t id = 0;
  std::string stable_id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_default = false;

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
};

// Counters of a pipeline that is not running: all zero, uptime counted from creation, as the
// real counters read before anything was captured.
std::shared_ptr<VisionMetricsSource> idle_vision_metrics();
std::shared_ptr<AudioMetricsSource> idle_audio_metrics();

}  // namespace glimmerbox::engine::server

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::server::AudioMetricsSnapshot>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::server::MonitorInfo>;
