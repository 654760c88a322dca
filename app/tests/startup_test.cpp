// The application's start-up on the headless shell: the records it creates, the order of the
// setup, the first window, the delayed events, the engine started in the background, a second
// start handed over, and the process-entry helpers.

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <pthread.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "fake_engine.h"
#include "fake_shell.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/crash_reports.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(ProcessEntry, DeepLinkIsTheFirstArgumentWithTheExactScheme) {
  EXPECT_EQ(find_deep_link({"/usr/bin/glimmerbox-app", "--x", "brindlewood://open?x=1", "brindlewood://second"}),
            "brindlewood://open?x=1");
  EXPECT_EQ(find_deep_link({"app", "BRINDLEWOOD://open", "brindlewood:/one-slash", "brindlewood:"}), std::nullopt);
}

TEST(ProcessEntry, ApiKeyOfADeepLink) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"brindlewood://auth?api_key=sk_live%2B1&x=2", "sk_live+1"},
      {"brindlewood://auth?x=1&api_key=a+b#frag", "a b"},
      {"brindlewood://auth?api_key=", std::nullopt},
      {"brindlewood://auth?my_api_key=x", std::nullopt},
      {"brindlewood://frame/1", std::nullopt},
  };
  for (const auto& [link, key] : cases) EXPECT_EQ(deep_link_api_key(link), key) << link;
}

TEST(ProcessEntry, CrashReportingIsOffOnlyForARootBooleanFalse) {
  test::TempDir dir;
  const std::filesystem::path store = dir.path() / "store.bin";
  EXPECT_TRUE(crash_reporting_enabled(store));  // missing
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"analyticsEnabled":false})", false},
      {R"({"analyticsEnabled":"false"})", true},
      {R"({"settings":{"analyticsEnabled":false}})", true},
      {R"({"analyticsEnabled":true})", true},
      {R"([false])", true},
      {R"({"analyticsEnabled":false)", true},  // not JSON
  };
  for (const auto& [text, enabled] : cases) {
    std::ofstream(store, std::ios::trunc) << text;
    EXPECT_EQ(crash_reporting_enabled(store), enabled) << text;
  }
}

