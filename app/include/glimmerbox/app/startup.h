#pragma once
// The desktop application from its start to its exit, on any Shell: the start-up records, the
// setup sequence (in its fixed order), the second start handed over by a later process, the
// engine started at start-up, and the exit. The process entry (app/main/main.cpp) builds the
// real shell and calls this; tests drive it on the headless fake.
//
// Services that belong to later work of the application (companion server, updates, analytics,
// cloud sync, suggestions, calendars, model downloads) are steps of the sequence that log
// themselves as disabled, so the order stays visible and each can be filled
// in where it stands.
//
// Thread-safety: setup() and shutdown() on the main thread; on_second_instance() from any
// thread (it hands its work to the main thread).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/app/analytics.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/companion_server.h"
#include "glimmerbox/app/device_commands.h"
#include "glimmerbox/app/engine_host.h"
#include "glimmerbox/app/model_login.h"
#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/pipe_suggestions.h"
#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/app/suggestions.h"
#include "glimmerbox/app/sync_commands.h"
#include "glimmerbox/app/tray.h"
#include "glimmerbox/app/updates.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::app {

struct CalendarServices;
class CrashReporter;

class CommandDispatcher;
struct AgentServices;

inline constexpr std::string_view kDeepLinkScheme = "brindlewood://";

// The first argument that is a deep link (begins with the scheme, compared exactly), if any.
[[nodiscard]] std::optional<std::string> find_deep_link(const std::vector<std::string>& args);

// The window a second start brings forward for its link: the home window without one (a plain
// start again), also for brindlewood://home, the home window's settings for
// brindlewood://settings (the desktop entry's actions); none for any other link, which the
// timeline window's pages handle.
[[nodiscard]] std::optional<WindowRequest> home_window_for_link(const std::optional<std::string>& link);

// The `api_key` query parameter of a deep link, percent-decoded; none when absent or empty.
[[nodiscard]] std::optional<std::string> deep_link_api_key(std::string_view link);

// For the welcome page's link back (brindlewood://onboarding-read-complete), the visit key it
// carries ("" without one); none for any other link.
[[nodiscard]] std::optional<std::string> read_complete_visit(std::string_view link);

// Crash reporting is off only when the root object of `store_file` has the boolean
// `analyticsEnabled` false; a missing or unreadable file, bad JSON or any other value leaves it on.
[[nodiscard]] bool crash_reporting_enabled(const std::filesystem::path& store_file);

// Daily files brindlewood.<UTC date>.log in `folder`, five kept, info and above (the HTTP
// libraries' targets errors only), console colours unless NO_COLOR.
[[nodiscard]] base::Result<void> init_app_logging(const std::filesystem::path& folder);

// One entry of last-panic.log: "[<local time>] PANIC on thread '<t>' at <location>: <message>",
// a blank line, "Backtrace:" and the backtrace.
[[nodiscard]] std::string panic_entry(const base::PanicInfo& panic, std::string_view backtrace,
                                      std::chrono::system_clock::time_point when);
// The panic hook: writes the entry to standard error and appends it to <folder>/last-panic.log
// (errors ignored), reports "panic on thread '<t>' at <location>: <message>" to the bound
// crash-report client (if any) and waits for it to leave, then calls `previous`.
[[nodiscard]] base::PanicHook make_panic_logger(std::filesystem::path folder, base::PanicHook previous);

// Runs `body` on a new thread with an 8 MiB stack and waits for it (the configuration is built
// there). Fails when the thread cannot be created.
[[nodiscard]] base::Result<void> run_on_large_stack(const std::function<void()>& body);

// The records of store.bin at start-up: a missing record is created with its defaults and
// saved; an unreadable one is replaced by the defaults in memory and the file is left alone.
[[nodiscard]] SettingsStore init_settings_store();
[[nodiscard]] OnboardingStore init_onboarding_store();

// The tray's pictures for a healthy and a failed engine.
inline constexpr std::string_view kHealthyTrayIcon = "icons/brindlewood-logo-tray-black.png";
inline constexpr std::string_view kFailedTrayIcon = "icons/brindlewood-logo-tray-failed.png";

// The picture `name` of `icons` (a built-in resource table), decoded; an error names a picture
// that is not there or does not decode.
[[nodiscard]] base::Result<RgbaImage> load_app_icon(const AssetSource* icons,
                                                    const std::function<base::Result<RgbaImage>(std::string_view)>& decode,
                                                    std::string_view name);

