// The /sync routes on the engine's real router and HTTP server, against the loopback stand-in
// for the sync service: the answers of each state, refusals, and the password kept out of the
// logs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "sync/fake_sync_service.h"

namespace glimmerbox::engine {
namespace {

using Json = nlohmann::json;

class SyncRoutesTest : public ::testing::Test {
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

TEST_F(SyncRoutesTest, EachRouteAnswersForTheSlotItFinds) {
  EXPECT_EQ(Json::parse(call("GET", "/sync/status").body),
            Json::parse(R"({"enabled":false,"is_syncing":false,"last_sync":null,"last_error":null,"machine_id":null,"last_download_at":null})"));
  for (const char* path : {"/sync/trigger", "/sync/pipes/pull", "/sync/pipes/push"}) {
    const auto reply = call("POST", path);
    EXPECT_EQ(reply.status, 400u) << path;
    EXPECT_EQ(reply.body, R"({"error":"sync not initialized"})") << path;
  }
  EXPECT_EQ(call("POST", "/sync/download", "{}").status, 400u);
  EXPECT_EQ(call("POST", "/sync/lock").body, R"({"message":"sync was not initialized","success":true})");
  EXPECT_EQ(call("POST", "/sync/init", R"({"token":"t"})").status, 422u);  // no password
  EXPECT_EQ(call("POST", "/sync/init", R"({"token":"t","password":"p"})", {}).status, 415u);

  test::LogCapture log("glimmerbox_engine::sync_api");
  auto created = call("POST", "/sync/init", R"({"token":"t","password":"sesame","machine_id":"machine-a","sync_interval_secs":0})");
  ASSERT_EQ(created.status, 200u) << created.body;
  EXPECT_EQ(Json::parse(created.body), Json::parse(R"({"success":true,"is_new_user":true,"machine_id":"machine-a"})"));
  EXPECT_EQ(call("POST", "/sync/init", R"({"token":"t","password":"sesame"})").body,
            R"({"error":"sync already initialized"})");
  const Json status = Json::parse(call("GET", "/sync/status").body);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["machine_id"], "machine-a");
  EXPECT_EQ(call("POST", "/sync/trigger").body, R"({"message":"sync triggered","success":true})");
  const Json download = Json::parse(call("POST", "/sync/download", R"({"hours":1})").body);
  EXPECT_EQ(download, Json::parse(R"({"success":true,"blobs_downloaded":0,"records_imported":0})"));
  EXPECT_EQ(call("POST", "/sync/lock").body, R"({"message":"sync locked","success":true})");
  EXPECT_EQ(Json::parse(call("GET", "/sync/status").body)["enabled"], false);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("sesame"), std::string::npos) << line;

  // A wrong password unlocks nothing and leaves the slot empty.
  auto wrong = call("POST", "/sync/init", R"({"token":"t","password":"open up"})");
  EXPECT_EQ(wrong.status, 500u);
  EXPECT_TRUE(Json::parse(wrong.body)["error"].get<std::string>().starts_with(
      "failed to initialize sync: crypto error: decryption failed (authentication error)"))
      << wrong.body;
  EXPECT_EQ(Json::parse(call("GET", "/sync/status").body)["enabled"], false);
}

TEST_F(SyncRoutesTest, APipeTokenMayReadTheStatusButNotControlSync) {
  const std::string token = "gb_pipe_00000000000000aa";
  server_->api.state->pipe_token_registry->insert(token, std::make_shared<server::PipePermissions>(),
                                                  base::Clock::now() + std::chrono::minutes(5));
  const test::HeaderList headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  EXPECT_EQ(call("GET", "/sync/status", {}, headers).status, 200u);
  for (const char* path : {"/sync/init", "/sync/trigger", "/sync/lock", "/sync/download", "/sync/pipes/pull"}) {
    EXPECT_EQ(call("POST", path, R"({"token":"t","password":"p"})", headers).status, 403u) << path;
  }
}

}  // namespace
}  // namespace glimmerbox::engine