TEST(ProcessEntry, PanicEntriesAreAppendedAndThePreviousHookStillRuns) {
  test::TempDir dir;
  const base::PanicInfo panic{.thread = "glimmerbox-server", .location = "engine.cpp:12:5", .message = "boom",
                              .context = "thread glimmerbox-server"};
  const std::string entry = panic_entry(panic, "  frame\n", std::chrono::system_clock::now());
  EXPECT_TRUE(entry.starts_with("[")) << entry;
  EXPECT_NE(entry.find("] PANIC on thread 'glimmerbox-server' at engine.cpp:12:5: boom\n\nBacktrace:\n  frame\n"),
            std::string::npos)
      << entry;

  int previous_calls = 0;
  base::PanicHook hook = make_panic_logger(dir.path(), [&](const base::PanicInfo&) { ++previous_calls; });
  hook(panic);
  hook(panic);
  const std::string log = test::read_file(dir.path() / "last-panic.log");
  std::size_t entries = 0;
  for (std::size_t at = log.find("PANIC on thread"); at != std::string::npos; at = log.find("PANIC on thread", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(previous_calls, 2);
}

TEST(ProcessEntry, LargeStackThreadHasEightMebibytes) {
  std::size_t stack = 0;
  ASSERT_TRUE(run_on_large_stack([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }));
  EXPECT_GE(stack, std::size_t{8} << 20);
}

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : env_("GLIMMERBOX_DATA_DIR", data_.path().string()) { world_.silent_until_started_ = true; }

  std::shared_ptr<KvStore> store() {
    auto opened = get_store();
    EXPECT_TRUE(opened);
    return *opened;
  }

  // Settings pointing the engine at the fake's port.
  void store_settings(const std::function<void(SettingsStore&)>& change) {
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = world_.port();
    change(settings);
    store()->set("settings", settings.to_json());
  }

  std::unique_ptr<DesktopApp> make_app(bool start_engine = false, std::optional<std::uint16_t> companion_port = {},
                                       EngineStarter starter = {}) {
    DesktopAppOptions options;
    options.desktop_notify = desktop_notify_;
    options.companion_port = companion_port;
    options.engine.starter = starter ? std::move(starter) : world_.starter();
    options.engine.port_bind_attempts = 1;  // the fake engine's server holds the port all along
    options.engine.after_kill_pause = 0ms;
    options.start_engine = start_engine;
    options.file_logging = false;
    options.calendar_publishers = false;
    options.register_desktop_entries = false;
    options.health_loop = false;
    options.data_dir_fallback_delay = 3000ms;
    options.reminder_delay = 2000ms;
    options.reminder_load_wait = 10000ms;
    options.crash_reports = crash_reports_;
    options.audio_models = audio_models_;
    options.pages = pages_;
    return std::make_unique<DesktopApp>(shell_, runtime_, dispatcher_, std::move(options));
  }

  // Model fetches that answer at once with a path named after the model, counting the calls.
  void count_model_fetches() {
    audio_models_ = [this](const SettingsStore&, const std::filesystem::path&) {
      const auto fetch = [this](std::string name, bool fails) {
        return [this, name, fails]() -> base::Result<std::filesystem::path> {
          ++model_fetches_;
          if (fails) return base::fail(base::ErrorCode::kUnavailable, "error downloading " + name + " model: refused");
          return std::filesystem::path("/models") / name;
        };
      };
      return AudioModelFetches{.silero = fetch("vad", false),
                               .segmentation = fetch("segmentation", true),
                               .embedding = fetch("embedding", false),
                               .cancel = [] {}};
    };
  }

  test::TempDir data_;
  test::ScopedEnv env_;
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
  fakes::FakeEngineWorld world_;
  std::shared_ptr<CrashReporter> crash_reports_;
  std::function<AudioModelFetches(const SettingsStore&, const std::filesystem::path&)> audio_models_;
  std::atomic<int> model_fetches_{0};
  std::function<base::Result<void>(const DesktopNotification&)> desktop_notify_;
  std::shared_ptr<const AssetSource> pages_;
};

// A page's own desktop notification (the timeline's welcome) reaches the desktop's service; a
// notification without a title is refused.
TEST_F(StartupTest, APagesNotificationReachesTheDesktop) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
  desktop_notify_ = [&](const DesktopNotification& note) -> base::Result<void> {
    std::lock_guard lock(mutex);
    shown.emplace_back(note.title, note.body);
    return {};
  };
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  dispatcher_.install();
  EXPECT_EQ(shell_.invoke("onboarding", "plugin:notification|is_permission_granted"), CommandAnswer("true"));
  EXPECT_EQ(shell_.invoke("onboarding", "plugin:notification|request_permission"), CommandAnswer("\"granted\""));
  EXPECT_EQ(shell_.invoke("onboarding", "plugin:notification|notify", R"({"options":{"title":"welcome","body":"hi"}})"),
            CommandAnswer("null"));
  EXPECT_FALSE(shell_.invoke("onboarding", "plugin:notification|notify", R"({"options":{"body":"hi"}})"));
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!shown.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"welcome", "hi"}}));
  app->shutdown();
}

TEST_F(StartupTest, FirstStartWritesDefaultRecordsAndOpensOnboardingWithoutReminder) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  count_model_fetches();
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  EXPECT_TRUE(store()->get("settings").has_value());
  EXPECT_EQ(store()->get("onboarding"), Json({{"isCompleted", false}, {"completedAt", nullptr}, {"currentStep", nullptr}}));
  EXPECT_TRUE(shell_.window("onboarding").has_value());
  shell_.advance(5000ms);
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("shortcut-reminder").has_value());

  // The order of the sequence, with the later services in their places.
  const std::vector<std::string> expected = {
      "url scheme", "local data folder", "logging", "ollama origins", "ocr data", "coding-agent check (disabled)", "settings",
      "model-hub mirror", "recording data folder", "crash-report context", "cloud-sync state",
      "onboarding", "audio-model pre-downloads", "first window", "shortcut reminder",
      "companion server (disabled)", "engine thread", "updates", "tray", "start at login",
      "analytics (disabled)", "background tasks"};
  std::vector<std::string> ran = app->steps_run();
  ran.resize(expected.size());
  EXPECT_EQ(ran, expected);

  // The calendar commands are in the table the pages call.
  dispatcher_.install();
  EXPECT_EQ(shell_.invoke("onboarding", "calendar_authorize"), CommandAnswer(R"("granted")"));
  // Without a crash-report client the pages get neither its script nor its commands.
  EXPECT_EQ(shell_.page_scripts(), std::vector<std::string>{engine_port_page_script(app->settings().recording.port)})
      << "only where the engine listens";
  EXPECT_EQ(shell_.window("onboarding")->page_scripts, 1u);
  EXPECT_EQ(shell_.invoke("onboarding", "plugin:sentry|envelope", R"({"envelope":"{}"})"),
            CommandAnswer(std::unexpected("Command plugin:sentry|envelope not found")));
}

