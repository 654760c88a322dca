// The window, panel, shortcut and log commands, driven through the fake shell's bridge as a
// page would call them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_shell.h"
#include "fake_tray.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/pipe_events.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using fakes::FakeShell;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const CommandAnswer kNull("null");

class AppCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GLIMMERBOX_DATA_DIR", data_.path().c_str(), 1);
    add_app_commands(dispatcher_, shell_, escape_);
    add_onboarding_commands(dispatcher_, shell_);
    add_store_commands(dispatcher_, shell_);
    add_upload_commands(dispatcher_, std::chrono::milliseconds(1));
    add_window_commands(dispatcher_, shell_);
    // Stands in for the real decoder: "PIXEL" is a 1 x 1 picture, anything else is refused.
    add_clipboard_commands(dispatcher_, shell_, [](std::string_view bytes) -> base::Result<RgbaImage> {
      if (bytes != "PIXEL") return base::fail(base::ErrorCode::kInvalidInput, "not a picture");
      return RgbaImage{1, 1, {1, 2, 3, 255}};
    });
    dispatcher_.install();
    // The page that calls the commands.
    ASSERT_TRUE(shell_.create_window({.label = "home", .url = "app://localhost/home"}));
  }

  std::vector<std::string> events(std::string_view label, std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : shell_.page_events(label)) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  void advance(std::chrono::milliseconds by) {
    shell_.advance(by);
    shell_.run_pending();
  }

  test::TempDir data_{"gb-app"};
  FakeShell shell_;
  base::Runtime runtime_;
  CommandDispatcher dispatcher_{shell_, runtime_};
  std::shared_ptr<EscapeShortcut> escape_ = std::make_shared<EscapeShortcut>(shell_);
};

// A page minimises, hides or drags only the window it runs in; a drag needs the button that
// went down on the page to be still held.
TEST_F(AppCommandsTest, APageMinimisesHidesAndDragsItsOwnWindowOnly) {
  ASSERT_TRUE(shell_.create_window({.label = "onboarding", .url = "app://localhost/onboarding"}));
  EXPECT_EQ(shell_.invoke("onboarding", "minimize_window"), CommandAnswer("null"));
  EXPECT_TRUE(shell_.window("onboarding")->minimized);
  EXPECT_FALSE(shell_.window("home")->minimized);

  EXPECT_EQ(shell_.invoke("onboarding", "hide_window"), CommandAnswer("null"));
  EXPECT_FALSE(shell_.window("onboarding")->visible);
  EXPECT_TRUE(shell_.window("home")->visible);

  EXPECT_EQ(shell_.invoke("home", "plugin:window|start_dragging"),
            CommandAnswer(std::unexpected(std::string("no mouse button is held on window home"))));
  shell_.hold_button("home", true);
  EXPECT_EQ(shell_.invoke("home", "plugin:window|start_dragging"), CommandAnswer("null"));
  EXPECT_EQ(shell_.drags_started("home"), 1);
  EXPECT_EQ(shell_.drags_started("onboarding"), 0);
}

TEST_F(AppCommandsTest, WindowKindsAreReadByTheirTaggedForms) {
  const std::string refused = "invalid args `window` for command `show_window`: ";
  struct Case {
    const char* window;
    bool accepted;
  };
  for (const Case& c : {Case{R"("Chat")", true}, Case{R"({"Chat":null})", true}, Case{R"({"Search":{}})", true},
                        Case{R"({"Search":{"query":"cats","other":1}})", true}, Case{R"("Search")", false},
                        Case{R"({"Search":null})", false}, Case{R"({"Chat":1})", false},
                        Case{R"({"Main":null,"Chat":null})", false}, Case{R"("chat")", false}, Case{"5", false}}) {
    const CommandAnswer answer = shell_.invoke("home", "show_window", std::string(R"({"window":)") + c.window + "}");
    if (c.accepted) {
      EXPECT_EQ(answer, kNull) << c.window;
    } else {
      ASSERT_FALSE(answer) << c.window;
      EXPECT_TRUE(answer.error().starts_with(refused)) << answer.error();
    }
  }
  // The second Search request found the bar open and moved its page to the query.
  EXPECT_EQ(shell_.window("search")->url, "app://localhost/search");
  EXPECT_EQ(events("search", "navigate"), (std::vector<std::string>{R"({"url":"/search/cats"})"}));
  const WindowState bar = *shell_.window("search");
  EXPECT_EQ(std::make_tuple(bar.width, bar.height, bar.x, bar.y), std::make_tuple(680, 80, 620, 237));
  EXPECT_TRUE(bar.always_on_top && bar.transparent && !bar.decorations);
}

