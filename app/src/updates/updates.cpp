#include "glimmerbox/app/updates.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/service_endpoints.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/interval.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/oneshot.h"

// Set for this unit by app/CMakeLists.txt from the cache variables of the same names.
#ifndef GLIMMERBOX_DEFAULT_UPDATE_PUBLIC_KEY
#define GLIMMERBOX_DEFAULT_UPDATE_PUBLIC_KEY ""
#endif
#ifndef GLIMMERBOX_DEFAULT_ROLLBACK_BASE_URL
#define GLIMMERBOX_DEFAULT_ROLLBACK_BASE_URL ""
#endif
#ifndef GLIMMERBOX_DEFAULT_UPDATE_PACKAGE
#define GLIMMERBOX_DEFAULT_UPDATE_PACKAGE "deb"
#endif

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

auto updates_log() { return base::logger(kUpdatesLogTarget); }

constexpr std::string_view kDownloadingLabel = "Downloading latest version of glimmerbox";
constexpr std::string_view kRestartLabel = "Restart to update";
constexpr std::string_view kCheckLabel = "Check for updates";
constexpr std::string_view kRollbackTarget = "linux-x86_64";

// A version goes into a URL path unchanged: only plain version characters may, so that no text
// from a page can change which path (or host) is asked.
bool plain_version(std::string_view version) {
  if (version.empty() || version == "." || version == "..") return false;
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

UpdaterConfig updater_config(const UpdateSettings& settings, std::vector<std::string> endpoints) {
  UpdaterConfig config;
  config.endpoints = std::move(endpoints);
  config.public_key = settings.public_key;
  config.current_version = settings.version;
  config.install_path = settings.install_path;
  if (base::Result<PackageForm> form = parse_package_form(settings.package_form); form) config.package_form = *form;
  return config;
}

// Stops recording for an install and says whether it was running.
base::Task<bool> stop_recording_for(const UpdateHooks& hooks) {
  if (!hooks.stop_recording) co_return false;
  auto stopped = hooks.stop_recording();
  co_return co_await std::move(stopped);
}

// After a failed update or rollback: recording that was stopped for it runs again.
base::Task<bool> resume_recording(const UpdateHooks& hooks, bool was_running) {
  if (!was_running || !hooks.start_recording) co_return false;
  auto started = hooks.start_recording();
  co_await std::move(started);
  co_return true;
}

}  // namespace

UpdateSettings UpdateSettings::from_environment(bool source_build, std::filesystem::path executable) {
  UpdateSettings settings;
  settings.source_build = source_build;
  settings.endpoint = ServiceEndpoints::from_environment().update_endpoint;
  settings.public_key = service_setting("GLIMMERBOX_UPDATE_PUBLIC_KEY", GLIMMERBOX_DEFAULT_UPDATE_PUBLIC_KEY);
  settings.rollback_base_url = service_setting("GLIMMERBOX_ROLLBACK_BASE_URL", GLIMMERBOX_DEFAULT_ROLLBACK_BASE_URL);
  settings.package_form = service_setting("GLIMMERBOX_UPDATE_PACKAGE", GLIMMERBOX_DEFAULT_UPDATE_PACKAGE);
  // An AppImage is told its own file in APPIMAGE; the executable itself is the fallback.
  settings.install_path = service_setting("GLIMMERBOX_UPDATE_INSTALL_PATH", service_setting("APPIMAGE", executable.string()));
  settings.version = std::string(kAppVersion);
  settings.download_url = service_setting("GLIMMERBOX_DOWNLOAD_URL", "");
  settings.releases_url = service_setting("GLIMMERBOX_RELEASES_URL", "");
  return settings;
}

std::pair<std::string, std::string> update_notice_texts(std::string_view version, bool auto_install) {
  if (auto_install) return {"glimmerbox updating", "v" + std::string(version) + " downloaded \u2014 restarting now"};
  return {"glimmerbox update available", "v" + std::string(version) + " is ready \u2014 open glimmerbox to update"};
}

