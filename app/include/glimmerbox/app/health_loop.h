#pragma once
// The shell's health loop: once a second it asks the engine for its health, publishes the tray
// snapshot, switches the tray icon between its normal and failed pictures when the status
// changes, and runs the capture-stall watch, which may show a restart notification. It asks the
// engine the application runs, on its port, else the port the settings name at that moment (an
// engine of another process), and never starts or stops the engine.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/app/engine_health.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::app {

// One GET of `url` with no-cache headers and a 5 s time-out: the record, or the failure text.
[[nodiscard]] HealthCheck fetch_engine_health(const std::string& url);

struct HealthLoopHooks {
  // The health address; empty: /health on localhost at the port of the engine this application
  // runs (engine_port), else at the port of the current settings.
  std::string url;
  // The port of the engine the application runs (EngineHost::running_port), none while it runs
  // none: the tray follows the engine that really records, whatever the settings say meanwhile
  // (a port being typed into the settings, a change not yet applied by a restart).
  std::function<std::optional<std::uint16_t>()> engine_port;
  // Called when the status text changes (on the loop's task; hand GUI work to the main thread).
  std::function<void(TrayHealthStatus)> apply_icon;
  // Shows a capture-stall notification (the payload of capture_stall_notification).
  std::function<void(const std::string& payload)> show_notification;
  std::function<std::uint64_t()> last_start_secs;
  // What the engine host was last asked for (EngineHost::stop_asked_last); unset: unknown.
  std::function<EngineWish()> engine_wish;
  // Asked when audio stalled: without a sound server the notification says so.
  std::function<bool()> sound_server = sound_server_present;
};

// Runs until cancelled.
base::Task<void> run_health_loop(HealthLoopHooks hooks);

}  // namespace glimmerbox::app
