// The application's product analytics against a loopback analytics fake that records every
// body: the events of a start, a heartbeat and an exit with their properties when analytics is
// on, nothing at all when the settings turn it off, and the properties' own rules.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "analytics_fake.h"
#include "fake_engine.h"
#include "fake_shell.h"
#include "glimmerbox/app/analytics.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTestKey = "phc_TestKeyTestKeyTestKeyTestKeyTestKeyTestKey1";

template <class F>
bool sent_within(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class AnalyticsTest : public ::testing::Test {
 protected:
  AnalyticsTest() : env_("GLIMMERBOX_DATA_DIR", data_.path().string()) {}

  void store_settings(bool analytics_enabled) {
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = world_.port();
    settings.recording.analytics_enabled = analytics_enabled;
    settings.recording.analytics_id = "install-42";
    settings.recording.monitor_ids = {"a", "b", "c"};
    settings.recording.use_all_monitors = false;
    settings.user.email = "ada@example.test";
    auto store = get_store();
    ASSERT_TRUE(store);
    (*store)->set("settings", settings.to_json());
    ASSERT_TRUE((*store)->save());
  }

  std::unique_ptr<DesktopApp> make_app() {
    DesktopAppOptions options;
    options.engine.starter = world_.starter();
    options.engine.port_bind_attempts = 1;
    options.start_engine = false;
    options.file_logging = false;
    options.calendar_publishers = false;
    options.register_desktop_entries = false;
    options.health_loop = false;
    options.analytics.api_key = std::string(kTestKey);
    options.analytics.capture_base_url = fake_.base_url();
    return std::make_unique<DesktopApp>(shell_, runtime_, dispatcher_, std::move(options));
  }

  test::TempDir data_;
  test::ScopedEnv env_;
  base::Runtime runtime_;
  fakes::FakeShell shell_;
  CommandDispatcher dispatcher_{shell_, runtime_};
  fakes::FakeEngineWorld world_;
  fakes::AnalyticsFake fake_;
};

TEST_F(AnalyticsTest, StartHeartbeatAndExitReachTheServiceWithTheirProperties) {
  world_.set_health_status(503);
  store_settings(/*analytics_enabled=*/true);
  test::LogCapture logs("brindlewood::analytics");
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  shell_.run_pending();  // the shell is ready
  ASSERT_TRUE(sent_within([&] { return fake_.events("app_started").size() == 2 && !fake_.events("app_still_running").empty(); }));

  for (const Json& body : fake_.bodies()) {
    EXPECT_EQ(body["api_key"], kTestKey);
    const Json& p = body["properties"];
    EXPECT_EQ(p["distinct_id"], "install-42");
    EXPECT_EQ(p["$lib"], "glimmerbox-app");
    EXPECT_EQ(p["$email"], "ada@example.test");
    EXPECT_EQ(p["app_version"], std::string(kAppVersion));
    EXPECT_EQ(p["release"], "brindlewood@" + std::string(kAppVersion));
    EXPECT_EQ(p["$set"]["app_version"], std::string(kAppVersion));
    EXPECT_GT(p["cpu_count"].get<unsigned>(), 0u);
    EXPECT_GT(p["total_memory"].get<std::uint64_t>(), 0u);
    EXPECT_FALSE(p["kernel_version"].get<std::string>().empty());
    EXPECT_TRUE(p.contains("disk_total_data_size")) << p.dump();
  }
  const std::vector<Json> started = fake_.events("app_started");
  const auto with_settings = std::find_if(started.begin(), started.end(), [](const Json& b) {
    return b["properties"].contains("setting_monitor_count");
  });
  ASSERT_NE(with_settings, started.end());
  EXPECT_EQ((*with_settings)["properties"]["setting_monitor_count"], 3);
  EXPECT_EQ((*with_settings)["properties"]["setting_use_all_monitors"], false);
  const auto ready = std::find_if(started.begin(), started.end(),
                                  [](const Json& b) { return b["properties"].contains("startup_type"); });
  ASSERT_NE(ready, started.end());
  EXPECT_EQ((*ready)["properties"]["startup_type"], "normal");

  // The engine answers 503: the heartbeat still goes, naming the status, and logs nothing.
  const Json beat = fake_.events("app_still_running")[0]["properties"];
  EXPECT_EQ(beat["is_healthy"], false);
  EXPECT_EQ(beat["frame_status"], "error");
  EXPECT_EQ(beat["error"], "Health check failed with status: 503 Service Unavailable");
  EXPECT_EQ(beat["setting_monitor_count"], 3);

  app->shutdown();
  const std::vector<Json> closed = fake_.events("app_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["properties"]["shutdown_type"], "normal");
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(kTestKey), std::string::npos) << line;
}

TEST_F(AnalyticsTest, AnalyticsOffSendsNothingAtAll) {
  store_settings(/*analytics_enabled=*/false);
  auto app = make_app();
  ASSERT_TRUE(app->setup());
  shell_.run_pending();
  std::this_thread::sleep_for(300ms);
  app->shutdown();
  EXPECT_EQ(fake_.requests(), std::vector<std::string>{});
}

TEST_F(AnalyticsTest, ACaptureAddressOutsideThisMachineNeedsHttps) {
  store_settings(/*analytics_enabled=*/true);
  DesktopAppOptions options;
  options.start_engine = false;
  options.file_logging = false;
  options.calendar_publishers = false;
  options.register_desktop_entries = false;
  options.health_loop = false;
  options.analytics.api_key = std::string(kTestKey);
  options.analytics.capture_base_url = "http://analytics.example.test";
  DesktopApp app(shell_, runtime_, dispatcher_, std::move(options));
  ASSERT_TRUE(app.setup());
  const auto& steps = app.steps_run();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "analytics (disabled)"), steps.end());
  app.shutdown();
}