TEST_F(AppCommandsTest, OnboardingStateIsStoredAndDecidesWhatTheMainWindowOpens) {
  EXPECT_EQ(shell_.invoke("home", "get_onboarding_status"),
            CommandAnswer(R"({"isCompleted":false,"completedAt":null,"currentStep":null})"));
  ASSERT_EQ(shell_.invoke("home", "show_window", R"({"window":"Main"})"), kNull);
  EXPECT_TRUE(shell_.window("onboarding")) << "before onboarding, Main opens onboarding";
  EXPECT_FALSE(shell_.window("main-window"));

  ASSERT_EQ(shell_.invoke("home", "set_onboarding_step", R"({"step":"permissions"})"), kNull);
  ASSERT_EQ(shell_.invoke("home", "complete_onboarding"), kNull);
  EXPECT_FALSE(shell_.window("onboarding"));
  EXPECT_TRUE(shell_.window("main-window")) << "no settings: the default is an ordinary window";
  const auto stored = Json::parse(test::read_file(data_.path() / "store.bin"))["onboarding"];
  EXPECT_EQ(stored["isCompleted"], true);
  EXPECT_EQ(stored["currentStep"], "permissions");
  EXPECT_TRUE(stored["completedAt"].get<std::string>().ends_with("+00:00")) << stored;

  // A record that does not read is reported and left untouched.
  (*get_store())->set("onboarding", Json::parse(R"({"isCompleted":"yes"})"));
  const auto refused = shell_.invoke("home", "reset_onboarding");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "isCompleted: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ((*get_store())->get("onboarding"), Json::parse(R"({"isCompleted":"yes"})"));
}

TEST_F(AppCommandsTest, WithoutAnOnboardingPageOnboardingOpensHome) {
  set_onboarding_page_available(false);
  ASSERT_EQ(shell_.invoke("home", "show_window", R"({"window":"Main"})"), kNull);
  set_onboarding_page_available(true);
  EXPECT_FALSE(shell_.window("onboarding")) << "the pages have no onboarding page to show";
  ASSERT_TRUE(shell_.window("home"));
  EXPECT_EQ(shell_.window("home")->url, "app://localhost/home");
}

TEST_F(AppCommandsTest, MainWindowFollowsTheOverlaySetting) {
  (*get_store())->set("onboarding", base::write_json(OnboardingStore{.is_completed = true}));
  ASSERT_EQ(shell_.invoke("home", "show_window", R"({"window":"Main"})"), kNull);
  EXPECT_TRUE(shell_.window("main-window")) << "no settings: the default is an ordinary window";

  auto store = get_store();
  Json settings = SettingsStore::defaults().to_json();
  settings["overlayMode"] = "fullscreen";
  (*store)->set("settings", settings);
  shell_.set_monitors({MonitorInfo{"left", 0, 0, 1280, 720, 1.0, false}, MonitorInfo{"right", 1280, 0, 2560, 1440, 2.0, true}});
  ASSERT_EQ(shell_.invoke("home", "show_window", R"({"window":"Main"})"), kNull);
  const auto overlay = shell_.window("main");
  ASSERT_TRUE(overlay);
  EXPECT_EQ(std::make_tuple(overlay->x, overlay->width, overlay->height), std::make_tuple(1280, 2560, 1440));
  EXPECT_TRUE(overlay->always_on_top && overlay->skip_taskbar && overlay->transparent && !overlay->decorations);

  ASSERT_EQ(shell_.invoke("home", "close_window", R"({"window":"Main"})"), kNull);
  EXPECT_FALSE(shell_.window("main")->visible);
  EXPECT_FALSE(shell_.window("main-window")->visible);
  EXPECT_EQ(events("home", "window-hidden"), std::vector<std::string>{"null"});
  ASSERT_EQ(shell_.invoke("home", "reset_main_window"), kNull);
  EXPECT_FALSE(shell_.window("main"));
  EXPECT_FALSE(shell_.window("main-window"));
}

