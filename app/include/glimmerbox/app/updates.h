#pragma once
// Keeping the application current: the update checks (one at start-up, one every 300 s), the
// download with its progress in the pages, the log and the tray, the install of a release whose
// signature holds (updater.h), the restart 30 s after the notice, the rollback to a named
// release, and what the user sees outside the pages (the system notification, the tray's update
// icon and item, the source-build dialog).
//
// Whether the application is a source build is fixed when it is built. A source build never
// contacts the update server: every check ends after a debug line (and, when dialogs are asked
// for, the source-build dialog), and the tray item keeps "Auto-updates unavailable (source
// build)". A rollback works the same in both kinds of build.
//
// Events to the pages (payloads are JSON objects; docs/ARCHITECTURE.md lists them):
//   update-downloading        {version, body, stage: "downloading"}
//   update-download-progress  {version, downloaded, total (null when unknown), percent}
//   update-available          {version, body}
//   update-restarting         {version, delay_secs: 30}
//   update-failed             {version, error, recording_restarted}
//
// Recording is stopped before a download; when the update (or a rollback) then fails, recording
// is started again if it was running, and the update-failed event says so.
//
// Thread-safety: every member may be called from any thread; the checks run as tasks of the
// application's runtime and never overlap (a second one returns at once).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/app/shell.h"
#include "glimmerbox/app/tray.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/app/updater.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::app {

class CommandDispatcher;

inline constexpr std::string_view kUpdatesLogTarget = "brindlewood::updates";
inline constexpr std::string_view kSourceBuildLabel = "Auto-updates unavailable (source build)";

// What the build and the environment say about updates. Every address and the key are settings:
//   GLIMMERBOX_UPDATE_ENDPOINT      the check's URL template (service_endpoints.h)
//   GLIMMERBOX_UPDATE_PUBLIC_KEY    the minisign public key releases are verified with
//   GLIMMERBOX_ROLLBACK_BASE_URL    the rollback endpoint's base address
//   GLIMMERBOX_UPDATE_PACKAGE       "deb" (default: the package the build makes) or "appimage"
//   GLIMMERBOX_UPDATE_INSTALL_PATH  the file an AppImage update replaces ($APPIMAGE, else this
//                                   executable)
struct UpdateSettings {
  bool source_build = true;
  std::string endpoint;
  std::string public_key;
  std::string rollback_base_url;
  std::string package_form = "deb";
  std::filesystem::path install_path;
  std::string version;
  std::string download_url;  // the source-build dialog's pages (tray_menu.h)
  std::string releases_url;
  std::chrono::milliseconds check_interval{std::chrono::seconds(300)};
  std::chrono::milliseconds restart_delay{std::chrono::seconds(30)};

  // The build's defaults with the environment's values over them.
  [[nodiscard]] static UpdateSettings from_environment(bool source_build, std::filesystem::path executable);
};

// What the manager uses of the application; each may be empty (that step is skipped).
struct UpdateHooks {
  std::function<void()> menu_changed;       // rebuild the tray menu with menu_item()
  std::function<void()> show_update_icon;   // the tray's update picture (queued to the main thread)
  std::function<base::Result<void>(const std::string& title, const std::string& body)> notify;
  std::function<void(const std::string& url)> open_url;
  std::function<base::Task<bool>()> stop_recording;   // true when recording was running
  std::function<base::Task<void>()> start_recording;
  std::function<bool()> auto_update;                  // the autoUpdate setting (true when unreadable)
  std::function<void(std::filesystem::path executable)> restart;  // quit, then start `executable`
};

// The system notification's title and body for a release (the em dash is U+2014).
[[nodiscard]] std::pair<std::string, std::string> update_notice_texts(std::string_view version, bool auto_install);

// Shows the source-build dialog through `shell` (on the main thread) and opens the download page
// when the user confirms, else the releases page (closing the dialog too). Calls `answered`
// after the page was opened.
void show_source_build_dialog(Shell& shell, std::function<void(const std::string&)> open_url, std::string download_url,
                              std::string releases_url, std::function<void()> answered = {});

class UpdatesManager : public std::enable_shared_from_this<UpdatesManager> {
 public:
  UpdatesManager(Shell& shell, base::Runtime& runtime, UpdateSettings settings, UpdateHooks hooks,
                 std::shared_ptr<base::HttpClient> http = nullptr);
  ~UpdatesManager();

  // The start routine: removes the legacy "rollback" folder of `data_dir`, then starts the
  // start-up check and the periodic one (its first check one interval after start).
  void start(const std::filesystem::path& data_dir);
  void stop();

  // One check; with `show_dialog` the outcome is also shown in dialogs.
  base::Task<base::Result<void>> check_for_updates(bool show_dialog);

  // The tray's update item (id update_now) as it stands.
  [[nodiscard]] TrayMenuItem menu_item() const;
  // The tray item's click: the source-build dialog, a restart into an installed release, or a
  // check with dialogs.
  void on_menu_click();

  [[nodiscard]] bool update_found() const { return update_found_.load(); }
  [[nodiscard]] bool update_ready() const { return update_ready_.load(); }
  [[nodiscard]] const UpdateSettings& settings() const { return settings_; }

 private:
  base::Task<base::Result<void>> run_check(bool show_dialog);
  base::Task<base::Result<void>> download_and_install(Updater& updater, const Release& release);
  base::Task<bool> ask(ConfirmRequest request);
  void set_item(std::string label, bool enabled);
  void emit(std::string_view name, const nlohmann::ordered_json& payload);
  // announced: the automatic restart, after update-restarting and the delay.
  base::Task<void> restart_into(std::string version, bool announced);

  Shell& shell_;
  base::Runtime& runtime_;
  UpdateSettings settings_;
  UpdateHooks hooks_;
  std::shared_ptr<base::HttpClient> http_;
  std::atomic<bool> update_found_{false};
  std::atomic<bool> update_ready_{false};
  std::atomic<bool> check_in_progress_{false};
  mutable std::mutex item_mutex_;
  TrayMenuItem item_;  // guarded by item_mutex_
  std::vector<base::TaskHandle> tasks_;
};

// The tray menu's context with the manager's update item (none without a manager).
[[nodiscard]] TrayMenuContext update_menu_context(const std::shared_ptr<UpdatesManager>& updates);

// The rollback: the release named `version` from "<base>/api/app-update/rollback/linux-x86_64/
// <version>", verified and installed like an update (without progress). Errors are the texts
// the pages show: "invalid url: ...", "failed to build updater: ...", "failed to check rollback
// endpoint: ...", "rollback endpoint returned no update (version may not exist)",
// "failed to download/install v<version>: ...".
base::Task<std::expected<void, std::string>> install_rollback_version(const UpdateSettings& settings,
                                                                      std::string version,
                                                                      std::shared_ptr<base::HttpClient> http = nullptr);

// Adds rollback_to_version: stops recording, installs the release, and restarts into it; on a
// failure it starts recording again if it was running and answers the error.
void add_rollback_command(CommandDispatcher& dispatcher, UpdateSettings settings, UpdateHooks hooks);

}  // namespace glimmerbox::app
