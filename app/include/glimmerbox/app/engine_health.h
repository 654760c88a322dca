#pragma once
// What the shell knows of the recording engine's health: the engine's /health answer as the
// shell reads it, the tray's snapshot (status and capture devices), and the two pieces of
// bookkeeping the health loop runs on every answer: the status tracker and the capture-stall
// watch. Everything here is plain data and arithmetic on it; the loop itself (health_loop.h)
// does the requests, the waiting and the tray and notification side effects.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::app {

struct AudioPipelineInfo {
  double uptime_secs = 0;
  std::uint64_t chunks_sent = 0;
  std::optional<bool> transcription_paused;
  std::optional<bool> meeting_detected;
  std::optional<std::string> speech_models_missing;
  std::optional<std::string> transcription_engine_status;
  std::optional<std::string> write_problem;  // why audio chunks cannot be saved

  static constexpr bool json_missing_uses_default = true;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("uptime_secs", &AudioPipelineInfo::uptime_secs),
      base::json_field("chunks_sent", &AudioPipelineInfo::chunks_sent),
      base::json_field("transcription_paused", &AudioPipelineInfo::transcription_paused),
      base::json_field("meeting_detected", &AudioPipelineInfo::meeting_detected),
      base::json_field("speech_models_missing", &AudioPipelineInfo::speech_models_missing),
      base::json_field("transcription_engine_status", &AudioPipelineInfo::transcription_engine_status),
      base::json_field("write_problem", &AudioPipelineInfo::write_problem));
};

// The screen pipeline as the shell reads it: why snapshots cannot be saved, when they cannot.
struct PipelineInfo {
  std::optional<std::string> write_problem;
  static constexpr bool json_missing_uses_default = true;
  static constexpr auto json_fields = std::make_tuple(base::json_field("write_problem", &PipelineInfo::write_problem));
};

// The coding agent as the engine reports it: its state and, when it cannot run, why.
struct CodingAgentInfo {
  std::string state;   // "not_installed", "installing", "installed", "failed"
  std::string reason;  // empty when installed
  static constexpr bool json_missing_uses_default = true;
  static constexpr auto json_fields = std::make_tuple(base::json_field("state", &CodingAgentInfo::state),
                                                      base::json_field("reason", &CodingAgentInfo::reason));
};

// The engine's health answer, looser than the engine's own record: unknown keys are skipped,
// everything but `status` may be missing. A key given twice, a value of the wrong type (null
// included, for the two booleans) or a missing `status` rejects the whole answer.
struct HealthCheckResponse {
  std::string status;
  std::optional<std::int64_t> status_code;
  std::optional<std::string> last_frame_timestamp;
  std::optional<std::string> last_audio_timestamp;
  std::optional<std::string> last_ui_timestamp;
  std::optional<std::string> frame_status;
  std::optional<std::string> audio_status;
  std::optional<std::string> ui_status;
  std::optional<std::string> message;
  std::optional<std::string> verbose_instructions;
  std::optional<std::string> device_status_details;  // "name (input): active (last activity: 3s ago), ..."
  std::optional<std::vector<std::string>> monitors;  // "Display 1 (1920x1080)"
  std::optional<PipelineInfo> pipeline;
  std::optional<AudioPipelineInfo> audio_pipeline;
  std::optional<CodingAgentInfo> coding_agent;
  bool vision_db_write_stalled = false;
  bool audio_db_write_stalled = false;