TEST_F(AppCommandsTest, EscapeShortcutLivesWhileTheMainWindowIsUpAndALateUnregisterKeepsANewOne) {
  test::LogCapture log("brindlewood::commands");
  ASSERT_EQ(shell_.invoke("home", "register_window_shortcuts"), kNull);
  ASSERT_EQ(shell_.invoke("home", "register_window_shortcuts"), kNull);
  EXPECT_EQ(shell_.shortcuts(), std::vector<std::string>{"escape"});
  EXPECT_TRUE(log.texts("error").empty()) << "a second registration is not an error";

  EXPECT_TRUE(shell_.press("Escape", KeyState::kReleased));
  EXPECT_TRUE(shell_.press("Esc"));
  EXPECT_EQ(events("home", "escape-pressed"), std::vector<std::string>{"null"}) << "releases send nothing";

  // close_window(Main) unregisters 10 ms later...
  ASSERT_EQ(shell_.invoke("home", "close_window", R"({"window":"Main"})"), kNull);
  EXPECT_EQ(shell_.shortcuts().size(), 1U);
  advance(10ms);
  EXPECT_TRUE(shell_.shortcuts().empty());

  // ...unless the main window took the focus again in between and registered anew.
  ASSERT_EQ(shell_.invoke("home", "close_window", R"({"window":"Main"})"), kNull);
  ASSERT_EQ(shell_.invoke("home", "register_window_shortcuts"), kNull);
  advance(10ms);
  EXPECT_EQ(shell_.shortcuts(), std::vector<std::string>{"escape"});

  // Another kind leaves the shortcut alone.
  ASSERT_EQ(shell_.invoke("home", "close_window", R"({"window":"Chat"})"), kNull);
  advance(10ms);
  EXPECT_EQ(shell_.shortcuts(), std::vector<std::string>{"escape"});
}

TEST_F(AppCommandsTest, ShowShortcutIsReplacedFallsBackAndReportsATakenOne) {
  (*get_store())->set("onboarding", base::write_json(OnboardingStore{.is_completed = true}));
  ASSERT_EQ(shell_.invoke("home", "register_window_shortcuts"), kNull);
  ASSERT_EQ(shell_.invoke("home", "update_show_glimmerbox_shortcut", R"({"new_shortcut":"Ctrl+Shift+G","enabled":true})"),
            kNull);
  EXPECT_EQ(shell_.shortcuts(), std::vector<std::string>{"Ctrl+Shift+g"}) << "every other shortcut is dropped";
  // The shortcut toggles on the home window: hidden, it shows the main window; visible, it
  // takes the main window away.
  ASSERT_TRUE(shell_.hide("home"));
  EXPECT_TRUE(shell_.press("ctrl+shift+G"));
  ASSERT_TRUE(shell_.window("main-window"));
  EXPECT_TRUE(shell_.window("main-window")->visible);
  ASSERT_TRUE(shell_.show("home"));
  EXPECT_TRUE(shell_.press("ctrl+shift+G"));
  ASSERT_TRUE(shell_.window("main-window"));
  EXPECT_FALSE(shell_.window("main-window")->visible);

  // A text that does not parse quietly becomes the default.
  ASSERT_EQ(shell_.invoke("home", "update_show_glimmerbox_shortcut", R"({"new_shortcut":"Hyper+","enabled":true})"), kNull);
  EXPECT_EQ(shell_.shortcuts(), std::vector<std::string>{"Alt+s"});
  ASSERT_EQ(shell_.invoke("home", "update_show_glimmerbox_shortcut", R"({"new_shortcut":"Alt+S","enabled":false})"), kNull);
  EXPECT_TRUE(shell_.shortcuts().empty());

  shell_.take_by_other_program("Alt+J");
  EXPECT_EQ(shell_.invoke("home", "update_show_glimmerbox_shortcut", R"({"new_shortcut":"Alt+J","enabled":true})"),
            CommandAnswer(std::unexpected("failed to set shortcut, reverted to default")));
  EXPECT_EQ(shell_.shortcuts(), std::vector<std::string>{"Alt+s"});

  const auto camel = shell_.invoke("home", "update_show_glimmerbox_shortcut", R"({"newShortcut":"Alt+S","enabled":true})");
  EXPECT_EQ(camel, CommandAnswer(std::unexpected("invalid args `new_shortcut` for command `update_show_glimmerbox_shortcut`: "
                                                 "command update_show_glimmerbox_shortcut missing required key new_shortcut")));
}