// One attempt at each model, all three whatever one of them does; none with audio off.
TEST_F(StartupTest, TheAudioModelPreDownloadTriesEachModelOnceUnlessAudioIsOff) {
  count_model_fetches();
  {
    test::LogCapture log("brindlewood");
    auto app = make_app();
    ASSERT_TRUE(app->setup());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (log.count_starting("warning: segmentation pre-download failed") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    app->shutdown();
    EXPECT_EQ(model_fetches_.load(), 3);
    EXPECT_TRUE(log.contains("info: silero vad model pre-download complete: /models/vad"));
    EXPECT_TRUE(log.contains("warning: segmentation pre-download failed (will retry): error downloading segmentation model: refused"));
    EXPECT_TRUE(log.contains("info: embedding model pre-download complete: /models/embedding"));
  }
  model_fetches_ = 0;
  store_settings([](SettingsStore& s) { s.recording.disable_audio = true; });
  test::LogCapture log("brindlewood");
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!log.contains("info: audio disabled — skipping model pre-downloads") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  app->shutdown();
  EXPECT_TRUE(log.contains("info: audio disabled — skipping model pre-downloads"));
  EXPECT_EQ(model_fetches_.load(), 0);
}

// A skipped analytics step says why: the user's switch, or a build without the project key.
TEST_F(StartupTest, TheAnalyticsStepSaysWhyItIsSkipped) {
  for (const bool enabled : {false, true}) {
    store_settings([&](SettingsStore& s) { s.recording.analytics_enabled = enabled; });
    test::LogCapture log("brindlewood");
    auto app = make_app();
    ASSERT_TRUE(app->setup());
    EXPECT_TRUE(log.contains(enabled ? "info: setup: analytics skipped: the analytics project key is not configured"
                                     : "info: setup: analytics skipped: it is off in the settings"))
        << enabled;
    app->shutdown();
  }
}

TEST_F(StartupTest, ChildrenGetOllamaOriginsAndTheUserEnvironmentIsLeftAlone) {
  test::TempDir home("gb-home");
  test::ScopedEnv home_env("HOME", home.path().string());
  test::ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "config").string());
  test::ScopedEnv unset("OLLAMA_ORIGINS", std::nullopt);
  // The set-up runs beside GTK's thread, which reads the environment: it never writes it.
  char** const environment = ::environ;
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  EXPECT_EQ(::environ, environment) << "the set-up replaced the environment's array";
  EXPECT_EQ(std::getenv("OLLAMA_ORIGINS"), nullptr);
  auto child = base::run_process(base::ProcessOptions{.program = "env"}, 10s);
  ASSERT_TRUE(child && child->status.success());
  EXPECT_NE(("\n" + child->out).find("\nOLLAMA_ORIGINS=*\n"), std::string::npos) << child->out;
  // Nothing written for the user's later sessions.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(test::read_file(entry.path()).find("OLLAMA"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(StartupTest, WithACrashReportClientOurPagesReportThroughIt) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  base::Result<CrashDsn> dsn = parse_crash_dsn("http://k@127.0.0.1:9/1");
  ASSERT_TRUE(dsn) << dsn.error().message;
  crash_reports_ = std::make_shared<CrashReporter>(
      CrashReporterOptions{.dsn = *dsn, .release = "brindlewood@9.8.7", .shutdown_timeout = 0ms});
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  dispatcher_.install();
  ASSERT_EQ(shell_.page_scripts().size(), 2u);
  EXPECT_NE(shell_.page_scripts()[1].find(R"("brindlewood@9.8.7")"), std::string::npos);
  EXPECT_EQ(shell_.window("onboarding")->page_scripts, 2u) << "the first window got it";
  ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "pipe", .url = "http://localhost:8123/"}));
  EXPECT_EQ(shell_.window("pipe")->page_scripts, 0u) << "a page from elsewhere gets nothing";
  EXPECT_EQ(shell_.invoke("onboarding", "plugin:sentry|breadcrumb", R"({"breadcrumb":{"message":"m"}})"),
            CommandAnswer("null"));
}

