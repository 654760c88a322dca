// The desktop application from the process entry to its exit: one instance per user; a later
// start hands its arguments to the running one and exits 0. Without a display it records (and
// shows its windows on) a private Xvfb display of its own. Exit code 101 after a fatal start-up
// error. The executable's main() is only a call of run_desktop_app.

#include "glimmerbox/app/desktop_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/app/agent_commands.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/command_line.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/companion_server.h"
#include "glimmerbox/app/crash_reports.h"
#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/app/desktop_services.h"
#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/embedded_engine.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/pipe_events.h"
#include "glimmerbox/app/service_endpoints.h"
#include "glimmerbox/app/single_instance.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/app/status_notifier_tray.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/app/updates.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/data_dir.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/host/process_memory.h"
#include "glimmerbox/engine/host/virtual_display.h"
#include "glimmerbox/screen/display_state.h"
#include "glimmerbox/screen/session_layer.h"

std::span<const glimmerbox::app::PackedAsset> glimmerbox_app_pages();
std::span<const glimmerbox::app::PackedAsset> glimmerbox_app_resources();

namespace {

namespace app = glimmerbox::app;
namespace base = glimmerbox::base;
namespace host = glimmerbox::engine::host;

constexpr int kFatalExit = 101;
constexpr std::chrono::seconds kDisplayLossExitLimit{10};
int quit_pipe[2] = {-1, -1};

// Second starts that arrive before the application exists wait here.
struct SecondStarts {
  std::mutex mutex;
  app::DesktopApp* app = nullptr;
  std::vector<std::vector<std::string>> waiting;

