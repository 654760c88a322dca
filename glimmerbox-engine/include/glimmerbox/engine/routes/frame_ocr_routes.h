#pragma once
// POST /frames/:frame_id/text and POST /frames/:frame_id/ocr: the word positions of one stored
// frame, running OCR on its image once when the frame has none stored yet.
//
// The body (run_frame_ocr) answers from the stored word boxes when they give a position;
// otherwise it loads the frame's image (its snapshot, or the frame cut from its video chunk
// under one of the server's frame-extraction permits), runs OCR on the blocking pool, stores a
// non-empty result as the frame's OCR text and answers with the positions read back from the
// database. Paths come from database rows, so only files inside the data folder are opened.
// Any number of requests run at once; two for the same frame may both run OCR. Log target
// "glimmerbox_engine::routes::frames".

#include <cstdint>
#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/server/api_router.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/server_state.h"

namespace glimmerbox::engine::routes {

// The body: 200 with the frame's positions, 404 {"error": "Frame not found", "frame_id": id},
// or 500 {"error": ...} when the frame's image cannot be had. An OCR or storing failure is not
// an error of the request: it answers the (possibly empty) stored positions.
[[nodiscard]] base::Task<api::HandlerResult<api::FrameTextResponse>> run_frame_ocr(
    std::shared_ptr<server::ServerState> state, std::int64_t frame_id);

// Handler of both paths; a frame id that is not a 64-bit integer is refused with 400.
[[nodiscard]] base::Task<server::HttpResponse> run_frame_ocr_handler(std::shared_ptr<server::ServerState> state,
                                                                    server::HttpRequest& request);

// Registers POST /frames/:frame_id/text and POST /frames/:frame_id/ocr.
[[nodiscard]] base::Result<void> register_frame_ocr_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
