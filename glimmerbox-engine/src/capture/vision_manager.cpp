#include "glimmerbox/engine/capture/vision_manager.h"

#include <set>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/screen/monitors.h"

namespace glimmerbox::engine::capture {
namespace {

auto manager_log() { return base::logger("glimmerbox_engine::vision_manager::manager"); }
auto watcher_log() { return base::logger("glimmerbox_engine::vision_manager::monitor_watcher"); }
auto task_log() { return base::logger("brindlewood::embedded_server"); }

constexpr const char* kPermissionDenied =
    "Screen recording permission denied. Vision capture is disabled. Grant access in System Settings > Privacy & "
    "Security > Screen Recording";

// The stable identifier without its last "_" part (the position).
std::string_view short_form(std::string_view id) {
  const auto cut = id.rfind('_');
  return cut == std::string_view::npos ? id : id.substr(0, cut);
}

// The process-wide watcher slot: at most one watcher runs, whichever manager started it.
struct WatcherSlot {
  std::mutex mutex;
  std::optional<base::TaskHandle> handle;
};
WatcherSlot& watcher_slot() {
  static WatcherSlot slot;
  return slot;
}

// The body of one monitor's capture task.
base::Task<void> run_monitor_capture(MonitorCaptureInputs inputs) {
  const std::uint32_t id = inputs.context.monitor.id;
  co_await run_event_driven_capture(std::move(inputs));
  manager_log()->info("Event-driven capture for monitor {} exited", id);
}

}  // namespace

bool should_record_monitor(const VisionManagerOptions& options, const screen::MonitorData& monitor) {
  if (options.use_all_monitors || options.monitor_ids.empty()) return true;
  if (options.monitor_ids.size() == 1 && options.monitor_ids.front() == "default") return monitor.is_primary;
  const std::string stable = screen::monitor_stable_id(monitor);
  for (const std::string& entry : options.monitor_ids) {
    if (entry == stable || short_form(entry) == short_form(stable)) return true;
  }
  return false;
}

std::shared_ptr<VisionManager> VisionManager::create(VisionManagerOptions options,
                                                     std::shared_ptr<db::DatabaseManager> db, base::Runtime& runtime,
                                                     CapturePlatform platform) {
  return std::make_shared<VisionManager>(std::move(options), std::move(db), runtime, std::move(platform));
}

VisionManager::VisionManager(VisionManagerOptions options, std::shared_ptr<db::DatabaseManager> db,
                             base::Runtime& runtime, CapturePlatform platform)
    : options_(std::move(options)), db_(std::move(db)), runtime_(runtime), platform_(std::move(platform)) {
  if (!options_.metrics) options_.metrics = screen::VisionPipelineMetrics::create();
  if (!options_.activity_feed) options_.activity_feed = screen::ActivityFeed::create();
  if (!options_.trigger_sender) options_.trigger_sender.emplace(kTriggerChannelCapacity);
  snapshot_writer_ = std::make_shared<const screen::SnapshotWriter>(std::filesystem::path(options_.data_dir) / "data", 80,
                                                                options_.write_watch);
  if (platform_.accessibility) walks_ = std::make_shared<FocusedWindowWalks>(platform_.accessibility);
}

bool VisionManager::is_monitor_allowed(const screen::MonitorData& monitor) const {
  return should_record_monitor(options_, monitor);
}

VisionManager::Status VisionManager::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::vector<std::uint32_t> VisionManager::recording_monitors() const {
  std::lock_guard lock(tasks_mutex_);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, handle] : recording_tasks_) ids.push_back(id);
  return ids;
}

base::Task<base::Result<void>> VisionManager::start() {
  {
    std::lock_guard lock(status_mutex_);
    if (status_ == Status::kRunning) {
      manager_log()->debug("VisionManager already running");
      co_return base::Result<void>{};
    }
    manager_log()->info("Starting VisionManager");
    status_ = Status::kRunning;
  }
  const std::vector<screen::MonitorHandle> monitors = co_await screen::list_monitors(platform_.screen);
  for (const screen::MonitorHandle& monitor : monitors) {
    if (!is_monitor_allowed(*monitor.data)) {
      manager_log()->info("Skipping monitor {} ({}) — not in allowed list", monitor.id,
                          screen::monitor_stable_id(*monitor.data));
      continue;
    }
    auto started = co_await start_monitor(monitor.id);
    if (!started) manager_log()->warn("Failed to start recording on monitor {}: {}", monitor.id, started.error().message);
  }
  co_return base::Result<void>{};
}

base::Task<base::Result<void>> VisionManager::shutdown() {
  manager_log()->info("Shutting down VisionManager");
  co_return co_await stop();
}

