#pragma once
// The screen element routes (log target "glimmerbox_engine::routes::elements"):
//
//   GET /elements                      elements across frames: full-text `q` and field filters,
//                                      paged (limit 50 by default), with the total count
//   GET /frames/:frame_id/elements     every element of one frame in tree order
//
// `source` filters only when it is exactly "ocr" or "accessibility"; other values are ignored.
// Read-only and stateless; a database failure answers 500 {"error": <text>}.

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
struct ServerState;
class RouteRegistrar;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

base::Task<server::HttpResponse> search_elements(std::shared_ptr<server::ServerState> state,
                                                 server::HttpRequest& request);
base::Task<server::HttpResponse> get_frame_elements(std::shared_ptr<server::ServerState> state,
                                                    server::HttpRequest& request);

[[nodiscard]] base::Result<void> register_element_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
