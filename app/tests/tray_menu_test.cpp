// The tray menu's layouts, accelerators, translations, the updater's comparison and the item
// actions, on the fake shell with a store in a private data folder.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/health_loop.h"
#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/recording_controls.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using fakes::FakeShell;
using Json = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GLIMMERBOX_DATA_DIR", data_.path().c_str(), 1);
    (void)update_tray_translations(Json::object());
    publish_tray_health(TrayHealthStatus::kStarting, {});
    publish_tray_agent_problem("");
    add_onboarding_commands(dispatcher_, shell_);
    add_tray_menu_commands(dispatcher_, [this] { ++rebuilds_; });
    dispatcher_.install();
    ASSERT_TRUE(shell_.create_window({.label = "home", .url = "app://localhost/home"}));
  }

  std::shared_ptr<KvStore> store() { return *get_store(); }
  void complete_onboarding() { store()->set("onboarding", base::write_json(OnboardingStore{.is_completed = true})); }

  std::vector<TrayMenuItem> menu() {
    auto built = build_tray_menu(TrayMenuContext{.version = "2.2.166"});
    EXPECT_TRUE(built) << built.error().message;
    return built ? *built : std::vector<TrayMenuItem>{};
  }
  static const TrayMenuItem* find(const std::vector<TrayMenuItem>& items, std::string_view id) {
    for (const auto& item : items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }
  static std::string ids(const std::vector<TrayMenuItem>& items) {
    std::string out;
    for (const auto& item : items) out += (item.separator ? std::string("-") : item.id) + " ";
    return out;
  }

  test::TempDir data_{"gb-tray-menu"};
  FakeShell shell_;
  base::Runtime runtime_;
  CommandDispatcher dispatcher_{shell_, runtime_};
  int rebuilds_ = 0;
};

TEST_F(TrayMenuTest, BeforeOnboardingTheMenuHasFiveEntriesWithoutAccelerators) {
  const auto items = menu();
  EXPECT_EQ(ids(items), "version - skip_onboarding - quit ");
  EXPECT_EQ(items[0].label, "version 2.2.166");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[2].label, "Skip onboarding");
  EXPECT_EQ(items[4].label, "Quit glimmerbox");
  for (const auto& item : items) EXPECT_TRUE(item.shortcut.empty()) << item.id;

  // An unreadable record is "not completed" too.
  store()->set("onboarding", Json::parse(R"({"isCompleted":"yes"})"));
  EXPECT_EQ(ids(menu()), "version - skip_onboarding - quit ");
}

TEST_F(TrayMenuTest, FullMenuLayoutAndStoredShortcuts) {
  complete_onboarding();
  store()->set("startRecordingShortcut", "");
  store()->set("stopRecordingShortcut", "Control+Shift+S");
  store()->set("showChatShortcut", 7);  // not a text: the default
  const auto items = menu();
  EXPECT_EQ(ids(items),
            "settings_top - show_chat show_search show - recording_status - version - start_recording stop_recording - "
            "settings quit ");
  EXPECT_EQ(find(items, "settings_top")->label, "Open glimmerbox");
  EXPECT_EQ(find(items, "show_chat")->shortcut, (Keys{"Alt", "L"}));
  EXPECT_EQ(find(items, "show_search")->shortcut, (Keys{"Alt", "K"}));
  EXPECT_EQ(find(items, "show")->shortcut, (Keys{"Alt", "S"}));
  EXPECT_TRUE(find(items, "start_recording")->shortcut.empty()) << "an empty stored text gives no accelerator";
  EXPECT_EQ(find(items, "stop_recording")->shortcut, (Keys{"Control", "Shift", "S"}));
  EXPECT_EQ(find(items, "settings")->label, "Settings...");
  EXPECT_EQ(find(items, "settings")->shortcut, (Keys{"Control", ","}));
  EXPECT_EQ(find(items, "quit")->shortcut, (Keys{"Control", "Q"}));
  EXPECT_EQ(find(items, "version")->label, "glimmerbox v2.2.166");
  EXPECT_FALSE(find(items, "version")->enabled);

  auto beta = build_tray_menu(TrayMenuContext{.version = "1.0.0",
                                              .identifier = "com.brindlewood.beta",
                                              .extra_item = TrayMenuItem{.id = "update_now", .label = "Update"}});
  ASSERT_TRUE(beta);
  const std::string beta_ids = ids(*beta);
  EXPECT_NE(beta_ids.find("recording_status - update_now version - "), std::string::npos) << beta_ids;
  EXPECT_EQ(find(*beta, "version")->label, "glimmerbox v1.0.0 (Beta)");
}

