// get_env's allow-list, the hardware summary and the data-folder check, through a page's call.

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include "fake_shell.h"
#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

class SystemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_system_commands(dispatcher_);
    add_overlay_commands(dispatcher_, shell_);
    add_permission_commands(dispatcher_);
    dispatcher_.install();
    ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "home", .url = "app://localhost/home"}));
  }
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
};

// A page reads only harmless variables; a secret in the environment looks exactly like an unset
// variable.
TEST_F(SystemCommandsTest, GetEnvAnswersOnlyAllowListedNames) {
  test::ScopedEnv lang("LANG", "de_DE.UTF-8");
  test::ScopedEnv secret("DEEPGRAM_API_KEY", "dg_secret");
  test::ScopedEnv bad("LC_ALL", std::string("\xff\xfe"));
  EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"LANG"})"), CommandAnswer(R"("de_DE.UTF-8")"));
  EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"DEEPGRAM_API_KEY"})"), CommandAnswer(R"("")"));
  EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"HOME"})"), CommandAnswer(R"("")"));
  EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"LC_ALL"})"), CommandAnswer(R"("")"));
  {
    test::ScopedEnv login("login_url", "https://example.test/sign-in");
    EXPECT_EQ(shell_.invoke("home", "get_env", R"({"name":"login_url"})"), CommandAnswer(R"("https://example.test/sign-in")"));
  }
  EXPECT_EQ(shell_.invoke("home", "get_env", "{}").error(),
            "invalid args `name` for command `get_env`: command get_env missing required key name");
}

TEST_F(SystemCommandsTest, HardwareCapabilityReadsTheMachine) {
  const auto answer = shell_.invoke("home", "get_hardware_capability");
  ASSERT_TRUE(answer);
  const auto json = nlohmann::ordered_json::parse(*answer);
  EXPECT_EQ(json["cpuCores"], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(json["totalMemoryGb"].get<double>(), 0.5);
  EXPECT_EQ(json["recommendedEngine"], "glimmerbox-cloud");
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"hasGpu", "cpuCores", "totalMemoryGb", "isWeakForLargeModel",
                                            "recommendedEngine", "reason"}));
}

TEST_F(SystemCommandsTest, ValidateDataDir) {
  test::TempDir dir;
  const std::filesystem::path file = dir.path() / "a-file";
  std::ofstream(file) << "x";
  EXPECT_EQ(shell_.invoke("home", "validate_data_dir", R"({"path":""})").error(), "Path cannot be empty");
  EXPECT_EQ(shell_.invoke("home", "validate_data_dir", R"({"path":"Recordings"})").error(), "Path must be absolute");
  const auto on_file = shell_.invoke("home", "validate_data_dir", nlohmann::json{{"path", file.string()}}.dump());
  ASSERT_FALSE(on_file);
  EXPECT_TRUE(on_file.error().starts_with("Cannot create directory: ")) << on_file.error();
  const std::filesystem::path good = dir.path() / "rec";
  EXPECT_EQ(shell_.invoke("home", "validate_data_dir", nlohmann::json{{"path", good.string()}}.dump()),
            CommandAnswer("null"));
  EXPECT_TRUE(std::filesystem::is_directory(good / "data"));
  EXPECT_FALSE(std::filesystem::exists(good / ".brindlewood_probe"));
}

TEST_F(SystemCommandsTest, ClickThroughActsOnTheOverlayWindowOnly) {
  // Window mode: no "main" window, nothing to do.
  EXPECT_EQ(shell_.invoke("home", "enable_overlay_click_through"), CommandAnswer("null"));
  EXPECT_EQ(shell_.invoke("home", "is_overlay_click_through"), CommandAnswer("false"));
  ASSERT_TRUE(shell_.create_window(WindowOptions{.label = "main", .url = "app://localhost/"}));
  EXPECT_EQ(shell_.invoke("home", "enable_overlay_click_through"), CommandAnswer("null"));
  EXPECT_TRUE(shell_.window("main")->click_through);
  EXPECT_EQ(shell_.invoke("home", "is_overlay_click_through"), CommandAnswer("true"));
  EXPECT_EQ(shell_.invoke("home", "disable_overlay_click_through"), CommandAnswer("null"));
  EXPECT_EQ(shell_.invoke("home", "is_overlay_click_through"), CommandAnswer("false"));
}

// The full-page timeline compares the pointer with its window's monitor: both answers must be in
// the same desktop coordinates, and the monitor is the one under the window, not the primary.
TEST_F(SystemCommandsTest, WindowMonitorAndPointerShareOneCoordinateSpace) {
  shell_.set_monitors(
      {MonitorInfo{"left", 0, 0, 1280, 720, 1.0, true}, MonitorInfo{"right", 1280, 0, 2560, 1440, 2.0, false}});
  ASSERT_TRUE(shell_.create_window(
      WindowOptions{.label = "main", .url = "app://localhost/", .width = 2560, .height = 1440, .x = 1280, .y = 0}));
  EXPECT_EQ(shell_.invoke("main", "plugin:window|current_monitor"),
            CommandAnswer(R"({"name":"right","position":{"x":1280,"y":0},)"
                          R"("size":{"width":2560,"height":1440},"scaleFactor":2.0})"));
  // A window off every monitor has none.
  ASSERT_TRUE(shell_.create_window(
      WindowOptions{.label = "lost", .url = "app://localhost/", .width = 100, .height = 100, .x = -500, .y = 0}));
  EXPECT_EQ(shell_.invoke("lost", "plugin:window|current_monitor"), CommandAnswer("null"));

  shell_.set_pointer(std::pair{1500, 40});
  EXPECT_EQ(shell_.invoke("main", "plugin:window|cursor_position"), CommandAnswer(R"({"x":1500,"y":40})"));
  shell_.set_pointer(std::nullopt);
  EXPECT_EQ(shell_.invoke("main", "plugin:window|cursor_position").error(),
            "failed to get cursor position: no pointer device");
}