// A notification for the desktop's notification service: the panel message's title, body and
// buttons (action name, label). `on_action` gets the action of the button pressed.
struct DesktopNotification {
  std::string title;
  std::string body;
  std::vector<std::pair<std::string, std::string>> actions;
  std::function<void(const std::string& action)> on_action;
};

// The fetches of the start-up pre-download of the voice-activity and speaker models. Each blocks
// until its model file is in place (its path) or the attempt failed; `cancel` makes fetches
// under way end within about a second (at exit).
struct AudioModelFetches {
  std::function<base::Result<std::filesystem::path>()> silero;
  std::function<base::Result<std::filesystem::path>()> segmentation;
  std::function<base::Result<std::filesystem::path>()> embedding;
  std::function<void()> cancel;
};

// The pre-download, given the settings' disableAudio: one attempt at each of the three models,
// run at once on the blocking pool, each outcome logged; a model that failed is fetched again
// when the engine's audio next asks for it.
[[nodiscard]] base::Task<void> predownload_audio_models(bool disable_audio, std::shared_ptr<const AudioModelFetches> fetches);

struct DesktopAppOptions {
  EngineHostOptions engine;       // the engine the application hosts (its starter) and its timings
  bool start_engine = true;       // start it during setup
  bool file_logging = true;       // init_app_logging in the default data folder (tests: off)
  bool register_desktop_entries = true;  // link handler and start at login (tests: off)
  bool health_loop = true;
  // The model fetches of the audio-model pre-download for the loaded settings and the recording
  // data folder (the executable: audio_model_fetches of embedded_engine.h). Empty: skipped.
  std::function<AudioModelFetches(const SettingsStore&, const std::filesystem::path& data_dir)> audio_models;
  std::filesystem::path executable;  // for the desktop entries and TESSDATA_PREFIX
  Tray* tray = nullptr;              // the tray icon, when there is one
  // The application's pictures, built into the program, under the names the tray commands
  // give them ("icons/brindlewood-logo-tray-black.png", kHealthyTrayIcon, kFailedTrayIcon),
  // and the decoder of picture bytes (the GTK side's decode_image). Without them the tray keeps
  // its first picture and copy_frame_to_clipboard answers that it cannot decode.
  std::shared_ptr<const AssetSource> icons;
  // The packed pages, of which the companion server serves the welcome page to the browser.
  std::shared_ptr<const AssetSource> pages;
  std::function<base::Result<RgbaImage>(std::string_view bytes)> decode_image;
  std::chrono::milliseconds tray_menu_period{5000};  // how often the tray menu's facts are compared
  // Sends a notification to the desktop (libnotify in the executable); may block. Every
  // notification of the panel also goes there, its actions as buttons; the panel stays the
  // in-app path. Empty: the panel only.
  std::function<base::Result<void>(const DesktopNotification&)> desktop_notify;
  // The browser opener (http and https only); empty opens nothing.
  std::function<base::Result<void>(const std::string& url)> open_url;
  // The file manager for folders the pages show (the executable: open_folder of
  // desktop_services.h); empty: reveal_item_in_dir says folders cannot be shown.
  FolderOpener open_folder;
  // Pages of the maker's site the tray opens; settings of the build, empty for none.
  std::string changelog_url;
  std::string booking_url;
  std::string download_url;
  std::string releases_url;
  // The coding agent (agent_commands.h): its commands are added and its install check started
  // during setup, its sessions stopped at shutdown. Null: the step is logged as disabled.
  std::shared_ptr<AgentServices> agent;
  // The agent's install check is decided in its setup step, but its thread (bun, network) starts
  // once the first window's page has loaded, or after this long without one: it would otherwise
  // compete with that page for the processor.
  std::chrono::milliseconds agent_check_delay{10000};
  std::chrono::milliseconds data_dir_fallback_delay{3000};
  // The shortcut reminder shows reminder_delay after the first window's page has loaded (its own
  // page would otherwise load beside that one, in the same web process), or reminder_load_wait
  // after setup when no page has loaded by then.
  std::chrono::milliseconds reminder_delay{2000};
  std::chrono::milliseconds reminder_load_wait{10000};
  // The calendar commands' and publishers' services; null: the system calendar and the stored
  // subscriptions. The two publishers run only when `calendar_publishers` is set.
  std::shared_ptr<const CalendarServices> calendar;
  bool calendar_publishers = true;
  std::chrono::milliseconds ics_poll_interval{0};  // 0: the subscriptions' usual interval
  // The capture layers behind get_audio_devices and get_monitors, and the OCR engines of
  // perform_ocr_on_image (the executable: system_capture_devices(), system_ocr_engines()).
  CaptureDeviceServices capture_devices;
  OcrServices ocr;
  // The companion server's port (11435 in the application); none: not started.
  std::optional<std::uint16_t> companion_port;
  // Where the sync password's credential entry lives; null: nowhere.
  std::shared_ptr<CredentialStore> credentials;
  // The cloud-sync and cloud-archive start-up tasks run this long after setup.
  std::chrono::milliseconds sync_auto_start_delay{12000};
  std::chrono::milliseconds archive_auto_start_delay{15000};
  // The crash-report client (crash_reports.h); null when reporting is off or not configured.
  // Setup attaches the settings to its scope and gives the pages its bridge.
  std::shared_ptr<CrashReporter> crash_reports;
  std::string update_endpoint;  // the update check's URL template (service_endpoints.h); empty: none
  // Updates (updates.h): a source build unless the build says otherwise; update_endpoint above
  // replaces its endpoint when set.
  UpdateSettings updates;
  // Product analytics (analytics.h): none without a project key.
  AnalyticsSettings analytics;
  // The system notification (title, body); empty: none.
  std::function<base::Result<void>(const std::string& title, const std::string& body)> notify;
  // The pipe-idea scheduler's store and clock; its `show` is the notification panel when empty.
  PipeSuggestionsServices pipe_suggestions;
  // The scheduler starts this long after setup, when the stored record says enabled.
  std::chrono::milliseconds pipe_suggestions_delay{10000};
  // The activity suggestions' addresses, processor check and scheduler timings (defaults: the
  // engine of the settings' port, /proc/stat, 15 s, 60 s, 600 s).
  suggestions::SuggestionServices suggestions;
  // The sign-in to the chat-model provider: its endpoints and client id (the settings' defaults
  // when empty) and where its token file lives.
  ModelLoginServices model_login;
};