TEST_F(TrayMenuTest, StatusLineAndDeviceLinesFollowTheHealthSnapshot) {
  complete_onboarding();
  const std::vector<TrayDeviceHealth> devices = {
      {.name = "Display 1", .active = true, .kind = TrayDeviceKind::kMonitor},
      {.name = "Microphone", .active = false, .kind = TrayDeviceKind::kInput},
  };
  struct Case {
    TrayHealthStatus status;
    std::string line;
    bool devices_shown;
  };
  for (const Case& c : std::vector<Case>{{TrayHealthStatus::kStarting, "\u25CB Starting\u2026", true},
                                         {TrayHealthStatus::kHealthy, "\u25CF Recording", true},
                                         {TrayHealthStatus::kError, "\u25CB Stopped", false},
                                         {TrayHealthStatus::kUnhealthy, "\u25CB Error", false}}) {
    publish_tray_health(c.status, devices);
    const auto items = menu();
    EXPECT_EQ(find(items, "recording_status")->label, c.line);
    EXPECT_FALSE(find(items, "recording_status")->enabled);
    ASSERT_EQ(find(items, "device_0") != nullptr, c.devices_shown) << c.line;
    if (c.devices_shown) {
      EXPECT_EQ(find(items, "device_0")->label, "  \u25CF \u25A3 Display 1");
      EXPECT_EQ(find(items, "device_1")->label, "  \u25CB \u266A Microphone");
      EXPECT_FALSE(find(items, "device_1")->enabled);
    }
  }
}

// The tray's status line through the health loop, as the application runs it: an engine
// that records frames and says it is degraded (no sound server: audio never started) is
// recording, never "Stopped", whether it answers 200 or 503; and the loop asks the engine the
// application runs, on its port, while the settings name another (a port being typed, or
// not yet applied by a restart), where nothing answers.
TEST_F(TrayMenuTest, TheStatusLineFollowsTheRunningEngineThroughTheHealthLoop) {
  complete_onboarding();
  SettingsStore settings = SettingsStore::defaults();
  settings.recording.port = 1;  // nothing listens there
  store()->set("settings", settings.to_json());
  // What an engine without a sound server answers once audio counts as not started.
  constexpr std::string_view kDegraded =
      R"j({"audio_db_write_stalled":false,"audio_pipeline":{"audio_level_rms":0.0,"chunks_channel_full":0,)j"
      R"j("chunks_received":0,"chunks_sent":0,"meeting_detected":false,"speech_models_missing":"segmentation-3.0.onnx",)j"
      R"j("transcription_paused":false,"uptime_secs":135.0},"audio_status":"not_started","coding_agent":)j"
      R"j({"error":"install failed","package":"agent@1","reason":"not installed","state":"failed"},)j"
      R"j("database_status":"ok","device_status_details":null,"disk":{"free_bytes":1,"status":"ok"},)j"
      R"j("display":{"input_capture":"on","input_capture_reason":null,"layer":"x11"},"frame_status":"ok",)j"
      R"j("last_audio_timestamp":null,"last_frame_timestamp":"2026-12-29T05:22:43+00:00",)j"
      R"j("message":"some systems are not healthy: audio","monitors":["Display 237 (1920x1080)"],)j"
      R"j("pipeline":{"frames_db_written":5},"pool_stats":{"read_pool_idle":3},"status":"degraded",)j"
      R"j("status_code":503,"verbose_instructions":"Audio system is not working properly.\n",)j"
      R"j("vision_db_write_stalled":false})j";
  std::atomic<int> status{200};
  test::LoopbackHttpServer engine([&](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(status.load(), std::string(kDegraded));
  });
  base::Runtime runtime;
  HealthLoopHooks hooks;
  hooks.engine_port = [&engine]() -> std::optional<std::uint16_t> { return static_cast<std::uint16_t>(engine.port()); };
  base::TaskHandle loop = runtime.spawn(run_health_loop(std::move(hooks)), "health loop");
  for (const int answer : {200, 503}) {
    SCOPED_TRACE(answer);
    status = answer;
    publish_tray_health(TrayHealthStatus::kStarting, {});
    const std::size_t asked = engine.requests().size();
    ASSERT_TRUE(test::wait_until([&] { return engine.requests().size() >= asked + 2; }, 10s));
    const auto items = menu();
    EXPECT_EQ(find(items, "recording_status")->label, "\u25CF Recording");
    ASSERT_NE(find(items, "device_0"), nullptr);
    EXPECT_EQ(find(items, "device_0")->label, "  \u25CF \u25A3 Display 237 (1920x1080)");
  }
  loop.cancel();
  (void)loop.join_blocking(base::deadline_after(5s));
}

