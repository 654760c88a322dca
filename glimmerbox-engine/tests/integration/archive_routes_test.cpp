// The /archive routes on the engine's real router and HTTP server, against the loopback stand-in
// for the sync service: the answers before and after set-up, switching the archive off and on,
// what a pipe token may not do, and the settings page's archive switch driving them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "glimmerbox/base/process.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "sync/fake_sync_service.h"

namespace glimmerbox::engine {
namespace {

using Json = nlohmann::json;

class ArchiveRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("python3");
    fake_.emplace("sesame");
    env_.emplace("GLIMMERBOX_SYNC_API_URL", fake_->url());
    auto db = test::create_database(runtime_, dir_.path() / "db.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    auto started = test::start_engine_server(runtime_, dir_.path(), *db);
    ASSERT_TRUE(started) << started.error().message;
    server_.emplace(std::move(*started));
  }

  test::HttpReply call(const std::string& method, const std::string& path, const std::string& body = {},
                       test::HeaderList headers = {{"Content-Type", "application/json"}}) {
    return test::http_request(server_->http->port(), method, path, body, headers);
  }

  base::Runtime runtime_;
  test::TempDir dir_;
  std::optional<test::FakeSyncService> fake_;
  std::optional<test::ScopedEnv> env_;
  std::optional<test::InProcessServer> server_;
};

TEST_F(ArchiveRoutesTest, EachRouteAnswersForTheStateOfTheArchive) {
  const Json idle = Json::parse(call("GET", "/archive/status").body);
  EXPECT_EQ(idle["enabled"], false);
  EXPECT_EQ(idle["retention_days"], 7);
  EXPECT_EQ(idle["watermark"], nullptr);
  EXPECT_EQ(idle["pending_count"], 0);
  for (const auto& [path, body] : {std::pair{"/archive/run", ""}, std::pair{"/archive/configure", R"({"enabled":true})"}}) {
    const auto reply = call("POST", path, body);
    EXPECT_EQ(reply.status, 400u) << path;
    EXPECT_EQ(reply.body, R"({"error":"archive not initialized"})") << path;
  }
  EXPECT_EQ(call("POST", "/archive/init", R"({"retention_days":3})").status, 422u);  // no token
  EXPECT_EQ(call("POST", "/archive/init", R"({"token":"t","retention_days":-1})").status, 422u);

  // Engine sync is not running here: the archive opens the account's keys with the password.
  auto created = call("POST", "/archive/init", R"({"token":"t","password":"sesame","retention_days":3})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const Json init = Json::parse(created.body);
  EXPECT_EQ(init["success"], true);
  ASSERT_TRUE(init["machine_id"].is_string());
  EXPECT_FALSE(init["machine_id"].get<std::string>().empty());
  const auto again = call("POST", "/archive/init", R"({"token":"t"})");
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, R"({"error":"archive already initialized"})");
  const Json running = Json::parse(call("GET", "/archive/status").body);
  EXPECT_EQ(running["enabled"], true);
  EXPECT_EQ(running["retention_days"], 3);

  // Off: a run is refused; the retention changes alone; on again: a run is accepted.
  EXPECT_EQ(Json::parse(call("POST", "/archive/configure", R"({"enabled":false,"retention_days":30})").body),
            Json::parse(R"({"success":true,"enabled":false,"retention_days":30})"));
  const auto refused = call("POST", "/archive/run");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"archive is disabled"})");
  EXPECT_EQ(Json::parse(call("POST", "/archive/configure", R"({"retention_days":14})").body),
            Json::parse(R"({"success":true,"enabled":false,"retention_days":14})"));
  EXPECT_EQ(Json::parse(call("POST", "/archive/configure", R"({"enabled":true})").body)["enabled"], true);
  const auto run = call("POST", "/archive/run");
  EXPECT_EQ(run.status, 200u);
  EXPECT_EQ(Json::parse(run.body), Json::parse(R"({"success":true})"));
  EXPECT_EQ(Json::parse(call("GET", "/archive/status").body)["retention_days"], 14);
}

TEST_F(ArchiveRoutesTest, APipeTokenMayReadTheStatusButNotControlTheArchive) {
  const std::string token = "gb_pipe_00000000000000ab";
  server_->api.state->pipe_token_registry->insert(token, std::make_shared<server::PipePermissions>(),
                                                  base::Clock::now() + std::chrono::minutes(5));
  const test::HeaderList headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  EXPECT_EQ(call("GET", "/archive/status", {}, headers).status, 200u);
  for (const char* path : {"/archive/init", "/archive/configure", "/archive/run"}) {
    EXPECT_EQ(call("POST", path, R"({"token":"t","enabled":false})", headers).status, 403u) << path;
  }
  EXPECT_EQ(Json::parse(call("GET", "/archive/status").body)["enabled"], false) << "nothing was set up";
}

// The seam between the storage page's archive tab and the init route: the page's own logic and
// engine client (run by node) switch the archive on with the sync password the shell keeps. The
// engine's sync is not running here, so the route needs that password; without one the page
// sends nothing and says why, instead of showing the engine's refusal.
TEST_F(ArchiveRoutesTest, ThePagesArchiveSwitchSendsWhatTheInitRouteNeeds) {
  GLIMMERBOX_REQUIRE_TOOL("node");
  const std::filesystem::path ui = GLIMMERBOX_APP_UI_DIR;
  GLIMMERBOX_REQUIRE_PRESENT(std::filesystem::exists(ui / "node_modules" / "typescript"),
                             "typescript in app-ui/node_modules (built by the app_ui target)");
  auto switch_on = [&](const std::string& kept_password) {
    base::ProcessOptions o;
    o.program = "node";
    o.args = {GLIMMERBOX_ARCHIVE_PAGE_DRIVER, ui.string(), std::to_string(server_->http->port()), "t", "30",
              kept_password};
    auto ran = base::run_process(o, std::chrono::seconds(60));
    EXPECT_TRUE(ran) << ran.error().message;
    if (!ran) return Json();
    EXPECT_EQ(ran->status.code, 0) << ran->err;
    return Json::parse(ran->out, nullptr, false);
  };

  const Json without = switch_on("-");
  EXPECT_EQ(without["changed"], false) << without.dump();
  EXPECT_EQ(without["notes"], Json::array({"noPassword"}));
  EXPECT_EQ(without["settings"], Json::array());
  EXPECT_EQ(Json::parse(call("GET", "/archive/status").body)["enabled"], false) << "nothing was sent";

  const Json with = switch_on("sesame");
  EXPECT_EQ(with["changed"], true) << with.dump();
  EXPECT_EQ(with["notes"], Json::array({"enabled"}));
  EXPECT_EQ(with["settings"], Json::parse(R"([{"cloudArchiveEnabled":true}])"));
  EXPECT_EQ(with["store"], Json::parse(R"({"cloud_archive":{"enabled":true,"retention_days":30}})"));
  const Json status = Json::parse(call("GET", "/archive/status").body);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["retention_days"], 30);
}

}  // namespace
}  // namespace glimmerbox::engine
