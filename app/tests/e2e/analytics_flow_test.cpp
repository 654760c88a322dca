// Product analytics as the application runs it: its own setup with the real engine started by
// its start step, both project keys pointed at one loopback analytics fake. With analytics on
// the fake hears the application's start, heartbeat and exit and the engine's own event of a
// search; with analyticsEnabled false it hears nothing from either.

#include <gtest/gtest.h>

#include <thread>

#include "analytics_fake.h"
#include "fake_shell.h"
#include "headless_app_options.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/embedded_engine.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view kAppKey = "phc_AppKeyAppKeyAppKeyAppKeyAppKeyAppKeyAppKey1";
constexpr std::string_view kEngineKey = "phc_EngineKeyEngineKeyEngineKeyEngineKeyEngin1";

std::uint16_t free_port() {
  test::LoopbackHttpServer probe([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection&) {});
  return static_cast<std::uint16_t>(probe.port());
}

template <class F>
bool reported_within(F done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !done()) std::this_thread::sleep_for(20ms);
  return done();
}

class AnalyticsFlow : public ::testing::Test {
 protected:
  AnalyticsFlow()
      : data_env_("GLIMMERBOX_DATA_DIR", data_.path().string()),
        key_env_("GLIMMERBOX_ENGINE_ANALYTICS_KEY", std::string(kEngineKey)),
        host_env_("GLIMMERBOX_ENGINE_ANALYTICS_HOST", fake_.base_url()),
        cache_env_("XDG_CACHE_HOME", (data_.path() / "cache").string()) {}

  // Starts the application with the engine, searches once, and stops it.
  void run_application(bool analytics_enabled) {
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = port_;
    settings.recording.disable_vision = true;
    settings.recording.disable_audio = true;
    settings.recording.analytics_enabled = analytics_enabled;
    settings.recording.analytics_id = "install-7";
    auto store = get_store();
    ASSERT_TRUE(store);
    (*store)->set("settings", settings.to_json());
    (*store)->set("onboarding", Json{{"isCompleted", true}});
    ASSERT_TRUE((*store)->save());

    base::Runtime runtime;
    fakes::FakeShell shell;
    CommandDispatcher dispatcher(shell, runtime);
    DesktopAppOptions options = fakes::headless_app_options(make_embedded_engine_starter({}));
    options.analytics.api_key = std::string(kAppKey);
    options.analytics.capture_base_url = fake_.base_url();
    DesktopApp app(shell, runtime, dispatcher, std::move(options));
    ASSERT_TRUE(app.setup());
    shell.run_pending();
    ASSERT_TRUE(reported_within([&] { return app.engine().running_port() && !app.engine().start_in_progress(); }));

    base::HttpClient client;
    auto searched = client.send(base::HttpRequest{
        .url = "http://127.0.0.1:" + std::to_string(port_) + "/search?q=hello&limit=1"});
    ASSERT_TRUE(searched && searched->status == 200) << (searched ? searched->body : searched.error().message);
    if (analytics_enabled) {
      EXPECT_TRUE(reported_within([&] {
        return !fake_.events("search_performed").empty() && !fake_.events("app_still_running").empty() &&
               fake_.events("app_started").size() == 2;
      })) << fake_.requests().size();
    } else {
      std::this_thread::sleep_for(1s);
    }
    app.shutdown();
  }

  test::TempDir data_;
  fakes::AnalyticsFake fake_;
  test::ScopedEnv data_env_, key_env_, host_env_, cache_env_;
  std::uint16_t port_ = free_port();
};

TEST_F(AnalyticsFlow, BothSidesReportWhenOnAndNeitherWhenOff) {
  run_application(/*analytics_enabled=*/false);
  EXPECT_EQ(fake_.requests(), std::vector<std::string>{}) << "analytics off: no request from either side";

  run_application(/*analytics_enabled=*/true);
  for (const Json& body : fake_.bodies()) {
    const std::string event = body["event"];
    const bool engine_event = body["api_key"] == kEngineKey;
    EXPECT_EQ(body["properties"]["distinct_id"], "install-7") << event;
    if (engine_event) {
      EXPECT_EQ(body["properties"]["$lib"], "glimmerbox-engine") << event;
      EXPECT_EQ(body["properties"]["release"], "0.3.185") << event;
    } else {
      EXPECT_EQ(body["api_key"], kAppKey) << event;
      EXPECT_EQ(body["properties"]["$lib"], "glimmerbox-app") << event;
    }
  }
  const Json search = fake_.events("search_performed").at(0);
  EXPECT_EQ(search["api_key"], kEngineKey);
  // The first heartbeat leaves at once (the engine may still be starting): it carries the
  // health statuses, or "error" ones, and the settings summary.
  const Json beat = fake_.events("app_still_running").at(0)["properties"];
  EXPECT_TRUE(beat["is_healthy"].is_boolean()) << beat.dump();
  EXPECT_TRUE(beat["frame_status"].is_string()) << beat.dump();
  EXPECT_EQ(beat["setting_disable_vision"], true);
  EXPECT_EQ(beat["setting_disable_audio"], true);
  EXPECT_EQ(fake_.events("app_closed").size(), 1u);
}

}  // namespace
}  // namespace glimmerbox::app
