#include "glimmerbox/app/startup.h"

#include "glimmerbox/app/command_line.h"

#include "glimmerbox/app/companion_server.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "glimmerbox/app/agent_commands.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/calendar_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/crash_reports.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/disk_usage.h"
#include "glimmerbox/app/mcp_package.h"
#include "glimmerbox/app/media_file_command.h"
#include "glimmerbox/app/global_shortcuts.h"
#include "glimmerbox/app/health_loop.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/recording_controls.h"
#include "glimmerbox/app/remote_sync_commands.h"
#include "glimmerbox/app/service_endpoints.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/app/xdg_entries.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process_env.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kStartupLogTarget = "brindlewood";
constexpr std::size_t kLargeStack = 8 * 1024 * 1024;
constexpr std::string_view kHfMirror = "https://hf-mirror.com";

auto startup_log() { return base::logger(kStartupLogTarget); }

// ms_since_process_start (startup.h): the start-up's milestones in the log count the loading of
// the program and its libraries too.
long long process_age_ms() {
  std::ifstream file("/proc/self/stat");
  std::string text;
  std::getline(file, text);
  const std::size_t name_end = text.rfind(')');  // the program's name may hold spaces
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(text.substr(name_end + 1));
  std::string skipped;
  for (int field = 3; field < 22; ++field) fields >> skipped;  // the start time is field 22
  unsigned long long start_ticks = 0;
  timespec now{};
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!(fields >> start_ticks) || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  return now_ms - static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
}

std::string local_time_millis(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof(out), "%s.%03d", buffer, static_cast<int>(millis));
  return out;
}

std::string capture_backtrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "  ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

// A record of store.bin at start-up (see init_settings_store): created when missing, left alone
// when unreadable.
template <class Record>
Record init_record(std::string_view key, const std::function<Record()>& defaults,
                   const std::function<base::Result<Record>(const KvStore::Json&)>& read,
                   const std::function<KvStore::Json(const Record&)>& write) {
  base::Result<std::shared_ptr<KvStore>> store = get_store();
  if (!store) {
    startup_log()->error("Failed to open store for {}: {}; using defaults", key, store.error().message);
    return defaults();
  }
  std::optional<KvStore::Json> stored = (*store)->get(key);
  if (!stored || stored->is_null()) {
    Record fresh = defaults();
    (*store)->set(std::string(key), write(fresh));
    if (auto saved = (*store)->save(); !saved) startup_log()->error("Failed to save {}: {}", key, saved.error().message);
    return fresh;
  }
  base::Result<Record> record = read(*stored);
  if (!record) {
    startup_log()->error("Failed to read {}: {}; using defaults without overwriting the file", key, record.error().message);
    return defaults();
  }
  return std::move(*record);
}

// Starts the engine in the background; the host logs the outcome.
void spawn_engine_start(base::Runtime& runtime, std::shared_ptr<EngineHost> engine, bool at_startup) {
  runtime.spawn(
      [](std::shared_ptr<EngineHost> host, bool startup) -> base::Task<void> {
        auto started = startup ? host->start_at_startup() : host->start();
        (void)co_await std::move(started);
      }(std::move(engine), at_startup),
      at_startup ? "engine start" : "engine start (tray)");
}

// One recording action of the tray or a shortcut, run once whatever the number of open pages.
// A start during the restart cool-down waits it out, unless a later action came meanwhile; the
// outcome is logged and told to the user, a refusal as a refusal.
base::Task<void> run_recording(std::shared_ptr<EngineHost> host, RecordingAction action, std::uint64_t serial,
                               std::shared_ptr<std::atomic<std::uint64_t>> latest,
                               std::function<void(std::string, std::string)> tell) {
  const auto log = base::logger("glimmerbox_app::recording");
  if (action != RecordingAction::kStart) {
    auto stopping = host->stop();
    if (!co_await std::move(stopping)) {
      log->info("{}: a later recording action took its place", recording_action_name(action));
      co_return;
    }
    log->info("{}: the engine is stopped", recording_action_name(action));
    if (action == RecordingAction::kStop) {
      tell(get_tray_translation("tray.recordingStopped", "Recording stopped"),
           get_tray_translation("tray.recordingStoppedBody", "Screen and audio recording are off."));
      co_return;
    }
  }
  if (const std::uint64_t left = host->cooldown_remaining(); left != 0) {
    log->info("{}: the engine restarted moments ago; starting in {} s, when its cool-down ends",
              recording_action_name(action), left);
    tell(get_tray_translation("tray.recordingStartsSoon", "Recording starts shortly"),
         fmt::format("The recording engine restarted moments ago; recording starts in {} s.", left));
    // One second more than the count, which is in whole seconds.
    auto waiting = base::sleep_for(std::chrono::seconds(left + 1));
    co_await std::move(waiting);
    if (latest->load() != serial) {
      log->info("{}: a later recording action took its place", recording_action_name(action));
      co_return;
    }
  }
  auto starting = host->start();
  if (auto started = co_await std::move(starting); !started) {
    if (started.error() == kStoppedWhileStarting) {
      // The stop that took its place tells the user.
      log->info("{}: a later recording action took its place", recording_action_name(action));
      co_return;
    }
    log->warn("{}: refused: {}", recording_action_name(action), started.error());
    tell(get_tray_translation("tray.recordingNotStarted", "Recording not started"), started.error());
    co_return;
  }
  log->info("{}: the engine is running", recording_action_name(action));
  tell(get_tray_translation("tray.recordingStarted", "Recording started"),
       get_tray_translation("tray.recordingStartedBody", "Screen recording is on."));
}

}  // namespace

long long ms_since_process_start() { return process_age_ms(); }

std::optional<std::string> find_deep_link(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.starts_with(kDeepLinkScheme)) return arg;
  }
  return std::nullopt;
}