TEST_F(TrayMenuTest, AcceleratorTexts) {
  struct Case {
    std::string text;
    std::string normalized;
    std::optional<Keys> keys;
  };
  for (const Case& c : std::vector<Case>{
           {"Control+Shift+K", "Ctrl+Shift+K", Keys{"Control", "Shift", "K"}},
           {"CommandOrControl+K", "CmdOrCtrl+K", Keys{"Control", "K"}},
           {"Alt+Shift+u", "Alt+Shift+u", Keys{"Alt", "Shift", "U"}},
           {"Super+F12", "Super+F12", Keys{"Super", "F12"}},
           {"Alt + s", "Alt + s", Keys{"Alt", "S"}},
           {"CmdOrCtrl+,", "CmdOrCtrl+,", Keys{"Control", ","}},
           {"", "", std::nullopt},
           {"Alt+", "Alt+", std::nullopt},
           {"Hyper+K", "Hyper+K", std::nullopt},  // an unknown modifier reads as a second key
           {"Alt+Shift", "Alt+Shift", std::nullopt},
       }) {
    EXPECT_EQ(normalize_accelerator_text(c.text), c.normalized) << c.text;
    EXPECT_EQ(menu_accelerator_keys(c.normalized), c.keys) << c.text;
  }
}

TEST_F(TrayMenuTest, TranslationsReplaceLabelsAndFallBackWhenDropped) {
  complete_onboarding();
  const auto answer = shell_.invoke(
      "home", "update_tray_translations",
      R"({"translations":{"openGlimmerbox":"打开","status":{"starting":"启动中","n":3},"list":["a"],"quit":""}})");
  ASSERT_EQ(answer, CommandAnswer("null"));
  EXPECT_EQ(rebuilds_, 1);
  auto items = menu();
  EXPECT_EQ(find(items, "settings_top")->label, "打开");
  EXPECT_EQ(find(items, "recording_status")->label, "\u25CB 启动中");
  EXPECT_EQ(find(items, "quit")->label, "") << "an empty translation is used as it is";

  ASSERT_TRUE(shell_.invoke("home", "update_tray_translations", R"({"translations":{"openGlimmerbox":"打开"}})"));
  EXPECT_EQ(find(menu(), "quit")->label, "Quit glimmerbox") << "a key left out falls back to English";
  EXPECT_EQ(shell_.invoke("home", "get_tray_translation", R"({"key":"tray.chat","default":"Chat"})"),
            CommandAnswer(R"("Chat")"));
  EXPECT_EQ(shell_.invoke("home", "get_tray_translation", R"({"key":"tray.openGlimmerbox","default":"x"})"),
            CommandAnswer(R"("打开")"));
  EXPECT_EQ(update_tray_translations(Json("plain")), 1u);
  EXPECT_EQ(get_tray_translation("tray", ""), "plain");
}

TEST_F(TrayMenuTest, UpdaterRebuildsOnlyWhenShownFactsChange) {
  TrayMenuUpdater updater;
  publish_tray_health(TrayHealthStatus::kStarting, {});
  auto state = [] {
    auto s = read_tray_menu_state();
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : TrayMenuState{};
  };
  EXPECT_TRUE(updater.changed(state())) << "the first tick always rebuilds";
  EXPECT_FALSE(updater.changed(state()));

  publish_tray_health(TrayHealthStatus::kHealthy, {{.name = "Display 1", .active = true, .kind = TrayDeviceKind::kMonitor}});
  EXPECT_TRUE(updater.changed(state()));
  publish_tray_health(TrayHealthStatus::kHealthy, {{.name = "Display 1", .active = true, .kind = TrayDeviceKind::kInput}});
  EXPECT_FALSE(updater.changed(state())) << "a device's kind is not shown in the compared facts";
  store()->set("startRecordingShortcut", "Alt+R");
  EXPECT_FALSE(updater.changed(state())) << "only the three window shortcuts are compared";
  store()->set("searchShortcut", "Alt+J");
  EXPECT_TRUE(updater.changed(state()));
  store()->set("searchShortcut", 5);
  EXPECT_TRUE(updater.changed(state())) << "a number is as if the key were missing";
  complete_onboarding();
  EXPECT_TRUE(updater.changed(state()));
}