base::Task<base::Result<void>> VisionManager::stop() {
  {
    std::lock_guard lock(status_mutex_);
    if (status_ == Status::kStopped) {
      manager_log()->debug("VisionManager already stopped");
      co_return base::Result<void>{};
    }
    manager_log()->info("Stopping VisionManager");
    status_ = Status::kStopping;
  }
  for (std::uint32_t id : recording_monitors()) (void)co_await stop_monitor(id);
  {
    std::lock_guard lock(status_mutex_);
    status_ = Status::kStopped;
  }
  co_return base::Result<void>{};
}

base::Task<base::Result<void>> VisionManager::start_monitor(std::uint32_t monitor_id) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (recording_tasks_.contains(monitor_id)) {
      manager_log()->debug("Monitor {} is already recording", monitor_id);
      co_return base::Result<void>{};
    }
  }
  std::optional<screen::MonitorHandle> monitor = co_await screen::find_monitor_by_id(platform_.screen, monitor_id);
  if (!monitor) co_return base::fail(screen::monitor_not_found_error(monitor_id));
  manager_log()->info("Starting vision recording for monitor {} ({}x{})", monitor_id, monitor->data->width,
                      monitor->data->height);

  MonitorCaptureInputs inputs;
  inputs.context.monitor = *monitor;
  inputs.context.device_name = "monitor_" + std::to_string(monitor_id);
  inputs.context.db = db_;
  inputs.context.snapshot_writer = snapshot_writer_;
  inputs.context.walker_config.ignored_windows = options_.ignored_windows;
  inputs.context.walker_config.included_windows = options_.included_windows;
  inputs.context.walker_config.walk_budget = std::chrono::milliseconds(250);
  inputs.context.walker_config.max_depth = 30;
  inputs.context.walker_config.max_nodes = 5000;
  inputs.context.walker_config.max_text_length = 50000;
  inputs.context.walker_config.skip_private_windows = options_.ignore_incognito_windows;
  for (const std::string& url : options_.ignored_urls) inputs.context.ignored_urls.push_back(db::lowercase_text(url));
  inputs.context.platform = platform_;
  inputs.context.use_pii_removal = options_.use_pii_removal;
  inputs.context.walks = walks_;
  inputs.config = screen::CaptureConfig{};
  inputs.activity_feed = options_.activity_feed;
  inputs.triggers.emplace(options_.trigger_sender->subscribe());
  inputs.metrics = options_.metrics;
  inputs.hot_frame_cache = options_.hot_frame_cache;
  inputs.power_profile = options_.power_profile;
  inputs.timing = options_.loop_timing;
  inputs.turns = options_.loop_turns;
  inputs.disk_space = options_.disk_space;
  if (options_.observer) {
    inputs.observer = [observer = options_.observer, monitor_id](const CaptureEvent& event) { observer(monitor_id, event); };
  }
  manager_log()->info("Starting event-driven capture for monitor {} (device: {})", monitor_id,
                      inputs.context.device_name);

  base::TaskHandle handle = runtime_.spawn(run_monitor_capture(std::move(inputs)), "capture-" + std::to_string(monitor_id));
  std::optional<base::TaskHandle> replaced;
  {
    std::lock_guard lock(tasks_mutex_);
    auto [it, inserted] = recording_tasks_.try_emplace(monitor_id, handle);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = handle;
    }
  }
  // Another caller started the same monitor meanwhile: its task is replaced, so it is stopped
  // here rather than left capturing with nobody able to end it.
  if (replaced) replaced->cancel();
  co_return base::Result<void>{};
}

base::Task<base::Result<void>> VisionManager::stop_monitor(std::uint32_t monitor_id) {
  std::optional<base::TaskHandle> handle;
  {
    std::lock_guard lock(tasks_mutex_);
    auto it = recording_tasks_.find(monitor_id);
    if (it != recording_tasks_.end()) {
      handle = std::move(it->second);
      recording_tasks_.erase(it);
    }
  }
  if (!handle) {
    manager_log()->debug("Monitor {} was not recording", monitor_id);
    co_return base::Result<void>{};
  }
  manager_log()->info("Stopping vision recording for monitor {}", monitor_id);
  handle->cancel();
  co_await handle->join();
  co_return base::Result<void>{};
}

namespace {

// The platform's own words where it has them (a Wayland session's portal says what the user
// did), else the general text.
void log_permission_denied(const screen::MonitorListError& error) {
  if (error.message.empty()) {
    watcher_log()->error(kPermissionDenied);
  } else {
    watcher_log()->error("Screen recording permission denied. Vision capture is disabled: {}", error.message);
  }
}

}  // namespace