std::optional<WindowRequest> home_window_for_link(const std::optional<std::string>& link) {
  if (!link) return WindowRequest{.kind = WindowKind::kHome};
  std::string_view rest(*link);
  if (!rest.starts_with(kDeepLinkScheme)) return std::nullopt;
  rest.remove_prefix(kDeepLinkScheme.size());
  const std::string_view target = rest.substr(0, rest.find_first_of("/?#"));
  if (target == "home") return WindowRequest{.kind = WindowKind::kHome};
  if (target == "settings") return WindowRequest{.kind = WindowKind::kHome, .page = "general"};
  return std::nullopt;
}

std::optional<std::string> read_complete_visit(std::string_view link) {
  if (!link.starts_with(kDeepLinkScheme)) return std::nullopt;
  link.remove_prefix(kDeepLinkScheme.size());
  if (!link.starts_with(kReadCompleteLinkHost)) return std::nullopt;
  link.remove_prefix(kReadCompleteLinkHost.size());
  if (!link.empty() && link.front() != '/' && link.front() != '?' && link.front() != '#') return std::nullopt;
  link = link.substr(0, link.find('#'));
  const std::size_t query = link.find('?');
  if (query == std::string_view::npos) return std::string();
  return base::query_value(link.substr(query + 1), kWelcomeVisitParam).value_or("");
}

std::optional<std::string> deep_link_api_key(std::string_view link) {
  const std::size_t query = link.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = link.substr(query + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    if (!pair.starts_with("api_key=")) continue;
    std::string key = base::percent_decode(pair.substr(8), /*plus_as_space=*/true);
    if (key.empty()) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

base::Result<RgbaImage> load_app_icon(const AssetSource* icons,
                                      const std::function<base::Result<RgbaImage>(std::string_view)>& decode,
                                      std::string_view name) {
  std::optional<Asset> file = icons != nullptr ? icons->find(name) : std::nullopt;
  // find() falls back to the index page for unknown paths; a picture must be itself.
  if (!file || !file->mime_type.starts_with("image/")) {
    return base::fail(base::ErrorCode::kNotFound, std::string(name) + ": no such picture in this build");
  }
  if (!decode) return base::fail(base::ErrorCode::kUnavailable, "no picture decoder in this build");
  base::Result<RgbaImage> image = decode(file->body);
  if (!image) return base::fail(image.error().code, std::string(name) + ": " + image.error().message);
  return image;
}

bool crash_reporting_enabled(const std::filesystem::path& store_file) {
  std::ifstream in(store_file, std::ios::binary);
  if (!in) return true;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::ordered_json root = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) return true;
  const auto it = root.find("analyticsEnabled");
  return !(it != root.end() && it->is_boolean() && !it->get<bool>());
}

base::Result<void> init_app_logging(const std::filesystem::path& folder) {
  base::LogConfig config;
  config.folder = folder;
  config.file_prefix = "brindlewood";
  config.file_suffix = "log";
  config.max_files = 5;
  config.filter = "info,beast=error,boost=error,glimmerbox_audio::whisper=warn";
  return base::init_logging(config);
}

std::string panic_entry(const base::PanicInfo& panic, std::string_view backtrace,
                        std::chrono::system_clock::time_point when) {
  return "[" + local_time_millis(when) + "] PANIC on thread '" + panic.thread + "' at " + panic.location + ": " +
         panic.message + "\n\nBacktrace:\n" + std::string(backtrace) + "\n";
}

base::PanicHook make_panic_logger(std::filesystem::path folder, base::PanicHook previous) {
  return [folder = std::move(folder), previous = std::move(previous)](const base::PanicInfo& panic) {
    const std::string entry = panic_entry(panic, capture_backtrace(), std::chrono::system_clock::now());
    std::fputs(entry.c_str(), stderr);
    if (auto out = base::open_for_append(folder / "last-panic.log", {.mode = 0600})) {
      (void)!::write(out->get(), entry.data(), entry.size());
    }
    if (std::shared_ptr<CrashReporter> reports = bound_crash_reporter()) {
      reports->capture(CrashEvent{.level = CrashLevel::kFatal,
                                  .message = "panic on thread '" + panic.thread + "' at " + panic.location + ": " +
                                             panic.message,
                                  .exceptions = {},
                                  .logger = std::string(kStartupLogTarget)});
      (void)reports->flush(reports->shutdown_timeout());
    }
    if (previous) previous(panic);
  };
}

base::Result<void> run_on_large_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, kLargeStack);
  pthread_t thread;
  auto* job = new std::function<void()>(body);
  const int created = ::pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        std::unique_ptr<std::function<void()>> own(static_cast<std::function<void()>*>(data));
        base::catch_and_log("thread configuration", [&] { (*own)(); });
        return nullptr;
      },
      job);
  ::pthread_attr_destroy(&attributes);
  if (created != 0) {
    delete job;
    return base::fail(base::ErrorCode::kInternal,
                      "failed to create the configuration thread: " + std::string(std::strerror(created)));
  }
  ::pthread_join(thread, nullptr);
  return {};
}

SettingsStore init_settings_store() {
  return init_record<SettingsStore>(
      "settings", [] { return SettingsStore::defaults(); },
      [](const KvStore::Json& json) { return SettingsStore::deserialize(json); },
      [](const SettingsStore& record) { return record.to_json(); });
}

OnboardingStore init_onboarding_store() {
  return init_record<OnboardingStore>(
      "onboarding", [] { return OnboardingStore{}; },
      [](const KvStore::Json& json) { return base::read_json<OnboardingStore>(json); },
      [](const OnboardingStore& record) { return base::write_json(record); });
}

