#pragma once
// The health answer and its four nested records, with their JSON writers. The member order is
// the interface (the desktop shell and scripts read it); optional members follow one of two
// rules: "null when absent" members are always written, "omitted when absent" members leave
// out both name and value. Numbers that are not finite are written as null.
//
// Plain values; the writers are pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/base/json_fields.h"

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
  // Why snapshots cannot be saved, while every one fails for one cause of their folder (a
  // recordings folder that is a link, read-only, ...): what is wrong, where, and what to do.
  // Omitted when absent.
  std::optional<std::string> write_problem;
  static constexpr std::string_view api_schema_name = "PipelineHealthInfo";
  static constexpr std::array<std::string_view, 1> api_not_required = {"write_problem"};
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("uptime_secs", &PipelineHealthInfo::uptime_secs),
      base::json_field("frames_captured", &PipelineHealthInfo::frames_captured),
      base::json_field("frames_db_written", &PipelineHealthInfo::frames_db_written),
      base::json_field("frames_dropped", &PipelineHealthInfo::frames_dropped),
      base::json_field("frame_drop_rate", &PipelineHealthInfo::frame_drop_rate),
      base::json_field("capture_fps_actual", &PipelineHealthInfo::capture_fps_actual),
      base::json_field("avg_ocr_latency_ms", &PipelineHealthInfo::avg_ocr_latency_ms),
      base::json_field("avg_db_latency_ms", &PipelineHealthInfo::avg_db_latency_ms),
      base::json_field("ocr_queue_depth", &PipelineHealthInfo::ocr_queue_depth),
      base::json_field("video_queue_depth", &PipelineHealthInfo::video_queue_depth),
      base::json_field("time_to_first_frame_ms", &PipelineHealthInfo::time_to_first_frame_ms),
      base::json_field("pipeline_stall_count", &PipelineHealthInfo::pipeline_stall_count),
      base::json_field("ocr_cache_hit_rate", &PipelineHealthInfo::ocr_cache_hit_rate),
      base::json_field("write_problem", &PipelineHealthInfo::write_problem));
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
  // The chosen engine's state: "ready", "loading", "downloading <file>: <n>% (...)" or
  // "failed: <why>; next try in <n> s".
  std::optional<std::string> transcription_engine_status;
  // Segments not stored because the data folder's disk was nearly full; absent when none.
  std::optional<std::uint64_t> chunks_dropped_disk_full;
  // Realtime streams that ended in a failure, and each device's stream state after one
  // ("<device>: restarted after failure: <why>" or "<device>: stopped after <n> failure(s): <why>",
  // joined by "; "); both absent while no stream failed.
  std::optional<std::uint64_t> realtime_stream_failures;
  std::optional<std::string> realtime_stream_status;
  // Why audio chunks cannot be saved, as PipelineHealthInfo's write_problem says it.
  std::optional<std::string> write_problem;
  static constexpr std::string_view api_schema_name = "AudioPipelineHealthInfo";
  static constexpr std::array<std::string_view, 17> api_not_required = {
      "chunks_received",    "process_errors",           "audio_level_rms",     "audio_devices",
      "transcription_mode", "transcription_paused",     "segments_deferred",   "segments_batch_processed",
      "batch_paused_reason", "meeting_detected",        "meeting_app",     "speech_models_missing",
      "transcription_engine_status", "chunks_dropped_disk_full", "realtime_stream_failures",
      "realtime_stream_status", "write_problem"};
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("uptime_secs", &AudioPipelineHealthInfo::uptime_secs),
      base::json_field("chunks_sent", &AudioPipelineHealthInfo::chunks_sent),
      base::json_field("chunks_channel_full", &AudioPipelineHealthInfo::chunks_channel_full),
      base::json_field("stream_timeouts", &AudioPipelineHealthInfo::stream_timeouts),
      base::json_field("vad_passed", &AudioPipelineHealthInfo::vad_passed),
      base::json_field("vad_rejected", &AudioPipelineHealthInfo::vad_rejected),
      base::json_field("vad_passthrough_rate", &AudioPipelineHealthInfo::vad_passthrough_rate),
      base::json_field("avg_speech_ratio", &AudioPipelineHealthInfo::avg_speech_ratio),
      base::json_field("transcriptions_completed", &AudioPipelineHealthInfo::transcriptions_completed),
      base::json_field("transcriptions_empty", &AudioPipelineHealthInfo::transcriptions_empty),
      base::json_field("transcription_errors", &AudioPipelineHealthInfo::transcription_errors),
      base::json_field("db_inserted", &AudioPipelineHealthInfo::db_inserted),
      base::json_field("total_words", &AudioPipelineHealthInfo::total_words),
      base::json_field("words_per_minute", &AudioPipelineHealthInfo::words_per_minute),
      base::json_field("chunks_received", &AudioPipelineHealthInfo::chunks_received),
      base::json_field("process_errors", &AudioPipelineHealthInfo::process_errors),
      base::json_field("audio_level_rms", &AudioPipelineHealthInfo::audio_level_rms),
      base::json_field("audio_devices", &AudioPipelineHealthInfo::audio_devices),
      base::json_field("transcription_mode", &AudioPipelineHealthInfo::transcription_mode),
      base::json_field("transcription_paused", &AudioPipelineHealthInfo::transcription_paused),
      base::json_field("segments_deferred", &AudioPipelineHealthInfo::segments_deferred),
      base::json_field("segments_batch_processed", &AudioPipelineHealthInfo::segments_batch_processed),
      base::json_field("batch_paused_reason", &AudioPipelineHealthInfo::batch_paused_reason),
      base::json_field("meeting_detected", &AudioPipelineHealthInfo::meeting_detected),
      base::json_field("meeting_app", &AudioPipelineHealthInfo::meeting_app),
      base::json_field("speech_models_missing", &AudioPipelineHealthInfo::speech_models_missing),
      base::json_field("transcription_engine_status", &AudioPipelineHealthInfo::transcription_engine_status),
      base::json_field("chunks_dropped_disk_full", &AudioPipelineHealthInfo::chunks_dropped_disk_full),
      base::json_field("realtime_stream_failures", &AudioPipelineHealthInfo::realtime_stream_failures),
      base::json_field("realtime_stream_status", &AudioPipelineHealthInfo::realtime_stream_status),
      base::json_field("write_problem", &AudioPipelineHealthInfo::write_problem));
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
  static constexpr std::string_view api_schema_name = "TreeWalkerSnapshot";
  static constexpr std::string_view api_description =
      "Point-in-time snapshot of tree walker health metrics (no private data).";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("walks_total", &TreeWalkerSnapshot::walks_total),
      base::json_field("walks_stored", &TreeWalkerSnapshot::walks_stored),
      base::json_field("walks_deduped", &TreeWalkerSnapshot::walks_deduped),
      base::json_field("walks_empty", &TreeWalkerSnapshot::walks_empty),
      base::json_field("walks_error", &TreeWalkerSnapshot::walks_error),
      base::json_field("walks_truncated", &TreeWalkerSnapshot::walks_truncated),
      base::json_field("walks_truncated_timeout", &TreeWalkerSnapshot::walks_truncated_timeout),
      base::json_field("walks_truncated_max_nodes", &TreeWalkerSnapshot::walks_truncated_max_nodes),
      base::json_field("truncation_rate", &TreeWalkerSnapshot::truncation_rate),
      base::json_field("avg_walk_duration_ms", &TreeWalkerSnapshot::avg_walk_duration_ms),
      base::json_field("max_walk_duration_ms", &TreeWalkerSnapshot::max_walk_duration_ms),
      base::json_field("avg_nodes_per_walk", &TreeWalkerSnapshot::avg_nodes_per_walk),
      base::json_field("max_depth_reached", &TreeWalkerSnapshot::max_depth_reached),
      base::json_field("total_text_chars", &TreeWalkerSnapshot::total_text_chars));
};