// The event that tells the application's open pages the engine's port after a start on
// another port; its payload is the port.
inline constexpr std::string_view kEnginePortEvent = "engine-port-changed";

// Milliseconds since this process was started (its exec, before the loader ran), to within the
// system's clock tick, for the start-up's milestones in the log; -1 when the system does not tell.
long long ms_since_process_start();

// The event that tells the open pages the companion server's port once it listens.
inline constexpr std::string_view kCompanionPortEvent = "companion-port-changed";

// The document-start script that tells a page where the engine listens
// (`window.__GLIMMERBOX_ENGINE_PORT__`) and keeps it right on kEnginePortEvent.
[[nodiscard]] std::string engine_port_page_script(std::uint16_t port);
// The same for the companion server (`window.__GLIMMERBOX_COMPANION_PORT__`, kCompanionPortEvent).
[[nodiscard]] std::string companion_port_page_script(std::uint16_t port);

class DesktopApp {
 public:
  DesktopApp(Shell& shell, base::Runtime& runtime, CommandDispatcher& dispatcher, DesktopAppOptions options);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // The setup sequence; an error ends the start-up (exit code 101 in the entry).
  [[nodiscard]] base::Result<void> setup();
  // A later start handed over its arguments: shows the main window, then sends
  // "deep-link-received" (the first deep link) and "second-instance-args" (all arguments).
  // A link that signs in (it carries `api_key`) is held instead: see hold_sign_in; the
  // arguments then go out without it.
  void on_second_instance(std::vector<std::string> args);
  // A sign-in that came from outside the application's windows (a link, the companion server).
  // No page sees it until the user accepts it in a question of the application's own; then the
  // link goes to the pages as "deep-link-received". A refusal is logged without the key.
  void hold_sign_in(std::string link, std::string source);
  // Asked to quit (tray, process exit): stops the chat agents and the engine and waits for them.
  void shutdown();

