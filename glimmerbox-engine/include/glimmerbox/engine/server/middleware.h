#pragma once
// The request layers every request of the engine passes, outermost first:
//
//   1 request tracing        debug events per request, an error event for 5xx answers
//   2 host and origin guard  refuses a Host that is not loopback (DNS rebinding), and a
//                            WebSocket upgrade or any method but GET, HEAD and OPTIONS
//                            from a foreign page (an Origin not allowed below, or without
//                            Origin "Sec-Fetch-Site: cross-site")
//   3 CORS                   answers OPTIONS itself; allows loopback origins and the
//                            application's own page scheme, never "*"
//   4 local time             local_time.h
//   5 request counting       ServerState::api_request_count
//   6 vault gate             423 while the vault is locked
//   7 pipe permissions       what a pipe's token may not do; one Authorization header only
//
// apply_request_layers() installs them on a router in that order. Each layer is also a plain
// function, testable with a stub `next`. All are stateless apart from the ServerState they
// read, so they run on any worker for any number of requests at once.

#include <memory>
#include <string_view>

#include "glimmerbox/base/local_origin.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/router.h"

namespace glimmerbox::engine::server {

struct ServerState;

// The loopback Host and Origin rules, shared with the companion server.
using base::is_allowed_origin;
using base::is_loopback_host;

base::Task<HttpResponse> trace_layer(HttpRequest& request, const Handler& next);
base::Task<HttpResponse> host_guard_layer(HttpRequest& request, const Handler& next);
base::Task<HttpResponse> cors_layer(HttpRequest& request, const Handler& next);
base::Task<HttpResponse> request_count_layer(std::shared_ptr<ServerState> state, HttpRequest& request, const Handler& next);
base::Task<HttpResponse> vault_lock_gate(std::shared_ptr<ServerState> state, HttpRequest& request, const Handler& next);
base::Task<HttpResponse> pipe_permissions_layer(std::shared_ptr<ServerState> state, HttpRequest& request,
                                                const Handler& next);

// Wraps `router` in the seven layers, innermost (pipe permissions) first.
void apply_request_layers(Router& router, const std::shared_ptr<ServerState>& state);

}  // namespace glimmerbox::engine::server
