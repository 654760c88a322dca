// The window kinds on the fake shell: routes, the overlay panel, the main window's page-load and
// focus handling with its debounce, and the scale refit.

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_shell.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/onboarding.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/windows.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (*get_store())->set("onboarding", base::write_json(OnboardingStore{.is_completed = true}));
    shell_.set_monitors({MonitorInfo{"left", 0, 0, 1920, 1080, 1.0, true}, MonitorInfo{"right", 1920, 0, 2560, 1440, 1.5, false}});
    ASSERT_TRUE(shell_.create_window({.label = "home", .url = "app://localhost/home"}));
    listener_ = install_main_window_handlers(shell_, MainWindowHooks{.register_shortcuts = [this] { ++registered_; },
                                                                     .unregister_shortcuts = [this] { ++unregistered_; },
                                                                     .debounce = 300ms});
  }
  void TearDown() override { shell_.remove_window_listener(listener_); }
  void overlay_mode(const std::string& mode) {
    Json settings = SettingsStore::defaults().to_json();
    settings["overlayMode"] = mode;
    settings["chatAlwaysOnTop"] = chat_on_top_;
    (*get_store())->set("settings", settings);
  }
  std::vector<std::string> focused_events() const {
    std::vector<std::string> out;
    for (const auto& e : shell_.page_events("home")) {
      if (e.name == "window-focused") out.push_back(e.payload);
    }
    return out;
  }
  void advance(std::chrono::milliseconds by) {
    shell_.advance(by);
    shell_.run_pending();
  }

  test::TempDir data_{"gb-windows"};
  test::ScopedEnv data_dir_{"GLIMMERBOX_DATA_DIR", data_.path().string()};
  fakes::FakeShell shell_;
  ListenerId listener_ = 0;
  int registered_ = 0;
  int unregistered_ = 0;
  bool chat_on_top_ = false;
};

TEST_F(WindowsTest, RoutesCarryUserTextEncoded) {
  ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kHome, .page = "a&b=c/../x#y"}));
  EXPECT_EQ(shell_.window("home")->url, "app://localhost/home") << "an existing home window is not re-created";
  ASSERT_EQ(shell_.page_events("home").back().name, "navigate");
  EXPECT_EQ(Json::parse(shell_.page_events("home").back().payload)["url"], "/home?section=a%26b%3Dc%2F..%2Fx%23y");

  ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kSearch, .query = "x?y#z 1"}));
  EXPECT_EQ(shell_.window("search")->url, "app://localhost/search/x%3Fy%23z%201");
  EXPECT_EQ(shell_.window("search")->min_width, 400);
}

// The search bar has no title where nothing shows it (an X11 window manager draws no frame on
// it); a Wayland compositor shows every window's title, so there it has the application's.
TEST_F(WindowsTest, TheSearchBarIsTitledWhereTheDesktopShowsEveryTitle) {
  for (const auto& [shown, title] : {std::pair{false, ""}, std::pair{true, "青梧阁"}}) {
    shell_.set_shows_every_title(shown);
    ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kSearch}));
    EXPECT_EQ(shell_.window("search")->title, title) << (shown ? "every title shown" : "x11");
    ASSERT_TRUE(shell_.destroy("search"));
  }
}

TEST_F(WindowsTest, OverlayCoversTheMonitorUnderThePointerWithoutTakingTheFocus) {
  overlay_mode("fullscreen");
  shell_.set_pointer(std::pair{2000, 100});
  ASSERT_EQ(show_app_window(shell_, WindowRequest{.kind = WindowKind::kMain}), base::Result<std::string>("main"));
  const auto panel = shell_.window("main");
  ASSERT_TRUE(panel);
  EXPECT_EQ(std::make_tuple(panel->x, panel->y, panel->width, panel->height), std::make_tuple(1920, 0, 2560, 1440));
  EXPECT_EQ(std::make_tuple(panel->min_width, panel->min_height, panel->max_width, panel->max_height),
            std::make_tuple(800, 600, 2560, 1440));
  EXPECT_TRUE(panel->visible && panel->always_on_top && panel->skip_taskbar && panel->all_workspaces);
  EXPECT_FALSE(panel->decorations || panel->focused || panel->click_through);
  EXPECT_FALSE(panel->minimizable || panel->maximizable);
  ASSERT_TRUE(shell_.destroy("main"));

  shell_.set_pointer(std::pair{-50, -50});  // on no monitor: the primary one
  ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kMain}));
  EXPECT_EQ(shell_.window("main")->width, 1920);
  ASSERT_TRUE(shell_.destroy("main"));

  shell_.set_monitors({});
  EXPECT_EQ(show_app_window(shell_, WindowRequest{.kind = WindowKind::kMain}).error().message, "no monitor found for overlay");
  EXPECT_FALSE(shell_.window("main"));
}