  static constexpr bool json_missing_uses_default = true;
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("status", &HealthCheckResponse::status),
      base::json_field("status_code", &HealthCheckResponse::status_code),
      base::json_field("last_frame_timestamp", &HealthCheckResponse::last_frame_timestamp),
      base::json_field("last_audio_timestamp", &HealthCheckResponse::last_audio_timestamp),
      base::json_field("last_ui_timestamp", &HealthCheckResponse::last_ui_timestamp),
      base::json_field("frame_status", &HealthCheckResponse::frame_status),
      base::json_field("audio_status", &HealthCheckResponse::audio_status),
      base::json_field("ui_status", &HealthCheckResponse::ui_status),
      base::json_field("message", &HealthCheckResponse::message),
      base::json_field("verbose_instructions", &HealthCheckResponse::verbose_instructions),
      base::json_field("device_status_details", &HealthCheckResponse::device_status_details),
      base::json_field("monitors", &HealthCheckResponse::monitors),
      base::json_field("pipeline", &HealthCheckResponse::pipeline),
      base::json_field("audio_pipeline", &HealthCheckResponse::audio_pipeline),
      base::json_field("coding_agent", &HealthCheckResponse::coding_agent),
      base::json_field("vision_db_write_stalled", &HealthCheckResponse::vision_db_write_stalled),
      base::json_field("audio_db_write_stalled", &HealthCheckResponse::audio_db_write_stalled));

  // "unhealthy" and "error"; every other text (also "degraded") is good.
  [[nodiscard]] bool is_bad() const { return status == "unhealthy" || status == "error"; }
};

// Reads a /health body; the error is the JSON reader's message.
[[nodiscard]] base::Result<HealthCheckResponse> parse_health_response(std::string_view body);

// One health check: the record, or why there is none ("health check timeout, sidecar may not be
// running", "sidecar connection refused, it may not be running", ...). A non-2xx answer whose
// body reads as a record counts as a record (the engine answers 503 when degraded).
using HealthCheck = std::expected<HealthCheckResponse, std::string>;

// ---- The tray's snapshot.

enum class TrayHealthStatus : std::uint8_t { kStarting = 0, kHealthy = 1, kError = 2, kUnhealthy = 3 };
// "starting", "healthy", "error", "unhealthy"
[[nodiscard]] std::string_view tray_status_text(TrayHealthStatus status);

enum class TrayDeviceKind : std::uint8_t { kMonitor = 0, kInput = 1, kOutput = 2 };

struct TrayDeviceHealth {
  std::string name;
  std::uint64_t last_activity_secs = 0;
  bool active = false;
  TrayDeviceKind kind = TrayDeviceKind::kMonitor;
  friend bool operator==(const TrayDeviceHealth&, const TrayDeviceHealth&) = default;
};

struct TrayHealthSnapshot {
  std::vector<TrayDeviceHealth> devices;  // monitors first, then audio devices
  TrayHealthStatus status = TrayHealthStatus::kStarting;
  std::string agent_problem;  // why pipes and the chat cannot run; empty when they can
  std::vector<std::string> speech;  // what speech-to-text is waiting for (speech_status_lines)
  std::vector<std::string> recording;  // why recordings cannot be saved (recording_problem_lines)
};

// The lines that tell the user why speech is not (fully) transcribed yet: the speech models
// still missing, and the chosen engine while it is not ready ("Speech engine: downloading
// ggml-tiny.bin: 40% ..."). None when all is ready.
[[nodiscard]] std::vector<std::string> speech_status_lines(const HealthCheckResponse& record);

// The engine's sentences on why snapshots or audio chunks cannot be saved (a recordings folder
// that is a link, read-only, ...), each once: the screen's, then the audio's when it differs.
// None while they are saved.
[[nodiscard]] std::vector<std::string> recording_problem_lines(const HealthCheckResponse& record);

// The process's one snapshot: copies out, and a publication that replaces status and devices
// together. Thread-safe; no caller waits for anything while holding its lock.
[[nodiscard]] TrayHealthSnapshot get_tray_health_snapshot();
[[nodiscard]] TrayHealthStatus get_tray_health_status();
void publish_tray_health(TrayHealthStatus status, std::vector<TrayDeviceHealth> devices,
                         std::vector<std::string> speech = {}, std::vector<std::string> recording = {});
// Why the coding agent cannot run, from the latest health answer (empty: it can, or unknown).
void publish_tray_agent_problem(std::string problem);
// That text for a health answer: the agent's reason unless it is installed.
[[nodiscard]] std::string agent_problem_of(const HealthCheck& check);