void show_source_build_dialog(Shell& shell, std::function<void(const std::string&)> open_url, std::string download_url,
                              std::string releases_url, std::function<void()> answered) {
  ConfirmRequest request{.title = "source build detected",
                         .message = "auto-updates are only available in the pre-built version.\n\n"
                                    "source builds require manual updates from github.",
                         .accept_label = "download pre-built",
                         .refuse_label = "view on github"};
  shell.dispatch([&shell, request = std::move(request), open_url = std::move(open_url),
                  download_url = std::move(download_url), releases_url = std::move(releases_url),
                  answered = std::move(answered)]() mutable {
    shell.confirm(std::move(request), [open_url, download_url, releases_url, answered](bool accepted) {
      // Closing the dialog counts as "view on github".
      const std::string& url = accepted ? download_url : releases_url;
      if (open_url && !url.empty()) open_url(url);
      if (answered) answered();
    });
  });
}

// ---- The manager.

UpdatesManager::UpdatesManager(Shell& shell, base::Runtime& runtime, UpdateSettings settings, UpdateHooks hooks,
                               std::shared_ptr<base::HttpClient> http)
    : shell_(shell), runtime_(runtime), settings_(std::move(settings)), hooks_(std::move(hooks)),
      http_(http ? std::move(http) : std::make_shared<base::HttpClient>()) {
  item_.id = "update_now";
  item_.label = std::string(settings_.source_build ? kSourceBuildLabel : kCheckLabel);
  item_.enabled = true;
}

UpdatesManager::~UpdatesManager() { stop(); }

void UpdatesManager::start(const std::filesystem::path& data_dir) {
  const std::filesystem::path legacy = data_dir / "rollback";
  std::error_code ec;
  if (std::filesystem::exists(legacy, ec) && std::filesystem::remove_all(legacy, ec) != static_cast<std::uintmax_t>(-1) &&
      !ec) {
    updates_log()->info("rollback: cleaned up legacy rollback directory");
  }
  std::weak_ptr<UpdatesManager> self = weak_from_this();
  tasks_.push_back(runtime_.spawn(
      [](std::weak_ptr<UpdatesManager> weak) -> base::Task<void> {
        std::shared_ptr<UpdatesManager> manager = weak.lock();
        if (!manager) co_return;
        auto checked = manager->check_for_updates(false);
        if (base::Result<void> result = co_await std::move(checked); !result) {
          updates_log()->error("Failed to check for updates: {}", result.error().message);
        }
        updates_log()->info("Update check started");
      }(self),
      "update check"));
  tasks_.push_back(runtime_.spawn(
      [](std::weak_ptr<UpdatesManager> weak, std::chrono::milliseconds period) -> base::Task<void> {
        base::Interval interval(period);
        auto first = interval.tick();  // immediate: the first periodic check comes one period later
        co_await std::move(first);
        for (;;) {
          auto tick = interval.tick();
          co_await std::move(tick);
          std::shared_ptr<UpdatesManager> manager = weak.lock();
          if (!manager) co_return;
          if (manager->update_found()) continue;
          auto checked = manager->check_for_updates(false);
          if (base::Result<void> result = co_await std::move(checked); !result) {
            updates_log()->error("Failed to check for updates: {}", result.error().message);
          }
        }
      }(self, settings_.check_interval),
      "periodic update check"));
}

void UpdatesManager::stop() {
  for (base::TaskHandle& task : tasks_) task.cancel();
  tasks_.clear();
}

TrayMenuItem UpdatesManager::menu_item() const {
  std::lock_guard lock(item_mutex_);
  return item_;
}

void UpdatesManager::set_item(std::string label, bool enabled) {
  {
    std::lock_guard lock(item_mutex_);
    if (item_.label == label && item_.enabled == enabled) return;
    item_.label = std::move(label);
    item_.enabled = enabled;
  }
  if (hooks_.menu_changed) hooks_.menu_changed();
}

