// The vault as a user of the application meets it: the application starts through its own
// setup with its real engine recording a private Xvfb screen; the vault is set up and locked
// (nothing served, health says the database is missing), then unlocked, after which the
// application's engine starts again on its database by itself: a search answers and a new frame
// is captured. Started again with the vault still locked, the application serves health and the
// archive's status without its database, and the unlock brings both back.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "engine_probe.h"
#include "running_app.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/embedded_engine.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/database_hold.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::wait_until;

using e2e::RunningApp;

class VaultUnlockE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "xsetroot", "ffmpeg");
    auto xvfb = test::XvfbDisplay::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    display_.emplace("DISPLAY", xvfb_->display());
    fs::create_directories(data_ / "data");
    // A light engine that records the screen.
    SettingsStore settings = integration::light_engine_settings(port_);
    settings.recording.disable_vision = false;
    settings.recording.analytics_enabled = false;
    std::ofstream(data_ / "store.bin") << base::dump_json(Json{{"settings", settings.to_json()}});
  }

  // Any answer of the engine; none while it is down (between a stop and the next start).
  std::optional<test::HttpReply> ask(const std::string& method, const std::string& target, const Json& body = {}) {
    try {
      return body.is_null() ? test::http_request(port_, method, target)
                            : test::http_request(port_, method, target, body.dump(), {{"content-type", "application/json"}});
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  unsigned status_of(const std::string& target) {
    auto reply = ask("GET", target);
    return reply ? reply->status : 0;
  }
  std::string vault_state() {
    auto reply = ask("GET", "/vault/status");
    if (!reply || reply->status != 200) return "";
    return Json::parse(reply->body, nullptr, false).value("state", Json()).dump();
  }
  std::string database_status() {
    auto reply = ask("GET", "/health");
    if (!reply || reply->status != 200) return "";
    return Json::parse(reply->body, nullptr, false).value("database_status", std::string());
  }
  // The frames stored, as the engine's raw SQL counts them; none when it cannot answer.
  std::optional<std::int64_t> stored_frames() {
    auto reply = ask("POST", "/raw_sql", {{"query", "SELECT COUNT(*) AS n FROM frames LIMIT 1"}});
    if (!reply || reply->status != 200) return std::nullopt;
    Json rows = Json::parse(reply->body, nullptr, false);
    if (!rows.is_array() || rows.empty()) return std::nullopt;
    return rows[0].value("n", std::int64_t{0});
  }
  // Whether more than `before` frames come to be stored; the screen changes meanwhile, so that
  // the capture has something new to store.
  bool frame_captured(std::int64_t before) {
    for (int round = 0; round < 60; ++round) {
      (void)xvfb_->run({"xsetroot", "-solid", round % 2 ? "navy" : "khaki"});
      if (stored_frames().value_or(0) > before) return true;
      std::this_thread::sleep_for(1s);
    }
    return false;
  }
  bool locked() { return wait_until([&] { return vault_state() == "\"locked\""; }, 60s); }

  test::TempDir dir_{"gb-vault-unlock"};
  fs::path data_ = dir_.path() / "data";
  std::uint16_t port_ = integration::free_port();
  test::ScopedEnv data_dir_{"GLIMMERBOX_DATA_DIR", data_.string()};
  test::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_.path() / "cache").string()};
  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::optional<test::ScopedEnv> display_;
};

TEST_F(VaultUnlockE2e, UnlockBringsTheEngineBackOnItsDatabaseAndALockedStartServesWithoutIt) {
  {
    RunningApp running(port_);
    ASSERT_TRUE(running.app->setup());
    running.dispatcher.install();
    ASSERT_TRUE(wait_until([&] { return integration::engine_healthy(port_); }, 60s));
    ASSERT_TRUE(frame_captured(0)) << "the engine stored no frame of the screen";
    const std::int64_t before_lock = stored_frames().value_or(0);

    ASSERT_EQ(ask("POST", "/vault/setup", {{"password", "pw"}})->status, 200u);
    ASSERT_EQ(ask("POST", "/vault/lock", Json::object())->status, 200u);
    ASSERT_TRUE(locked()) << vault_state();
    EXPECT_EQ(status_of("/search?q=x"), 423u);
    EXPECT_EQ(database_status(), "unavailable");

    auto unlocked = ask("POST", "/vault/unlock", {{"password", "pw"}});
    ASSERT_TRUE(unlocked);
    ASSERT_EQ(unlocked->status, 200u) << unlocked->body;
    // The application starts its engine again once the files are readable.
    ASSERT_TRUE(wait_until([&] { return status_of("/search?q=x") == 200 && database_status() == "ok"; }, 90s))
        << "search answers " << status_of("/search?q=x") << ", health says " << database_status();
    EXPECT_EQ(vault_state(), "\"unlocked\"");
    EXPECT_TRUE(frame_captured(std::max(before_lock, stored_frames().value_or(0)))) << "no frame captured after the unlock";

    // Locked again for the next start; the engine started after the unlock holds no key, so the
    // lock takes the password.
    ASSERT_EQ(ask("POST", "/vault/lock", {{"password", "pw"}})->status, 200u);
    ASSERT_TRUE(locked()) << vault_state();
  }

  // A start with the vault locked: the engine runs without its database and says so; nothing
  // that would need it takes the application down.
  RunningApp running(port_);
  ASSERT_TRUE(running.app->setup());
  running.dispatcher.install();
  ASSERT_TRUE(wait_until([&] { return integration::engine_healthy(port_); }, 60s));
  EXPECT_EQ(database_status(), "unavailable");
  EXPECT_EQ(status_of("/archive/status"), 423u);
  auto unlocked = ask("POST", "/vault/unlock", {{"password", "pw"}});
  ASSERT_TRUE(unlocked);
  ASSERT_EQ(unlocked->status, 200u) << unlocked->body;
  ASSERT_TRUE(wait_until([&] { return status_of("/archive/status") == 200 && database_status() == "ok"; }, 90s));
  EXPECT_EQ(status_of("/search?q=x"), 200u);
  const std::int64_t after_unlock = stored_frames().value_or(0);
  EXPECT_GT(after_unlock, 0) << "the frames recorded before the locks are readable again";
  EXPECT_TRUE(frame_captured(after_unlock)) << "no frame captured after the unlock of a locked start";

  // The pages' vault commands look at the vault's files beside the engine, which holds the
  // database open in this same process: neither opens db.sqlite, its log or its index, whose
  // close would drop SQLite's locks (and an outside reader would then delete the log the engine
  // writes into). The unlock of a vault that is unlocked has nothing to decrypt.
  const fs::path db = data_ / "db.sqlite";
  EXPECT_TRUE(test::database_hold(::getpid(), db).intact()) << test::database_hold(::getpid(), db).describe();
  EXPECT_EQ(running.invoke("vault_status"), CommandAnswer(R"("unlocked")"));
  EXPECT_EQ(running.invoke("vault_unlock", {{"password", "pw"}}), CommandAnswer("null"));
  EXPECT_TRUE(test::database_hold(::getpid(), db).intact()) << test::database_hold(::getpid(), db).describe();
}

}  // namespace
}  // namespace glimmerbox::app
