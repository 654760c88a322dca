// The engine harness recording a Wayland session as a user's would be recorded: a headless sway
// with its screen-cast portal and PipeWire, a native Wayland GTK window showing known words
// (named by a desktop entry of the user's). Its frames are found through /search and name their
// application; a restart records without asking the user again; a refusal is said in /health.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wayland_session.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
namespace base = glimmerbox::base;
namespace test = glimmerbox::test;

class WaylandSessionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "sway", "swaymsg", "wtype", "pipewire", "wireplumber",
                            "/usr/libexec/xdg-desktop-portal-wlr", "/usr/libexec/xdg-desktop-portal");
    auto session = test::WaylandSession::start();
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    const auto entries = dir_.path() / "share" / "applications";
    std::filesystem::create_directories(entries);
    std::ofstream(entries / "ledger-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Ledger Viewer\nExec=a11y_gtk_test_window\n";

    // A native Wayland window with its accessibility bridge, which changes twice a second.
    base::ProcessOptions window;
    window.program = GLIMMERBOX_A11Y_TEST_WINDOW;
    window.args = {"Ledger Test Window"};
    window.env_changes = session_->env();
    for (auto change : std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
             {"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "0"}, {"GTK_A11Y", "atspi"},
             {"GLIMMERBOX_TEST_WINDOW_TICK", "1"}}) {
      window.env_changes.push_back(std::move(change));
    }
    window.stderr_mode = base::OutputMode::kDiscard;
    window.new_process_group = true;
    auto child = base::spawn_process(window);
    ASSERT_TRUE(child) << child.error().message;
    window_.emplace(std::move(*child));
    auto ready = window_->read_line(base::ChildStream::kStdout, base::deadline_after(20s));
    ASSERT_TRUE(ready && *ready) << "the test window did not start";
    ASSERT_TRUE(session_->wait_for_focused_window("a11y_gtk_test_window"));
  }

  // A harness recording the session into `data`.
  std::unique_ptr<test::EngineHarness> start_engine(const std::filesystem::path& data) {
    auto env = session_->env();
    env.emplace_back("XDG_DATA_HOME", (dir_.path() / "share").string());
    return std::make_unique<test::EngineHarness>(data, std::vector<std::string>{"--disable-audio",
                                                                                "--enable-input-capture"},
                                                 env);
  }

  static nlohmann::json get_json(test::EngineHarness& harness, const std::string& target) {
    const test::HttpReply reply = test::http_request(harness.port(), "GET", target);
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    return body.is_discarded() ? nlohmann::json() : body;
  }

  static nlohmann::json sql(test::EngineHarness& harness, const std::string& query) {
    const std::string body = base::dump_json(nlohmann::json{{"query", query}});
    const test::HttpReply reply =
        test::http_request(harness.port(), "POST", "/raw_sql", body, {{"Content-Type", "application/json"}});
    auto rows = nlohmann::json::parse(reply.body, nullptr, false);
    return rows.is_array() ? rows : nlohmann::json::array();
  }

  // Waits until `done` holds of /health, and returns the last answer.
  template <class Done>
  static nlohmann::json health_when(test::EngineHarness& harness, Done done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    nlohmann::json health;
    while (std::chrono::steady_clock::now() < until) {
      harness.drain();
      health = get_json(harness, "/health");
      if (done(health)) break;
      std::this_thread::sleep_for(200ms);
    }
    return health;
  }

  // The first frame whose text holds the known words, waiting for it.
  static nlohmann::json frame_of_words(test::EngineHarness& harness) {
    const auto until = std::chrono::steady_clock::now() + 45s;
    while (std::chrono::steady_clock::now() < until) {
      harness.drain();
      auto rows = sql(harness,
                      "SELECT id, app_name, window_name FROM frames WHERE full_text LIKE '%reconciliation%' "
                      "ORDER BY id LIMIT 1");
      if (!rows.empty()) return rows.front();
      std::this_thread::sleep_for(250ms);
    }
    return nlohmann::json();
  }

  test::TempDir dir_;
  std::unique_ptr<test::WaylandSession> session_;
  std::optional<base::Child> window_;
};

TEST_F(WaylandSessionE2e, RecordsNamesAndFindsANativeWindowAsksOnceAndSaysARefusal) {
  const auto data = dir_.path() / "data";
  {
    auto engine = start_engine(data);
    const nlohmann::json frame = frame_of_words(*engine);
    ASSERT_FALSE(frame.is_null()) << "no frame of the window's words was stored";
    EXPECT_EQ(frame["app_name"], "Ledger Viewer") << frame.dump();
    EXPECT_EQ(frame["window_name"], "Ledger Test Window") << frame.dump();

    const nlohmann::json found = get_json(*engine, "/search?q=reconciliation&limit=5");
    ASSERT_TRUE(found.contains("data")) << found.dump();
    bool named = false;
    for (const auto& item : found["data"]) {
      named = named || item["content"].value("app_name", "") == "Ledger Viewer";
    }
    EXPECT_TRUE(named) << found.dump();

    const nlohmann::json health = get_json(*engine, "/health");
    const nlohmann::json& display = health["display"];
    EXPECT_EQ(display["layer"], "wayland") << health.dump();
    EXPECT_EQ(display["screen_access"], "granted");
    EXPECT_EQ(display["input_capture"], "off");
    EXPECT_NE(display.value("input_capture_reason", "").find("Wayland"), std::string::npos) << display.dump();
    EXPECT_EQ(session_->times_asked(), 1);
    EXPECT_TRUE(engine->stop());
  }
  {
    // A restart: the permission kept in the data folder shares the screen again unasked.
    auto engine = start_engine(data);
    const auto health = health_when(*engine, [](const nlohmann::json& h) {
      return h["display"].value("screen_access", "") == "granted" && h.value("frame_status", "") == "ok";
    });
    EXPECT_EQ(health["display"]["screen_access"], "granted") << health.dump();
    EXPECT_EQ(health["frame_status"], "ok") << health.dump();
    EXPECT_EQ(session_->times_asked(), 1);
    EXPECT_TRUE(engine->stop());
  }
  {
    // Another data folder, no kept permission: the user is asked, refuses, and /health says so.
    session_->refuse(true);
    auto engine = start_engine(dir_.path() / "refused");
    const auto health = health_when(*engine, [](const nlohmann::json& h) {
      return h["display"].value("screen_access", "") == "refused";
    });
    EXPECT_EQ(health["display"]["screen_access"], "refused") << health.dump();
    EXPECT_EQ(health["frame_status"], "permission_denied") << health.dump();
    EXPECT_NE(health.value("message", "").find("refused"), std::string::npos) << health.dump();
    EXPECT_NE(health.value("verbose_instructions", "").find("Screen sharing was refused"), std::string::npos);
    std::this_thread::sleep_for(1500ms);  // the monitor watcher lists again meanwhile
    EXPECT_EQ(session_->times_asked(), 2) << "a refusal was asked again";
    EXPECT_TRUE(engine->stop());
  }
}

}  // namespace