TEST_F(StartupTest, PagesAreToldTheEnginePortTheSettingsChose) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  store_settings([](SettingsStore&) {});
  ASSERT_NE(world_.port(), 3030);
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  const std::vector<std::string> scripts = shell_.page_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("window.__GLIMMERBOX_ENGINE_PORT__ = " + std::to_string(world_.port()) + ";"), std::string::npos)
      << scripts[0];
  EXPECT_EQ(shell_.window("onboarding")->page_scripts, 1u);
}

TEST_F(StartupTest, UnreadableSettingsAreNotOverwritten) {
  store()->set("settings", Json{{"port", "not a number"}});
  ASSERT_TRUE(store()->save());
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  EXPECT_EQ(app->settings().recording.port, 3030);  // the defaults, in memory
  EXPECT_EQ(store()->get("settings"), Json({{"port", "not a number"}}));
}

TEST_F(StartupTest, CompletedOnboardingOpensHomeAndTheReminderFollows) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  store_settings([](SettingsStore& s) {
    s.show_shortcut_overlay = true;
    s.show_glimmerbox_shortcut = "Alt+S";
  });
  store()->set("onboarding", Json{{"isCompleted", true}});
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  EXPECT_TRUE(shell_.window("home").has_value());
  EXPECT_FALSE(shell_.window("onboarding").has_value());
  // Its page would load beside the home window's: nothing while that one is still loading...
  shell_.advance(3000ms);
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("shortcut-reminder").has_value());
  // ...nor after another window's page (a notification panel's, say) loaded first...
  shell_.finish_load("notification-panel");
  shell_.advance(3000ms);
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("shortcut-reminder").has_value());
  // ...and about 2 s once it has loaded.
  shell_.finish_load("home");
  shell_.advance(1900ms);
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("shortcut-reminder").has_value());
  shell_.advance(200ms);
  shell_.run_pending();
  ASSERT_TRUE(shell_.window("shortcut-reminder").has_value());
  // On its own page, not the timeline's.
  EXPECT_EQ(shell_.window("shortcut-reminder")->url, "app://localhost/shortcut-reminder");
  const std::vector<fakes::PageEvent> updates = shell_.page_events("shortcut-reminder");
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0].payload, R"("Alt+S")");
}

// A first page that never reports its load still gets the reminder, at the load wait's end.
TEST_F(StartupTest, TheReminderShowsWithoutAPageLoadAtTheWaitsEnd) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  store_settings([](SettingsStore& s) { s.show_shortcut_overlay = true; });
  store()->set("onboarding", Json{{"isCompleted", true}});
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  shell_.advance(9900ms);
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("shortcut-reminder").has_value());
  shell_.advance(200ms);
  shell_.run_pending();
  EXPECT_TRUE(shell_.window("shortcut-reminder").has_value());
  // A load after that schedules no second one.
  shell_.finish_load("home");
  shell_.advance(3000ms);
  shell_.run_pending();
  EXPECT_EQ(shell_.page_events("shortcut-reminder").size(), 1U);
}

// The settings (home) window closes on the user's first close and takes the timeline window
// with it; only pipe windows hold their first close, and a pipe never takes the settings
// window's place under its label.
TEST_F(StartupTest, TheSettingsWindowClosesAtOnceAndPipeWindowsNeverTakeItsPlace) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  store_settings([](SettingsStore&) {});
  store()->set("onboarding", Json{{"isCompleted", true}});
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  dispatcher_.install();
  ASSERT_EQ(shell_.invoke("home", "show_window", R"({"window":"Main"})"), CommandAnswer("null"));
  shell_.finish_load("main-window");  // shown once its page has loaded
  shell_.run_pending();
  ASSERT_TRUE(shell_.window("main-window") && shell_.window("main-window")->visible);

  const CommandAnswer taken = shell_.invoke("home", "open_pipe_window", R"({"port":3031,"title":"home"})");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "failed to create window: the label home belongs to an application window");
  ASSERT_TRUE(shell_.window("home"));
  EXPECT_TRUE(shell_.window("home")->bridge) << "still the settings page";

  // A pipe window that went without a close request leaves no guard behind for the label.
  ASSERT_EQ(shell_.invoke("home", "open_pipe_window", R"({"port":3031,"title":"chat"})"), CommandAnswer("null"));
  ASSERT_TRUE(shell_.destroy("chat"));
  ASSERT_EQ(shell_.invoke("home", "show_window", R"({"window":"Chat"})"), CommandAnswer("null"));
  shell_.user_close("chat");
  EXPECT_FALSE(shell_.window("chat")) << "our chat window closes on the first request";

  shell_.user_close("home");
  EXPECT_FALSE(shell_.window("home")) << "the settings window is not held";
  shell_.run_pending();
  ASSERT_TRUE(shell_.window("main-window"));
  EXPECT_FALSE(shell_.window("main-window")->visible) << "the timeline goes with it";
  app->shutdown();
}