TEST_F(WindowsTest, WindowModeMainAppearsWhenItsPageHasLoaded) {
  ASSERT_EQ(show_app_window(shell_, WindowRequest{.kind = WindowKind::kMain}), base::Result<std::string>("main-window"));
  EXPECT_FALSE(shell_.window("main-window")->visible);
  EXPECT_EQ(shell_.window("main-window")->min_width, 800);
  EXPECT_TRUE(focused_events().empty());
  shell_.finish_load("main-window");
  EXPECT_TRUE(shell_.window("main-window")->visible);
  EXPECT_TRUE(shell_.window("main-window")->focused);
  EXPECT_EQ(focused_events(), (std::vector<std::string>{"true", "true"})) << "the page load, then the focus gained";
}

TEST_F(WindowsTest, ShortFocusLossesAreIgnored) {
  ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kMain}));
  shell_.finish_load("main-window");  // shown and focused: shortcuts on
  ASSERT_EQ(registered_, 1);
  const std::size_t before = focused_events().size();

  ASSERT_TRUE(shell_.focus("home"));  // lost...
  advance(200ms);
  ASSERT_TRUE(shell_.focus("main-window"));  // ...and back within the debounce
  advance(200ms);
  EXPECT_EQ(unregistered_, 0);
  EXPECT_EQ(registered_, 2);
  EXPECT_EQ(focused_events().size(), before + 1) << "only the regain's true";

  ASSERT_TRUE(shell_.focus("home"));
  advance(299ms);
  EXPECT_EQ(unregistered_, 0);
  advance(1ms);
  EXPECT_EQ(unregistered_, 1);
  EXPECT_EQ(focused_events().back(), "false");
}

TEST_F(WindowsTest, OverlayLossRegainLossActsTwiceAndScaleChangesRefit) {
  overlay_mode("fullscreen");
  shell_.set_pointer(std::pair{2000, 100});
  ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kMain}));
  test::LogCapture log("brindlewood::window");
  ASSERT_TRUE(shell_.focus("main"));
  ASSERT_TRUE(shell_.focus("home"));
  advance(100ms);
  ASSERT_TRUE(shell_.focus("main"));
  ASSERT_TRUE(shell_.focus("home"));
  advance(300ms);
  // The first wait wakes to a lost focus too: both act.
  EXPECT_EQ(unregistered_, 2);
  const std::vector<std::string> focused = focused_events();
  EXPECT_EQ(std::count(focused.begin(), focused.end(), "false"), 2);
  EXPECT_EQ(log.texts("info").front(), "Main window lost focus, scheduling hide (300ms debounce)");
  EXPECT_TRUE(log.find("Main window hiding after debounce"));

  ASSERT_TRUE(shell_.set_size("main", 10, 10));
  shell_.change_scale("main", 2.0);
  EXPECT_EQ(std::make_tuple(shell_.window("main")->x, shell_.window("main")->width, shell_.window("main")->height),
            std::make_tuple(1920, 2560, 1440));
  shell_.set_monitors({});
  shell_.change_scale("main", 1.0);
  EXPECT_TRUE(log.contains("error: failed to get monitor for scale factor change"));
}

TEST_F(WindowsTest, ExistingWindowsFollowTheCurrentSettings) {
  overlay_mode("window");  // chatAlwaysOnTop false
  ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kChat}));
  EXPECT_FALSE(shell_.window("chat")->always_on_top);
  EXPECT_EQ(shell_.window("chat")->title, "AI 助手");
  chat_on_top_ = true;
  overlay_mode("window");
  ASSERT_TRUE(show_app_window(shell_, WindowRequest{.kind = WindowKind::kChat}));
  EXPECT_TRUE(shell_.window("chat")->always_on_top);

  // Onboarding done: its window is not shown again; the main window is.
  (*get_store())->set("onboarding", base::write_json(OnboardingStore{.is_completed = false}));
  ASSERT_EQ(show_app_window(shell_, WindowRequest{.kind = WindowKind::kOnboarding}), base::Result<std::string>("onboarding"));
  // A small fixed step: neither minimised nor maximised, unlike the chat window.
  const auto onboarding = shell_.window("onboarding");
  EXPECT_EQ(std::make_tuple(onboarding->width, onboarding->height, onboarding->min_width, onboarding->min_height),
            std::make_tuple(500, 560, 450, 500));
  EXPECT_FALSE(onboarding->minimizable || onboarding->maximizable);
  EXPECT_TRUE(shell_.window("chat")->minimizable && shell_.window("chat")->maximizable);
  ASSERT_TRUE(shell_.hide("onboarding"));
  (*get_store())->set("onboarding", base::write_json(OnboardingStore{.is_completed = true}));
  ASSERT_EQ(show_app_window(shell_, WindowRequest{.kind = WindowKind::kOnboarding}), base::Result<std::string>("main-window"));
  EXPECT_FALSE(shell_.window("onboarding")->visible) << "left as it was";
}

}  // namespace
}  // namespace glimmerbox::app
