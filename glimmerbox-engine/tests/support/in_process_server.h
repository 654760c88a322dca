#pragma once
// The engine's router and HTTP server in the test's own process, on a free loopback port, for
// tests that speak to routes over a real socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_server.h"

namespace glimmerbox::test {

// A server over `db` with `data_dir` as its data folder, capture and audio off; `configure`
// may fill further members of the engine record first. Null (with a test failure) when the
// router or the listener cannot be built.
template <class Configure>
std::unique_ptr<engine::server::HttpServer> start_in_process_server(base::Runtime& runtime,
                                                                     const std::filesystem::path& data_dir,
                                                                     std::shared_ptr<db::DatabaseManager> db,
                                                                     Configure configure) {
  engine::server::EngineServer config;
  config.data_dir = data_dir;
  config.db = std::move(db);
  config.vision_disabled = true;
  config.audio_disabled = true;
  configure(config);
  auto api = runtime.block_on(engine::server::build_api_router(config));
  EXPECT_TRUE(api.has_value()) << api.error().message;
  if (!api) return nullptr;
  engine::server::HttpServerOptions options;
  options.port = 0;
  auto http = engine::server::HttpServer::start(runtime, api->router, options);
  EXPECT_TRUE(http.has_value()) << http.error().message;
  if (!http) return nullptr;
  return std::move(*http);
}

inline std::unique_ptr<engine::server::HttpServer> start_in_process_server(base::Runtime& runtime,
                                                                            const std::filesystem::path& data_dir,
                                                                            std::shared_ptr<db::DatabaseManager> db) {
  return start_in_process_server(runtime, data_dir, std::move(db), [](engine::server::EngineServer&) {});
}

}  // namespace glimmerbox::test