TEST_F(StartupTest, UnusableCustomDataFolderFallsBackAndTellsThePagesLater) {
  store_settings([](SettingsStore& s) { s.data_dir = "relative/folder"; });
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "probe", .url = "app://localhost/"}));
  shell_.advance(2900ms);
  shell_.run_pending();
  EXPECT_TRUE(shell_.page_events("probe").empty());
  shell_.advance(200ms);
  shell_.run_pending();
  ASSERT_EQ(shell_.page_events("probe").size(), 1u);
  EXPECT_EQ(shell_.page_events("probe")[0].name, "data-dir-fallback");
}

TEST_F(StartupTest, EngineStartsInTheBackgroundAndStopsAtShutdown) {
  store_settings([](SettingsStore&) {});
  auto app = make_app(/*start_engine=*/true);
  ASSERT_TRUE(app->setup());
  for (int i = 0; i < 200 && (!app->engine().running_port() || app->engine().start_in_progress()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(app->engine().running_port(), world_.port());
  EXPECT_FALSE(app->engine().start_in_progress());
  EXPECT_EQ(app->engine().last_start_secs(), 0u);  // the start-up's start is no restart
  app->shutdown();
  EXPECT_EQ(world_.events(), (std::vector<std::string>{"start 1", "stop 1"}));
}

// The pages call the engine where it listens: the configured port from the first window on,
// and after the user moved the engine to another port and restarted it, that port, in the
// pages already open and in every window opened later.
TEST_F(StartupTest, PagesCallTheEngineOnItsPortAlsoAfterARestartOnAnotherPort) {
  fakes::FakeEngineWorld moved;
  store_settings([](SettingsStore&) {});
  auto app = make_app(/*start_engine=*/true, {},
                      [this, &moved, first = world_.starter(), second = moved.starter()](EngineStartRequest request) {
                        return request.settings.recording.port == moved.port() ? second(std::move(request))
                                                                               : first(std::move(request));
                      });
  ASSERT_TRUE(app->setup());
  dispatcher_.install();
  ASSERT_EQ(shell_.page_scripts().front(), engine_port_page_script(world_.port()));
  EXPECT_EQ(shell_.window("onboarding")->page_scripts, 1u) << "the first window was told";
  for (int i = 0; i < 200 && (!app->engine().running_port() || app->engine().start_in_progress()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(app->engine().running_port(), world_.port());

  EXPECT_EQ(shell_.invoke("onboarding", "stop_glimmerbox"), CommandAnswer("null"));
  store_settings([&moved](SettingsStore& settings) { settings.recording.port = moved.port(); });
  EXPECT_EQ(shell_.invoke("onboarding", "spawn_glimmerbox", "{}", 20s), CommandAnswer("null"));
  ASSERT_EQ(app->engine().running_port(), moved.port());
  shell_.run_pending();
  std::vector<std::string> told;
  for (const fakes::PageEvent& e : shell_.page_events("onboarding")) {
    if (e.name == kEnginePortEvent) told.push_back(e.payload);
  }
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back(), std::to_string(moved.port())) << "the open page still calls the old port";
  EXPECT_EQ(shell_.page_scripts().front(), engine_port_page_script(moved.port())) << "a new window would call the old port";
  app->shutdown();
}

TEST_F(StartupTest, AServerAlreadyAnsweringTheConfiguredPortIsLeftAlone) {
  // Whatever answers /health on the configured port, engine or not, is a server already
  // running: no second engine is started beside it. One that is no engine is named.
  struct Case {
    int status;
    std::string body;
    bool engine;
  };
  for (const Case& c : {Case{200, R"({"status":"healthy"})", true}, Case{404, "not here", false}}) {
    test::LoopbackHttpServer other([&c](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& connection) {
      connection.respond(c.status, c.body);
    });
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = static_cast<std::uint16_t>(other.port());
    store()->set("settings", settings.to_json());
    test::LogCapture capture("brindlewood::recording");
    const auto log_text = [&capture] {
      std::string text;
      for (const std::string& line : capture.lines()) text += line + "\n";
      return text;
    };
    auto app = make_app(/*start_engine=*/true);
    ASSERT_TRUE(app->setup());
    bool skipped = false;
    for (int i = 0; i < 300 && !skipped; ++i) {
      skipped = log_text().find("Server already running, skipping embedded server start") != std::string::npos;
      if (!skipped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(skipped) << log_text();
    EXPECT_TRUE(app->engine().start_in_progress()) << "a later start waits for that server instead";
    EXPECT_FALSE(app->engine().running_port());
    const bool named = log_text().find("answers HTTP 404 but not as an engine's health; held by ") != std::string::npos;
    EXPECT_EQ(named, !c.engine) << log_text();
    app->shutdown();
  }
  EXPECT_TRUE(world_.events().empty()) << "no engine was started";
}

TEST_F(StartupTest, SecondStartShowsTheMainWindowAndSendsLinkAndArguments) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "probe", .url = "app://localhost/"}));
  app->on_second_instance({"/usr/bin/glimmerbox-app", "brindlewood://frame/1", "brindlewood://frame/2"});
  shell_.run_pending();
  std::vector<fakes::PageEvent> events;
  for (const fakes::PageEvent& event : shell_.page_events("probe")) {
    if (event.name != "window-focused") events.push_back(event);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "deep-link-received");
  EXPECT_EQ(events[0].payload, R"("brindlewood://frame/1")");
  EXPECT_EQ(events[1].name, "second-instance-args");
  EXPECT_EQ(events[1].payload, R"(["/usr/bin/glimmerbox-app","brindlewood://frame/1","brindlewood://frame/2"])");
}

// Without a tray the home window (and its settings) is reached by starting the application
// again: a plain second start or the desktop entry's actions bring it forward; other links
// still show the timeline window.
TEST_F(StartupTest, ASecondStartBringsTheHomeWindowForwardAndTheSettingsLinkOpensTheSettings) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  store()->set("onboarding", Json{{"isCompleted", true}});
  struct Case {
    std::vector<std::string> args;
    const char* window;  // the label shown
    const char* url;     // its page, "" when not the home window
  } cases[] = {
      {{"/usr/bin/glimmerbox-app"}, "home", "app://localhost/home"},
      {{"/usr/bin/glimmerbox-app", "brindlewood://home"}, "home", "app://localhost/home"},
      {{"/usr/bin/glimmerbox-app", "brindlewood://settings"}, "home", "app://localhost/home?section=general"},
      {{"/usr/bin/glimmerbox-app", "brindlewood://frame/1"}, "", ""},  // the main window
  };
  for (const Case& c : cases) {
    auto app = make_app();
    ASSERT_TRUE(app->setup());
    shell_.run_pending();
    // The home window closed (the timeline window goes with it): nothing of ours on screen.
    if (shell_.window("home")) {
      ASSERT_TRUE(shell_.destroy("home"));
    }
    shell_.run_pending();
    app->on_second_instance(c.args);
    shell_.run_pending();
    const std::string label = *c.window ? std::string(c.window) : main_window_label();
    const std::optional<WindowState> shown = shell_.window(label);
    ASSERT_TRUE(shown) << c.args.back();
    EXPECT_TRUE(shown->visible) << c.args.back();
    if (*c.url) {
      EXPECT_EQ(shown->url, c.url) << c.args.back();
    }
    if (!*c.window) {
      EXPECT_FALSE(shell_.window("home")) << c.args.back();
    }
    app->shutdown();
    for (const std::string& open : {std::string("home"), main_window_label()}) {
      if (shell_.window(open)) (void)shell_.destroy(open);
    }
    shell_.run_pending();
  }
  // Before onboarding is done, starting again brings the onboarding window back.
  store()->set("onboarding", Json{{"isCompleted", false}, {"completedAt", nullptr}, {"currentStep", "read"}});
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(shell_.destroy("onboarding"));
  shell_.run_pending();
  app->on_second_instance({"/usr/bin/glimmerbox-app"});
  shell_.run_pending();
  EXPECT_TRUE(shell_.window("onboarding"));
  EXPECT_FALSE(shell_.window("home"));
  app->shutdown();
}

// A sign-in link from outside changes nothing until the user accepts it: no page sees the link
// (nor the key in the arguments) before, and the log never holds the key.
TEST_F(StartupTest, SignInLinkIsHeldUntilTheUserAcceptsIt) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "probe", .url = "app://localhost/"}));
  test::LogCapture log("brindlewood");
  auto page_saw_key = [&] {
    for (const fakes::PageEvent& event : shell_.page_events("probe")) {
      if (event.payload.find("SECRET") != std::string::npos) return true;
    }
    return false;
  };

  app->on_second_instance({"/usr/bin/glimmerbox-app", "brindlewood://auth?api_key=SECRET1"});
  shell_.run_pending();
  EXPECT_FALSE(page_saw_key());
  ASSERT_EQ(shell_.confirmations().size(), 1u);
  ASSERT_TRUE(shell_.answer_confirmation(false));
  shell_.run_pending();
  EXPECT_FALSE(page_saw_key());
  EXPECT_TRUE(log.contains("warning: sign-in from a link refused by the user"));

  app->on_second_instance({"/usr/bin/glimmerbox-app", "brindlewood://auth?api_key=SECRET2"});
  shell_.run_pending();
  EXPECT_FALSE(page_saw_key());
  ASSERT_TRUE(shell_.answer_confirmation(true));
  shell_.run_pending();
  const std::vector<fakes::PageEvent> events = shell_.page_events("probe");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "deep-link-received");
  EXPECT_EQ(events.back().payload, R"("brindlewood://auth?api_key=SECRET2")");
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// A port nothing listens on right now (the kernel's choice for a socket just closed).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A JSON POST to the companion server on `port`. The server binds in the background: a
// refused connection is tried again briefly.
base::Result<base::HttpResponse> companion_post(std::uint16_t port, std::string path, std::string body,
                                                std::vector<base::HttpHeader> headers = {}) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.body = base::JsonBody{std::move(body)};
  request.headers = std::move(headers);
  for (int attempt = 0;; ++attempt) {
    auto answer = base::HttpClient().send(request);
    if (answer || attempt == 100) return answer;
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(StartupTest, CompanionSignInWaitsForTheUserAndFocusHoldsSignInLinks) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  const std::uint16_t port = free_port();
  auto app = make_app(false, port);
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "probe", .url = "app://localhost/"}));
  const auto post = [&](std::string path, std::string body) { return companion_post(port, std::move(path), std::move(body)); };
  const auto events = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const fakes::PageEvent& event : shell_.page_events("probe")) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  };

  auto held = post("/auth", R"({"token":"tok-1","email":"a@b.c"})");
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(held->status, 202);
  shell_.run_pending();
  EXPECT_FALSE(store()->get("user")) << "nothing stored before the user answers";
  ASSERT_EQ(shell_.confirmations().size(), 1u);
  ASSERT_TRUE(shell_.answer_confirmation(true));
  shell_.run_pending();
  EXPECT_EQ(store()->get("user"), nlohmann::ordered_json::parse(R"({"token":"tok-1","email":"a@b.c","user_id":""})"));
  EXPECT_EQ(events("cli-login"), std::vector<std::string>{"null"});

  auto focus = post("/focus", R"({"args":["x"],"deep_link_url":"brindlewood://auth?api_key=SECRET"})");
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->status, 200);
  shell_.run_pending();
  EXPECT_EQ(events("second-instance-args"), std::vector<std::string>{R"(["x"])"});
  EXPECT_TRUE(events("deep-link-received").empty()) << "the sign-in link waits for the user";
  EXPECT_EQ(shell_.confirmations().size(), 1u);
  app->shutdown();
}