void UpdatesManager::emit(std::string_view name, const Json& payload) { shell_.emit(name, base::dump_json(payload)); }

base::Task<bool> UpdatesManager::ask(ConfirmRequest request) {
  auto [sender, receiver] = base::make_oneshot<bool>();
  auto shared = std::make_shared<base::OneShotSender<bool>>(std::move(sender));
  shell_.dispatch([this, request = std::move(request), shared]() mutable {
    shell_.confirm(std::move(request), [shared](bool accepted) { shared->send(accepted); });
  });
  auto answer = receiver.recv();
  base::Result<bool> answered = co_await std::move(answer);
  co_return answered && *answered;
}

void UpdatesManager::on_menu_click() {
  if (settings_.source_build) {
    show_source_build_dialog(shell_, hooks_.open_url, settings_.download_url, settings_.releases_url);
    return;
  }
  std::shared_ptr<UpdatesManager> self = shared_from_this();
  if (update_ready()) {
    runtime_.spawn(self->restart_into(settings_.version, /*announced=*/false), "restart into update");
    return;
  }
  runtime_.spawn(
      [](std::shared_ptr<UpdatesManager> manager) -> base::Task<void> {
        auto checked = manager->check_for_updates(true);
        if (base::Result<void> result = co_await std::move(checked); !result) {
          updates_log()->error("Failed to check for updates: {}", result.error().message);
        }
      }(self),
      "update check (tray)");
}

base::Task<base::Result<void>> UpdatesManager::check_for_updates(bool show_dialog) {
  bool idle = false;
  if (!check_in_progress_.compare_exchange_strong(idle, true)) {
    updates_log()->info("update check already in progress, skipping");
    co_return base::Result<void>();
  }
  auto checked = run_check(show_dialog);
  base::Result<void> result = co_await std::move(checked);
  check_in_progress_.store(false);
  co_return result;
}

