#pragma once
// The tag routes (log target "glimmerbox_engine::routes::content"):
//
//   POST   /tags/:content_type/:id    links the body's tag names to a frame ("vision") or an
//                                     audio chunk ("audio"), creating missing names
//   DELETE /tags/:content_type/:id    unlinks them (the names themselves stay)
//   POST   /tags/vision/batch         the tag names of many frames: {"tags": {"<id>": [...]}}
//
// The kind is matched exactly ("Vision" is refused with 400 "Invalid content type"). Each
// write is one immediate transaction: all of the request or nothing. Stateless.

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
struct ServerState;
class RouteRegistrar;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

base::Task<server::HttpResponse> add_tags(std::shared_ptr<server::ServerState> state, server::HttpRequest& request);
base::Task<server::HttpResponse> remove_tags(std::shared_ptr<server::ServerState> state, server::HttpRequest& request);
base::Task<server::HttpResponse> get_tags_batch(std::shared_ptr<server::ServerState> state,
                                                server::HttpRequest& request);

[[nodiscard]] base::Result<void> register_tag_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