// The reading step's visit of the welcome page, through the real companion server on a port
// it chose itself: the pages are told that port; the key a page asks for makes the page's GET
// count (the page is shown, its link back carries the key), and only the link back with the
// key, handed over by a second start, completes the step, once. A request or a link without
// it (any site can send one) moves nothing.
TEST_F(StartupTest, OnlyThePageTheApplicationOpenedMovesTheReadingStep) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  auto pages = std::make_shared<MemoryAssetSource>();
  pages->add("welcome.html", "text/html", R"(<meta name="glimmerbox-page" content="welcome"><a href="{{back_link}}">)");
  pages_ = pages;
  auto app = make_app(false, std::uint16_t{0});
  ASSERT_TRUE(app->setup());
  dispatcher_.install();
  // The port it took, as the pages' script says it.
  std::uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    shell_.run_pending();
    for (const std::string& script : shell_.page_scripts()) {
      const std::string marker = "window.__GLIMMERBOX_COMPANION_PORT__ = ";
      if (const auto at = script.find(marker); at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(script.substr(at + marker.size())));
    }
    if (port == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(port, 0) << "the pages were never told the companion server's port";
  ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "probe", .url = "app://localhost/onboarding"}));
  const auto events = [&](std::string_view name) {
    std::size_t n = 0;
    for (const fakes::PageEvent& event : shell_.page_events("probe")) n += event.name == name;
    return n;
  };
  const auto get = [&](const std::string& target) {
    base::HttpRequest request{.url = "http://127.0.0.1:" + std::to_string(port) + target};
    auto answer = base::HttpClient().send(request);
    EXPECT_TRUE(answer && answer->status == 200) << target;
    shell_.run_pending();
    return answer ? answer->body : std::string();
  };

  EXPECT_EQ(get("/welcome").find("?visit="), std::string::npos);
  const CommandAnswer started = shell_.invoke("probe", "start_welcome_visit");
  ASSERT_TRUE(started) << started.error();
  const std::string key = Json::parse(*started)["visit"].get<std::string>();
  EXPECT_EQ(get("/welcome?visit=wrong"), get("/welcome"));
  EXPECT_EQ(events("welcome-page-opened"), 0u) << "a request without the key counted";
  EXPECT_NE(get("/welcome?visit=" + key).find(R"(href="brindlewood://onboarding-read-complete?visit=)" + key + "\""),
            std::string::npos);
  EXPECT_EQ(events("welcome-page-opened"), 1u);

  for (const std::string& link : {std::string("brindlewood://onboarding-read-complete"),
                                  "brindlewood://onboarding-read-complete?visit=" + key + "0",
                                  "brindlewood://onboarding-read-complete-and-more?visit=" + key}) {
    app->on_second_instance({"/usr/bin/glimmerbox-app", link});
    shell_.run_pending();
    EXPECT_EQ(events("onboarding-read-complete"), 0u) << link;
  }
  app->on_second_instance({"/usr/bin/glimmerbox-app", "brindlewood://onboarding-read-complete?visit=" + key});
  shell_.run_pending();
  EXPECT_EQ(events("onboarding-read-complete"), 1u);
  app->on_second_instance({"/usr/bin/glimmerbox-app", "brindlewood://onboarding-read-complete?visit=" + key});
  shell_.run_pending();
  EXPECT_EQ(events("onboarding-read-complete"), 1u) << "the key counts once";
  app->shutdown();
}