TEST_F(AnalyticsTest, ACaptureRefusalIsAnErrorNamingTheStatus) {
  fake_.status_ = 400;
  AnalyticsClient client(AnalyticsClientOptions{.api_key = std::string(kTestKey),
                                                .capture_base_url = fake_.base_url(),
                                                .distinct_id = "d",
                                                .data_dir = data_.path(),
                                                .cache_dir = data_.path() / "cache",
                                                .version = "1.0.0"});
  auto sent = runtime_.block_on(client.send_analytics_event("x", Json{{"app_version", "override"}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "PostHog API error: 400 Bad Request");
  ASSERT_EQ(fake_.bodies().size(), 1u);
  EXPECT_EQ(fake_.bodies()[0]["properties"]["app_version"], "override") << "extra properties replace base ones";
}

TEST(AnalyticsProperties, SettingsComeFromTheStoreWithTheirDefaults) {
  test::TempDir dir;
  EXPECT_EQ(settings_analytics_properties(dir.path()), Json::object()) << "no store.bin: no setting properties";
  std::ofstream(dir.path() / "store.bin") << R"({"fps":2,"monitorIds":["1","2","3"],"ocrEngine":7})";
  const Json root = settings_analytics_properties(dir.path());  // no "settings" member: the root
  EXPECT_EQ(root["setting_fps"], 2);
  EXPECT_EQ(root["setting_monitor_count"], 3);
  EXPECT_EQ(root["setting_use_all_monitors"], true);
  EXPECT_EQ(root["setting_ocr_engine"], "unknown") << "a number is no text";
  EXPECT_EQ(root.size(), 21u);
  std::ofstream(dir.path() / "store.bin", std::ios::trunc) << R"({"settings":{"autoUpdate":false}})";
  EXPECT_EQ(settings_analytics_properties(dir.path())["setting_auto_update"], false);
}

TEST(AnalyticsProperties, HealthStatusesDecideIsHealthy) {
  struct Case {
    Json health;
    bool healthy;
    const char* ui;
  };
  const Case cases[] = {
      {Json{{"frame_status", "ok"}, {"audio_status", "disabled"}, {"ui_status", "ok"}}, true, "ok"},
      {Json{{"frame_status", "ok"}, {"audio_status", "stale"}, {"ui_status", "ok"}}, false, "ok"},
      {Json{{"frame_status", "ok"}, {"audio_status", "ok"}}, false, "unknown"},
      {Json::array(), false, "unknown"},
  };
  for (const Case& c : cases) {
    const Json p = health_properties_of(c.health);
    EXPECT_EQ(p["is_healthy"], c.healthy) << c.health.dump();
    EXPECT_EQ(p["ui_status"], c.ui) << c.health.dump();
  }
  const Json p = health_properties_of(Json{{"pipeline", {{"frames_captured", 5}, {"uptime_secs", 1.5}}},
                                           {"audio_pipeline", {{"audio_devices", {"Mic (input)", 3}}}}});
  EXPECT_EQ(p["pipeline_frames_captured"], 5);
  EXPECT_EQ(p["pipeline_uptime_secs"], 1.5);
  EXPECT_EQ(p["pipeline_frames_dropped"], nullptr);
  EXPECT_EQ(p["audio_devices"], Json({"Mic (input)"}));
  EXPECT_EQ(p["ax_walks_total"], nullptr);
}

}  // namespace
}  // namespace glimmerbox::app