namespace {

// A page's `window.<variable>` set to `port` and kept right on `event` (whose payload is the
// new port).
std::string port_page_script(std::string_view variable, std::string_view event, std::uint16_t port) {
  return fmt::format(R"JS((() => {{
  window.{0} = {1};
  if (!window.glimmerbox) return;
  window.glimmerbox.listen("{2}", (event) => {{
    if (Number.isInteger(event.payload) && event.payload > 0 && event.payload < 65536) window.{0} = event.payload;
  }});
}})();
)JS",
                     variable, port, event);
}

}  // namespace

std::string engine_port_page_script(std::uint16_t port) {
  return port_page_script("__GLIMMERBOX_ENGINE_PORT__", kEnginePortEvent, port);
}

std::string companion_port_page_script(std::uint16_t port) {
  return port_page_script("__GLIMMERBOX_COMPANION_PORT__", kCompanionPortEvent, port);
}

DesktopApp::DesktopApp(Shell& shell, base::Runtime& runtime, CommandDispatcher& dispatcher, DesktopAppOptions options)
    : shell_(shell), runtime_(runtime), dispatcher_(dispatcher), options_(std::move(options)) {
  // The pages call the engine on the configured port: the settings' port from the first window
  // on (setup), and the port of every later start, which may follow a change of the setting.
  engine_port_script_ = shell_.add_page_script(engine_port_page_script(SettingsStore::defaults().recording.port));
  // The companion server's port: the configured one from the first window on, the bound one
  // once it listens (a port of 0 takes any free one).
  if (options_.companion_port && *options_.companion_port != 0) {
    companion_port_script_ = shell_.add_page_script(companion_port_page_script(*options_.companion_port));
  }
  auto serving = std::move(options_.engine.serving);
  options_.engine.serving = [&shell = shell_, index = engine_port_script_, serving, engine_port = engine_port_](std::uint16_t port) {
    engine_port->store(port);
    shell.replace_page_script(index, engine_port_page_script(port));
    shell.emit(kEnginePortEvent, std::to_string(port));
    if (serving) serving(port);
  };
  if (options_.engine.runtime == nullptr) options_.engine.runtime = &runtime_;
  engine_ = std::make_shared<EngineHost>(options_.engine);
}

DesktopApp::~DesktopApp() {
  for (const auto& stop : stops_) stop();
  if (first_load_ != 0) shell_.remove_window_listener(first_load_);
}

void DesktopApp::schedule_reminder(std::chrono::milliseconds delay) {
  int waiting = 1;
  if (!reminder_state_.compare_exchange_strong(waiting, 2)) return;
  // The text as it stands, as the show_shortcut_reminder command passes it (the panel's update
  // event encodes it once).
  shell_.dispatch_after(delay, [this] { (void)show_shortcut_reminder_window(shell_, reminder_text_); });
}

void DesktopApp::step(std::string name) {
  startup_log()->debug("setup: {}", name);
  steps_.push_back(std::move(name));
}

void DesktopApp::disabled(std::string name, std::string_view why) {
  if (why.empty()) {
    startup_log()->info("setup: {} is not part of this build; skipped", name);
  } else {
    startup_log()->info("setup: {} skipped: {}", name, why);
  }
  steps_.push_back(std::move(name) + " (disabled)");
}

