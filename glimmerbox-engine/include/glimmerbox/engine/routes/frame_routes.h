#pragma once
// The read routes of one recorded frame:
//
//   GET /frames/:frame_id              its image (JPEG), ?redact_pii=true blurs personal data;
//                                      answered within 5 seconds or 408
//   GET /frames/:frame_id/text, /ocr   its OCR word positions and link positions, else the
//                                      positions of its accessibility text (?query= filters)
//   GET /frames/:frame_id/context      its accessibility text, text nodes and web addresses,
//                                      or its OCR words when it has no accessibility data
//   GET /frames/:frame_id/metadata     its capture time
//   GET /frames/next-valid             the nearest older or newer frame whose media file is
//                                      still present (?frame_id=&direction=&limit=)
//
// Handlers take the shared server state and the request; they keep nothing between requests
// apart from the frame path cache of the state. Log target "glimmerbox_engine::routes::frames".

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
struct ServerState;
class RouteRegistrar;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

base::Task<server::HttpResponse> get_frame_data(std::shared_ptr<server::ServerState> state,
                                                server::HttpRequest& request);
base::Task<server::HttpResponse> get_frame_text_data(std::shared_ptr<server::ServerState> state,
                                                     server::HttpRequest& request);
base::Task<server::HttpResponse> get_frame_context(std::shared_ptr<server::ServerState> state,
                                                   server::HttpRequest& request);
base::Task<server::HttpResponse> get_frame_metadata(std::shared_ptr<server::ServerState> state,
                                                    server::HttpRequest& request);
base::Task<server::HttpResponse> get_next_valid_frame(std::shared_ptr<server::ServerState> state,
                                                      server::HttpRequest& request);

// Registers the routes above (the POST text/OCR routes belong to the on-demand OCR).
[[nodiscard]] base::Result<void> register_frame_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
