#include "glimmerbox/app/health_loop.h"

#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/interval.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {

HealthCheck fetch_engine_health(const std::string& url) {
  static base::HttpClient client;
  base::HttpRequest request;
  request.url = url;
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = std::chrono::seconds(5);
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  base::Result<base::HttpResponse> response = client.send(request);
  if (!response) {
    if (response.error().code == base::ErrorCode::kTimeout) {
      return std::unexpected("health check timeout, sidecar may not be running");
    }
    // libcurl's text for a connection that could not be made (refused, on loopback).
    if (response.error().message.find("Couldn't connect") != std::string::npos) {
      return std::unexpected("sidecar connection refused, it may not be running");
    }
    return std::unexpected("sidecar health check error: " + response.error().message);
  }
  base::Result<HealthCheckResponse> record = parse_health_response(response->body);
  if (!record) {
    const bool ok = response->status >= 200 && response->status < 300;
    return std::unexpected(std::string(ok ? "failed to parse sidecar response: "
                                          : "health check non-2xx with unparseable body: ") +
                           record.error().message);
  }
  return std::move(*record);
}

base::Task<void> run_health_loop(HealthLoopHooks hooks) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  base::Interval ticker(std::chrono::seconds(1));
  HealthTracker tracker;
  StallWatch watch(started);
  std::optional<TrayHealthStatus> applied;
  while (true) {
    auto tick = ticker.tick();
    co_await std::move(tick);
    std::optional<SettingsStore> settings;
    if (SettingsRead read = get_settings(); read && *read) settings = std::move(**read);
    std::string url = hooks.url;
    if (url.empty()) {
      std::optional<std::uint16_t> port = hooks.engine_port ? hooks.engine_port() : std::nullopt;
      if (!port) port = settings ? settings->recording.port : SettingsStore::defaults().recording.port;
      url = "http://localhost:" + std::to_string(*port) + "/health";
    }
    auto fetching = base::spawn_blocking([url] { return fetch_engine_health(url); });
    HealthCheck check = co_await std::move(fetching);
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    const EngineWish wish = hooks.engine_wish ? hooks.engine_wish() : EngineWish::kUnknown;
    const TrayHealthStatus status = tracker.next(check, get_tray_health_status(), elapsed, wish);
    std::vector<TrayDeviceHealth> devices;
    std::vector<std::string> speech;
    std::vector<std::string> recording;
    if (check) {
      devices = settings ? tray_devices(*check, settings->recording.use_all_monitors, settings->recording.monitor_ids)
                         : tray_devices(*check, true, {});
      speech = speech_status_lines(*check);
      recording = recording_problem_lines(*check);
    }
    publish_tray_health(status, std::move(devices), std::move(speech), std::move(recording));
    publish_tray_agent_problem(agent_problem_of(check));
    if (applied != status) {
      applied = status;
      if (hooks.apply_icon) hooks.apply_icon(status);
    }
    const bool notify = settings ? settings->show_restart_notifications : true;
    const std::uint64_t last_start = hooks.last_start_secs ? hooks.last_start_secs() : 0;
    for (StallWatch::Kind kind : watch.tick(check, status, last_start, notify, Clock::now())) {
      const bool sound_server = kind != StallWatch::Kind::kAudio || !hooks.sound_server || hooks.sound_server();
      if (hooks.show_notification) hooks.show_notification(capture_stall_notification(kind, sound_server));
    }
  }
}

}  // namespace glimmerbox::app