base::Result<void> DesktopApp::setup() {
  // 1. The link scheme: a desktop entry that hands brindlewood:// links to this program.
  step("url scheme");
  if (options_.register_desktop_entries && !options_.executable.empty()) {
    base::Result<std::filesystem::path> entry = install_link_handler(options_.executable, xdg_data_home());
    if (!entry) return std::unexpected(entry.error());
  }

  // 2. The local data folder.
  step("local data folder");
  std::filesystem::path local_dir;
  if (base::Result<std::filesystem::path> base_dir = get_base_dir(); base_dir) {
    local_dir = *base_dir;
  } else {
    std::cerr << "Failed to get base dir, using fallback: " << base_dir.error().message << std::endl;
    local_dir = default_data_dir();
  }

  // 3. Logging, always in the default folder (never the custom one of the settings).
  step("logging");
  if (options_.file_logging) {
    if (auto logging = init_app_logging(default_data_dir()); !logging) return std::unexpected(logging.error());
  }

  // 6. Local model servers that programs of ours start (a pipe's agent, say) must accept the
  // pages' requests from any origin. Set for the children this process starts only: nothing
  // is written to the user's own environment.
  step("ollama origins");
  base::set_process_env("OLLAMA_ORIGINS", "*");
  startup_log()->info("OLLAMA_ORIGINS=* set for the programs this application starts (not saved for the user)");

  // 4. OCR data beside the executable, when this build ships any; otherwise the system's stays.
  step("ocr data");
  if (!options_.executable.empty()) {
    const std::filesystem::path tessdata = options_.executable.parent_path() / "tessdata";
    std::error_code ec;
    if (std::filesystem::is_directory(tessdata, ec)) base::set_process_env("TESSDATA_PREFIX", tessdata.string());
  }

  // 5. The coding agent: its commands, and its install check, never awaited (bun may take
  // minutes, or fail; nothing else of the start-up depends on it). The check starts once the
  // first page has loaded (step 14) or after agent_check_delay, whichever comes first.
  if (options_.agent) {
    step("coding-agent check");
    add_agent_commands(dispatcher_, options_.agent);
    agent_check_started_ = std::make_shared<std::atomic<bool>>(false);
    shell_.dispatch_after(options_.agent_check_delay, [agent = options_.agent, started = agent_check_started_] {
      if (!started->exchange(true)) start_agent_install_check(*agent);
    });
  } else {
    disabled("coding-agent check");
  }
  startup_log()->info("Local data directory: {}", local_dir.string());

  // 7. Settings.
  step("settings");
  settings_ = init_settings_store();
  shell_.replace_page_script(engine_port_script_, engine_port_page_script(settings_.recording.port));
  engine_port_->store(settings_.recording.port);
  // The agent's package comes from the settings record (under the environment's), before the
  // install check or any chat command reads it: both run only once setup has returned.
  if (options_.agent) {
    // Through set_package: the chat's sessions were made with the build's package and must look
    // for this one too.
    options_.agent->set_package(core::agents::resolve_agent_package(settings_.recording.agent_package_name,
                                                                    settings_.recording.agent_package_version));
  }

  // 8. The model-hub mirror, before anything downloads a model.
  step("model-hub mirror");
  if (settings_.recording.use_chinese_mirror) {
    base::set_process_env("HF_ENDPOINT", std::string(kHfMirror));
    startup_log()->info("Chinese HuggingFace mirror enabled (HF_ENDPOINT set early)");
  }

  // 9. The recording data folder.
  step("recording data folder");
  const DataDirResolution data_dir = resolve_data_dir(settings_.data_dir);
  startup_log()->info("Recording data directory: {}", data_dir.base.string());
  if (data_dir.fell_back) {
    shell_.dispatch_after(options_.data_dir_fallback_delay, [this] { shell_.emit("data-dir-fallback", "null"); });
  }

  // 10. The crash-report context: the settings travel with every later report.
  step("crash-report context");
  if (options_.crash_reports) {
    attach_settings_context(*options_.crash_reports, settings_);
    add_crash_report_commands(dispatcher_, options_.crash_reports);
    // Before the first window, so every page of ours reports through the same client.
    shell_.add_page_script(crash_report_page_script(options_.crash_reports->release()));
  } else {
    startup_log()->info("crash reporting is off or not configured; no reports are sent");
  }
  // 11. The cloud-sync state and its commands.
  step("cloud-sync state");
  sync_ = std::make_shared<SyncState>(get_or_create_machine_id(local_dir));
  add_sync_commands(dispatcher_, SyncServices{.state = sync_, .credentials = options_.credentials, .engine_url = {}});

  // 12. Onboarding.
  step("onboarding");
  const OnboardingStore onboarding = init_onboarding_store();

  // 13. The voice-activity and speaker models, fetched ahead of the first recording.
  if (options_.audio_models) {
    step("audio-model pre-downloads");
    auto fetches = std::make_shared<const AudioModelFetches>(options_.audio_models(settings_, data_dir.base));
    base::TaskHandle task = runtime_.spawn(predownload_audio_models(settings_.recording.disable_audio, fetches),
                                           "audio-model pre-downloads");
    stops_.push_back([fetches, task] {
      if (fetches->cancel) fetches->cancel();
      task.cancel();
    });
    tasks_.push_back(task);
  } else {
    disabled("audio-model pre-downloads");
  }

  // 14. The first window. Its page load is logged once (start-up measurements wait for it). Only
  // that window's load counts: a notification panel opened early by a local program can finish
  // its small page first, and the reminder and the agent check would then compete with the
  // first window's page after all.
  step("first window");
  const WindowRequest first =
      onboarding.is_completed ? WindowRequest{.kind = WindowKind::kHome} : WindowRequest{.kind = WindowKind::kOnboarding};
  first_load_ = shell_.on_window_event([this, first_label = std::string(window_label(first.kind))](const WindowEvent& event) {
    // The application lives on in the tray: when its home or settings window goes, the main
    // (timeline) windows are hidden with it.
    if (event.kind == WindowEventKind::kDestroyed && (event.label == "home" || event.label == "settings")) {
      shell_.dispatch([this] { close_app_window(shell_, WindowKind::kMain); });
      return;
    }
    if (event.kind != WindowEventKind::kLoadFinished || event.label != first_label || first_page_loaded_.exchange(true)) return;
    startup_log()->info("first page loaded in window {} ({} ms after the process started)", event.label,
                        process_age_ms());
    schedule_reminder(options_.reminder_delay);
    if (agent_check_started_ && !agent_check_started_->exchange(true)) start_agent_install_check(*options_.agent);
  });
  startup_log()->info("start-up: first window asked for {} ms after the process started", process_age_ms());
  if (auto shown = show_app_window(shell_, first); !shown) {
    startup_log()->warn("Failed to show the first window: {}", shown.error().message);
  }
  startup_log()->info("start-up: first window opened {} ms after the process started", process_age_ms());

  // 15. The shortcut reminder.
  step("shortcut reminder");
  if (settings_.show_shortcut_overlay && onboarding.is_completed) {
    reminder_text_ = settings_.show_glimmerbox_shortcut;
    reminder_state_.store(1);
    if (first_page_loaded_.load()) schedule_reminder(options_.reminder_delay);
    shell_.dispatch_after(options_.reminder_load_wait, [this] { schedule_reminder(std::chrono::milliseconds(0)); });
  }

  // 16. The companion server, for local programs (a second start's hand-over, icons).
  if (options_.companion_port) {
    step("companion server");
    CompanionHandlers handlers;
    handlers.focus = [this](FocusPayload payload) {
      hand_over(std::move(payload.args), std::move(payload.deep_link_url), "the companion server");
    };
    handlers.icons = std::make_shared<AppIconService>();
    handlers.pages = options_.pages;
    handlers.welcome_visits = welcome_visits_;
    handlers.engine_port = [engine_port = engine_port_] { return engine_port->load(); };
    handlers.notify = [this](const std::string& message) { return notify(message); };
    handlers.emit = [this](std::string_view name, const std::string& payload) { shell_.emit(name, payload); };
    handlers.sign_in = [this](AuthPayload payload) { hold_cli_sign_in(std::move(payload)); };
    handlers.resize = [this](const std::string& label, double width, double height) -> std::optional<base::Result<void>> {
      if (!shell_.window(label)) return std::nullopt;
      return shell_.set_size(label, static_cast<int>(width), static_cast<int>(height));
    };
    auto server = std::make_shared<CompanionServer>(runtime_, std::move(handlers),
                                                    CompanionServerOptions{.port = *options_.companion_port});
    server->start();
    stops_.push_back([server] { server->stop(); });
    // The pages learn the port it listens on once it does.
    runtime_.spawn(
        [](std::shared_ptr<CompanionServer> server, DesktopApp* app) -> base::Task<void> {
          auto waiting = base::spawn_blocking([server] { return server->wait_listening(std::chrono::seconds(60)); });
          const std::optional<std::uint16_t> port = co_await std::move(waiting);
          if (!port) co_return;
          app->shell_.dispatch([app, port = *port] {
            const std::string script = companion_port_page_script(port);
            if (app->companion_port_script_) {
              app->shell_.replace_page_script(*app->companion_port_script_, script);
            } else {
              app->companion_port_script_ = app->shell_.add_page_script(script);
            }
            app->shell_.emit(kCompanionPortEvent, std::to_string(port));
          });
        }(server, this),
        "companion port for the pages");
  } else {
    disabled("companion server");
  }

  // 17. The engine, started in the background; a page asking meanwhile sees a start in progress.
  // The whole command table of the pages is filled here, before the dispatcher is installed.
  step("engine thread");
  auto load_icon = [icons = options_.icons, decode = options_.decode_image](const std::string& name) {
    return load_app_icon(icons.get(), decode, name);
  };
  add_app_commands(dispatcher_, shell_, std::make_shared<EscapeShortcut>(shell_));
  add_onboarding_commands(dispatcher_, shell_, welcome_visits_);
  add_store_commands(dispatcher_, shell_);
  add_chat_history_commands(dispatcher_);
  add_clipboard_commands(dispatcher_, shell_, [decode = options_.decode_image](std::string_view bytes) -> base::Result<RgbaImage> {
    if (!decode) return base::fail(base::ErrorCode::kUnavailable, "no picture decoder in this build");
    return decode(bytes);
  });
  add_upload_commands(dispatcher_);
  add_tray_commands(dispatcher_, shell_,
                    TrayServices{.find_tray = [tray = options_.tray] { return tray; }, .load_image = load_icon});
  add_media_file_command(dispatcher_, []() -> base::Result<std::filesystem::path> {
    std::expected<std::string, std::string> dir = data_dir_command();
    if (!dir) return base::fail(base::ErrorCode::kUnavailable, dir.error());
    return std::filesystem::path(*dir);
  });
  add_disk_usage_commands(dispatcher_);
  add_engine_commands(dispatcher_, engine_);
  add_system_commands(dispatcher_);
  add_opener_file_commands(dispatcher_, options_.open_folder);
  add_notification_plugin_commands();
  add_global_shortcut_commands(dispatcher_, shell_);
  add_permission_commands(dispatcher_);
  add_overlay_commands(dispatcher_, shell_);
  add_window_commands(dispatcher_, shell_);
  add_device_commands(dispatcher_, options_.capture_devices);
  add_vault_commands(dispatcher_, runtime_);
  add_ocr_command(dispatcher_, options_.ocr);
  add_login_command(dispatcher_, options_.open_url);
  add_mcp_package_command(dispatcher_);
  add_remote_sync_commands(dispatcher_);
  add_voice_training_command(dispatcher_, runtime_);
  PipeSuggestionsServices pipe_ideas = options_.pipe_suggestions;
  if (!pipe_ideas.show) {
    pipe_ideas.show = [this](const std::string& message) { return notify(message); };
  }
  pipe_suggestions_ = std::make_shared<PipeSuggestionsScheduler>(runtime_, std::move(pipe_ideas));
  add_pipe_suggestion_settings_commands(dispatcher_, pipe_suggestions_);
  suggestions::add_suggestion_commands(dispatcher_, runtime_, suggestions_, options_.suggestions);
  add_model_login_commands(dispatcher_, options_.model_login, options_.open_url);
  if (!options_.calendar) {
    options_.calendar = std::make_shared<const CalendarServices>(default_calendar_services());
  }
  add_calendar_commands(dispatcher_, options_.calendar);
  if (options_.start_engine && options_.engine.starter) {
    engine_->set_start_in_progress(true);
    spawn_engine_start(runtime_, engine_, /*at_startup=*/true);
  }
  // The tray's and the shortcuts' recording items act here, once each.
  auto latest = std::make_shared<std::atomic<std::uint64_t>>(0);
  set_recording_action_handler([runtime = &runtime_, engine = engine_, latest, notify = options_.notify](RecordingAction action) {
    auto tell = [runtime, notify](std::string title, std::string body) {
      if (!notify) return;
      // The desktop's notification service answers over the bus: not on a runtime thread.
      runtime->post_blocking([notify, title = std::move(title), body = std::move(body)] { (void)notify(title, body); });
    };
    runtime->spawn(run_recording(engine, action, ++*latest, latest, std::move(tell)), "recording action");
  });
  stops_.push_back([] { set_recording_action_handler({}); });

  // 18. Updates.
  step("updates");
  setup_updates();

  // 19. The tray.
  step("tray");
  setup_tray();
  start_updates();

  // 20. Start at login.
  step("start at login");
  if (options_.register_desktop_entries && !options_.executable.empty()) {
    if (auto login = set_start_at_login(settings_.auto_start_enabled, options_.executable, xdg_config_home()); !login) {
      startup_log()->warn("start at login not changed: {}", login.error().message);
    }
  }

  // 21. Analytics.
  setup_analytics(local_dir, data_dir.base);

  // 22. Background tasks.
  step("background tasks");
  if (options_.health_loop) {
    HealthLoopHooks hooks;
    hooks.last_start_secs = [engine = engine_] { return engine->last_start_secs(); };
    hooks.engine_port = [engine = engine_] { return engine->running_port(); };
    hooks.engine_wish = [engine = engine_] {
      return engine->stop_asked_last() ? EngineWish::kStopped : EngineWish::kUnknown;
    };
    hooks.show_notification = [this](const std::string& payload) {
      shell_.dispatch([this, payload] { (void)notify(payload); });
    };
    hooks.apply_icon = [this, load_icon](TrayHealthStatus status) {
      if (options_.tray == nullptr) return;
      const bool failed = status == TrayHealthStatus::kError || status == TrayHealthStatus::kUnhealthy;
      const std::string icon(failed ? kFailedTrayIcon : kHealthyTrayIcon);
      shell_.dispatch([this, icon, load_icon] {
        base::Result<RgbaImage> image = load_icon(icon);
        if (!image) {
          startup_log()->error("failed to load tray icon: {}", image.error().message);
          return;
        }
        if (auto set = set_tray_icon_safe(*options_.tray, *image); !set) {
          startup_log()->error("failed to set tray icon: {}", set.error().message);
        }
      });
    };
    base::TaskHandle loop = runtime_.spawn(run_health_loop(std::move(hooks)), "health loop");
    stops_.push_back([loop] { loop.cancel(); });
    tasks_.push_back(loop);
  }
  if (auto shortcuts = initialize_global_shortcuts(shell_); !shortcuts) {
    startup_log()->warn("Failed to initialize global shortcuts: {}", shortcuts.error());
  }
  step("suggestions scheduler");
  suggestions::start_suggestions_scheduler(runtime_, suggestions_, options_.suggestions);
  stops_.push_back([state = suggestions_] { state->cancel_scheduler(); });
  {
    base::TaskHandle auto_start =
        runtime_.spawn(pipe_suggestions_->auto_start(options_.pipe_suggestions_delay), "pipe suggestions auto-start");
    stops_.push_back([auto_start] { auto_start.cancel(); });
    tasks_.push_back(auto_start);
  }
  if (options_.calendar_publishers) {
    // The engine's calendar bridge hears both on the process-wide event bus.
    base::TaskHandle system = runtime_.spawn(publish_calendar_events(options_.calendar), "calendar events");
    base::TaskHandle ics =
        runtime_.spawn(poll_ics_calendars(options_.calendar, options_.ics_poll_interval.count() > 0
                                                                ? ics_poll_timing(options_.ics_poll_interval)
                                                                : ics_poll_timing()),
                       "calendar polling");
    stops_.push_back([system, ics] {
      system.cancel();
      ics.cancel();
    });
    tasks_.push_back(system);
    tasks_.push_back(ics);
  } else {
    disabled("calendar events");
    disabled("calendar polling");
  }
  // Engine sync and the cloud archive come back by themselves; neither waits for the engine,
  // which only makes their requests fail (logged) when it is not up yet.
  {
    const SyncServices sync{.state = sync_, .credentials = options_.credentials, .engine_url = {}};
    const auto delayed = [](std::chrono::milliseconds delay, base::Task<void> task) -> base::Task<void> {
      auto waiting = base::sleep_for(delay);
      co_await std::move(waiting);
      base::Task<void> body = std::move(task);  // the parameter itself is never awaited (task.h)
      co_await std::move(body);
    };
    base::TaskHandle sync_start =
        runtime_.spawn(delayed(options_.sync_auto_start_delay, cloud_sync_auto_start(sync)), "cloud sync auto-start");
    base::TaskHandle archive_start =
        runtime_.spawn(delayed(options_.archive_auto_start_delay, auto_start_cloud_archive({}, options_.credentials)), "cloud archive auto-start");
    stops_.push_back([sync_start, archive_start] {
      sync_start.cancel();
      archive_start.cancel();
    });
  }
  return {};
}

