// The engine harness recording a Wayland session as a user's would be recorded: a headless sway
// with its screen-cast portal and PipeWire, a native Wayland GTK window showing known words
// (named by a desktop entry of the user's). Its frames are found through /search and name their
// application; a restart records without asking the user again; a refusal is said in /health
// and not asked again; a portal backend that dies, or fails a start, is said in /health within
// seconds and recording comes back by itself once it is back, without asking the user again.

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

  // A harness recording the session into `data`, asking a failed portal again after
  // `retry_secs`.
  std::unique_ptr<test::EngineHarness> start_engine(const std::filesystem::path& data, int retry_secs = 30) {
    auto env = session_->env();
    env.emplace_back("XDG_DATA_HOME", (dir_.path() / "share").string());
    return std::make_unique<test::EngineHarness>(
        data,
        std::vector<std::string>{"--disable-audio", "--enable-input-capture", "--screen-share-retry",
                                 std::to_string(retry_secs)},
        env);
  }

  // The newest frame's id, 0 when there is none.
  static std::int64_t newest_frame(test::EngineHarness& harness) {
    auto rows = sql(harness, "SELECT coalesce(max(id), 0) AS id FROM frames LIMIT 1");
    return rows.empty() ? 0 : rows.front().value("id", std::int64_t{0});
  }

  // Waits until a frame newer than `after` is stored; how long that took, or nothing within
  // `limit`.
  static std::optional<std::chrono::milliseconds> time_to_frame_after(test::EngineHarness& harness,
                                                                       std::int64_t after,
                                                                       std::chrono::seconds limit) {
    const auto from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - from < limit) {
      harness.drain();
      if (newest_frame(harness) > after) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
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
    // With a back-off of 2 s, a refusal taken for a failure would be asked again within the
    // watcher's next round (5 s) and the back-off: nothing is asked for longer than both.
    session_->refuse(true);
    auto engine = start_engine(dir_.path() / "refused", 2);
    const auto health = health_when(*engine, [](const nlohmann::json& h) {
      return h["display"].value("screen_access", "") == "refused";
    });
    EXPECT_EQ(health["display"]["screen_access"], "refused") << health.dump();
    EXPECT_EQ(health["frame_status"], "permission_denied") << health.dump();
    EXPECT_NE(health.value("message", "").find("refused"), std::string::npos) << health.dump();
    EXPECT_NE(health.value("verbose_instructions", "").find("Screen sharing was refused"), std::string::npos);
    const auto later = health_when(*engine, [](const nlohmann::json&) { return false; }, 10s);
    EXPECT_EQ(later["display"]["screen_access"], "refused") << later.dump();
    EXPECT_EQ(session_->times_asked(), 2) << "a refusal was asked again";
    EXPECT_TRUE(engine->stop());
  }
}

// A desktop whose portal backend dies while it records (an update, a crash), then comes back:
// /health says so within seconds, and frames resume within the back-off plus 10 s, with the
// kept permission (nobody is asked). Then a start whose backend fails (it cannot copy the
// screen) and is mended: the failed start keeps the permission, so the start after the mend asks
// no one.
TEST_F(WaylandSessionE2e, RecordingComesBackAfterItsPortalBackendWithoutAskingAgain) {
  constexpr int kRetry = 4;
  const auto data = dir_.path() / "data";
  const auto said_failed = [](const nlohmann::json& h) { return h.value("frame_status", "") == "screen_unavailable"; };
  {
    auto engine = start_engine(data, kRetry);
    ASSERT_FALSE(frame_of_words(*engine).is_null()) << "no frame of the window's words was stored";
    ASSERT_EQ(session_->times_asked(), 1);

    ASSERT_TRUE(session_->stop_portal_backend());
    const auto killed = std::chrono::steady_clock::now();
    const auto health = health_when(*engine, said_failed, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
    ASSERT_EQ(health["frame_status"], "screen_unavailable") << health.dump();
    EXPECT_EQ(health["display"]["screen_access"], "failed");
    EXPECT_EQ(health["status"], "degraded");
    const std::string sentence = health["display"].value("screen_access_message", "");
    EXPECT_NE(sentence.find("stream"), std::string::npos) << sentence;
    EXPECT_NE(health.value("message", "").find(sentence), std::string::npos) << health.dump();

    // Down past the back-off: the attempt meanwhile fails and is said, nobody is asked.
    std::this_thread::sleep_for(std::chrono::seconds(kRetry + 2));
    const std::int64_t before = newest_frame(*engine);
    ASSERT_TRUE(session_->start_portal_backend());
    const auto resumed = time_to_frame_after(*engine, before, std::chrono::seconds(kRetry + 10));
    ASSERT_TRUE(resumed) << "no frame within the back-off plus 10 s of the backend's return";
    const auto healthy = health_when(*engine, [](const nlohmann::json& h) { return h.value("frame_status", "") == "ok"; });
    EXPECT_EQ(healthy["display"]["screen_access"], "granted") << healthy.dump();
    EXPECT_EQ(session_->times_asked(), 1) << "the user was asked again";
    EXPECT_TRUE(engine->stop());
  }
  {
    ASSERT_TRUE(session_->stop_portal_backend());
    ASSERT_TRUE(session_->start_portal_backend(test::WaylandSession::BackendMode::kWithoutScreenCopy));
    auto engine = start_engine(data, kRetry);
    const auto health = health_when(*engine, said_failed, 15s);
    ASSERT_EQ(health["frame_status"], "screen_unavailable") << health.dump();
    EXPECT_NE(health["display"].value("screen_access_message", "").find("could not share"), std::string::npos)
        << health.dump();
    const std::int64_t before = newest_frame(*engine);
    // The broken backend may still show its chooser (on a loaded machine it can look for the
    // outputs before it has them); what counts is that the start after the mend asks no one.
    const int asked_before_mend = session_->times_asked();
    ASSERT_TRUE(session_->stop_portal_backend());
    ASSERT_TRUE(session_->start_portal_backend());
    EXPECT_TRUE(time_to_frame_after(*engine, before, std::chrono::seconds(kRetry + 10)))
        << "no frame after the backend was mended";
    EXPECT_EQ(session_->times_asked(), asked_before_mend) << "the failed start spent the kept permission";
    EXPECT_TRUE(engine->stop());
  }
}

}  // namespace