TEST_F(AppCommandsTest, PanelsAreCreatedOnceThenMovedAndUpdated) {
  EXPECT_EQ(shell_.invoke("home", "hide_shortcut_reminder"), kNull);
  EXPECT_EQ(shell_.invoke("home", "hide_notification_panel"), kNull);

  ASSERT_EQ(shell_.invoke("home", "show_shortcut_reminder", R"({"shortcut":"Alt+S"})"), kNull);
  const WindowState reminder = *shell_.window("shortcut-reminder");
  EXPECT_EQ(std::make_tuple(reminder.x, reminder.y, reminder.width, reminder.height),
            std::make_tuple(880, 12, 160, 40));
  EXPECT_TRUE(reminder.visible && !reminder.focused && reminder.always_on_top && reminder.skip_taskbar);
  EXPECT_EQ(reminder.url, "app://localhost/shortcut-reminder");
  EXPECT_EQ(events("shortcut-reminder", "shortcut-reminder-update"), std::vector<std::string>{R"("Alt+S")"});
  EXPECT_TRUE(events("home", "shortcut-reminder-update").empty()) << "updates go to the panel only";

  ASSERT_EQ(shell_.invoke("home", "show_notification_panel", R"({"payload":"{\"t\":1}"})"), kNull);
  EXPECT_EQ(shell_.window("notification-panel")->x, 1920 - 320 - 16);
  EXPECT_EQ(shell_.window("notification-panel")->url, "app://localhost/notification-panel");
  // The first update waits for the page to say it listens: neither time nor the page's load
  // (which can come while its scripts are still pending) makes it go.
  advance(5s);
  shell_.finish_load("notification-panel");
  EXPECT_TRUE(events("notification-panel", "notification-panel-update").empty()) << "its page does not listen yet";
  ASSERT_EQ(shell_.page_emit("notification-panel", "notification-panel-ready", "null"), kNull);
  EXPECT_EQ(events("notification-panel", "notification-panel-update"), std::vector<std::string>{R"("{\"t\":1}")"});
  ASSERT_EQ(shell_.page_emit("notification-panel", "notification-panel-ready", "null"), kNull);
  EXPECT_EQ(events("notification-panel", "notification-panel-update").size(), 1u) << "a reload is no new notification";
  // Once open, the panel takes a new notification at once.
  ASSERT_EQ(shell_.invoke("home", "show_notification_panel", R"({"payload":"{\"t\":2}"})"), kNull);
  EXPECT_EQ(events("notification-panel", "notification-panel-update").size(), 2u);

  ASSERT_EQ(shell_.invoke("home", "hide_shortcut_reminder"), kNull);
  ASSERT_TRUE(shell_.set_position("shortcut-reminder", 0, 500));
  ASSERT_EQ(shell_.invoke("home", "show_shortcut_reminder", R"({"shortcut":"Alt+K"})"), kNull);
  EXPECT_TRUE(shell_.window("shortcut-reminder")->visible);
  EXPECT_EQ(shell_.window("shortcut-reminder")->y, 12);
  // Without a compositing manager the reminder is an opaque box: not over the timeline's top
  // controls, but low on the screen.
  shell_.set_draws_transparency(false);
  ASSERT_EQ(shell_.invoke("home", "show_shortcut_reminder", R"({"shortcut":"Alt+K"})"), kNull);
  EXPECT_EQ(shell_.window("shortcut-reminder")->y, 1080 - 40 - 56);
  EXPECT_EQ(shell_.window("notification-panel")->y, 12) << "the notification panel stays where it was";
  shell_.set_draws_transparency(true);

  shell_.set_monitors({});
  EXPECT_EQ(shell_.invoke("home", "show_shortcut_reminder", R"({"shortcut":"x"})"),
            CommandAnswer(std::unexpected("No primary monitor found")));
}

// A panel closed before its page listened takes its notification with it: the next window
// shows only its own.
TEST_F(AppCommandsTest, APanelClosedBeforeItListenedDoesNotPassItsNotificationOn) {
  ASSERT_EQ(shell_.invoke("home", "show_notification_panel", R"({"payload":"{\"t\":1}"})"), kNull);
  ASSERT_TRUE(shell_.destroy("notification-panel"));
  ASSERT_EQ(shell_.invoke("home", "show_notification_panel", R"({"payload":"{\"t\":2}"})"), kNull);
  ASSERT_EQ(shell_.page_emit("notification-panel", "notification-panel-ready", "null"), kNull);
  EXPECT_EQ(events("notification-panel", "notification-panel-update"), std::vector<std::string>{R"("{\"t\":2}")"});
}

// A panel whose page never says it listens (its script failed to load or threw) still gets its
// notification, once, a bounded wait after its page loaded; time before the load does not count.
TEST_F(AppCommandsTest, APanelWhosePageNeverListensGetsItsNotificationOnceAfterItsLoad) {
  ASSERT_EQ(shell_.invoke("home", "show_notification_panel", R"({"payload":"{\"t\":1}"})"), kNull);
  advance(30s);
  EXPECT_TRUE(events("notification-panel", "notification-panel-update").empty()) << "its page has not loaded yet";
  shell_.finish_load("notification-panel");
  advance(1s);
  EXPECT_TRUE(events("notification-panel", "notification-panel-update").empty()) << "its page may still attach its listener";
  advance(10s);
  EXPECT_EQ(events("notification-panel", "notification-panel-update"), std::vector<std::string>{R"("{\"t\":1}")"});
  // A late word from the page, or a reload, sends nothing again.
  ASSERT_EQ(shell_.page_emit("notification-panel", "notification-panel-ready", "null"), kNull);
  shell_.finish_load("notification-panel");
  advance(30s);
  EXPECT_EQ(events("notification-panel", "notification-panel-update").size(), 1u);

  // Closed before the wait ran out: the wait sends nothing to the next panel.
  ASSERT_TRUE(shell_.destroy("notification-panel"));
  ASSERT_EQ(shell_.invoke("home", "show_notification_panel", R"({"payload":"{\"t\":2}"})"), kNull);
  shell_.finish_load("notification-panel");
  ASSERT_TRUE(shell_.destroy("notification-panel"));
  ASSERT_EQ(shell_.invoke("home", "show_notification_panel", R"({"payload":"{\"t\":3}"})"), kNull);
  shell_.finish_load("notification-panel");
  advance(30s);
  EXPECT_EQ(events("notification-panel", "notification-panel-update"),
            (std::vector<std::string>{R"("{\"t\":1}")", R"("{\"t\":3}")"}));
}

// A manual pipe run's notification, told on an engine thread, reaches the notification panel
// from the main thread.
TEST_F(AppCommandsTest, APipeRunsNotificationReachesTheNotificationPanel) {
  const PipeNotification notify = pipe_notifications_to(shell_);
  std::thread engine_thread([&notify] { notify("pipe 'digest' finished"); });
  engine_thread.join();
  EXPECT_FALSE(shell_.window("notification-panel")) << "shown from the main thread, not the engine's";
  shell_.run_pending();
  ASSERT_TRUE(shell_.window("notification-panel"));
  ASSERT_EQ(shell_.page_emit("notification-panel", "notification-panel-ready", "null"), kNull);
  const auto updates = events("notification-panel", "notification-panel-update");
  ASSERT_EQ(updates.size(), 1u);
  const auto payload = nlohmann::json::parse(nlohmann::json::parse(updates[0]).get<std::string>());
  EXPECT_EQ(payload["type"], "pipe_run");
  EXPECT_EQ(payload["body"], "pipe 'digest' finished");
}

// Before onboarding is done as after: the chosen frame opens in the timeline window.
TEST_F(AppCommandsTest, SearchHandOffRepeatsItsEventThenClosesTheBar) {
  ASSERT_NE(shell_.invoke("home", "get_onboarding_status").value_or("").find(R"("isCompleted":false)"), std::string::npos);
  ASSERT_EQ(shell_.invoke("home", "open_search_window"), kNull);
  ASSERT_TRUE(shell_.window("search"));
  const std::string refused = "invalid args `frameId` for command `search_navigate_to_timeline`: ";
  for (const char* frame : {"12.5", "9223372036854775808"}) {
    const auto answer = shell_.invoke("home", "search_navigate_to_timeline",
                                      std::string(R"({"timestamp":"t","frameId":)") + frame + "}");
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(refused)) << answer.error();
  }
  ASSERT_EQ(shell_.invoke("home", "search_navigate_to_timeline", R"({"timestamp":"2026-01-01T00:00:00Z"})"), kNull);
  EXPECT_TRUE(shell_.window("main-window")) << "the timeline window did not open during onboarding";
  EXPECT_FALSE(shell_.window("onboarding"));
  EXPECT_TRUE(events("home", "search-navigate-to-timestamp").empty());
  for (int i = 0; i < 5; ++i) advance(200ms);
  const std::vector<std::string> sent = events("home", "search-navigate-to-timestamp");
  ASSERT_EQ(sent.size(), 5U);
  EXPECT_EQ(Json::parse(sent[0]), Json::parse(R"({"timestamp":"2026-01-01T00:00:00Z","frame_id":null,
      "search_terms":null,"search_results_json":null,"search_query":null})"));
  EXPECT_TRUE(shell_.window("search"));
  advance(100ms);
  EXPECT_FALSE(shell_.window("search"));
}

TEST_F(AppCommandsTest, PipeWindowsShowAnOutsidePageWithoutTheBridge) {
  ASSERT_EQ(shell_.invoke("home", "open_pipe_window", R"({"port":3031,"title":"daily-digest"})"), kNull);
  const WindowState pipe = *shell_.window("daily-digest");
  EXPECT_EQ(pipe.url, "http://localhost:3031/");
  EXPECT_FALSE(pipe.bridge);
  EXPECT_EQ(std::make_tuple(pipe.width, pipe.height), std::make_tuple(1200, 850));
  EXPECT_FALSE(shell_.invoke("daily-digest", "ensure_webview_focus").has_value());
  shell_.emit("window-focused", "true");
  EXPECT_TRUE(shell_.page_events("daily-digest").empty());
  EXPECT_EQ(std::make_tuple(pipe.min_width, pipe.min_height), std::make_tuple(600, 400));

  // Closing it: the first request is held and asked again from the main loop, so one user
  // action closes the window; one in full screen is destroyed straight away.
  shell_.user_close("daily-digest");
  EXPECT_TRUE(shell_.window("daily-digest")) << "the first request is held back";
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("daily-digest")) << "and asked again, which closes it";
  ASSERT_EQ(shell_.invoke("home", "open_pipe_window", R"({"port":3031,"title":"daily-digest"})"), kNull);
  shell_.set_fullscreen("daily-digest", true);
  shell_.user_close("daily-digest");
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("daily-digest"));
  // Our own windows are not held.
  ASSERT_TRUE(shell_.create_window({.label = "search", .url = "app://localhost/search"}));
  shell_.user_close("search");
  EXPECT_FALSE(shell_.window("search"));

  const auto refused = shell_.invoke("home", "open_pipe_window", R"({"port":70000,"title":"x"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `port` for command `open_pipe_window`: invalid value: integer `70000`, expected u16");
}

TEST_F(AppCommandsTest, ClipboardCommandsCopyTextLinksAndFramesFromTheEngine) {
  ASSERT_EQ(shell_.invoke("home", "copy_text_to_clipboard", R"({"text":""})"), kNull);
  EXPECT_EQ(shell_.clipboard_text(), "");
  ASSERT_EQ(shell_.invoke("home", "copy_deeplink_to_clipboard", R"({"frameId":42})"), kNull);
  EXPECT_EQ(shell_.clipboard_text(), "brindlewood://frame/42");

  test::LoopbackHttpServer engine([](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    if (request.target == "/frames/7") {
      c.respond(200, "PIXEL", {{"Content-Type", "image/jpeg"}});
    } else {
      c.respond(404, R"({"error":"frame not found"})");
    }
  });
  Json settings = SettingsStore::defaults().to_json();
  settings["port"] = engine.port();
  (*get_store())->set("settings", settings);
  ASSERT_EQ(shell_.invoke("home", "copy_frame_to_clipboard", R"({"frameId":7})"), kNull);
  ASSERT_TRUE(shell_.clipboard_image());
  EXPECT_EQ(shell_.clipboard_image()->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255}));
  EXPECT_EQ(shell_.invoke("home", "copy_frame_to_clipboard", R"({"frameId":8})"),
            CommandAnswer(std::unexpected("failed to decode image: not a picture")));

  settings["port"] = 1;  // nothing listens there
  (*get_store())->set("settings", settings);
  const auto unreachable = shell_.invoke("home", "copy_frame_to_clipboard", R"({"frameId":7})");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("failed to fetch frame: ")) << unreachable.error();
}

TEST_F(AppCommandsTest, PagesShareTheNativeStoreAndHearEveryChange) {
  ASSERT_TRUE(shell_.create_window({.label = "settings", .url = "app://localhost/settings"}));
  const std::string full = (data_.path() / "store.bin").string();
  // The full path and the bare name reach the one store the native side uses.
  ASSERT_EQ(shell_.invoke("settings", "store_set", R"({"path":")" + full + R"(","key":"settings","value":{"devMode":true}})"),
            kNull);
  EXPECT_EQ((*get_store())->get("settings"), Json::parse(R"({"devMode":true})"));
  (*get_store())->set("onboarding", Json::object());
  EXPECT_EQ(shell_.invoke("home", "store_get", R"({"path":"store.bin","key":"onboarding"})"), CommandAnswer("{}"));
  EXPECT_EQ(shell_.invoke("home", "store_keys", R"({"path":"store.bin"})"), CommandAnswer(R"(["settings","onboarding"])"));
  ASSERT_EQ(shell_.invoke("home", "store_save", R"({"path":"store.bin"})"), kNull);
  EXPECT_EQ(Json::parse(test::read_file(full)).size(), 2U);

  const std::vector<std::string> heard = events("home", "store://change");
  ASSERT_EQ(heard.size(), 2U);
  EXPECT_EQ(Json::parse(heard[0])["key"], "settings");
  EXPECT_EQ(heard, events("settings", "store://change")) << "every window hears every change";

  for (const std::string path : {"/etc/passwd", "../store.bin", "data/x.bin", "/tmp/store.bin"}) {
    const auto refused = shell_.invoke("home", "store_get", R"({"path":")" + path + R"(","key":"k"})");
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().starts_with("store path outside the data folder")) << refused.error();
  }
}

TEST_F(AppCommandsTest, TrayIconCommandsSwapThePictureAndNeverFailThePage) {
  fakes::FakeTray tray("brindlewood_main");
  Tray* current = nullptr;
  std::vector<std::string> loaded;
  RgbaImage next{1, 1, {0, 255, 0, 255}};
  add_tray_commands(dispatcher_, shell_,
                    {.find_tray = [&] { return current; },
                     .load_image = [&](const std::string& path) -> base::Result<RgbaImage> {
                       loaded.push_back(path);
                       if (next.pixels.empty() && next.width < 0) return base::fail(base::ErrorCode::kIo, "no such file");
                       return next;
                     }});
  test::LogCapture log("brindlewood::commands");
  EXPECT_EQ(shell_.invoke("home", "set_tray_health_icon"), kNull);
  EXPECT_TRUE(loaded.empty()) << "no tray yet: nothing is read";

  current = &tray;
  EXPECT_EQ(shell_.invoke("home", "set_tray_unhealth_icon"), kNull);
  EXPECT_EQ(shell_.invoke("home", "set_tray_health_icon"), kNull);
  EXPECT_EQ(loaded, (std::vector<std::string>{"icons/brindlewood-logo-tray-failed.png", "icons/brindlewood-logo-tray-black.png"}));
  EXPECT_EQ(tray.icons.size(), 2U);

  next = RgbaImage{0, 16, {}};
  EXPECT_EQ(shell_.invoke("home", "set_tray_health_icon"), kNull);
  EXPECT_EQ(tray.icons.size(), 2U) << "an empty picture is skipped";
  EXPECT_TRUE(log.contains("warning: skipping tray icon: invalid dimensions 0x16"));
  next = RgbaImage{-1, 0, {}};
  EXPECT_EQ(shell_.invoke("home", "set_tray_health_icon"), kNull);
  EXPECT_TRUE(log.contains("error: failed to load tray icon: no such file"));
  EXPECT_EQ(tray.icons.size(), 2U);
}

TEST_F(AppCommandsTest, UploadsOnlyDataFilesToSecureOrLocalTargetsWithRetries) {
  const auto file = data_.path() / "data" / "chunk.mp4";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "video bytes";
  int calls = 0;
  test::LoopbackHttpServer store([&](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
    ++calls;
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.body, "video bytes");
    c.respond(calls < 3 ? 503 : 200, "");
  });
  const auto args = [&](const std::string& path, const std::string& url) {
    return R"({"filePath":")" + path + R"(","signedUrl":")" + url + R"("})";
  };
  EXPECT_EQ(shell_.invoke("home", "upload_file_to_s3", args(file.string(), store.url("/bucket/chunk?sig=1"))),
            CommandAnswer("true"));
  EXPECT_EQ(calls, 3) << "two failures, then success on the third attempt";

  EXPECT_EQ(shell_.invoke("home", "upload_file_to_s3", args(file.string(), store.url("/again"))), CommandAnswer("true"));
  calls = 0;
  test::LoopbackHttpServer refusing([&](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    ++calls;
    c.respond(403, "denied");
  });
  EXPECT_EQ(shell_.invoke("home", "upload_file_to_s3", args(file.string(), refusing.url("/x"))),
            CommandAnswer(std::unexpected("Upload failed after 3 attempts. Last error: Upload failed with status: 403 Forbidden")));
  EXPECT_EQ(calls, 3);

  EXPECT_EQ(shell_.invoke("home", "upload_file_to_s3", args("/etc/hostname", store.url("/x"))),
            CommandAnswer(std::unexpected("refusing to upload a file outside the data folder: /etc/hostname")));
  EXPECT_EQ(shell_.invoke("home", "upload_file_to_s3", args((data_.path() / "data" / ".." / ".." / "x").string(), store.url("/x"))).has_value(),
            false);
  EXPECT_EQ(shell_.invoke("home", "upload_file_to_s3", args(file.string(), "http://example.com/upload")),
            CommandAnswer(std::unexpected("refusing to upload to an address that is not https")));
}

// An upload waits on the network for as long as the store takes: the other commands' tasks
// still run meanwhile, even on a runtime of a single worker.
TEST(UploadCommand, AnUploadInFlightHoldsNoRuntimeWorker) {
  test::TempDir data("gb-app");
  test::ScopedEnv data_dir("GLIMMERBOX_DATA_DIR", data.path().string());
  const auto file = data.path() / "data" / "chunk.mp4";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "video bytes";
  std::mutex mutex;
  std::condition_variable changed;
  bool arrived = false;
  bool release = false;
  test::LoopbackHttpServer store([&](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
    c.respond(200, "");
  });
  FakeShell shell;
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  CommandDispatcher dispatcher(shell, runtime);
  add_upload_commands(dispatcher, 1ms);
  add_onboarding_commands(dispatcher, shell);
  dispatcher.install();
  ASSERT_TRUE(shell.create_window({.label = "home", .url = "app://localhost/home"}));

  std::thread upload([&] {
    EXPECT_EQ(shell.invoke("home", "upload_file_to_s3",
                           R"({"filePath":")" + file.string() + R"(","signedUrl":")" + store.url("/slow") + R"("})", 20s),
              CommandAnswer("true"));
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return arrived; })) << "the upload never reached the store";
  }
  const CommandAnswer status = shell.invoke("home", "get_onboarding_status", "{}", 3s);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  upload.join();
  EXPECT_TRUE(status.has_value()) << "a task waited behind the upload: " << status.error();
}

// The opener takes what its scope admits (web addresses with a host, mail, phone and LM Studio's
// add-MCP link) and nothing else, whatever the caller.
TEST(OpenableUrl, WhatTheScopeAdmitsReachesTheDesktopAndNothingElse) {
  for (const char* url : {"https://example.com/a?b#c", "http://localhost:3000/login", "HTTPS://Example.com", "mailto:a@b.test",
                          "MAILTO:a@b.test?subject=hi", "tel:+15551234", "lmstudio://add_mcp?name=glimmerbox&config=e30="}) {
    EXPECT_TRUE(check_openable_url(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "brindlewood://frame/1", "https:///path", "http://?q",
                          "/usr/bin/xterm", "http://a b", "ftp://example.com", "", ":", "lmstudio://other", "obsidian://x",
                          "mailto:a@b.test\nBcc:c@d.test"}) {
    const auto checked = check_openable_url(url);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().message, "url not allowed on the configured scope: " + std::string(url));
  }
}

TEST_F(AppCommandsTest, WebviewFocusIsAcceptedAndAnswersNothing) {
  EXPECT_EQ(shell_.invoke("home", "ensure_webview_focus", R"({"ignored":1})"), kNull);
}

TEST_F(AppCommandsTest, PageLogLinesAreEscapedCappedAndAllOrNothing) {
  test::LogCapture log("brindlewood::commands");
  ASSERT_EQ(shell_.invoke("home", "write_browser_log", R"({"level":"warn","message":"a\r\nFAKE ERROR\u001b[31m"})"), kNull);
  ASSERT_EQ(shell_.invoke("home", "write_browser_log", R"({"level":"WARN","message":""})"), kNull);
  const auto batch = shell_.invoke("home", "write_browser_logs",
                                   R"({"entries":[{"level":"error","message":"kept?"},{"level":"error"}]})");
  ASSERT_FALSE(batch);
  EXPECT_TRUE(batch.error().starts_with("invalid args `entries` for command `write_browser_logs`: [1]: missing field `message`"))
      << batch.error();
  ASSERT_EQ(shell_.invoke("home", "write_browser_logs",
                          R"({"entries":[["debug","pair"],{"level":"error","message":"obj","timestamp":1}]})"),
            kNull);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning: [webview] a\\r\\nFAKE ERROR\\x1b[31m", "info: [webview] ",
                                                   "debug: [webview] pair", "error: [webview] obj"}));

  const std::string huge(kPageLogMessageCap + 10, 'x');
  EXPECT_EQ(page_log_text(huge), std::string(kPageLogMessageCap, 'x') + "… [10 more bytes]");
}

}  // namespace
}  // namespace glimmerbox::app
