#pragma once
// Assembly of the engine's router from the handles the engine host collected at start.
//
// build_api_router creates the ServerState, registers the routes whose handlers exist, in the
// order of the route table (route_table.h), and wraps everything (404 and 405 answers too) in
// the request layers of middleware.h.
//
// Adding an endpoint: its area writes the handler (a function of (std::shared_ptr<ServerState>,
// HttpRequest&) returning base::Task<HttpResponse>), a registration function
//   base::Result<void> register_search_routes(RouteRegistrar& routes) {
//     return routes.add("GET", "/search", search);
//   }
// and adds it to the table of route groups in api_router.cpp at its place in table order.
// RouteRegistrar refuses a (method, path) that is not a row of the route table. A documented
// row is added to the API description just before it reaches the router (its operation must
// be registered, api_doc.h); the description orders its paths by table row, so areas may
// register in any order.

#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/router.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::server {

class ApiDocBuilder;
struct ApiDocument;

// Registers routes of one area on the router being built. Used only during the build.
class RouteRegistrar {
 public:
  RouteRegistrar(Router& router, std::shared_ptr<ServerState> state, ApiDocBuilder* doc = nullptr)
      : router_(router), state_(std::move(state)), doc_(doc) {}

  const std::shared_ptr<ServerState>& state() const { return state_; }

  // A handler taking (std::shared_ptr<ServerState>, HttpRequest&).
  template <class Fn>
    requires std::is_invocable_r_v<base::Task<HttpResponse>, Fn, std::shared_ptr<ServerState>, HttpRequest&>
  [[nodiscard]] base::Result<void> add(std::string_view method, std::string_view path, Fn fn) {
    return add_handler(method, path, [state = state_, fn = std::move(fn)](HttpRequest& request) {
      return fn(state, request);
    });
  }

  // A handler with its own state already bound.
  [[nodiscard]] base::Result<void> add_handler(std::string_view method, std::string_view path, Handler handler);

 private:
  Router& router_;
  std::shared_ptr<ServerState> state_;
  ApiDocBuilder* doc_;  // the description being built; none in tests of single areas
};

// The router and the state its handlers share.
struct ApiRouter {
  Router router;
  std::shared_ptr<ServerState> state;
  std::shared_ptr<const ApiDocument> document;  // what /openapi.json and /openapi.yaml answer
};

// Fails only on a broken build (a registration outside the route table, or twice, or a
// documented route without an operation).
[[nodiscard]] base::Task<base::Result<ApiRouter>> build_api_router(const EngineServer& server);

}  // namespace glimmerbox::engine::server
