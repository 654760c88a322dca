#include "glimmerbox/engine/server/health.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/pipes/pipe_manager.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/engine/server/local_time.h"

namespace glimmerbox::engine::server {

namespace {

const auto& health_log() {
  static const auto logger = base::logger("glimmerbox_engine::routes::health");
  return logger;
}
const auto& server_log() {
  static const auto logger = base::logger("server");
  return logger;
}

// Seconds from `then` to `now`; 0 when `then` lies after `now`.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The meeting source, or none when it takes longer than the limit or fails.
base::Task<std::optional<std::optional<std::string>>> bounded_meeting_source(std::shared_ptr<MeetingDetectorView> detector,
                                                                             std::chrono::milliseconds limit) {
  auto source = detector->meeting_source();
  auto timer = base::sleep_for(limit);
  auto first = base::first_of(std::move(source), std::move(timer));
  auto result = co_await std::move(first);
  if (result && result->index() == 0) co_return std::get<0>(std::move(*result));
  co_return std::nullopt;
}

struct DeviceActivity {
  std::string label;
  bool active = false;
  std::uint64_t last_activity = 0;
};

}  // namespace

std::string format_unix_seconds_z(std::uint64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::uint64_t HealthChecker::now_secs() const {
  const std::int64_t s = base::to_unix_seconds(clock_());
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

base::Task<std::shared_ptr<HealthChecker::Entry>> HealthChecker::current_entry(const ServerState& state) {
  const std::uint64_t second = now_secs();
  {
    std::lock_guard lock(cache_mutex_);
    if (cached_ && second <= cached_second_) co_return cached_;
  }
  HealthCheckResponse computed = co_await compute(state);
  auto entry = std::make_shared<Entry>(std::move(computed));
  {
    std::lock_guard lock(cache_mutex_);
    cached_second_ = second;
    cached_ = entry;
  }
  co_return entry;
}

base::Task<HealthCheckResponse> HealthChecker::check(const ServerState& state) {
  std::shared_ptr<Entry> entry = co_await current_entry(state);
  co_return entry->record;
}

base::Task<std::shared_ptr<const HealthChecker::AnswerTexts>> HealthChecker::check_texts(const ServerState& state) {
  std::shared_ptr<Entry> entry = co_await current_entry(state);
  std::lock_guard lock(entry->texts_mutex);
  if (!entry->texts) {
    const nlohmann::ordered_json json = to_json(entry->record);
    auto texts = std::make_shared<AnswerTexts>();
    texts->text = base::dump_json(json);
    if (auto local = local_json_text(json)) texts->local_text = std::make_shared<const std::string>(std::move(*local));
    entry->texts = std::move(texts);
  }
  co_return entry->texts;
}

base::Task<HealthCheckResponse> HealthChecker::compute(const ServerState& state) {
  // 1. Server uptime, from the start time of the state.
  const std::uint64_t now1 = now_secs();
  const std::int64_t server_uptime = static_cast<std::int64_t>(now1) - base::to_unix_seconds(state.start_time);

  // 2. Device activity. A device with no recorded activity falls back to the last audio of
  // any device; every device counts as active during the first 120 s of the server.
  AudioCaptureView& audio = *state.audio_manager;
  std::vector<DeviceActivity> devices;
  std::uint64_t latest_activity = 0;
  const std::uint64_t last_any_audio = audio.last_audio_activity_secs();
  for (const AudioDeviceId& device : audio.running_devices()) {
    DeviceActivity entry;
    entry.label = device.label();
    entry.last_activity = audio.device_last_activity(entry.label).value_or(last_any_audio);
    entry.active = since(now1, entry.last_activity) < 5 || server_uptime < 120;
    server_log()->debug("device status: {} {}", entry.label, entry.active);
    latest_activity = std::max(latest_activity, entry.last_activity);
    devices.push_back(std::move(entry));
  }
  bool audio_active = false;
  if (devices.empty()) {
    audio_active = server_uptime < 120 || since(now1, last_any_audio) < 5;
  } else {
    for (const auto& d : devices) audio_active = audio_active || d.active;
  }

  // 3. Snapshots; from here on one "now".
  const VisionMetricsSnapshot v = state.vision_metrics->snapshot();
  const AudioMetricsSnapshot a = state.audio_metrics->snapshot();
  const std::uint64_t now = now_secs();

  // Every snapshot, or every audio chunk, refused by its folder for one cause (a recordings
  // folder that is a link, read-only, ...): said at once with that cause, rather than a minute
  // later as a stall whose advice (permissions, a restart) cannot help.
  using WriteKind = core::RecordingWriteWatch::Kind;
  const auto write_problems = [&state](WriteKind kind, bool disabled) {
    return disabled || !state.recording_writes ? std::vector<std::string>{} : state.recording_writes->problems(kind);
  };
  const std::vector<std::string> screen_write_problems = write_problems(WriteKind::kScreen, state.vision_disabled);
  const std::vector<std::string> audio_write_problems = write_problems(WriteKind::kAudio, state.audio_disabled);
  const bool screen_write_failed = !screen_write_problems.empty();
  const bool audio_write_failed = !audio_write_problems.empty();

  // 4. Vision stall: capture is being attempted, but nothing reached the database for more
  // than a minute while the pipeline reports stalls or drops (not when the snapshots' folder
  // refuses them: that cause is known, and a restart would not help).
  const bool vision_stalled = !state.vision_disabled && !screen_write_failed && v.last_capture_attempt_ts != 0 &&
                              v.uptime_secs > 120 &&
                              v.last_db_write_ts != 0 && since(now, v.last_db_write_ts) > 60 &&
                              (v.pipeline_stall_count != 0 || v.frames_dropped != 0) &&
                              since(now, v.last_capture_attempt_ts) < 120;
  if (vision_stalled) {
    health_log()->warn(
        "health_check: vision DB writes stalled — user active (last capture {}s ago) but last DB write {}s ago "
        "(pipeline_stalls={} drops={})",
        since(now, v.last_capture_attempt_ts), since(now, v.last_db_write_ts), v.pipeline_stall_count, v.frames_dropped);
  }

  // 5. Audio stall: transcription ran within the last minute but nothing was written.
  const std::uint64_t audio_write_age = a.last_db_write_ts == 0 ? 0 : since(now, a.last_db_write_ts);
  const bool audio_stalled = audio_active && !state.audio_disabled && !audio_write_failed && a.uptime_secs > 120 &&
                             a.last_transcription_attempt_ts != 0 && since(now, a.last_transcription_attempt_ts) < 60 &&
                             (a.last_db_write_ts == 0 || since(now, a.last_db_write_ts) > 60);
  if (audio_stalled) {
    health_log()->warn(
        "health_check: audio DB writes stalled — transcription active but last DB write {}s ago (pool "
        "exhaustion/lock contention likely)",
        audio_write_age);
  }

  HealthCheckResponse r;
  // 6. Frame status; capture pauses on a locked screen, which is not a fault.
  // The X server going away is not a stall: capture resumes by itself when a display is back.
  const bool display_lost = !state.vision_disabled && state.screen->display_lost();
  r.display = state.screen->display_session();
  // The user refused to share the screen: said as such, and not a stall (nothing is retried).
  const bool screen_refused = !state.vision_disabled && r.display && r.display->screen_access == "refused";
  // The desktop's screen-cast portal is missing or failed (its backend stopped, it closed the
  // cast): said at once rather than a minute later as a stall; it is asked again by itself.
  const bool screen_unavailable = !state.vision_disabled && r.display && r.display->screen_access == "failed";
  if (state.vision_disabled) {
    r.frame_status = "disabled";
  } else if (display_lost) {
    r.frame_status = "display_lost";
  } else if (screen_refused) {
    r.frame_status = "permission_denied";
  } else if (screen_unavailable) {
    r.frame_status = "screen_unavailable";
  } else if (screen_write_failed) {
    r.frame_status = "write_failed";
  } else if (state.screen->screen_locked()) {
    r.frame_status = "ok";
  } else {
    const std::uint64_t t = std::max(v.last_db_write_ts, v.last_capture_attempt_ts);
    r.frame_status = t == 0 ? "not_started" : since(now, t) < 60 ? "ok" : "stale";
  }
  // 7. Audio status.
  if (state.audio_disabled) {
    r.audio_status = "disabled";
  } else if (audio_write_failed) {
    r.audio_status = "write_failed";
  } else if (a.uptime_secs > 120 && a.chunks_sent == 0) {
    r.audio_status = "not_started";
  } else if (audio_active) {
    r.audio_status = "ok";
  } else if (a.last_db_write_ts == 0) {
    r.audio_status = "not_started";
  } else if (since(now, a.last_db_write_ts) >= 60) {
    r.audio_status = "stale";
  } else {
    r.audio_status = "ok";
  }
  // Nothing records while the data folder's disk is nearly full: said as such, not as a stall
  // (a restart would not help).
  const bool disk_low = state.disk_space && state.disk_space->low();
  if (disk_low) {
    if (!state.vision_disabled) r.frame_status = "disk_full";
    if (!state.audio_disabled) r.audio_status = "disk_full";
  }
  // Without an open database (a vault locked when the engine started, or since) nothing is
  // recorded or found, whatever the pipelines say.
  const bool database_missing = !state.db || state.db->read_pool->is_closed();
  if (database_missing) r.database_status = "unavailable";
  // 8. Per-device details.
  if (!devices.empty()) {
    std::string details;
    for (const auto& d : devices) {
      if (!details.empty()) details += ", ";
      details += fmt::format("{}: {} (last activity: {}s ago)", d.label, d.active ? "active" : "inactive",
                             since(now, d.last_activity));
    }
    r.device_status_details = std::move(details);
  }
  // 9. Vision thresholds, warned about at most once a minute.
  bool vision_unhealthy = false;
  if (!state.vision_disabled && v.uptime_secs > 120) {
    vision_unhealthy = v.frame_drop_rate > 0.5 || v.avg_db_latency_ms > 10000 || vision_stalled;
    if (since(now, last_vision_threshold_check_secs_.load()) >= 60) {
      last_vision_threshold_check_secs_.store(now);
      if (v.frame_drop_rate > 0.5) {
        health_log()->warn("health_check: vision drop rate {:.1f}% exceeds 50% threshold", v.frame_drop_rate * 100);
      }
      if (v.avg_db_latency_ms > 10000) {
        health_log()->warn("health_check: vision avg DB latency {:.0f}ms exceeds 10s threshold", v.avg_db_latency_ms);
      }
    }
  }
  // 10. Audio health.
  bool audio_unhealthy = false;
  if (!state.audio_disabled && a.uptime_secs > 120) {
    if (a.chunks_channel_full > 0) {
      health_log()->warn("health_check: {} audio chunk(s) dropped (transcription engine too slow)",
                         a.chunks_channel_full);
    }
    audio_unhealthy = a.chunks_channel_full > 0 || audio_stalled;
  }
  // A device whose realtime stream gave up has no live transcripts: the audio system says so.
  std::vector<std::string> realtime_stopped;
  if (!state.audio_disabled) {
    for (const auto& [device, status] : state.audio_metrics->realtime_streams()) {
      if (status.stopped) realtime_stopped.push_back(fmt::format("realtime transcription of {} {}", device, status.text));
    }
    if (!realtime_stopped.empty()) audio_unhealthy = true;
  }
  // 11. Verdict.
  const auto fine = [](const std::string& s) { return s == "ok" || s == "disabled"; };
  if (fine(r.frame_status) && fine(r.audio_status) && !vision_unhealthy && !audio_unhealthy && !disk_low &&
      !database_missing) {
    r.status = "healthy";
    r.status_code = 200;
    r.message = "all systems are functioning normally.";
  } else {
    std::vector<std::string> systems;
    std::vector<std::string> details;
    std::string instructions;
    const auto failing = [](const std::string& s) { return s != "ok" && s != "disabled" && s != "disk_full"; };
    if (database_missing) {
      systems.emplace_back("database");
      details.emplace_back("database is not available — unlock the vault to record and search again");
      instructions += "The database is not available: the vault is locked. Unlock it to record and search again.\n";
    }
    if (disk_low) {
      systems.emplace_back("disk");
      details.push_back(fmt::format("disk nearly full: {} bytes free, below {} — recording paused until space is freed",
                                    state.disk_space->free_bytes().value_or(0), state.disk_space->threshold_bytes()));
      instructions +=
          "The disk that holds the data folder is nearly full. Free some space on it: recording resumes by itself.\n";
    }
    if (!fine(r.frame_status) || vision_unhealthy) {
      systems.emplace_back("vision");
      if (screen_refused) {
        instructions +=
            "Screen sharing was refused in the desktop's dialog. Stop and start recording to be asked again, and "
            "choose the screens to share.\n";
      } else if (screen_unavailable) {
        instructions +=
            "The desktop's screen-sharing portal is not working (xdg-desktop-portal and the portal backend of this "
            "desktop are needed). Recording resumes by itself once it answers again.\n";
      } else if (r.frame_status == "write_failed") {
        for (const std::string& problem : screen_write_problems) instructions += problem + "\n";
      } else if (failing(r.frame_status) || vision_unhealthy) {
        instructions += "Vision system is not working properly. Check if screen recording permissions are enabled.\n";
      }
    }
    if (!fine(r.audio_status) || audio_unhealthy) {
      systems.emplace_back("audio");
      if (r.audio_status == "write_failed") {
        // Said once when the screen's writes fail alike (one folder holds both).
        for (const std::string& problem : audio_write_problems) {
          if (instructions.find(problem) == std::string::npos) instructions += problem + "\n";
        }
      } else if (failing(r.audio_status) || audio_unhealthy) instructions +=
          "Audio system is not working properly. Check if microphone permissions are enabled and devices are "
          "connected. If audio chunks are being dropped, try switching to a smaller Whisper model or using cloud "
          "transcription.\n";
    }
    if (display_lost) details.emplace_back("display lost — capture resumes when an X server is back");
    if (r.frame_status == "write_failed") details.insert(details.end(), screen_write_problems.begin(), screen_write_problems.end());
    if (r.audio_status == "write_failed") {
      for (const std::string& problem : audio_write_problems) {
        if (std::find(details.begin(), details.end(), problem) == details.end()) details.push_back(problem);
      }
    }
    if (!state.vision_disabled && r.display && r.display->screen_access_message &&
        (r.display->screen_access == "refused" || r.display->screen_access == "failed")) {
      details.push_back(*r.display->screen_access_message);
    }
    if (vision_unhealthy) {
      if (v.frame_drop_rate > 0.5) details.push_back(fmt::format("high frame drop rate ({:.0f}%)", v.frame_drop_rate * 100));
      if (v.avg_db_latency_ms > 10000) details.push_back(fmt::format("high DB latency ({:.0f}ms)", v.avg_db_latency_ms));
      if (vision_stalled) {
        details.push_back(fmt::format(
            "vision DB writes stalled for {}s — capture running but data not saved (restart recommended)",
            since(now, v.last_db_write_ts)));
      }
    }
    if (audio_unhealthy) {
      if (a.chunks_channel_full > 0) {
        details.push_back(fmt::format("{} audio chunk(s) dropped — transcription too slow", a.chunks_channel_full));
      }
      if (audio_stalled) {
        details.push_back(fmt::format(
            "audio DB writes stalled for {}s — devices active but data not saved (restart recommended)", audio_write_age));
      }
      for (const std::string& stopped : realtime_stopped) details.push_back(stopped);
    }
    r.status = "degraded";
    r.status_code = 503;
    r.message = details.empty()
                    ? fmt::format("some systems are not healthy: {}", fmt::join(systems, ", "))
                    : fmt::format("some systems are not healthy: {} ({})", fmt::join(systems, ", "), fmt::join(details, ", "));
    r.verbose_instructions = std::move(instructions);
  }
  if (state.disk_space) {
    r.disk = DiskSpaceHealthInfo{disk_low ? "low" : "ok", state.disk_space->free_bytes(),
                                 state.disk_space->threshold_bytes()};
  }
  // 12-13. Monitors, vision counters, timestamps, walker counters.
  if (!state.vision_disabled) {
    auto monitors = state.screen->monitor_descriptions();
    if (!monitors.empty()) r.monitors = std::move(monitors);
    PipelineHealthInfo p;
    p.uptime_secs = v.uptime_secs;
    p.frames_captured = v.frames_captured;
    p.frames_db_written = v.frames_db_written;
    p.frames_dropped = v.frames_dropped;
    p.frame_drop_rate = v.frame_drop_rate;
    p.capture_fps_actual = v.capture_fps_actual;
    p.avg_ocr_latency_ms = v.avg_ocr_latency_ms;
    p.avg_db_latency_ms = v.avg_db_latency_ms;
    p.ocr_queue_depth = v.ocr_queue_depth;
    p.video_queue_depth = v.video_queue_depth;
    p.time_to_first_frame_ms = v.time_to_first_frame_ms;
    p.pipeline_stall_count = v.pipeline_stall_count;
    const std::uint64_t lookups = v.ocr_cache_hits + v.ocr_cache_misses;
    p.ocr_cache_hit_rate = lookups == 0 ? 0.0 : static_cast<double>(v.ocr_cache_hits) / static_cast<double>(lookups);
    if (screen_write_failed) p.write_problem = fmt::format("{}", fmt::join(screen_write_problems, " "));
    r.pipeline = p;
  }
  if (v.last_db_write_ts != 0) r.last_frame_timestamp = format_unix_seconds_z(v.last_db_write_ts);
  if (a.last_db_write_ts != 0) {
    r.last_audio_timestamp = format_unix_seconds_z(a.last_db_write_ts);
  } else if (latest_activity != 0) {
    r.last_audio_timestamp = format_unix_seconds_z(latest_activity);
  }
  if (auto walker = state.screen->tree_walker_snapshot(); walker && walker->walks_total > 0) r.accessibility = *walker;

  // 14. Audio counters; the meeting detector is asked only when audio runs, and its slow
  // answer is bounded so the check never hangs on the detector's lock.
  if (!state.audio_disabled) {
    AudioPipelineHealthInfo ap;
    ap.uptime_secs = a.uptime_secs;
    ap.chunks_sent = a.chunks_sent;
    ap.chunks_channel_full = a.chunks_channel_full;
    ap.stream_timeouts = a.stream_timeouts;
    ap.vad_passed = a.vad_passed;
    ap.vad_rejected = a.vad_rejected;
    ap.vad_passthrough_rate = a.vad_passthrough_rate;
    ap.avg_speech_ratio = a.avg_speech_ratio;
    ap.transcriptions_completed = a.transcriptions_completed;
    ap.transcriptions_empty = a.transcriptions_empty;
    ap.transcription_errors = a.transcription_errors;
    ap.db_inserted = a.db_inserted;
    ap.total_words = a.total_words;
    ap.words_per_minute = a.words_per_minute;
    ap.chunks_received = a.chunks_received;
    ap.process_errors = a.process_errors;
    ap.audio_level_rms = a.audio_level_rms;
    if (!devices.empty()) {
      std::vector<std::string> labels;
      for (const auto& d : devices) labels.push_back(d.label);
      ap.audio_devices = std::move(labels);
    }
    ap.transcription_mode = (a.segments_deferred != 0 || a.segments_batch_processed != 0) ? "batch" : "realtime";
    ap.transcription_paused = audio.transcription_paused();
    if (a.segments_deferred != 0) ap.segments_deferred = a.segments_deferred;
    if (a.chunks_dropped_disk_full != 0) ap.chunks_dropped_disk_full = a.chunks_dropped_disk_full;
    if (a.segments_batch_processed != 0) ap.segments_batch_processed = a.segments_batch_processed;
    if (auto detector = audio.meeting_detector()) {
      const bool in_meeting = detector->is_in_meeting();
      ap.meeting_detected = in_meeting;
      if (in_meeting) {
        auto bounded = bounded_meeting_source(detector, std::chrono::milliseconds(500));
        auto source = co_await std::move(bounded);
        if (source) {
          ap.meeting_app = std::move(*source);
        } else {
          health_log()->warn("health_check: meeting_detector lock timed out after 500ms");
        }
      }
    }
    ap.speech_models_missing = audio.speech_models_missing();
    ap.transcription_engine_status = audio.transcription_engine_status();
    if (const std::uint64_t failed = state.audio_metrics->realtime_stream_failures(); failed != 0) {
      ap.realtime_stream_failures = failed;
    }
    std::vector<std::string> realtime;
    for (const auto& [device, status] : state.audio_metrics->realtime_streams()) {
      realtime.push_back(fmt::format("{}: {}", device, status.text));
    }
    if (!realtime.empty()) ap.realtime_stream_status = fmt::format("{}", fmt::join(realtime, "; "));
    if (audio_write_failed) ap.write_problem = fmt::format("{}", fmt::join(audio_write_problems, " "));
    r.audio_pipeline = std::move(ap);
  }
  // 15. Pool counts; reading them never blocks.
  PoolHealthInfo pools;
  if (state.db) {
    pools.read_pool_size = static_cast<std::uint32_t>(state.db->read_pool->size());
    pools.read_pool_idle = static_cast<std::uint32_t>(state.db->read_pool->num_idle());
    pools.write_pool_size = static_cast<std::uint32_t>(state.db->write_pool->size());
    pools.write_pool_idle = static_cast<std::uint32_t>(state.db->write_pool->num_idle());
  }
  r.pool_stats = pools;
  // 16. The coding agent, so that a user whose pipes never run learns why.
  if (state.pipe_manager) {
    if (auto agent = state.pipe_manager->agent_status("pi")) {
      r.coding_agent = CodingAgentHealthInfo{std::string(agent->state_name()), agent->package, agent->error,
                                             agent->reason()};
    }
  }
  r.vision_db_write_stalled = vision_stalled;
  r.audio_db_write_stalled = audio_stalled;
  co_return r;
}

base::Task<HealthCheckResponse> health_check(std::shared_ptr<ServerState> state) {
  HealthCheckResponse response = co_await state->health->check(*state);
  co_return response;
}

base::Task<HttpResponse> health_handler(std::shared_ptr<ServerState> state, HttpRequest&) {
  std::shared_ptr<const HealthChecker::AnswerTexts> texts = co_await state->health->check_texts(*state);
  co_return prepared_json_answer(200, texts->text, texts->local_text);
}

}  // namespace glimmerbox::engine::server