// The audio entries of `device_status_details` (the format has no escaping: a name holding ", "
// or ": " is cut there).
[[nodiscard]] std::vector<TrayDeviceHealth> parse_audio_devices(std::string_view details);
// Monitors of the record, then its audio devices; monitors are dropped that match none of
// `monitor_ids` when the selection applies (use_all_monitors false, ids neither empty nor
// exactly ["default"]). An id "a_Display 2_b" selects the monitor named "Display 2 (...)".
[[nodiscard]] std::vector<TrayDeviceHealth> tray_devices(const HealthCheckResponse& record, bool use_all_monitors,
                                                         const std::vector<std::string>& monitor_ids);

// What the engine host was last asked for, as the health loop reads it: nothing said (the
// engine may be another process's), or a stop (the tray then says stopped as soon as the engine
// no longer answers, instead of after 30 failed checks).
enum class EngineWish : std::uint8_t { kUnknown, kStopped };

// The status rules of the health loop: a failed check keeps "starting" for the first 30 s
// until the engine was reached once, keeps "healthy" for 29 failures in a row, else "error";
// a failed check after a stop asked for gives "error" at once;
// the 10th bad record in a row gives "unhealthy" (earlier ones keep the status); any other
// record gives "healthy". Single-threaded (the loop's own state).
class HealthTracker {
 public:
  // `current` is the status published by the previous tick; `elapsed` the whole seconds since
  // the loop started.
  [[nodiscard]] TrayHealthStatus next(const HealthCheck& check, TrayHealthStatus current, std::uint64_t elapsed,
                                      EngineWish wish = EngineWish::kUnknown);

 private:
  std::uint32_t consecutive_failures_ = 0;
  std::uint32_t consecutive_unhealthy_ = 0;
  bool ever_connected_ = false;
};

// Notices capture that stopped while the engine still answers: 30 healthy ticks in a row with
// stale audio or screen capture give a restart notification of that kind. Nothing is counted
// for 300 s after the loop started, after a detected engine restart and after a notification;
// a kind is not notified twice within 300 s. Single-threaded.
class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { kAudio, kScreen };

  explicit StallWatch(Clock::time_point loop_started_at) : loop_started_at_(loop_started_at) {}

  // One tick: `last_start_secs` the engine host's last start (0: none), `notifications_on` the
  // user's setting. Returns the notifications to show now, audio first.
  [[nodiscard]] std::vector<Kind> tick(const HealthCheck& check, TrayHealthStatus status, std::uint64_t last_start_secs,
                                       bool notifications_on, Clock::time_point now);

  [[nodiscard]] std::uint32_t audio_stale_checks() const { return audio_stale_; }
  [[nodiscard]] std::uint32_t vision_stale_checks() const { return vision_stale_; }

 private:
  Clock::time_point loop_started_at_;
  std::uint64_t seen_start_secs_ = 0;
  std::optional<Clock::time_point> grace_started_at_;
  std::uint32_t audio_stale_ = 0;
  std::uint32_t vision_stale_ = 0;
  bool vision_stall_is_db_ = false;
  std::optional<Clock::time_point> last_audio_notice_at_;
  std::optional<Clock::time_point> last_vision_notice_at_;
};

// The compact JSON payload of a capture-stall notification for the notification panel. Audio
// that stalled because the machine has no sound server is said as that (a restart cannot help):
// type "no_sound_server", with the way to the recording settings instead of a restart.
[[nodiscard]] std::string capture_stall_notification(StallWatch::Kind kind, bool sound_server = true);

// Whether a PulseAudio-protocol sound server (PulseAudio, PipeWire's) is there to record from:
// PULSE_SERVER names one, or the user's runtime folder's pulse/native socket takes a connection.
[[nodiscard]] bool sound_server_present();

}  // namespace glimmerbox::app