// The coding agent's state as the engine's health reports it reaches the tray: where pipes and
// the chat cannot run, the menu says why; an installed agent, or no answer, shows nothing.
TEST_F(TrayMenuTest, TheAgentsProblemFromHealthIsShownAndRebuildsTheMenu) {
  complete_onboarding();
  struct Case {
    const char* body;
    std::string shown;  // empty: no item
  } cases[] = {
      // A few words, never the registry's output (an item of 237 characters with a literal \n
      // once): the sentence and its detail are in the settings the item opens.
      {R"({"status":"healthy","coding_agent":{"state":"failed","reason":"The coding agent x@1 could not be )"
       R"(installed: the package registry does not have it.","error":"pi installation failed: Resolving )"
       R"(dependencies\nerror: GET http://registry.example/x - 404"}})",
       "Coding agent could not be installed"},
      {R"({"status":"healthy","coding_agent":{"state":"installing","reason":"The coding agent x@1 is being installed."}})",
       "Coding agent being installed"},
      {R"({"status":"healthy","coding_agent":{"state":"not_installed","reason":"The coding agent x@1 is not installed."}})",
       "Coding agent not installed"},
      {R"({"status":"healthy","coding_agent":{"state":"installed","reason":""}})", ""},
      {R"({"status":"healthy"})", ""},
  };
  TrayMenuUpdater updater;
  for (const Case& c : cases) {
    auto record = parse_health_response(c.body);
    ASSERT_TRUE(record) << c.body;
    publish_tray_agent_problem(agent_problem_of(HealthCheck(*record)));
    (void)updater.changed(*read_tray_menu_state());
    const auto items = menu();
    const TrayMenuItem* item = find(items, "agent_status");
    if (c.shown.empty()) {
      EXPECT_EQ(item, nullptr) << c.body;
    } else {
      ASSERT_NE(item, nullptr) << c.body;
      EXPECT_EQ(item->label, "\u26A0 " + c.shown);
      EXPECT_TRUE(item->enabled) << "a click opens the AI settings";
    }
  }
  EXPECT_EQ(agent_problem_of(HealthCheck(std::unexpected<std::string>("sidecar connection refused"))), "");
  publish_tray_agent_problem("the coding agent x@1 is not installed");
  EXPECT_TRUE(updater.changed(*read_tray_menu_state())) << "a new problem rebuilds the menu";
}

// Recordings that cannot be saved are said right under the status line, in the engine's words
// (once when screen and audio say the same), whatever the status says; a change rebuilds the
// menu, and the line goes with the problem.
TEST_F(TrayMenuTest, RecordingsThatCannotBeSavedAreSaidUnderTheStatusLine) {
  complete_onboarding();
  const std::string link = "Recordings cannot be saved: the recordings folder /d/data is a link to /x, ...";
  const std::string audio = "Recordings cannot be saved: writing in /d/data fails (Input/output error); ...";
  struct Case {
    std::string body;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {R"({"status":"degraded","pipeline":{"write_problem":")" + link + R"("},"audio_pipeline":{"write_problem":")" + link + R"("}})",
       {link}},
      {R"({"status":"degraded","pipeline":{"frames_captured":3},"audio_pipeline":{"write_problem":")" + audio + R"("}})", {audio}},
      {R"({"status":"degraded","pipeline":{"write_problem":")" + link + R"("},"audio_pipeline":{"write_problem":")" + audio + R"("}})",
       {link, audio}},
      {R"({"status":"healthy","pipeline":{"frames_captured":3}})", {}},
  };
  TrayMenuUpdater updater;
  for (const Case& c : cases) {
    auto record = parse_health_response(c.body);
    ASSERT_TRUE(record) << c.body;
    publish_tray_health(TrayHealthStatus::kHealthy, {}, {}, recording_problem_lines(*record));
    EXPECT_TRUE(updater.changed(*read_tray_menu_state())) << c.body;
    const auto items = menu();
    std::size_t at = 0;
    while (at < items.size() && items[at].id != "recording_status") ++at;
    ASSERT_LT(at + c.shown.size(), items.size());
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      const TrayMenuItem& item = items[at + 1 + i];
      EXPECT_EQ(item.id, "recording_problem_" + std::to_string(i));
      EXPECT_EQ(item.label, "\u26A0 " + c.shown[i]);
      EXPECT_TRUE(item.enabled) << "a click opens Settings -> Recording";
    }
    EXPECT_EQ(find(items, "recording_problem_" + std::to_string(c.shown.size())), nullptr) << c.body;
  }
}