base::Task<void> VisionManager::run_monitor_watcher(std::shared_ptr<VisionManager> manager) {
  std::set<std::uint32_t> known_monitors;
  bool permission_denied = false;
  const auto& options = manager->options_;

  auto startup = co_await screen::try_list_monitors(manager->platform_.screen);
  if (startup) {
    for (const auto& monitor : *startup) known_monitors.insert(monitor.id);
  } else if (startup.error().kind == screen::MonitorListError::Kind::kPermissionDenied) {
    log_permission_denied(startup.error());
    permission_denied = true;
  } else {
    watcher_log()->warn("Failed to list monitors on startup: {}", startup.error().text());
  }

  for (;;) {
    if (manager->status() != Status::kRunning) {
      co_await base::sleep_for(options.watcher_interval);
      continue;
    }
    auto listed = co_await screen::try_list_monitors(manager->platform_.screen);
    if (!listed) {
      const screen::MonitorListError& error = listed.error();
      if (error.kind == screen::MonitorListError::Kind::kPermissionDenied) {
        if (!permission_denied) {
          log_permission_denied(error);
          permission_denied = true;
        }
        co_await base::sleep_for(options.permission_retry_interval);
      } else {
        if (error.kind == screen::MonitorListError::Kind::kNoMonitorsFound) {
          watcher_log()->debug("No monitors found, will retry");
        } else {
          watcher_log()->warn("Failed to list monitors: {}", error.text());
        }
        co_await base::sleep_for(options.watcher_interval);
      }
      continue;
    }
    if (permission_denied) {
      watcher_log()->info("Screen recording permission granted! Starting vision capture.");
      permission_denied = false;
    }

    std::set<std::uint32_t> current;
    for (const auto& monitor : *listed) current.insert(monitor.id);
    const std::vector<std::uint32_t> active_list = manager->recording_monitors();
    const std::set<std::uint32_t> active(active_list.begin(), active_list.end());

    for (const auto& monitor : *listed) {
      if (active.contains(monitor.id)) continue;
      if (!manager->is_monitor_allowed(*monitor.data)) {
        watcher_log()->debug("Skipping monitor {} ({}) — not in allowed list", monitor.id,
                             screen::monitor_stable_id(*monitor.data));
        continue;
      }
      if (known_monitors.contains(monitor.id)) {
        watcher_log()->info("Monitor {} reconnected, resuming recording", monitor.id);
      } else {
        watcher_log()->info("New monitor {} detected, starting recording", monitor.id);
        known_monitors.insert(monitor.id);
      }
      auto started = co_await manager->start_monitor(monitor.id);
      if (!started) watcher_log()->warn("Failed to start recording on monitor {}: {}", monitor.id, started.error().message);
    }
    for (std::uint32_t id : active) {
      if (current.contains(id)) continue;
      watcher_log()->info("Monitor {} disconnected, stopping recording", id);
      (void)co_await manager->stop_monitor(id);
    }
    co_await base::sleep_for(options.watcher_interval);
  }
}

base::Task<base::Result<void>> start_monitor_watcher(std::shared_ptr<VisionManager> manager) {
  co_await stop_monitor_watcher();
  watcher_log()->info("Starting monitor watcher (polling every 5 seconds)");
  base::TaskHandle handle =
      manager->runtime_for_watcher().spawn(VisionManager::run_monitor_watcher(manager), "monitor-watcher");
  std::lock_guard lock(watcher_slot().mutex);
  // A handle still here belongs to a watcher started concurrently: stop it, one watcher only.
  if (watcher_slot().handle) watcher_slot().handle->cancel();
  watcher_slot().handle = std::move(handle);
  co_return base::Result<void>{};
}

base::Task<void> stop_monitor_watcher() {
  std::optional<base::TaskHandle> handle;
  {
    std::lock_guard lock(watcher_slot().mutex);
    handle = std::move(watcher_slot().handle);
    watcher_slot().handle.reset();
  }
  if (handle) {
    watcher_log()->debug("Stopping monitor watcher");
    handle->cancel();
  }
  co_return;
}

bool monitor_watcher_running() {
  std::lock_guard lock(watcher_slot().mutex);
  return watcher_slot().handle && !watcher_slot().handle->finished();
}

namespace detail {

base::Task<void> vision_task_start(std::shared_ptr<VisionManager> manager) {
  auto started = co_await manager->start();
  if (!started) {
    task_log()->error("Failed to start VisionManager: {}", started.error().message);
  } else {
    task_log()->info("VisionManager started successfully");
  }
  auto watcher = co_await start_monitor_watcher(manager);
  if (!watcher) task_log()->error("Failed to start monitor watcher: {}", watcher.error().message);
  task_log()->info("Monitor watcher started - will detect connect/disconnect");
}

base::Task<void> vision_task_stop(std::shared_ptr<VisionManager> manager) {
  task_log()->info("Received shutdown signal for VisionManager");
  co_await stop_monitor_watcher();
  auto stopped = co_await manager->shutdown();
  if (!stopped) task_log()->error("Error shutting down VisionManager: {}", stopped.error().message);
}

}  // namespace detail

}  // namespace glimmerbox::engine::capture