base::Task<base::Result<void>> UpdatesManager::run_check(bool show_dialog) {
  if (settings_.source_build) {
    updates_log()->debug("source build detected, auto-updates not available");
    if (show_dialog) {
      auto [sender, receiver] = base::make_oneshot<bool>();
      auto shared = std::make_shared<base::OneShotSender<bool>>(std::move(sender));
      show_source_build_dialog(shell_, hooks_.open_url, settings_.download_url, settings_.releases_url,
                               [shared] { shared->send(true); });
      auto answer = receiver.recv();
      if (base::Result<bool> answered = co_await std::move(answer); !answered) {
        co_return base::fail(base::ErrorCode::kCancelled, "the source-build dialog gave no answer");
      }
    }
    co_return base::Result<void>();
  }

  base::Result<std::string> endpoint = update_check_url(settings_.endpoint, settings_.version);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  base::Result<Updater> built = Updater::build(updater_config(settings_, {*endpoint}), http_);
  if (!built) co_return std::unexpected(built.error());
  Updater& updater = *built;

  auto asked = base::spawn_blocking([&updater] { return updater.check(); });
  base::Result<std::optional<Release>> offered = co_await std::move(asked);
  if (!offered) {
    updates_log()->error("updater check() error: {}", offered.error().message);
    co_return std::unexpected(offered.error());
  }
  if (!*offered) {
    updates_log()->info("updater returned None \u2014 no update available (current v{}, endpoints: [{}])",
                        settings_.version, *endpoint);
    if (show_dialog) {
      shell_.dispatch([this] {
        shell_.confirm(ConfirmRequest{.title = "glimmerbox is up to date",
                                      .message = "you're running the latest version (v" + settings_.version + ")",
                                      .accept_label = "OK",
                                      .refuse_label = "Close"},
                       [](bool) {});
      });
    }
    co_return base::Result<void>();
  }
  const Release release = std::move(**offered);
  updates_log()->info("update found: v{}", release.version);
  update_found_.store(true);
  emit("update-downloading", Json{{"version", release.version}, {"body", release.notes}, {"stage", "downloading"}});
  set_item(std::string(kDownloadingLabel), false);
  if (hooks_.show_update_icon) hooks_.show_update_icon();

  auto stopping = stop_recording_for(hooks_);
  const bool was_recording = co_await std::move(stopping);
  auto installing = download_and_install(updater, release);
  if (base::Result<void> installed = co_await std::move(installing); !installed) {
    // Nothing was installed: recording goes on as before, and the pages hear why.
    auto resuming = resume_recording(hooks_, was_recording);
    const bool resumed = co_await std::move(resuming);
    updates_log()->error("update to v{} failed: {}{}", release.version, installed.error().message,
                         resumed ? "; recording restarted" : "");
    set_item(std::string(kCheckLabel), true);
    emit("update-failed",
         Json{{"version", release.version}, {"error", installed.error().message}, {"recording_restarted", resumed}});
    co_return std::unexpected(installed.error());
  }

  update_ready_.store(true);
  set_item(std::string(kRestartLabel), true);
  emit("update-available", Json{{"version", release.version}, {"body", release.notes}});
  const bool auto_update = !hooks_.auto_update || hooks_.auto_update();
  if (hooks_.notify) {
    auto [title, body] = update_notice_texts(release.version, auto_update);
    std::thread([notify = hooks_.notify, title = std::move(title), body = std::move(body)] {
      if (base::Result<void> shown = notify(title, body); !shown) {
        updates_log()->error("failed to send update notification: {}", shown.error().message);
      }
    }).detach();
  }
  if (auto_update && update_ready()) {
    updates_log()->info("auto-update enabled, restarting to apply update v{}", release.version);
    auto restarting = restart_into(release.version, /*announced=*/true);
    co_await std::move(restarting);
    co_return base::Result<void>();
  }
  if (show_dialog) {
    auto asked_user = ask(ConfirmRequest{.title = "glimmerbox update",
                                         .message = "update available",
                                         .accept_label = "update now",
                                         .refuse_label = "later"});
    if (co_await std::move(asked_user)) {
      // The release is installed already: "update now" only restarts into it.
      auto restarting = restart_into(release.version, /*announced=*/false);
      co_await std::move(restarting);
      co_return base::Result<void>();
    }
  }
  // No restart follows: the new release starts next time, and recording goes on meanwhile.
  auto resuming = resume_recording(hooks_, was_recording);
  co_await std::move(resuming);
  co_return base::Result<void>();
}

base::Task<base::Result<void>> UpdatesManager::download_and_install(Updater& updater, const Release& release) {
  struct Progress {
    std::uint64_t received = 0;
    int last_reported = 0;
  };
  auto progress = std::make_shared<Progress>();
  DownloadProgress on_chunk = [this, progress, version = release.version](std::size_t chunk,
                                                                          std::optional<std::uint64_t> total) {
    progress->received += chunk;
    int percent = 0;
    if (total && *total > 0) {
      const double share = static_cast<double>(progress->received) * 100.0 / static_cast<double>(*total);
      percent = static_cast<int>(std::clamp(std::trunc(share), 0.0, 255.0));
    }
    if (percent == 100 || percent >= progress->last_reported + 5) {
      progress->last_reported = percent;
      emit("update-download-progress",
           Json{{"version", version},
                {"downloaded", progress->received},
                {"total", total ? Json(*total) : Json(nullptr)},
                {"percent", percent}});
      updates_log()->info("update download: {}%", percent);
    }
    set_item("Downloading update... " + std::to_string(percent) + "%", false);
  };
  auto running = base::spawn_blocking([&updater, &release, on_chunk] {
    return updater.download_and_install(release, on_chunk);
  });
  co_return co_await std::move(running);
}