TEST_F(TrayMenuTest, ItemActions) {
  TrayActionHooks hooks;
  std::vector<std::string> opened;
  hooks.open_url = [&opened](const std::string& url) { opened.push_back(url); };
  hooks.changelog_url = "https://example.invalid/changelog";
  test::LogCapture logs("brindlewood::tray");
  std::vector<RecordingAction> actions;
  set_recording_action_handler([&actions](RecordingAction a) { actions.push_back(a); });

  handle_tray_menu_event(shell_, hooks, "start_recording");
  handle_tray_menu_event(shell_, hooks, "stop_recording");
  set_recording_action_handler({});
  // Run once in the shell per click; the pages only hear that the item was used.
  EXPECT_EQ(actions, (std::vector<RecordingAction>{RecordingAction::kStart, RecordingAction::kStop}));
  handle_tray_menu_event(shell_, hooks, "settings");
  handle_tray_menu_event(shell_, hooks, "releases");
  handle_tray_menu_event(shell_, hooks, "book_call");  // no address configured: nothing opens
  handle_tray_menu_event(shell_, hooks, "no_such_item");
  EXPECT_FALSE(shell_.window("main-window") || shell_.window("main")) << "window actions wait for the main thread";
  shell_.run_pending();

  bool started = false;
  for (const auto& e : shell_.page_events("home")) started |= e.name == "shortcut-start-recording" && e.payload == "null";
  EXPECT_TRUE(started);
  ASSERT_TRUE(shell_.window("home"));
  bool navigated = false;
  for (const auto& e : shell_.page_events("home")) {
    navigated |= e.name == "navigate" && e.payload.find("section=general") != std::string::npos;
  }
  EXPECT_TRUE(navigated) << "the open home window moves to the general section";
  // The short status items lead to the settings that say the whole of it.
  const auto moves_to = [this](std::string_view section) {
    int moves = 0;
    for (const auto& e : shell_.page_events("home")) moves += e.name == "navigate" && e.payload.find(section) != std::string::npos;
    return moves;
  };
  for (const auto& [id, section] : {std::pair{"agent_status", "section=ai"}, std::pair{"speech_status_0", "section=recording"},
                                    std::pair{"recording_problem_0", "section=recording"}}) {
    const int before = moves_to(section);
    handle_tray_menu_event(shell_, hooks, id);
    shell_.run_pending();
    EXPECT_EQ(moves_to(section), before + 1) << id;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.invalid/changelog"}));
  EXPECT_TRUE(logs.contains("debug: Unhandled menu event: no_such_item"));

  // Skipping onboarding stores it completed and opens the main window in place of onboarding.
  ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kOnboarding}));
  handle_tray_menu_event(shell_, hooks, "skip_onboarding");
  shell_.run_pending();
  auto record = get_onboarding();
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE((*record)->is_completed);
  EXPECT_TRUE(shell_.window("main-window"));
  EXPECT_TRUE(logs.contains("info: skip onboarding requested from tray menu"));
}

TEST_F(TrayMenuTest, SourceBuildNoticeOpensTheDownloadOrTheReleasePage) {
  TrayActionHooks hooks;
  std::vector<std::string> opened;
  hooks.open_url = [&opened](const std::string& url) { opened.push_back(url); };
  hooks.download_url = "https://example.invalid/download";
  hooks.releases_url = "https://code.example.invalid/glimmerbox/glimmerbox/releases";
  for (const bool accepted : {true, false}) {
    handle_tray_menu_event(shell_, hooks, "update_now");
    shell_.run_pending();
    const auto asked = shell_.confirmations();
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked.front().title, "source build detected");
    EXPECT_EQ(asked.front().accept_label, "download pre-built");
    EXPECT_TRUE(opened.empty()) << "nothing opens before the user answers";
    ASSERT_TRUE(shell_.answer_confirmation(accepted));
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened.front(), accepted ? hooks.download_url : hooks.releases_url);
    opened.clear();
  }
}

}  // namespace
}  // namespace glimmerbox::app