  [[nodiscard]] EngineHost& engine() { return *engine_; }
  [[nodiscard]] const SettingsStore& settings() const { return settings_; }
  // The setup steps in the order they ran, with "disabled" for the hooks of later services.
  [[nodiscard]] const std::vector<std::string>& steps_run() const { return steps_; }
  // The executable an installed update (or rollback) asked to restart into, taken by the
  // process entry once the shell has stopped and the engine is down; none before that ask.
  [[nodiscard]] std::optional<std::filesystem::path> requested_restart() const;

 private:
  // Shows the main window and sends the arguments and the link (none: the first link among
  // the arguments) to the pages; sign-in links are held (hold_sign_in) and sent without.
  void hand_over(std::vector<std::string> args, std::optional<std::string> link, std::string source);
  // The window `--show` named: "timeline", "search", "chat" or "settings". Main thread.
  void show_window_by_name(const std::string& name);
  // A sign-in (or sign-out) a local program sent to the companion server: stored as the `user`
  // of store.bin and announced as "cli-login" only once the user accepts it.
  void hold_cli_sign_in(AuthPayload payload);
  // Shows the shortcut reminder `delay` from now, once per start, if this start shows it.
  void schedule_reminder(std::chrono::milliseconds delay);
  // Asks the user about a sign-in from `source`; runs `on_accept` on the main thread if they accept.
  void confirm_sign_in(std::string source, std::function<void()> on_accept);
  // Shows a notification (the panel's JSON message) in the panel and on the desktop.
  base::Result<void> notify(const std::string& message);
  // Hands a notification to the desktop in the background (the service may be slow or absent).
  void send_desktop_notification(DesktopNotification note);
  // The notification plugin's calls of the pages (a page's own desktop notification).
  void add_notification_plugin_commands();
  // A button of a desktop notification was pressed (on the main thread).
  void notification_action(const std::string& action, const std::string& message);
  void step(std::string name);
  // A step that does not run, logged with `why` (empty: not part of this build).
  void disabled(std::string name, std::string_view why = {});
  void setup_tray();
  // Updates, their tray item and the rollback command (src/startup/updates_step.cpp); their
  // checks start once the tray exists.
  void setup_updates();
  void start_updates();
  // The application's analytics client and its start-up and heartbeat tasks, when enabled.
  void setup_analytics(const std::filesystem::path& store_folder, const std::filesystem::path& data_dir);
  // "app_closed", waited for a short while so that it leaves before the process does.
  void send_closed_event();

  Shell& shell_;
  base::Runtime& runtime_;
  CommandDispatcher& dispatcher_;
  DesktopAppOptions options_;
  std::shared_ptr<EngineHost> engine_;
  SettingsStore settings_;
  std::vector<std::string> steps_;
  std::vector<std::function<void()>> stops_;  // cancellation of the background tasks
  std::vector<base::TaskHandle> tasks_;       // the long-lived ones, joined at shutdown
  std::shared_ptr<SyncState> sync_;
  std::shared_ptr<PipeSuggestionsScheduler> pipe_suggestions_;
  std::shared_ptr<suggestions::SuggestionsState> suggestions_ = std::make_shared<suggestions::SuggestionsState>();
  std::size_t engine_port_script_ = 0;  // the page script of engine_port_page_script
  // The page script of companion_port_page_script, once there is one (main thread).
  std::optional<std::size_t> companion_port_script_;
  // The port the engine serves on (the settings', then each start's), for the welcome page.
  std::shared_ptr<std::atomic<std::uint16_t>> engine_port_ = std::make_shared<std::atomic<std::uint16_t>>(3030);
  std::shared_ptr<WelcomeVisits> welcome_visits_ = std::make_shared<WelcomeVisits>();
  std::shared_ptr<UpdatesManager> updates_;
  std::shared_ptr<AnalyticsClient> analytics_;
  std::function<void()> rebuild_menu_;  // set by setup_tray
  ListenerId first_load_ = 0;
  std::atomic<bool> first_page_loaded_{false};
  // The shortcut reminder: 0 not shown at this start, 1 waiting for the first page, 2 scheduled.
  std::atomic<int> reminder_state_{0};
  std::string reminder_text_;  // written before reminder_state_ becomes 1
  std::shared_ptr<std::atomic<bool>> agent_check_started_;  // set once the deferred check ran
  mutable std::mutex restart_mutex_;
  std::optional<std::filesystem::path> restart_;  // guarded by restart_mutex_
};

}  // namespace glimmerbox::app
