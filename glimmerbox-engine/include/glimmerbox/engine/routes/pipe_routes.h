#pragma once
// The /pipes routes, served when the engine
// runs a pipe manager:
//
//   GET    /pipes                     the loaded pipes (rescanned first); ?include_executions=true
//                                     adds each pipe's five newest executions
//   POST   /pipes/install             {"source": file, folder or URL}; installed disabled
//   GET    /pipes/:id, DELETE /pipes/:id, GET /pipes/:id/logs, GET /pipes/:id/executions
//   POST   /pipes/:id/enable, /run, /stop, /config;  DELETE /pipes/:id/history
//   GET    /pipes/store, POST /pipes/store/publish, POST /pipes/store/install,
//   GET|DELETE /pipes/store/:slug, POST /pipes/store/:slug/review   forwarded to the pipe
//                                     registry
//
// Every answer is status 200 with one JSON object ("data", "success" or "error") whose keys are
// sorted, except that a failed configuration change answers 400. The registry's address is
// GLIMMERBOX_API_BASE_URL (else the built-in one); a caller's bearer token is forwarded only
// over https or to a loopback address, and each registry request is bounded (15 s, 4 MiB).
// The handlers hold no lock of their own: the manager orders its operations itself.

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

// The registry's base address: GLIMMERBOX_API_BASE_URL when set and UTF-8, unchanged; else the
// built-in https address.
[[nodiscard]] std::string pipe_registry_base_url();

// Registers nothing when the state has no pipe manager.
[[nodiscard]] base::Result<void> register_pipe_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
