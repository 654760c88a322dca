#pragma once
// Fixture for the route groups of src/routes: a migrated database in a private data folder
// (glimmerbox-db's MigratedDatabaseTest), a ServerState over it and a router holding the
// groups a test registers; requests go through Router::handle without a socket.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/router.h"
#include "glimmerbox/engine/server/server_state.h"
#include "support/migrated_db.h"

namespace glimmerbox::test {

class RoutesTest : public MigratedDatabaseTest {
 protected:
  using Register = base::Result<void> (*)(engine::server::RouteRegistrar&);

  // Builds the state over the fixture's database and registers `group`.
  void serve(Register group) {
    if (!state_) {
      engine::server::EngineServer server;
      server.data_dir = dir_;
      server.db = db_;
      state_ = engine::server::make_server_state(server);
    }
    engine::server::RouteRegistrar registrar(router_, state_);
    auto registered = group(registrar);
    ASSERT_TRUE(registered.has_value()) << registered.error().message;
  }

  void TearDown() override {
    router_ = engine::server::Router();
    state_.reset();
    MigratedDatabaseTest::TearDown();
  }

  // `body` is sent with `content_type` when it is not empty.
  engine::server::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = {},
                                    const std::string& content_type = "application/json") {
    engine::server::HttpRequest request = engine::server::HttpRequest::make(method, target);
    request.headers.set("host", "127.0.0.1:3030");
    if (!body.empty() && !content_type.empty()) request.headers.set("content-type", content_type);
    request.body = body;
    return runtime_.block_on(router_.handle(request));
  }

  std::shared_ptr<engine::server::ServerState> state_;
  engine::server::Router router_;
};

}  // namespace glimmerbox::test