void DesktopApp::setup_tray() {
  Tray* tray = options_.tray;
  Shell* shell = &shell_;
  // The menu is rebuilt whole, on the main thread, whenever what it shows changed.
  std::shared_ptr<UpdatesManager> updates = updates_;
  std::function<void()> rebuild = [shell, tray, updates] {
    if (tray == nullptr) return;
    shell->dispatch([tray, updates] {
      base::Result<std::vector<TrayMenuItem>> menu = build_tray_menu(update_menu_context(updates));
      if (!menu) return;
      tray->set_menu(*menu);
      tray->set_tooltip("glimmerbox");
    });
  };
  // The pages push their translations whether or not there is a tray to show them.
  add_tray_menu_commands(dispatcher_, rebuild);
  rebuild_menu_ = rebuild;
  if (tray == nullptr) return;
  tray->set_tooltip("glimmerbox");
  if (auto menu = build_tray_menu(update_menu_context(updates)); menu) {
    tray->set_menu(*menu);
  } else {
    startup_log()->error("Failed to build the tray menu: {}", menu.error().message);
  }
  tray->on_activate([shell] {
    shell->dispatch([shell] { (void)show_app_window(*shell, WindowRequest{.kind = WindowKind::kHome}); });
  });
  auto hooks = std::make_shared<TrayActionHooks>();
  hooks->quit = [shell] { shell->quit(); };  // the engine is stopped by shutdown() after the loop ends
  hooks->open_url = [open = options_.open_url](const std::string& url) {
    if (!open) return;
    // The opener watches the browser it started for a moment: never on the main thread, where
    // the tray's and the dialogs' callbacks run.
    try {
      std::thread([open, url] { (void)open(url); }).detach();
    } catch (const std::system_error& e) {
      startup_log()->warn("could not open {}: {}", url, e.what());
    }
  };
  hooks->rebuild_menu = rebuild;
  hooks->changelog_url = options_.changelog_url;
  hooks->booking_url = options_.booking_url;
  hooks->download_url = options_.download_url;
  hooks->releases_url = options_.releases_url;
  if (updates) hooks->update_now = [updates] { updates->on_menu_click(); };
  tray->on_menu_item([shell, hooks](const std::string& id) { handle_tray_menu_event(*shell, *hooks, id); });
  base::TaskHandle updater = runtime_.spawn(run_tray_menu_updater(rebuild, options_.tray_menu_period), "tray menu updater");
  stops_.push_back([updater] { updater.cancel(); });
  tasks_.push_back(updater);
}