struct PoolHealthInfo {
  std::uint32_t read_pool_size = 0;
  std::uint32_t read_pool_idle = 0;
  std::uint32_t write_pool_size = 0;
  std::uint32_t write_pool_idle = 0;
  static constexpr std::string_view api_schema_name = "PoolHealthInfo";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("read_pool_size", &PoolHealthInfo::read_pool_size),
      base::json_field("read_pool_idle", &PoolHealthInfo::read_pool_idle),
      base::json_field("write_pool_size", &PoolHealthInfo::write_pool_size),
      base::json_field("write_pool_idle", &PoolHealthInfo::write_pool_idle));
};

// The coding agent that runs pipes and the chat: its install state and, when it cannot run,
// why (the installer's own message when an install failed).
struct CodingAgentHealthInfo {
  std::string state;  // "not_installed", "installing", "installed", "failed"
  std::string package;
  std::optional<std::string> error;  // null unless failed
  std::string reason;                // empty when installed
  static constexpr std::string_view api_schema_name = "CodingAgentHealthInfo";
  static constexpr std::string_view api_description = "Install state of the coding agent that runs pipes and the chat.";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("state", &CodingAgentHealthInfo::state),
      base::json_field("package", &CodingAgentHealthInfo::package),
      base::json_field("error", &CodingAgentHealthInfo::error),
      base::json_field("reason", &CodingAgentHealthInfo::reason));
};

// The free space of the data folder's disk: below the threshold recording pauses.
struct DiskSpaceHealthInfo {
  std::string status;                       // "ok" or "low"
  std::optional<std::uint64_t> free_bytes;  // null until measured
  std::uint64_t threshold_bytes = 0;
  static constexpr std::string_view api_schema_name = "DiskSpaceHealthInfo";
  static constexpr std::string_view api_description =
      "Free space of the disk that holds the data folder; below the threshold recording pauses.";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("status", &DiskSpaceHealthInfo::status),
      base::json_field("free_bytes", &DiskSpaceHealthInfo::free_bytes),
      base::json_field("threshold_bytes", &DiskSpaceHealthInfo::threshold_bytes));
};

