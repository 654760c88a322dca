#pragma once
// The health answer and its four nested records, with their JSON writers. The member order is
// the interface (the desktop shell and scripts read it); optional members follow one of two
// rules: "null when absent" members are always written, "omitted when absent" members leave
// out both name and value. Numbers that are not finite are written as null.
//
// Plain values; the writers are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace glimmerbox::engine::server {

struct PipelineHealthInfo {
  double uptime_secs = 0;
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_db_written = 0;
  std::uint64_t frames_dropped = 0;
  double frame_drop_rate = 0;
  double capture_fps_actual = 0;
  double avg_ocr_latency_ms = 0;
  double avg_db_latency_ms = 0;
  std::uint64_t ocr_queue_depth = 0;
  std::uint64_t video_queue_depth = 0;
  std::optional<double> time_to_first_frame_ms;  // written as null while absent
  std::uint64_t pipeline_stall_count = 0;
  double ocr_cache_hit_rate = 0;
};

struct AudioPipelineHealthInfo {
  double uptime_secs = 0;
  std::uint64_t chunks_sent = 0;
  std::uint64_t chunks_channel_full = 0;
  std::uint64_t stream_timeouts = 0;
  std::uint64_t vad_passed = 0;
  std::uint64_t vad_rejected = 0;
  double vad_passthrough_rate = 0;
  double avg_speech_ratio = 0;
  std::uint64_t transcriptions_completed = 0;
  std::uint64_t transcriptions_empty = 0;
  std::uint64_t transcription_errors = 0;
  std::uint64_t db_inserted = 0;
  std::uint64_t total_words = 0;
  double words_per_minute = 0;
  // Omitted when absent.
  std::optional<std::uint64_t> chunks_received;
  std::optional<std::uint64_t> process_errors;
  std::optional<double> audio_level_rms;
  std::optional<std::vector<std::string>> audio_devices;
  std::optional<std::string> transcription_mode;
  std::optional<bool> transcription_paused;
  std::optional<std::uint64_t> segments_deferred;
  std::optional<std::uint64_t> segments_batch_processed;
  std::optional<std::string> batch_paused_reason;
  std::optional<bool> meeting_detected;
  std::optional<std::string> meeting_app;
  // While the speech models are still loading: which are missing and why the last attempt
  // failed (chunks are recorded meanwhile and transcribed once they load).
  std::optional<std::string> speech_models_missing;
};

// Accessibility tree walker counters; counters only, never captured text.
struct TreeWalkerSnapshot {
  std::uint64_t walks_total = 0;
  std::uint64_t walks_stored = 0;
  std::uint64_t walks_deduped = 0;
  std::uint64_t walks_empty = 0;
  std::uint64_t walks_error = 0;
  std::uint64_t walks_truncated = 0;
  std::uint64_t walks_truncated_timeout = 0;
  std::uint64_t walks_truncated_max_nodes = 0;
  double truncation_rate = 0;
  std::uint64_t avg_walk_duration_ms = 0;
  std::uint64_t max_walk_duration_ms = 0;
  std::uint64_t avg_nodes_per_walk = 0;
  std::uint64_t max_depth_reached = 0;
  std::uint64_t total_text_chars = 0;
};

struct PoolHealthInfo {
  std::uint32_t read_pool_size = 0;
  std::uint32_t read_pool_idle = 0;
  std::uint32_t write_pool_size = 0;
  std::uint32_t write_pool_idle = 0;
};

struct HealthCheckResponse {
  std::string status;            // "healthy" or "degraded"
  std::uint16_t status_code = 200;
  std::optional<std::string> last_frame_timestamp;  // RFC 3339 UTC with Z; null when absent
  std::optional<std::string> last_audio_timestamp;  // null when absent
  std::string frame_status;      // "ok", "stale", "not_started", "disabled", "display_lost"
  std::string audio_status;
  std::string message;
  std::optional<std::string> verbose_instructions;   // null when absent
  std::optional<std::string> device_status_details;  // null when absent
  // Omitted when absent.
  std::optional<std::vector<std::string>> monitors;
  std::optional<PipelineHealthInfo> pipeline;
  std::optional<AudioPipelineHealthInfo> audio_pipeline;
  std::optional<TreeWalkerSnapshot> accessibility;
  std::optional<PoolHealthInfo> pool_stats;
  bool vision_db_write_stalled = false;
  bool audio_db_write_stalled = false;

  friend bool operator==(const HealthCheckResponse&, const HealthCheckResponse&);
};

nlohmann::ordered_json to_json(const PipelineHealthInfo& info);
nlohmann::ordered_json to_json(const AudioPipelineHealthInfo& info);
nlohmann::ordered_json to_json(const TreeWalkerSnapshot& snapshot);
nlohmann::ordered_json to_json(const PoolHealthInfo& info);
nlohmann::ordered_json to_json(const HealthCheckResponse& response);

}  // namespace glimmerbox::engine::server