TEST_F(SystemCommandsTest, LiveTextCommandsGiveFixedAnswersAfterCheckingArguments) {
  const CommandAnswer unavailable = std::unexpected(std::string("live text is only available on macOS"));
  struct Case {
    std::string command;
    std::string args;
    CommandAnswer answer;
  };
  const std::vector<Case> cases = {
      {"livetext_is_available", "{}", CommandAnswer("false")},
      {"livetext_init", R"({"windowLabel":"main"})", unavailable},
      {"livetext_analyze", R"({"imagePath":"/etc/passwd","frameId":"7","x":1,"y":2,"w":3,"h":4})", unavailable},
      {"livetext_update_position", R"({"frameId":"7","x":1,"y":2,"w":3,"h":4})", unavailable},
      {"livetext_highlight", R"({"terms":[]})", CommandAnswer("-1")},
      {"livetext_prefetch", R"({"paths":["a"]})", CommandAnswer("null")},
      {"livetext_set_guard_rect", R"({"key":"k","x":1,"y":2,"w":3,"h":4})", CommandAnswer("null")},
      {"livetext_clear_highlights", "{}", CommandAnswer("null")},
      {"livetext_hide", "{}", CommandAnswer("null")},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_.invoke("home", c.command, c.args), c.answer) << c.command;
  // A missing argument is the argument error, not the platform's answer.
  EXPECT_EQ(shell_.invoke("home", "livetext_analyze", R"({"imagePath":"x","frameId":"7","x":1,"y":2,"w":3})").error(),
            "invalid args `h` for command `livetext_analyze`: command livetext_analyze missing required key h");
  EXPECT_TRUE(shell_.invoke("home", "livetext_analyze", R"({"imagePath":"x","frameId":7,"x":1,"y":2,"w":3,"h":4})")
                  .error()
                  .starts_with("invalid args `frameId`"));
}

TEST_F(SystemCommandsTest, PermissionCommandsAnswerNotNeededAfterCheckingArguments) {
  struct Case {
    std::string command;
    std::string args;
    CommandAnswer answer;
  };
  const std::vector<Case> cases = {
      {"request_permission", R"({"permission":"microphone"})", CommandAnswer("null")},
      {"reset_and_request_permission", R"({"permission":"automation"})", CommandAnswer("null")},
      {"open_permission_settings", R"({"permission":"screenRecording"})", CommandAnswer("null")},
      {"request_permission", R"({"permission":"Microphone"})",
       std::unexpected(std::string("invalid args `permission` for command `request_permission`: unknown variant "
                                   "`Microphone`, expected one of `screenRecording`, `microphone`, `accessibility`, "
                                   "`automation`"))},
      {"do_permissions_check", R"({"initialCheck":false})",
       CommandAnswer(R"({"screenRecording":"notNeeded","microphone":"notNeeded","accessibility":"notNeeded"})")},
      {"get_missing_permissions", "{}", CommandAnswer("[]")},
      {"check_microphone_permission", "{}", CommandAnswer(R"("notNeeded")")},
      {"check_accessibility_permission_cmd", "{}", CommandAnswer(R"("notNeeded")")},
      {"check_arc_installed", "{}", CommandAnswer("false")},
      {"request_arc_automation_permission", "{}", CommandAnswer("false")},
  };
  for (const Case& c : cases) EXPECT_EQ(shell_.invoke("home", c.command, c.args), c.answer) << c.command << " " << c.args;
  EXPECT_TRUE(shell_.invoke("home", "do_permissions_check", "{}").error().starts_with("invalid args `initialCheck`"));
  EXPECT_TRUE(shell_.invoke("home", "request_permission", "{}").error().starts_with("invalid args `permission`"));
}

TEST(LogFiles, NewestFirstExtensionExactlyLogAndMissingFolderIsAnError) {
  test::TempDir a;
  test::TempDir b;
  const auto touch = [](const std::filesystem::path& path, int age_seconds) {
    std::ofstream(path) << "x";
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::seconds(age_seconds));
  };
  touch(a.path() / "brindlewood.2025-01-31.log", 300);
  touch(a.path() / "last-panic.log", 10);
  touch(b.path() / "engine.log", 100);
  for (const char* skipped : {"x.LOG", "x.log.1", ".log", "nodot"}) touch(b.path() / skipped, 1);
  auto files = list_log_files({a.path(), b.path()});
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> names;
  for (const auto& file : *files) names.push_back(file["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"last-panic.log", "engine.log", "brindlewood.2025-01-31.log"}));
  EXPECT_EQ((*files)[0]["path"], (a.path() / "last-panic.log").string());
  EXPECT_FALSE(list_log_files({a.path() / "missing"}));
}

// The feedback form sends the system's own name and kernel, not the browser engine's platform.
TEST_F(SystemCommandsTest, OsVersionNamesTheDistributionAndTheKernel) {
  EXPECT_EQ(os_version_text("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64"),
            "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64");
  EXPECT_EQ(os_version_text("PRETTY_NAME='Arch Linux'", ""), "Arch Linux");
  EXPECT_EQ(os_version_text("NAME=Foo\n", "6.8.0"), "Linux 6.8.0");
  EXPECT_EQ(os_version_text("PRETTY_NAME=\"\xff\xfe\"", "6.8.0"), "Linux 6.8.0");
  const auto answer = shell_.invoke("home", "os_version");
  ASSERT_TRUE(answer);
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_NE(answer->find(names.release), std::string::npos) << *answer;
}

}  // namespace
}  // namespace glimmerbox::app