base::Result<void> DesktopApp::notify(const std::string& message) {
  base::Result<void> shown = show_notification_panel_window(shell_, message);
  if (!options_.desktop_notify) return shown;
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return shown;
  DesktopNotification note;
  note.title = parsed.value("title", std::string("glimmerbox"));
  note.body = parsed.value("body", std::string());
  if (const auto it = parsed.find("actions"); it != parsed.end() && it->is_array()) {
    for (const auto& action : *it) {
      if (!action.is_object() || !action.contains("action") || !action["action"].is_string()) continue;
      const std::string name = action["action"].get<std::string>();
      note.actions.emplace_back(name, action.value("label", name));
    }
  }
  note.on_action = [this, message](const std::string& action) {
    shell_.dispatch([this, action, message] { notification_action(action, message); });
  };
  send_desktop_notification(std::move(note));
  return shown;
}

void DesktopApp::send_desktop_notification(DesktopNotification note) {
  // The notification service may be slow or absent: never wait for it on the caller's thread.
  runtime_.spawn(
      [](std::function<base::Result<void>(const DesktopNotification&)> send, DesktopNotification n) -> base::Task<void> {
        auto sending = base::spawn_blocking([&send, &n] { return send(n); });
        if (base::Result<void> sent = co_await std::move(sending); !sent) {
          startup_log()->warn("desktop notification not shown: {}", sent.error().message);
        }
      }(options_.desktop_notify, std::move(note)),
      "desktop notification");
}