// The window system recorded and what it allows: the layer, the screen-cast permission of a
// Wayland session, and whether keyboard and mouse input can be captured.
struct DisplayHealthInfo {
  std::string layer;                                 // "x11", "wayland" or "none"
  std::string screen_access;                         // "not_asked", "asking", "granted", "refused", "failed"
  std::optional<std::string> screen_access_message;  // null when there is nothing to say
  std::string input_capture;                         // "on" or "off"
  std::optional<std::string> input_capture_reason;   // why it is off; null when on
  static constexpr std::string_view api_schema_name = "DisplayHealthInfo";
  static constexpr std::string_view api_description =
      "The window system recorded (X11, or a Wayland session through the screen-cast portal), the "
      "screen-sharing permission and whether keyboard and mouse input can be recorded there.";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("layer", &DisplayHealthInfo::layer),
      base::json_field("screen_access", &DisplayHealthInfo::screen_access),
      base::json_field("screen_access_message", &DisplayHealthInfo::screen_access_message),
      base::json_field("input_capture", &DisplayHealthInfo::input_capture),
      base::json_field("input_capture_reason", &DisplayHealthInfo::input_capture_reason));
};

struct HealthCheckResponse {
  std::string status;            // "healthy" or "degraded"
  std::uint16_t status_code = 200;
  std::optional<std::string> last_frame_timestamp;  // RFC 3339 UTC with Z; null when absent
  std::optional<std::string> last_audio_timestamp;  // null when absent
  // "ok", "stale", "not_started", "disabled", "display_lost", "disk_full", "permission_denied",
  // "screen_unavailable" (a Wayland session's screen-cast portal failed; it is asked again),
  // "write_failed" (every snapshot is refused by its folder: pipeline.write_problem says why)
  std::string frame_status;
  // "ok", "stale", "not_started", "disabled", "disk_full", "write_failed" (every audio chunk is
  // refused by its folder: audio_pipeline.write_problem says why)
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
  std::optional<CodingAgentHealthInfo> coding_agent;  // omitted without a pipe manager
  std::optional<DiskSpaceHealthInfo> disk;             // omitted when the disk is not watched
  std::optional<DisplayHealthInfo> display;            // omitted when nothing looks at a display
  bool vision_db_write_stalled = false;
  bool audio_db_write_stalled = false;
  // "ok", or "unavailable" while the engine has no open database (its vault was locked): then
  // nothing is recorded or found, and the answer is degraded.
  std::string database_status = "ok";

  friend bool operator==(const HealthCheckResponse&, const HealthCheckResponse&);
  static constexpr std::string_view api_schema_name = "HealthCheckResponse";
  static constexpr std::array<std::string_view, 8> api_not_required = {
      "monitors", "pipeline", "audio_pipeline", "accessibility", "pool_stats", "coding_agent", "disk", "display"};
  static constexpr std::array<base::ApiFieldNote, 2> api_field_notes = {{
      {.field = "last_frame_timestamp", .format = "date-time"},
      {.field = "last_audio_timestamp", .format = "date-time"},
  }};
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("status", &HealthCheckResponse::status),
      base::json_field("status_code", &HealthCheckResponse::status_code),
      base::json_field("last_frame_timestamp", &HealthCheckResponse::last_frame_timestamp),
      base::json_field("last_audio_timestamp", &HealthCheckResponse::last_audio_timestamp),
      base::json_field("frame_status", &HealthCheckResponse::frame_status),
      base::json_field("audio_status", &HealthCheckResponse::audio_status),
      base::json_field("message", &HealthCheckResponse::message),
      base::json_field("verbose_instructions", &HealthCheckResponse::verbose_instructions),
      base::json_field("device_status_details", &HealthCheckResponse::device_status_details),
      base::json_field("monitors", &HealthCheckResponse::monitors),
      base::json_field("pipeline", &HealthCheckResponse::pipeline),
      base::json_field("audio_pipeline", &HealthCheckResponse::audio_pipeline),
      base::json_field("accessibility", &HealthCheckResponse::accessibility),
      base::json_field("pool_stats", &HealthCheckResponse::pool_stats),
      base::json_field("coding_agent", &HealthCheckResponse::coding_agent),
      base::json_field("disk", &HealthCheckResponse::disk),
      base::json_field("display", &HealthCheckResponse::display),
      base::json_field("vision_db_write_stalled", &HealthCheckResponse::vision_db_write_stalled),
      base::json_field("audio_db_write_stalled", &HealthCheckResponse::audio_db_write_stalled),
      base::json_field("database_status", &HealthCheckResponse::database_status));
};

nlohmann::ordered_json to_json(const PipelineHealthInfo& info);
nlohmann::ordered_json to_json(const AudioPipelineHealthInfo& info);
nlohmann::ordered_json to_json(const TreeWalkerSnapshot& snapshot);
nlohmann::ordered_json to_json(const PoolHealthInfo& info);
nlohmann::ordered_json to_json(const CodingAgentHealthInfo& info);
nlohmann::ordered_json to_json(const DiskSpaceHealthInfo& info);
nlohmann::ordered_json to_json(const DisplayHealthInfo& info);
nlohmann::ordered_json to_json(const HealthCheckResponse& response);

}  // namespace glimmerbox::engine::server
