#pragma once
// The engine's router and HTTP server in the caller's own process, on a free loopback port, so
// requests cross the whole stack (socket, request layers, handlers) without a second process.
// Used by tests and benchmarks.
//
// Header-only: a caller that includes it links the engine component.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_server.h"

namespace glimmerbox::test {

struct InProcessServer {
  engine::server::ApiRouter api;  // its state gives access to caches a caller switches
  std::unique_ptr<engine::server::HttpServer> http;
};

// A server over `db` with `data_dir` as its data folder, capture and audio reported as
// disabled (nothing records meanwhile); `configure` may fill further members of the engine
// record first.
template <class Configure>
base::Result<InProcessServer> start_engine_server(base::Runtime& runtime, const std::filesystem::path& data_dir,
                                                  std::shared_ptr<db::DatabaseManager> db, Configure configure) {
  engine::server::EngineServer config;
  config.data_dir = data_dir;
  config.db = std::move(db);
  config.vision_disabled = true;
  config.audio_disabled = true;
  configure(config);
  auto api = runtime.block_on(engine::server::build_api_router(config));
  if (!api) return base::fail(api.error().prefixed("router: "));
  engine::server::HttpServerOptions options;
  options.port = 0;
  auto http = engine::server::HttpServer::start(runtime, api->router, options);
  if (!http) return base::fail(http.error().prefixed("server: "));
  return InProcessServer{std::move(*api), std::move(*http)};
}

inline base::Result<InProcessServer> start_engine_server(base::Runtime& runtime, const std::filesystem::path& data_dir,
                                                         std::shared_ptr<db::DatabaseManager> db) {
  return start_engine_server(runtime, data_dir, std::move(db), [](engine::server::EngineServer&) {});
}

// The same for a test: the HTTP server alone, or null with a test failure when the router or
// the listener cannot be built.
template <class Configure>
std::unique_ptr<engine::server::HttpServer> start_in_process_server(base::Runtime& runtime,
                                                                     const std::filesystem::path& data_dir,
                                                                     std::shared_ptr<db::DatabaseManager> db,
                                                                     Configure configure) {
  auto started = start_engine_server(runtime, data_dir, std::move(db), std::move(configure));
  EXPECT_TRUE(started.has_value()) << started.error().message;
  if (!started) return nullptr;
  return std::move(started->http);
}

inline std::unique_ptr<engine::server::HttpServer> start_in_process_server(base::Runtime& runtime,
                                                                            const std::filesystem::path& data_dir,
                                                                            std::shared_ptr<db::DatabaseManager> db) {
  return start_in_process_server(runtime, data_dir, std::move(db), [](engine::server::EngineServer&) {});
}

}  // namespace glimmerbox::test