void DesktopApp::add_notification_plugin_commands() {
  // Whether a page may notify is the desktop's matter: granted wherever there is a desktop
  // notification service to hand it to, so asking changes nothing.
  const auto granted = [this](const CommandContext&) -> CommandResult { return nlohmann::ordered_json(bool(options_.desktop_notify)); };
  dispatcher_.add(sync_command("plugin:notification|is_permission_granted", granted));
  dispatcher_.add(sync_command("plugin:notification|request_permission", [this](const CommandContext&) -> CommandResult {
    return nlohmann::ordered_json(options_.desktop_notify ? "granted" : "denied");
  }));
  dispatcher_.add(sync_command("plugin:notification|notify", [this](const CommandContext& ctx) -> CommandResult {
    auto options = ctx.arg<nlohmann::ordered_json>("options");
    if (!options) return std::unexpected(options.error());
    if (!options->is_object() || !options->contains("title") || !(*options)["title"].is_string()) {
      return std::unexpected(ctx.invalid("options", "a title is required"));
    }
    if (!options_.desktop_notify) return std::unexpected(std::string("desktop notifications are not available"));
    DesktopNotification note;
    note.title = (*options)["title"].get<std::string>();
    note.body = options->value("body", std::string());
    send_desktop_notification(std::move(note));
    return nlohmann::ordered_json();
  }));
}

void DesktopApp::notification_action(const std::string& action, const std::string& message) {
  startup_log()->info("desktop notification action: {}", action);
  if (action == "open_timeline" || action == "open_chat") {
    const WindowKind kind = action == "open_chat" ? WindowKind::kChat : WindowKind::kMain;
    if (auto shown = show_app_window(shell_, WindowRequest{.kind = kind}); !shown) {
      startup_log()->warn("failed to show window: {}", shown.error().message);
    }
  } else if (action == "restart_recording") {
    runtime_.spawn(
        [](std::shared_ptr<EngineHost> engine) -> base::Task<void> {
          auto stopping = engine->stop();
          co_await std::move(stopping);
          auto starting = engine->start();
          if (auto started = co_await std::move(starting); !started) {
            startup_log()->error("restart from a notification failed: {}", started.error());
          }
        }(engine_),
        "restart from notification");
  } else {
    // What the panel's own page does with it (a chat hand-off, say): shown there again.
    (void)show_notification_panel_window(shell_, message);
  }
}

void DesktopApp::on_second_instance(std::vector<std::string> args) {
  hand_over(std::move(args), std::nullopt, "a link");
}

