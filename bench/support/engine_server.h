#pragma once
// The engine's router and HTTP server inside a benchmark's own process, on a free loopback port,
// so requests cross the whole stack (socket, layers, handlers) without a second process.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_server.h"

namespace glimmerbox::bench {

struct EngineServerUnderTest {
  engine::server::ApiRouter api;  // its state gives access to caches the benchmark switches
  std::unique_ptr<engine::server::HttpServer> http;
};

// Capture and audio are reported as disabled: nothing records while the benchmark measures.
inline base::Result<EngineServerUnderTest> start_engine_server(base::Runtime& runtime,
                                                               const std::filesystem::path& data_dir,
                                                               std::shared_ptr<db::DatabaseManager> db) {
  engine::server::EngineServer server;
  server.data_dir = data_dir;
  server.db = std::move(db);
  server.vision_disabled = true;
  server.audio_disabled = true;
  auto api = runtime.block_on(engine::server::build_api_router(server));
  if (!api) return base::fail(api.error().prefixed("router: "));
  engine::server::HttpServerOptions options;
  options.port = 0;
  auto http = engine::server::HttpServer::start(runtime, api->router, options);
  if (!http) return base::fail(http.error().prefixed("server: "));
  return EngineServerUnderTest{std::move(*api), std::move(*http)};
}

}  // namespace glimmerbox::bench
