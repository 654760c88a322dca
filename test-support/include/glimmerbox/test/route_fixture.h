#pragma once
// Fixture for route tests: a migrated database in a private folder that is also the engine's
// data folder, a router over it, helpers to add rows and call routes (no socket), and (through
// log_capture.h) a capture of one log target's lines.
//
// The router is the whole API by default: every route group behind every request layer, as
// the engine serves it. A test that wants one group alone, without the request layers, calls
// serve(register_..._routes) (from its SetUp, say): the router then holds only the groups
// registered that way. Both routers share the one ServerState, state_.
//
// Header-only: a test that includes it links the engine and the database components.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "glimmerbox/engine/routes/frame_path_cache.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/router.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::test {

class RouteTest : public MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    engine::server::EngineServer server;
    server.data_dir = dir_;
    server.db = db_;
    configure(server);
    auto api = runtime_.block_on(engine::server::build_api_router(server));
    ASSERT_TRUE(api.has_value()) << api.error().message;
    router_ = api->router;
    state_ = api->state;
  }
  // The router's handlers hold the state, which holds the database: both go first.
  void TearDown() override {
    router_.reset();
    state_.reset();
    MigratedDatabaseTest::TearDown();
  }

  // Adds what a test's routes need beyond the database (a pipe manager, say) before the
  // router is built.
  virtual void configure(engine::server::EngineServer& /*server*/) {}

  using Register = base::Result<void> (*)(engine::server::RouteRegistrar&);

  // Serves `group` on a router holding only the groups registered through serve().
  void serve(Register group) {
    if (!groups_only_) {
      router_.emplace();
      groups_only_ = true;
    }
    engine::server::RouteRegistrar registrar(*router_, state_);
    auto registered = group(registrar);
    ASSERT_TRUE(registered.has_value()) << registered.error().message;
  }

  // A request from a loopback client; `body` is sent with `content_type` when neither is empty.
  engine::server::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                                    const std::string& content_type = "application/json") {
    engine::server::HttpRequest request = engine::server::HttpRequest::make(method, target);
    request.headers.set("host", "127.0.0.1:3030");
    if (!body.empty() && !content_type.empty()) request.headers.set("content-type", content_type);
    request.body = body;
    return runtime_.block_on(router_->handle(request));
  }
  static nlohmann::json json_of(const engine::server::HttpResponse& response) {
    return nlohmann::json::parse(response.whole_body());
  }

  // Adds a frame and returns its id. `timestamp` is stored as given.
  std::int64_t add_frame(const std::string& timestamp, const std::string& app = "Editor",
                         std::optional<std::string> snapshot_path = std::nullopt,
                         std::optional<std::int64_t> video_chunk_id = std::nullopt, std::int64_t offset_index = 0) {
    auto quoted = [](const std::optional<std::string>& v) {
      if (!v) return std::string("NULL");
      std::string out = "'";
      for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    exec("INSERT INTO frames (timestamp, app_name, snapshot_path, video_chunk_id, offset_index) VALUES ('" + timestamp +
         "', " + quoted(app) + ", " + quoted(snapshot_path) + ", " +
         (video_chunk_id ? std::to_string(*video_chunk_id) : std::string("NULL")) + ", " +
         std::to_string(offset_index) + ")");
    return std::stoll(scalar("SELECT MAX(id) FROM frames"));
  }
  std::int64_t add_video_chunk(const std::string& file_path) {
    exec("INSERT INTO video_chunks (file_path) VALUES ('" + file_path + "')");
    return std::stoll(scalar("SELECT MAX(id) FROM video_chunks"));
  }

  std::filesystem::path data_dir() const { return dir_; }

  // What the frame path cache holds of frame `id`, asked again while its lock is held: its
  // try_lookup gives up at once then (kBusy, as a request must), and the engine's background
  // cuts and read-aheads take that lock at any moment, so one busy answer says nothing of what
  // the cache holds. A hit makes the entry the most recently used, as a request's does.
  engine::routes::FramePathCache::Lookup cached_frame_path(std::int64_t id) {
    for (;;) {
      engine::routes::FramePathCache::Lookup found = state_->frame_path_cache->try_lookup(id);
      if (found.outcome != engine::routes::FramePathCache::LookupOutcome::kBusy) return found;
      std::this_thread::yield();
    }
  }
  bool frame_path_cached(std::int64_t id) {
    return cached_frame_path(id).outcome == engine::routes::FramePathCache::LookupOutcome::kHit;
  }

  std::optional<engine::server::Router> router_;
  std::shared_ptr<engine::server::ServerState> state_;

 private:
  bool groups_only_ = false;
};

}  // namespace glimmerbox::test