void DesktopApp::hand_over(std::vector<std::string> args, std::optional<std::string> link, std::string source) {
  // A link may carry a key: the log says only that there was one.
  startup_log()->info("second start handed over {} arguments (deep link: {})", args.size(),
              link || find_deep_link(args) ? "yes" : "no");
  // Sign-in links are held for the user's answer and never reach a page before it.
  const auto signs_in = [](const std::string& text) {
    return text.starts_with(kDeepLinkScheme) && deep_link_api_key(text).has_value();
  };
  std::vector<std::string> visible;
  for (std::string& arg : args) {
    if (signs_in(arg)) {
      if (arg != link) hold_sign_in(std::move(arg), source);
    } else {
      visible.push_back(std::move(arg));
    }
  }
  if (link && signs_in(*link)) {
    hold_sign_in(std::move(*link), source);
    link.reset();
  } else if (!link) {
    link = find_deep_link(visible);  // a second start's link is among its arguments
  }
  // `--show WINDOW` (a desktop shortcut's command) shows that window instead of the main one.
  std::optional<std::string> shown = window_to_show(visible);
  shell_.dispatch([this, args = std::move(visible), link = std::move(link), shown = std::move(shown)] {
    if (shown) {
      show_window_by_name(*shown);
    } else if (std::optional<WindowRequest> home = home_window_for_link(link)) {
      // Starting the application again (from the menu, the desktop entry's actions, a terminal)
      // brings the home window forward, the one with the settings: without a tray it is the only
      // way back to them. A link to something else (a moment of the timeline, onboarding) shows the
      // timeline window, and the pages act on the link.
      // Until onboarding is done, starting again brings its window back instead.
      const auto onboarding = get_onboarding();
      if (onboarding && *onboarding && !(*onboarding)->is_completed) home = WindowRequest{.kind = WindowKind::kOnboarding};
      if (auto shown_home = show_app_window(shell_, *home); !shown_home) {
        startup_log()->warn("Failed to show the home window: {}", shown_home.error().message);
      }
    } else {
      show_main_window(shell_);
    }
    if (link) {
      // The welcome page's link back completes the reading step only with the key of the page
      // the application opened: a page of any site can link here too.
      if (const std::optional<std::string> visit = read_complete_visit(*link)) {
        if (welcome_visits_->finish(*visit)) {
          shell_.emit("onboarding-read-complete", base::dump_json(nlohmann::ordered_json(*link)));
        } else {
          startup_log()->warn("onboarding link back without the key of the welcome page the application opened: "
                              "the reading step stays where it is");
        }
      }
      shell_.emit("deep-link-received", base::dump_json(nlohmann::ordered_json(*link)));
    }
    if (!args.empty()) shell_.emit("second-instance-args", base::dump_json(nlohmann::ordered_json(args)));
  });
}

void DesktopApp::show_window_by_name(const std::string& name) {
  if (name == "timeline") {
    show_main_window(shell_);
    return;
  }
  const WindowKind kind = name == "search" ? WindowKind::kSearch : name == "chat" ? WindowKind::kChat : WindowKind::kHome;
  if (kind == WindowKind::kSearch) close_main_window(shell_);
  WindowRequest request{.kind = kind};
  // The home window opens on the chat; settings open its settings at their first section, as
  // the tray's Settings entry does.
  if (name == "settings") request.page = "general";
  if (auto done = show_app_window(shell_, request); !done) {
    startup_log()->warn("failed to show the {} window: {}", name, done.error().message);
  }
}

void DesktopApp::hold_sign_in(std::string link, std::string source) {
  confirm_sign_in(std::move(source), [this, link = std::move(link)] {
    shell_.emit("deep-link-received", base::dump_json(nlohmann::ordered_json(link)));
  });
}

void DesktopApp::hold_cli_sign_in(AuthPayload payload) {
  confirm_sign_in("a local program", [this, payload = std::move(payload)] {
    // Without a token the user is signed out.
    nlohmann::ordered_json user;
    if (payload.token) {
      user = {{"token", *payload.token}, {"email", payload.email.value_or("")}, {"user_id", payload.user_id.value_or("")}};
    }
    base::Result<std::shared_ptr<KvStore>> store = get_store();
    if (!store) {
      startup_log()->error("failed to open store: {}", store.error().message);
      return;
    }
    (*store)->set("user", std::move(user));
    if (auto saved = (*store)->save(); !saved) {
      startup_log()->error("failed to save store: {}", saved.error().message);
      return;
    }
    shell_.emit("cli-login", "null");
  });
}

void DesktopApp::confirm_sign_in(std::string source, std::function<void()> on_accept) {
  startup_log()->info("sign-in from {} held until the user answers", source);
  ConfirmRequest request;
  request.title = "Sign in to glimmerbox?";
  request.message = "A sign-in to glimmerbox arrived from " + source +
                    ", not from this application's own window. Sign in with it only if you started it yourself.";
  request.accept_label = "Sign in";
  request.refuse_label = "Ignore";
  shell_.confirm(std::move(request), [this, source, on_accept = std::move(on_accept)](bool accepted) {
    if (!accepted) {
      startup_log()->warn("sign-in from {} refused by the user", source);
      return;
    }
    startup_log()->info("sign-in from {} accepted by the user", source);
    on_accept();
  });
}

void DesktopApp::shutdown() {
  startup_log()->info("App exiting — running cleanup");
  send_closed_event();
  const auto since = [started = std::chrono::steady_clock::now()] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  // The engine's stop is the longest part of the exit (capture hands off what it recorded) and
  // needs nothing of what follows: it runs beside the rest instead of after it. A start still
  // under way (the start-up's, a tray restart) must not leave an engine behind.
  engine_->close();
  base::TaskHandle engine_stop = runtime_.spawn(
      [](std::shared_ptr<EngineHost> engine) -> base::Task<void> {
        auto stopping = engine->stop(/*pause_after=*/false);
        (void)co_await std::move(stopping);
      }(engine_),
      "engine stop at exit");
  for (const auto& stop : stops_) stop();
  stops_.clear();
  // The background tasks use this object (its shell, its notifications): they must have ended,
  // not only been asked to, before it goes. Each ends at its next wait; a bounded join keeps a
  // task stuck in a blocking call from holding the exit.
  const base::Deadline deadline = base::deadline_after(std::chrono::seconds(2));
  if (pipe_suggestions_) pipe_suggestions_->close(deadline);
  for (const base::TaskHandle& task : tasks_) {
    if (!task.join_blocking(deadline)) startup_log()->warn("a background task did not end in time");
  }
  tasks_.clear();
  startup_log()->info("exit: background tasks ended after {} ms", since());
  if (options_.agent) stop_agent(*options_.agent);
  engine_stop.join_blocking();
  startup_log()->info("exit: engine stopped after {} ms", since());
  // Last, so that what the steps above wrote is saved too: a change made a moment before the
  // exit would otherwise wait for an autosave that never comes.
  save_all_stores();
}

}  // namespace glimmerbox::app
