// The start-up's updates and analytics steps: what the application hands the update manager
// (tray, notification, recording, restart) and its analytics client.

#include <filesystem>
#include <future>
#include <string>
#include <string_view>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/disk_usage.h"
#include "glimmerbox/app/service_endpoints.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {
namespace {

auto updates_step_log() { return base::logger(kUpdatesLogTarget); }

// Stopping the engine for an install; true when one was running.
base::Task<bool> stop_recording_server(std::shared_ptr<EngineHost> engine) {
  auto log = base::logger("brindlewood");
  if (!engine->running_port()) {
    log->info("No server running to stop");
    co_return false;
  }
  log->info("Stopping glimmerbox server");
  auto stopping = engine->stop();
  co_await std::move(stopping);
  auto pause = base::sleep_for(std::chrono::seconds(1));
  co_await std::move(pause);
  log->info("Glimmerbox server stopped");
  co_return true;
}

// Recording stopped for an install that then failed runs again at once: this is no restart
// the cool-down guards against.
base::Task<void> start_recording_server(std::shared_ptr<EngineHost> engine) {
  auto started = engine->start_at_startup();
  if (std::expected<void, std::string> result = co_await std::move(started); !result) {
    updates_step_log()->error("failed to start recording again: {}", result.error());
  }
}

}  // namespace

void DesktopApp::setup_updates() {
  UpdateSettings settings = options_.updates;
  if (!options_.update_endpoint.empty()) settings.endpoint = options_.update_endpoint;
  if (settings.version.empty()) settings.version = std::string(kAppVersion);
  if (settings.download_url.empty()) settings.download_url = options_.download_url;
  if (settings.releases_url.empty()) settings.releases_url = options_.releases_url;

  UpdateHooks hooks;
  hooks.menu_changed = [this] {
    if (rebuild_menu_) rebuild_menu_();
  };
  hooks.show_update_icon = [this] {
    if (options_.tray == nullptr) return;
    shell_.dispatch([this] {
      base::Result<RgbaImage> image = load_app_icon(options_.icons.get(), options_.decode_image, "icons/tray-update.png");
      base::Result<void> set = image ? set_tray_icon_safe(*options_.tray, *image) : std::unexpected(image.error());
      if (!set) updates_step_log()->error("failed to set tray update icon: {}", set.error().message);
    });
  };
  hooks.notify = options_.notify;
  hooks.open_url = [open = options_.open_url](const std::string& url) {
    if (open) (void)open(url);
  };
  hooks.stop_recording = [engine = engine_] { return stop_recording_server(engine); };
  hooks.start_recording = [engine = engine_] { return start_recording_server(engine); };
  hooks.auto_update = [] {
    SettingsRead read = get_settings();
    return !read || !*read || (*read)->auto_update;
  };
  hooks.restart = [this](std::filesystem::path executable) {
    {
      std::lock_guard lock(restart_mutex_);
      restart_ = std::move(executable);
    }
    shell_.dispatch([this] { shell_.quit(); });
  };
  add_rollback_command(dispatcher_, settings, hooks);
  // The update notice's "restart to update": the program starts again from its own path, where
  // an installed update has put the new release.
  dispatcher_.add(task_command("plugin:process|restart", [restart = hooks.restart](const CommandContext&) -> CommandResult {
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return std::unexpected("cannot find the running program: " + ec.message());
    constexpr std::string_view kReplaced = " (deleted)";
    if (self.ends_with(kReplaced)) self.resize(self.size() - kReplaced.size());
    restart(self);
    return nlohmann::ordered_json();
  }));
  updates_ = std::make_shared<UpdatesManager>(shell_, runtime_, std::move(settings), std::move(hooks));
}

std::optional<std::filesystem::path> DesktopApp::requested_restart() const {
  std::lock_guard lock(restart_mutex_);
  return restart_;
}

void DesktopApp::start_updates() {
  if (!updates_) return;
  updates_->start(default_data_dir());
  stops_.push_back([updates = updates_] { updates->stop(); });
}

void DesktopApp::setup_analytics(const std::filesystem::path& store_folder, const std::filesystem::path& data_dir) {
  if (!settings_.recording.analytics_enabled) {
    disabled("analytics", "it is off in the settings");
    return;
  }
  if (options_.analytics.api_key.empty() || options_.analytics.capture_base_url.empty()) {
    disabled("analytics", options_.analytics.api_key.empty() ? "the analytics project key is not configured"
                                                            : "the analytics capture address is not configured");
    return;
  }
  // Events carry the user's e-mail: only over https, or to this machine.
  if (!secure_or_loopback(options_.analytics.capture_base_url)) {
    base::logger(kAnalyticsLogTarget)->warn("analytics not started: the capture address is not an https address");
    disabled("analytics", "the capture address is not an https address");
    return;
  }
  step("analytics");
  AnalyticsClientOptions options;
  options.api_key = options_.analytics.api_key;
  options.capture_base_url = options_.analytics.capture_base_url;
  options.attribution_url = options_.analytics.attribution_url;
  options.distinct_id = settings_.recording.analytics_id;
  options.email = settings_.user.email.value_or("");
  options.engine_base_url = "http://localhost:" + std::to_string(settings_.recording.port);
  options.store_folder = store_folder;
  options.data_dir = data_dir;
  options.cache_dir = app_cache_dir();
  options.version = std::string(kAppVersion);
  options.enabled = !options_.analytics.development;
  analytics_ = std::make_shared<AnalyticsClient>(std::move(options));
  base::TaskHandle started = runtime_.spawn(
      [](std::shared_ptr<AnalyticsClient> client) -> base::Task<void> {
        auto sent = client->send_app_started_event();
        co_await std::move(sent);
      }(analytics_),
      "analytics start event");
  base::TaskHandle heartbeat = runtime_.spawn(
      [](std::shared_ptr<AnalyticsClient> client) -> base::Task<void> {
        auto beating = client->run_analytics_heartbeat();
        co_await std::move(beating);
      }(analytics_),
      "analytics heartbeat");
  stops_.push_back([started, heartbeat] {
    started.cancel();
    heartbeat.cancel();
  });
  // The shell is ready once its loop runs the first queued job.
  shell_.dispatch([this] {
    runtime_.spawn(
        [](std::shared_ptr<AnalyticsClient> client) -> base::Task<void> {
          auto sent = client->send_analytics_event("app_started", nlohmann::ordered_json{{"startup_type", "normal"}});
          (void)co_await std::move(sent);
        }(analytics_),
        "analytics ready event");
  });
}

void DesktopApp::send_closed_event() {
  if (!analytics_) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  runtime_.spawn(
      [](std::shared_ptr<AnalyticsClient> client, std::shared_ptr<std::promise<void>> promise) -> base::Task<void> {
        auto sent = client->send_analytics_event("app_closed", nlohmann::ordered_json{{"shutdown_type", "normal"}});
        (void)co_await std::move(sent);
        promise->set_value();
      }(analytics_, done),
      "analytics exit event");
  // The event may be lost when the service is slow; the exit does not wait longer for it.
  (void)finished.wait_for(std::chrono::seconds(2));
}

}  // namespace glimmerbox::app
