// An engine without a database (its vault was locked at the start, and then unlocked while it
// ran) serves every route it has without touching the database that is not there: each route
// of the router, called bare and with a body and query a client could send, answers; one that
// needs the database says "database is not available". GET /health says the database is
// missing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/scoped_env.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/router.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::server {
namespace {

// The route's path with every ":param" replaced by 1.
std::string concrete(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == ':') {
      out += '1';
      while (i < pattern.size() && pattern[i] != '/') ++i;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// Fields the routes' bodies name, with values that pass their readers, so that the handlers get
// past the body to the work they would do.
const char* const kRichBody = R"({
  "id": 1, "frame_id": 1, "frame_ids": [1], "machine_id": "m", "speaker_id": 1, "keep_id": 1, "merge_id": 2,
  "audio_chunk_id": 1, "new_speaker_name": "Ann", "name": "Ann", "metadata": "{}", "start": "2025-01-01T00:00:00Z",
  "end": "2025-01-02T00:00:00Z", "start_time": "2025-01-01T00:00:00Z", "end_time": "2025-01-02T00:00:00Z",
  "query": "SELECT 1", "tags": ["x"], "content": "remember this", "title": "t", "meeting_ids": [1],
  "device_name": "cam", "transcription": "words", "chunk_ids": [1], "fps": 1.0, "password": "pw", "token": "t",
  "retention_days": 1, "enabled": true, "video_paths": ["/nowhere.mp4"], "path": "/nowhere.mp4"
})";
const char* const kRichQuery =
    "?q=x&query=x&start_time=2025-01-01T00:00:00Z&end_time=2025-01-02T00:00:00Z&limit=1&speaker_ids=1&frame_ids=1";

// The router of an engine without a database, as the engine builds it.
class NoDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineServer server;
    server.data_dir = dir_.path();
    server.vision_disabled = true;
    server.audio_disabled = true;
    auto built = runtime_.block_on(build_api_router(server));
    ASSERT_TRUE(built.has_value()) << built.error().message;
    api_.emplace(std::move(*built));
  }
  HttpResponse handle(HttpRequest request) {
    request.headers.set("host", "127.0.0.1:3030");
    return runtime_.block_on(api_->router.handle(request));
  }

  // A route that reached out before looking for the database would find nothing here.
  base::ScopedEnv sync_service_{"GLIMMERBOX_SYNC_API_URL", "http://127.0.0.1:9"};
  base::ScopedEnv registry_{"GLIMMERBOX_API_BASE_URL", "http://127.0.0.1:9"};
  test::TempDir dir_{"gb-no-db"};
  base::Runtime runtime_;
  std::optional<ApiRouter> api_;
};

TEST_F(NoDatabase, EveryRouteAnswersAndThoseThatNeedTheDatabaseSaySo) {
  const auto routes = api_->router.routes();
  ASSERT_GT(routes.size(), 80u);
  for (const auto& [method, pattern] : routes) {
    const std::string path = concrete(pattern);
    for (const bool rich : {false, true}) {
      SCOPED_TRACE(method + " " + path + (rich ? " (with a body and query)" : ""));
      HttpRequest request = HttpRequest::make(method, path + (rich && method == "GET" ? kRichQuery : ""));
      if (method != "GET") {
        request.headers.set("content-type", "application/json");
        request.body = rich ? kRichBody : "{}";
      }
      HttpResponse answer = handle(std::move(request));
      const std::string body = answer.whole_body();
      if (answer.status >= 500) {
        EXPECT_NE(body.find("database is not available"), std::string::npos) << answer.status << " " << body;
      }
    }
  }
}

TEST_F(NoDatabase, HealthSaysTheDatabaseIsMissing) {
  const nlohmann::json health = nlohmann::json::parse(handle(HttpRequest::make("GET", "/health")).whole_body());
  EXPECT_EQ(health["status"], "degraded") << health.dump();
  EXPECT_EQ(health["status_code"], 503);
  EXPECT_EQ(health["database_status"], "unavailable") << health.dump();
  EXPECT_NE(health["message"].get<std::string>().find("database is not available"), std::string::npos) << health.dump();
}

}  // namespace
}  // namespace glimmerbox::engine::server