  void arrive(std::vector<std::string> args) {
    std::lock_guard lock(mutex);
    if (app != nullptr) {
      app->on_second_instance(std::move(args));
    } else {
      waiting.push_back(std::move(args));
    }
  }
  void attach(app::DesktopApp* ready) {
    std::lock_guard lock(mutex);
    app = ready;
    for (auto& args : waiting) app->on_second_instance(std::move(args));
    waiting.clear();
  }
};

// GTK's accessibility bridge, started by gtk_init when an accessibility bus is there, uses
// libatspi's one connection and main context per process: the very ones the engine's
// accessibility client uses from its helper threads, under its own lock. The client moves that
// connection to its private context, so the bridge's handlers then ran on the client's threads
// (walking GTK's widgets off GTK's thread), the client's calls could go unanswered for seconds,
// leaving every application's text to OCR, and a tree read of one of our own windows waited on
// the reply only its own thread could give, holding a stop past 5 s. So the bridge stays off,
// and the application's own windows are not offered to screen readers. gtk_init alone reads the
// switch: the user's own value comes back once GTK is up, for the programs we start.
class AccessibilityBridgeOff {
 public:
  // While the process has one thread.
  AccessibilityBridgeOff() {
    if (const char* value = std::getenv(kName)) users_ = value;
    ::setenv(kName, "1", 1);
  }
  // Once GTK has started, for the programs we start (its web process among them, which only
  // the environment reaches). GTK's threads may read the environment meanwhile: the variable
  // exists since the constructor, so neither call grows the environment's array (only a new
  // name makes setenv move it and free the old one under a reader).
  void restore() const {
    if (users_) {
      ::setenv(kName, users_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "NO_AT_BRIDGE";
  std::optional<std::string> users_;
};

std::filesystem::path own_executable() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

int glimmerbox::app::run_desktop_app(const std::vector<std::string>& args, const DesktopMainHooks& hooks) {
  // --help, --version and mistakes are answered before anything starts (no display, no engine).
  if (const std::optional<CommandLineAnswer> answer = answer_command_line(args)) {
    std::cout << answer->out << std::flush;
    std::cerr << answer->err << std::flush;
    return answer->exit_code;
  }
  // The record needs a folder of the user's own; without a home there is none to take (the
  // shared temporary folder could hold one another user made first), and nothing starts.
  if (auto folder = core::find_data_dir(); !folder) {
    std::cerr << "brindlewood: cannot start: " << folder.error().message << std::endl;
    return kFatalExit;
  }
  const auto launched = std::chrono::steady_clock::now();
  const auto since_launch = [launched] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched).count();
  };
  // Logged once this start is known to be the first: a second start, run from a terminal,
  // says one sentence there and nothing else.
  const long long main_began = app::ms_since_process_start();
  AccessibilityBridgeOff at_bridge_off;       // before any thread exists
  glimmerbox::screen::init_xlib_threads();  // before any thread exists
  host::limit_allocator_retention();
  // SIGINT and SIGTERM end the application cleanly (engine stopped, database closed). Libraries
  // start threads of their own with their own signal masks, so a handler on whichever thread
  // receives the signal writes to a pipe, and one thread of ours reads it.
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return kFatalExit;
  struct sigaction on_quit{};
  on_quit.sa_handler = [](int signal_number) {
    const auto byte = static_cast<char>(signal_number);
    (void)!::write(quit_pipe[1], &byte, 1);
  };
  sigemptyset(&on_quit.sa_mask);
  ::sigaction(SIGINT, &on_quit, nullptr);
  ::sigaction(SIGTERM, &on_quit, nullptr);

  auto second_starts = std::make_shared<SecondStarts>();
  base::Result<std::unique_ptr<app::SingleInstance>> instance = app::SingleInstance::acquire(
      {}, args, [second_starts](app::SecondInstance second) { second_starts->arrive(std::move(second.args)); });
  if (!instance) {
    std::cerr << "cannot take the single-instance lock: " << instance.error().message << "\n";
    return kFatalExit;
  }
  if (*instance == nullptr) {
    std::cerr << "brindlewood: another instance is already running — focused existing window, exiting." << std::endl;
    return 0;
  }
  base::logger("brindlewood")->info("start-up: main began {} ms after the process started", main_began);

  // Crash reports, unless the user turned them off; the service is a setting, none built in.
  const std::filesystem::path log_dir = app::default_data_dir();
  const app::ServiceEndpoints endpoints = app::ServiceEndpoints::from_environment();
  std::shared_ptr<app::CrashReporter> crash_reports;
  if (app::crash_reporting_enabled(log_dir / "store.bin")) {
    crash_reports = app::init_crash_reporting(endpoints.crash_dsn, app::kAppVersion);
  } else {
    base::logger("brindlewood")->info("crash reporting is off (analyticsEnabled false)");
  }
  app::bind_crash_reporter(crash_reports);
  // The panic log, in the default data folder like the daily logs.
  base::PanicHook previous = base::set_panic_hook(nullptr);
  base::set_panic_hook(app::make_panic_logger(log_dir, std::move(previous)));

  // No display: windows and screen capture go to a private Xvfb display.
  std::unique_ptr<host::VirtualDisplay> display;
  // A Wayland session shows the windows and is recorded through its compositor's portal.
  if (screen::session_display_layer() == screen::DisplayLayer::kNone) {
    auto started = host::VirtualDisplay::start();
    if (!started) {
      std::cerr << "cannot start Xvfb: " << started.error().message << "\n";
      return kFatalExit;
    }
    display = std::move(*started);
    ::setenv("DISPLAY", display->name().c_str(), 1);
    std::cout << "running on the private display " << display->name() << std::endl;
  }

  // The configuration (pages, policy) is built on a thread with a large stack.
  app::GtkShellOptions options;
  std::shared_ptr<const app::AssetSource> packed_pages;
  if (auto built = app::run_on_large_stack([&] {
        auto pages = std::make_shared<app::PackedAssetSource>(glimmerbox_app_pages());
        // A page that is only the not-found fallback cannot onboard anyone: the home window
        // opens in its place.
        const auto onboarding = pages->entry("/onboarding.html") ? pages->find("/onboarding.html") : std::nullopt;
        app::set_onboarding_page_available(onboarding &&
                                           onboarding->body.find("name=\"glimmerbox-page\" content=\"fallback\"") == std::string::npos);
        packed_pages = pages;
        options.assets = hooks.wrap_pages ? hooks.wrap_pages(std::move(pages)) : std::move(pages);
        options.content_security_policy = std::string(app::kPageContentSecurityPolicy);
        options.media_roots = {app::default_data_dir()};
        const char* software = std::getenv("GLIMMERBOX_SOFTWARE_RENDERING");
        options.software_rendering = display != nullptr || (software != nullptr && std::string(software) == "1");
      });
      !built) {
    std::cerr << built.error().message << "\n";
    return kFatalExit;
  }
  // Set once the application exists: the display's loss ends it as the end of the loop does.
  auto end_on_display_loss = std::make_shared<std::function<void()>>();
  options.on_display_lost = [end_on_display_loss] {
    if (*end_on_display_loss) (*end_on_display_loss)();
  };
  base::Result<std::unique_ptr<app::Shell>> shell = app::make_gtk_shell(std::move(options));
  at_bridge_off.restore();
  if (!shell) {
    std::cerr << "cannot build the shell: " << shell.error().message << "\n";
    return kFatalExit;
  }

  base::logger("brindlewood")->info("start-up: shell built {} ms after launch", since_launch());
  base::Runtime runtime;
  app::CommandDispatcher dispatcher(**shell, runtime);

  std::unique_ptr<app::Tray> tray;
  if (auto made = app::make_status_notifier_tray("brindlewood_main", "glimmerbox"); made) {
    tray = std::move(*made);
  } else {
    base::logger("brindlewood::tray")->warn("no tray: {}", made.error().message);
  }

  app::DesktopAppOptions desktop;
  app::EmbeddedEngineOptions engine_options;
  // Pipe output and the coding agent's events reach the pages through one sink that hands them
  // to the main thread: the engine's and the agent's threads never wait for the pages.
  auto page_events = std::make_shared<app::ShellEventSink>(**shell);
  engine_options.pipe_output = app::pipe_output_to(page_events);
  engine_options.pipe_notification = app::pipe_notifications_to(**shell);
  desktop.engine.starter = app::make_embedded_engine_starter(std::move(engine_options));
  desktop.audio_models = app::audio_model_fetches;
  desktop.executable = own_executable();
  desktop.tray = tray.get();
  desktop.icons = std::make_shared<app::PackedAssetSource>(glimmerbox_app_resources());
  desktop.pages = std::move(packed_pages);
  desktop.open_url = [](const std::string& url) { return app::open_with_desktop(url); };
  desktop.open_folder = [](const std::filesystem::path& folder) { return app::open_folder(folder); };
  desktop.desktop_notify = [](const app::DesktopNotification& note) {
    std::vector<app::NotificationAction> actions;
    for (const auto& [id, label] : note.actions) actions.push_back({id, label});
    return app::show_notification("glimmerbox", note.title, note.body, actions, note.on_action);
  };
  // The companion server's port is a setting (tests and a second copy of the application
  // for development run it elsewhere; 0 takes any free port).
  desktop.companion_port = app::kCompanionPort;
  if (const char* port = std::getenv("GLIMMERBOX_COMPANION_PORT"); port != nullptr && *port != '\0') {
    char* end = nullptr;
    const unsigned long value = std::strtoul(port, &end, 10);
    if (*end == '\0' && value <= 65535) desktop.companion_port = static_cast<std::uint16_t>(value);
  }
  desktop.capture_devices = app::system_capture_devices();
  desktop.ocr = app::system_ocr_engines();
  desktop.ocr.decode_image = [](std::string_view bytes) { return app::decode_image(bytes); };
  desktop.decode_image = desktop.ocr.decode_image;
  desktop.credentials = std::shared_ptr<app::CredentialStore>(app::make_secret_service_store());
  // The maker's pages the tray opens; build settings, empty unless configured.
  if (const char* url = std::getenv("GLIMMERBOX_CHANGELOG_URL")) desktop.changelog_url = url;
  if (const char* url = std::getenv("GLIMMERBOX_BOOKING_URL")) desktop.booking_url = url;
  if (const char* url = std::getenv("GLIMMERBOX_DOWNLOAD_URL")) desktop.download_url = url;
  if (const char* url = std::getenv("GLIMMERBOX_RELEASES_URL")) desktop.releases_url = url;
  desktop.crash_reports = crash_reports;
  desktop.update_endpoint = endpoints.update_endpoint;
  desktop.updates = app::UpdateSettings::from_environment(hooks.source_build, desktop.executable);
  desktop.analytics = app::AnalyticsSettings::from_environment();
  desktop.notify = [](const std::string& title, const std::string& body) {
    return app::show_notification("glimmerbox", title, body);
  };
  desktop.agent = app::make_agent_services(glimmerbox::core::agents::AgentPaths::from_environment(),
                                           page_events, app::chatgpt_token_source(desktop.model_login));
  app::DesktopApp application(**shell, runtime, dispatcher, std::move(desktop));
  base::logger("brindlewood")->info("start-up: setup begins {} ms after launch", since_launch());
  if (auto ready = application.setup(); !ready) {
    std::cerr << "start-up failed: " << ready.error().message << "\n";
    return kFatalExit;
  }
  dispatcher.install();
  second_starts->attach(&application);
  base::logger("brindlewood")->info("start-up: setup done {} ms after launch", since_launch());

  app::Shell* running = shell->get();
  std::thread signal_waiter([running] {
    char byte = 0;
    while (::read(quit_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (byte == 0) return;  // the main thread's own wake-up at exit
    base::logger("brindlewood")->info("stopping on signal {}", static_cast<int>(byte));
    running->dispatch([running] { running->quit(); });
  });

  // Everything after the loop: its status, 0 when all is saved and stopped.
  const auto finish = [&]() -> int {
    // The loop is over: a command or task still asking for a window gets its answer now
    // instead of waiting for ever, which would hold the shutdown below on the thread it runs on.
    running->close();

    const char wake = 0;
    (void)!::write(quit_pipe[1], &wake, 1);
    signal_waiter.join();
    second_starts->attach(nullptr);
    application.shutdown();
    app::bind_crash_reporter(nullptr);
    crash_reports.reset();  // waits a moment for reports still on their way
    base::flush_logs();
    // An installed update (or rollback) asked for a restart: everything is down, so the new
    // release starts in this process's place, with the same arguments.
    if (std::optional<std::filesystem::path> restart = application.requested_restart()) {
      instance->reset();
      std::vector<char*> argv_copy;
      for (const std::string& arg : args) argv_copy.push_back(const_cast<char*>(arg.c_str()));
      argv_copy.push_back(nullptr);
      ::execv(restart->c_str(), argv_copy.data());
      std::cerr << "cannot restart into " << restart->string() << ": " << std::strerror(errno) << "\n";
      return kFatalExit;
    }
    return 0;
  };
  // The shell calls this inside GTK, which cannot be returned to without its display.
  *end_on_display_loss = [&finish] {
    // Services that went with the display (the accessibility bus) can hold parts of the
    // engine's stop for ever; the process ends regardless, its stores saved.
    std::thread([] {
      std::this_thread::sleep_for(kDisplayLossExitLimit);
      base::logger("brindlewood")->error("display connection lost: shutdown still running after {} s, exiting now",
                                         kDisplayLossExitLimit.count());
      app::save_all_stores();
      base::flush_logs();
      std::_Exit(1);
    }).detach();
    const int status = finish();
    std::cerr << "brindlewood: display connection lost — settings saved, engine stopped, exiting." << std::endl;
    std::_Exit(status == 0 ? 1 : status);
  };

  running->run();
  if (const int status = finish(); status != 0) return status;
  // Everything is saved and stopped. What may still run is a blocking system call on a pool
  // thread that no cancellation reaches (the system calendar's D-Bus query, which can take many
  // seconds while its service starts): the runtime's destructor would join that thread and hold
  // the exit for as long as the call lasts.
  std::_Exit(0);
}
