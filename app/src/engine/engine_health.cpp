#include "glimmerbox/app/engine_health.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <regex>
#include <shared_mutex>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/core/agents/agent_status.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kEngineHealthLogTarget = "brindlewood::health";
constexpr std::uint32_t kFailuresTolerated = 30;   // the 30th failure in a row shows "error"
constexpr std::uint32_t kBadRecordsTolerated = 10;  // the 10th bad record in a row shows "unhealthy"
constexpr std::uint64_t kStartupWindowSecs = 30;
constexpr std::uint32_t kStaleChecksToNotify = 30;
constexpr auto kQuietPeriod = std::chrono::seconds(300);

void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

struct SnapshotCell {
  std::shared_mutex mutex;
  TrayHealthSnapshot snapshot;
};

SnapshotCell& snapshot_cell() {
  static SnapshotCell cell;
  return cell;
}

void erase_all(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// "12s ago)" -> 12; anything that is not a plain number (one leading '+' allowed) gives 0.
std::uint64_t activity_seconds(std::string_view rest) {
  constexpr std::string_view kMarker = "last activity: ";
  const std::size_t at = rest.find(kMarker);
  if (at == std::string_view::npos) return 0;
  std::string_view text = rest.substr(at + kMarker.size());
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  while (text.ends_with("s ago")) text.remove_suffix(5);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The key of a monitor id: its text after the first '_', cut before the next '_'.
std::string_view monitor_id_key(std::string_view id) {
  const std::size_t first = id.find('_');
  if (first == std::string_view::npos) return id;
  std::string_view key = id.substr(first + 1);
  return key.substr(0, key.find('_'));
}

bool is_stale(const std::optional<std::string>& status) {
  return status && (*status == "stale" || *status == "not_started");
}

bool quiet(std::optional<StallWatch::Clock::time_point> since, StallWatch::Clock::time_point now) {
  return since && now - *since < kQuietPeriod;
}

}  // namespace

base::Result<HealthCheckResponse> parse_health_response(std::string_view body) {
  base::Result<base::JsonDocument> document = base::parse_json_strict(body);
  if (!document) return base::fail(std::move(document.error()));
  // Every other member may be missing; `status` alone is required.
  if (document->value().is_object() && !document->value().contains("status")) {
    return base::fail(base::ErrorCode::kInvalidInput, base::json_missing_field("status"));
  }
  return base::read_json<HealthCheckResponse>(*document);
}

std::string_view tray_status_text(TrayHealthStatus status) {
  switch (status) {
    case TrayHealthStatus::kStarting: return "starting";
    case TrayHealthStatus::kHealthy: return "healthy";
    case TrayHealthStatus::kError: return "error";
    case TrayHealthStatus::kUnhealthy: return "unhealthy";
  }
  return "starting";
}

TrayHealthSnapshot get_tray_health_snapshot() {
  SnapshotCell& cell = snapshot_cell();
  std::shared_lock lock(cell.mutex);
  return cell.snapshot;
}

TrayHealthStatus get_tray_health_status() {
  SnapshotCell& cell = snapshot_cell();
  std::shared_lock lock(cell.mutex);
  return cell.snapshot.status;
}

void publish_tray_health(TrayHealthStatus status, std::vector<TrayDeviceHealth> devices,
                         std::vector<std::string> speech, std::vector<std::string> recording) {
  SnapshotCell& cell = snapshot_cell();
  std::unique_lock lock(cell.mutex);
  cell.snapshot.status = status;
  cell.snapshot.devices = std::move(devices);
  cell.snapshot.speech = std::move(speech);
  cell.snapshot.recording = std::move(recording);
}

std::vector<std::string> recording_problem_lines(const HealthCheckResponse& record) {
  std::vector<std::string> lines;
  const auto add = [&lines](const std::optional<std::string>& said) {
    if (said && !said->empty() && std::find(lines.begin(), lines.end(), *said) == lines.end()) lines.push_back(*said);
  };
  if (record.pipeline) add(record.pipeline->write_problem);
  if (record.audio_pipeline) add(record.audio_pipeline->write_problem);
  return lines;
}

std::vector<std::string> speech_status_lines(const HealthCheckResponse& record) {
  std::vector<std::string> lines;
  if (!record.audio_pipeline) return lines;
  const AudioPipelineInfo& audio = *record.audio_pipeline;
  // A tray item is a label, not a report: the models' addresses and the download's error are
  // shown in the settings (Recording), the engine's own words here only as far as their state.
  if (audio.speech_models_missing) lines.emplace_back("Speaker models missing: speech is kept without speakers");
  if (audio.transcription_engine_status && *audio.transcription_engine_status != "ready") {
    const std::string& status = *audio.transcription_engine_status;
    std::string label = "Speech engine not ready";
    if (status.starts_with("loading")) {
      label = "Speech engine loading";
    } else if (status.starts_with("downloading")) {
      label = "Speech engine: downloading its model";
      static const std::regex percent(R"((\d{1,3})(?:\.\d+)?\s*%)");
      if (std::smatch m; std::regex_search(status, m, percent)) label += " (" + m[1].str() + " %)";
    } else if (status.starts_with("failed") || status.find("retry") != std::string::npos) {
      label = "Speech engine unavailable, retrying";
    }
    lines.push_back(std::move(label));
  }
  return lines;
}

void publish_tray_agent_problem(std::string problem) {
  SnapshotCell& cell = snapshot_cell();
  std::unique_lock lock(cell.mutex);
  cell.snapshot.agent_problem = std::move(problem);
}

std::string agent_problem_of(const HealthCheck& check) {
  if (!check || !check->coding_agent || check->coding_agent->state == "installed") return {};
  // A few words: the sentence and the registry's detail are in Settings -> AI.
  core::agents::AgentStatus status;
  status.state = core::agents::agent_state_from_name(check->coding_agent->state);
  return status.short_label();
}

std::vector<TrayDeviceHealth> parse_audio_devices(std::string_view details) {
  std::vector<TrayDeviceHealth> devices;
  constexpr std::string_view kSeparator = ", ";
  while (true) {
    const std::size_t end = details.find(kSeparator);
    const std::string_view part = details.substr(0, end);
    const std::size_t colon = part.find(": ");
    if (colon != std::string_view::npos) {
      const std::string_view head = part.substr(0, colon);
      const std::string_view rest = part.substr(colon + 2);
      TrayDeviceHealth device;
      device.active = rest.starts_with("active");
      device.last_activity_secs = activity_seconds(rest);
      device.kind = head.find("(input)") != std::string_view::npos    ? TrayDeviceKind::kInput
                    : head.find("(output)") != std::string_view::npos ? TrayDeviceKind::kOutput
                                                                      : TrayDeviceKind::kInput;
      std::string name(head);
      erase_all(name, "(input)");
      erase_all(name, "(output)");
      device.name = std::string(base::trim(name));
      devices.push_back(std::move(device));
    }
    if (end == std::string_view::npos) break;
    details.remove_prefix(end + kSeparator.size());
  }
  return devices;
}

std::vector<TrayDeviceHealth> tray_devices(const HealthCheckResponse& record, bool use_all_monitors,
                                           const std::vector<std::string>& monitor_ids) {
  std::vector<TrayDeviceHealth> devices;
  const bool select = !use_all_monitors && !monitor_ids.empty() &&
                      !(monitor_ids.size() == 1 && monitor_ids.front() == "default");
  for (const std::string& monitor : record.monitors.value_or(std::vector<std::string>{})) {
    if (select) {
      const std::string_view key = std::string_view(monitor).substr(0, monitor.find(" ("));
      bool wanted = false;
      for (const std::string& id : monitor_ids) wanted = wanted || monitor_id_key(id) == key;
      if (!wanted) continue;
    }
    devices.push_back(TrayDeviceHealth{.name = monitor,
                                       .last_activity_secs = 0,
                                       .active = record.frame_status == "ok",
                                       .kind = TrayDeviceKind::kMonitor});
  }
  if (record.device_status_details) {
    for (TrayDeviceHealth& device : parse_audio_devices(*record.device_status_details)) {
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

TrayHealthStatus HealthTracker::next(const HealthCheck& check, TrayHealthStatus current, std::uint64_t elapsed,
                                     EngineWish wish) {
  if (!check) {
    saturating_increment(consecutive_failures_);
    // Nothing answers because it was stopped: no failure to ride out.
    if (wish == EngineWish::kStopped) return TrayHealthStatus::kError;
    if (elapsed < kStartupWindowSecs && !ever_connected_) return TrayHealthStatus::kStarting;
    return consecutive_failures_ < kFailuresTolerated && current == TrayHealthStatus::kHealthy
               ? TrayHealthStatus::kHealthy
               : TrayHealthStatus::kError;
  }
  ever_connected_ = true;
  consecutive_failures_ = 0;
  if (!check->is_bad()) {
    consecutive_unhealthy_ = 0;
    return TrayHealthStatus::kHealthy;
  }
  saturating_increment(consecutive_unhealthy_);
  return consecutive_unhealthy_ >= kBadRecordsTolerated ? TrayHealthStatus::kUnhealthy : current;
}

std::vector<StallWatch::Kind> StallWatch::tick(const HealthCheck& check, TrayHealthStatus status,
                                               std::uint64_t last_start_secs, bool notifications_on,
                                               Clock::time_point now) {
  auto log = base::logger(kEngineHealthLogTarget);
  // An engine restart starts a grace period; the first start seen is taken silently.
  if (last_start_secs != 0 && last_start_secs != seen_start_secs_) {
    if (seen_start_secs_ != 0) {
      log->info("detected restart (spawn epoch {} → {}), activating {}s stall detection grace", seen_start_secs_,
                last_start_secs, kQuietPeriod.count());
      grace_started_at_ = now;
      audio_stale_ = 0;
      vision_stale_ = 0;
    }
    seen_start_secs_ = last_start_secs;
  }
  // The start-up window includes its last second: at most 300 s since the loop started.
  const bool starting_up = now - loop_started_at_ <= kQuietPeriod;
  if (status != TrayHealthStatus::kHealthy || starting_up || quiet(grace_started_at_, now)) {
    audio_stale_ = 0;
    vision_stale_ = 0;
    return {};
  }
  if (!check) return {};  // a failed check that left the status healthy: counts stay
  const HealthCheckResponse& record = *check;

  const bool audio_paused = record.audio_pipeline && (record.audio_pipeline->transcription_paused.value_or(false) ||
                                                      record.audio_pipeline->meeting_detected.value_or(false));
  const bool audio_stale = is_stale(record.audio_status) || record.audio_db_write_stalled;
  if (audio_stale && !audio_paused) {
    saturating_increment(audio_stale_);
  } else {
    if (audio_stale_ >= kStaleChecksToNotify) log->info("audio capture recovered after {} stale checks", audio_stale_);
    audio_stale_ = 0;
  }
  vision_stall_is_db_ = record.vision_db_write_stalled;
  if (is_stale(record.frame_status) || record.vision_db_write_stalled) {
    saturating_increment(vision_stale_);
  } else {
    if (vision_stale_ >= kStaleChecksToNotify) log->info("vision capture recovered after {} stale checks", vision_stale_);
    vision_stale_ = 0;
  }

  std::vector<Kind> notices;
  if (!notifications_on) return notices;
  if (audio_stale_ == kStaleChecksToNotify && !quiet(last_audio_notice_at_, now)) {
    log->warn("audio capture stalled for {}s, showing restart notification", kStaleChecksToNotify);
    last_audio_notice_at_ = now;
    grace_started_at_ = now;
    notices.push_back(Kind::kAudio);
  }
  if (vision_stale_ == kStaleChecksToNotify && !quiet(last_vision_notice_at_, now)) {
    log->warn("vision {} for {}s, showing restart notification", vision_stall_is_db_ ? "db write stall" : "capture stall",
              kStaleChecksToNotify);
    last_vision_notice_at_ = now;
    grace_started_at_ = now;
    notices.push_back(Kind::kScreen);
  }
  return notices;
}

std::string capture_stall_notification(StallWatch::Kind kind, bool sound_server) {
  const std::string name = kind == StallWatch::Kind::kAudio ? "audio" : "screen";
  if (kind == StallWatch::Kind::kAudio && !sound_server) {
    nlohmann::ordered_json payload = {
        {"id", "capture_stall_audio"},
        {"type", "no_sound_server"},
        {"title", "no sound server"},
        {"body",
         "this machine has no sound server (PulseAudio or PipeWire), so no audio is recorded. start one, or turn audio "
         "off in Settings > Recording."},
        {"actions",
         nlohmann::ordered_json::array({{{"label", "SETTINGS"}, {"action", "open_recording_settings"}, {"primary", true}}})},
        {"autoDismissMs", 30000},
    };
    return base::dump_json(payload);
  }
  nlohmann::ordered_json payload = {
      {"id", "capture_stall_" + name},
      {"type", "capture_stall"},
      {"title", name + " recording stopped"},
      {"body", name + " capture appears to have stopped. you can restart to fix this."},
      {"actions", nlohmann::ordered_json::array({{{"label", "RESTART"}, {"action", "restart_recording"}, {"primary", true}}})},
      {"autoDismissMs", 30000},
  };
  return base::dump_json(payload);
}

bool sound_server_present() {
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && *server != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime != nullptr && *runtime != '\0' ? runtime : "/run/user/" + std::to_string(::getuid());
  const std::string path = dir + "/pulse/native";
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return reached;
}

}  // namespace glimmerbox::app
