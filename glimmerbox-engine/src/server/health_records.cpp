#include "glimmerbox/engine/server/health_records.h"

#include "glimmerbox/base/json.h"

#include <cmath>

namespace glimmerbox::engine::server {

namespace {

using Json = nlohmann::ordered_json;

Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json number_or_null(const std::optional<double>& value) { return value ? number(*value) : Json(nullptr); }

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

template <class T>
void put_if(Json& object, const char* name, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, double>) {
    object[name] = number(*value);
  } else {
    object[name] = *value;
  }
}

}  // namespace

bool operator==(const HealthCheckResponse& a, const HealthCheckResponse& b) { return to_json(a) == to_json(b); }

Json to_json(const PipelineHealthInfo& p) {
  Json j = Json::object();
  j["uptime_secs"] = number(p.uptime_secs);
  j["frames_captured"] = p.frames_captured;
  j["frames_db_written"] = p.frames_db_written;
  j["frames_dropped"] = p.frames_dropped;
  j["frame_drop_rate"] = number(p.frame_drop_rate);
  j["capture_fps_actual"] = number(p.capture_fps_actual);
  j["avg_ocr_latency_ms"] = number(p.avg_ocr_latency_ms);
  j["avg_db_latency_ms"] = number(p.avg_db_latency_ms);
  j["ocr_queue_depth"] = p.ocr_queue_depth;
  j["video_queue_depth"] = p.video_queue_depth;
  j["time_to_first_frame_ms"] = number_or_null(p.time_to_first_frame_ms);
  j["pipeline_stall_count"] = p.pipeline_stall_count;
  j["ocr_cache_hit_rate"] = number(p.ocr_cache_hit_rate);
  put_if(j, "write_problem", p.write_problem);
  return j;
}

Json to_json(const AudioPipelineHealthInfo& a) {
  Json j = Json::object();
  j["uptime_secs"] = number(a.uptime_secs);
  j["chunks_sent"] = a.chunks_sent;
  j["chunks_channel_full"] = a.chunks_channel_full;
  j["stream_timeouts"] = a.stream_timeouts;
  j["vad_passed"] = a.vad_passed;
  j["vad_rejected"] = a.vad_rejected;
  j["vad_passthrough_rate"] = number(a.vad_passthrough_rate);
  j["avg_speech_ratio"] = number(a.avg_speech_ratio);
  j["transcriptions_completed"] = a.transcriptions_completed;
  j["transcriptions_empty"] = a.transcriptions_empty;
  j["transcription_errors"] = a.transcription_errors;
  j["db_inserted"] = a.db_inserted;
  j["total_words"] = a.total_words;
  j["words_per_minute"] = number(a.words_per_minute);
  put_if(j, "chunks_received", a.chunks_received);
  put_if(j, "process_errors", a.process_errors);
  put_if(j, "audio_level_rms", a.audio_level_rms);
  put_if(j, "audio_devices", a.audio_devices);
  put_if(j, "transcription_mode", a.transcription_mode);
  put_if(j, "transcription_paused", a.transcription_paused);
  put_if(j, "segments_deferred", a.segments_deferred);
  put_if(j, "segments_batch_processed", a.segments_batch_processed);
  put_if(j, "batch_paused_reason", a.batch_paused_reason);
  put_if(j, "meeting_detected", a.meeting_detected);
  put_if(j, "meeting_app", a.meeting_app);
  put_if(j, "speech_models_missing", a.speech_models_missing);
  put_if(j, "transcription_engine_status", a.transcription_engine_status);
  put_if(j, "chunks_dropped_disk_full", a.chunks_dropped_disk_full);
  put_if(j, "realtime_stream_failures", a.realtime_stream_failures);
  put_if(j, "realtime_stream_status", a.realtime_stream_status);
  put_if(j, "write_problem", a.write_problem);
  return j;
}

Json to_json(const TreeWalkerSnapshot& t) {
  Json j = Json::object();
  j["walks_total"] = t.walks_total;
  j["walks_stored"] = t.walks_stored;
  j["walks_deduped"] = t.walks_deduped;
  j["walks_empty"] = t.walks_empty;
  j["walks_error"] = t.walks_error;
  j["walks_truncated"] = t.walks_truncated;
  j["walks_truncated_timeout"] = t.walks_truncated_timeout;
  j["walks_truncated_max_nodes"] = t.walks_truncated_max_nodes;
  j["truncation_rate"] = number(t.truncation_rate);
  j["avg_walk_duration_ms"] = t.avg_walk_duration_ms;
  j["max_walk_duration_ms"] = t.max_walk_duration_ms;
  j["avg_nodes_per_walk"] = t.avg_nodes_per_walk;
  j["max_depth_reached"] = t.max_depth_reached;
  j["total_text_chars"] = t.total_text_chars;
  return j;
}

Json to_json(const PoolHealthInfo& p) {
  Json j = Json::object();
  j["read_pool_size"] = p.read_pool_size;
  j["read_pool_idle"] = p.read_pool_idle;
  j["write_pool_size"] = p.write_pool_size;
  j["write_pool_idle"] = p.write_pool_idle;
  return j;
}

Json to_json(const CodingAgentHealthInfo& a) {
  Json j = Json::object();
  j["state"] = a.state;
  j["package"] = a.package;
  j["error"] = text_or_null(a.error);
  j["reason"] = a.reason;
  return j;
}

Json to_json(const DiskSpaceHealthInfo& d) {
  Json j = Json::object();
  j["status"] = d.status;
  j["free_bytes"] = d.free_bytes ? Json(*d.free_bytes) : Json(nullptr);
  j["threshold_bytes"] = d.threshold_bytes;
  return j;
}

Json to_json(const DisplayHealthInfo& d) {
  Json j = Json::object();
  j["layer"] = d.layer;
  j["screen_access"] = d.screen_access;
  j["screen_access_message"] = text_or_null(d.screen_access_message);
  j["input_capture"] = d.input_capture;
  j["input_capture_reason"] = text_or_null(d.input_capture_reason);
  return j;
}

Json to_json(const HealthCheckResponse& r) {
  Json j = Json::object();
  j["status"] = r.status;
  j["status_code"] = r.status_code;
  j["last_frame_timestamp"] = text_or_null(r.last_frame_timestamp);
  j["last_audio_timestamp"] = text_or_null(r.last_audio_timestamp);
  j["frame_status"] = r.frame_status;
  j["audio_status"] = r.audio_status;
  j["message"] = r.message;
  j["verbose_instructions"] = text_or_null(r.verbose_instructions);
  j["device_status_details"] = text_or_null(r.device_status_details);
  if (r.monitors) j["monitors"] = *r.monitors;
  if (r.pipeline) j["pipeline"] = to_json(*r.pipeline);
  if (r.audio_pipeline) j["audio_pipeline"] = to_json(*r.audio_pipeline);
  if (r.accessibility) j["accessibility"] = to_json(*r.accessibility);
  if (r.pool_stats) j["pool_stats"] = to_json(*r.pool_stats);
  if (r.coding_agent) j["coding_agent"] = to_json(*r.coding_agent);
  if (r.disk) j["disk"] = to_json(*r.disk);
  if (r.display) j["display"] = to_json(*r.display);
  j["vision_db_write_stalled"] = r.vision_db_write_stalled;
  j["audio_db_write_stalled"] = r.audio_db_write_stalled;
  j["database_status"] = r.database_status;
  return j;
}

}  // namespace glimmerbox::engine::server