// A page of another site can POST to the companion server without a preflight (a form, or
// fetch in no-cors mode): every route refuses it before acting, whatever the body, as the
// engine does. A local page and a native client still reach the handlers.
TEST_F(StartupTest, CompanionRefusesEveryPostFromAForeignPage) {
  shell_.set_monitors({MonitorInfo{.name = "m", .width = 1920, .height = 1080, .primary = true}});
  const std::uint16_t port = free_port();
  auto app = make_app(false, port);
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "probe", .url = "app://localhost/"}));
  const std::vector<base::HttpHeader> foreign_pages[] = {
      {{"Origin", "https://evil.example"}},
      {{"Origin", "null"}},
      {{"Sec-Fetch-Site", "cross-site"}},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"/notify", R"({"title":"t","body":"b"})"},
      {"/inbox", R"({"title":"t","body":"b","type":"pipe"})"},
      {"/log", R"({"pipe_id":"p","level":"info","message":"m","timestamp":"2026-01-01T00:00:00Z"})"},
      {"/window-size", R"({"title":"probe","width":10,"height":10})"},
      {"/focus", R"({"args":["x"]})"},
      {"/auth", R"({"token":"tok"})"},
  };
  for (const auto& headers : foreign_pages) {
    for (const auto& [path, body] : routes) {
      auto answer = companion_post(port, path, body, headers);
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->status, 403) << path << " from " << headers.front().value;
    }
  }
  // What the routes tell the pages; a sign-in would ask the user first.
  const auto route_events = [&] {
    std::vector<std::string> names;
    for (const fakes::PageEvent& event : shell_.page_events("probe")) {
      if (event.name == "log-message" || event.name == "inbox-message-received" || event.name == "second-instance-args") {
        names.push_back(event.name);
      }
    }
    return names;
  };
  shell_.run_pending();
  EXPECT_TRUE(route_events().empty()) << "no refused request reached a page";
  EXPECT_TRUE(shell_.confirmations().empty());

  auto local = companion_post(port, "/log", routes[2].second, {{"Origin", "http://localhost:5173"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  auto native = companion_post(port, "/inbox", routes[1].second);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->status, 200);
  shell_.run_pending();
  EXPECT_EQ(route_events(), (std::vector<std::string>{"log-message", "inbox-message-received"}));
  app->shutdown();
}

}  // namespace
}  // namespace glimmerbox::app
