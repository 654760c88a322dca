#pragma once
// The memories routes (log target "glimmerbox_engine::routes::memories"):
//
//   POST   /memories       a new memory; answers it as read back
//   GET    /memories       {"data": [...], "pagination": {limit, offset, total}}: most important
//                          first, newer first among equals; q (full text over content and tags),
//                          source, tags (substring), min_importance, start_time / end_time
//                          (compared as stored text); limit (default 20, at most
//                          kMaxMemoryPage) and offset
//   GET    /memories/:id   one memory; 404 "memory not found: ..."
//   PUT    /memories/:id   replaces the given fields and updated_at
//   DELETE /memories/:id   {"ok": true}, also for an unknown id
//
// Errors are {"error": text}. Stateless.

#include <cstdint>
#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
struct ServerState;
class RouteRegistrar;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

inline constexpr std::uint32_t kMaxMemoryPage = 1000;

base::Task<server::HttpResponse> create_memory_handler(std::shared_ptr<server::ServerState> state,
                                                       server::HttpRequest& request);
base::Task<server::HttpResponse> list_memories_handler(std::shared_ptr<server::ServerState> state,
                                                       server::HttpRequest& request);
base::Task<server::HttpResponse> get_memory_handler(std::shared_ptr<server::ServerState> state,
                                                    server::HttpRequest& request);
base::Task<server::HttpResponse> update_memory_handler(std::shared_ptr<server::ServerState> state,
                                                       server::HttpRequest& request);
base::Task<server::HttpResponse> delete_memory_handler(std::shared_ptr<server::ServerState> state,
                                                       server::HttpRequest& request);

[[nodiscard]] base::Result<void> register_memory_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