base::Task<void> UpdatesManager::restart_into(std::string version, bool announced) {
  if (announced) {
    // The pages show the notice for the whole delay; the user's own click restarts at once.
    emit("update-restarting", Json{{"version", version}, {"delay_secs", 30}});
    auto pause = base::sleep_for(settings_.restart_delay);
    co_await std::move(pause);
  }
  auto stopping = stop_recording_for(hooks_);
  (void)co_await std::move(stopping);
  request_tray_quit();
  if (hooks_.restart) hooks_.restart(settings_.install_path);
}

TrayMenuContext update_menu_context(const std::shared_ptr<UpdatesManager>& updates) {
  TrayMenuContext context;
  if (updates) context.extra_item = updates->menu_item();
  return context;
}

// ---- Rollback.

base::Task<std::expected<void, std::string>> install_rollback_version(const UpdateSettings& settings,
                                                                      std::string version,
                                                                      std::shared_ptr<base::HttpClient> http) {
  if (!plain_version(version)) {
    co_return std::unexpected("invalid url: the version \"" + version + "\" is not a plain version");
  }
  const std::string endpoint = settings.rollback_base_url + "/api/app-update/rollback/" +
                               std::string(kRollbackTarget) + "/" + version;
  updates_log()->info("rollback: installing v{} from {}", version, endpoint);
  UpdaterConfig config = updater_config(settings, {endpoint});
  config.allow_downgrade = true;
  base::Result<Updater> built = Updater::build(std::move(config), std::move(http));
  if (!built) {
    if (built.error().message.starts_with("invalid url: ")) co_return std::unexpected(built.error().message);
    co_return std::unexpected("failed to build updater: " + built.error().message);
  }
  Updater& updater = *built;
  auto asked = base::spawn_blocking([&updater] { return updater.check(); });
  base::Result<std::optional<Release>> offered = co_await std::move(asked);
  if (!offered) co_return std::unexpected("failed to check rollback endpoint: " + offered.error().message);
  if (!*offered) co_return std::unexpected(std::string("rollback endpoint returned no update (version may not exist)"));
  updates_log()->info("rollback: downloading v{}", version);
  const Release release = std::move(**offered);
  auto installing = base::spawn_blocking([&updater, &release] { return updater.download_and_install(release, {}); });
  if (base::Result<void> installed = co_await std::move(installing); !installed) {
    co_return std::unexpected("failed to download/install v" + version + ": " + installed.error().message);
  }
  updates_log()->info("rollback: v{} installed, restart required", version);
  co_return std::expected<void, std::string>();
}

void add_rollback_command(CommandDispatcher& dispatcher, UpdateSettings settings, UpdateHooks hooks) {
  auto shared_settings = std::make_shared<const UpdateSettings>(std::move(settings));
  auto shared_hooks = std::make_shared<const UpdateHooks>(std::move(hooks));
  Command command;
  command.name = "rollback_to_version";
  command.async = [shared_settings, shared_hooks](CommandContext context) -> base::Task<CommandResult> {
    auto version = context.arg<std::string>("version");
    if (!version) co_return std::unexpected(version.error());
    auto commands_log = base::logger("brindlewood::commands");
    commands_log->info("rollback_to_version: installing v{}", *version);
    auto stopping = stop_recording_for(*shared_hooks);
    const bool was_recording = co_await std::move(stopping);
    auto installing = install_rollback_version(*shared_settings, *version);
    if (std::expected<void, std::string> installed = co_await std::move(installing); !installed) {
      auto resuming = resume_recording(*shared_hooks, was_recording);
      const bool resumed = co_await std::move(resuming);
      commands_log->error("rollback to v{} failed: {}{}", *version, installed.error(),
                          resumed ? "; recording restarted" : "");
      co_return std::unexpected(installed.error());
    }
    commands_log->info("rollback: v{} installed, restarting", *version);
    request_tray_quit();
    if (shared_hooks->restart) shared_hooks->restart(shared_settings->install_path);
    co_return Json();
  };
  dispatcher.add(std::move(command));
}

}  // namespace glimmerbox::app
