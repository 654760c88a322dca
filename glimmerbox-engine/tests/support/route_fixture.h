#pragma once
// Fixture for route tests: a migrated database in a private folder that is also the engine's
// data folder, the real API router built on it (every request layer included, no socket),
// helpers to add rows and call routes, and a capture of one log target's lines.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/engine/server/api_router.h"
#include "support/migrated_db.h"

namespace glimmerbox::test {

// Collects the lines of one log target, at debug level and above, while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : logger_(base::logger(target)), sink_(std::make_shared<Sink>()) {
    previous_level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "level: text" of every line so far.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  bool contains(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::size_t count_starting(const std::string& prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      const auto level = spdlog::level::to_string_view(msg.level);
      std::lock_guard lock(mutex);
      lines.push_back(std::string(level.data(), level.size()) + ": " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

class RouteTest : public MigratedDatabaseTest {
 protected:
  void SetUp() override {
    MigratedDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    engine::server::EngineServer server;
    server.data_dir = dir_;
    server.db = db_;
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

  engine::server::HttpResponse call(const std::string& method, const std::string& target,
                                    const std::string& body = {}) {
    engine::server::HttpRequest request = engine::server::HttpRequest::make(method, target);
    request.headers.set("host", "127.0.0.1:3030");
    if (!body.empty()) request.headers.set("content-type", "application/json");
    request.body = body;
    return runtime_.block_on(router_->handle(request));
  }
  static nlohmann::json json_of(const engine::server::HttpResponse& response) {
    return nlohmann::json::parse(response.body);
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

  std::optional<engine::server::Router> router_;
  std::shared_ptr<engine::server::ServerState> state_;
};

}  // namespace glimmerbox::test
