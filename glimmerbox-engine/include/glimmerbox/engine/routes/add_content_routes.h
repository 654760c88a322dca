#pragma once
// POST /add: outside content put into the record as if it had been captured.
//
// Frames become one new video chunk in "<data dir>/data" (a unique file named after the device
// and the time, encoded at 30 frames per second, its chunk row at 0.5) with one frame row per
// image, in list order, plus their OCR texts (engine "Tesseract") and tags. A transcription
// becomes an audio chunk row and, unless it is blank or a similar text was stored by any
// device in the last 45 seconds, a transcript row (input device, offset -1), its personal data
// removed first when the server's switch says so.
//
// Frame files must lie inside the data folder and exist (403 or 400 before anything is
// written); an image that does not decode answers 400. The video is written first, then the
// chunk, frame, text and tag rows in one transaction; when either fails the file and the rows
// are removed and the answer is {"error": ...}. A failure inside one frame's rows is logged
// and the import goes on. A transcript's failing rows answer 500.
// Stateless; any number of requests at once. Log target "glimmerbox_engine::routes::content".

#include <memory>
#include <string>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/api/content_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

// The device name as a file-name piece: its first 128 bytes (whole characters), every
// character a Windows file name may not hold (/ \ : * ? " < > | and control characters) as
// "_".
std::string device_file_name(std::string_view device_name);

// The body: the answer record, or 400 {"error": "Unsupported content type"} for a
// content_type other than "frames" and "transcription" (exact, case-sensitive), or 500.
[[nodiscard]] base::Task<api::HandlerResult<api::content::AddContentResponse>> add_to_database(
    std::shared_ptr<server::ServerState> state, api::content::AddContentRequest request);

// Handler of POST /add: the JSON body reader's refusals, then the body.
[[nodiscard]] base::Task<server::HttpResponse> add_to_database_handler(std::shared_ptr<server::ServerState> state,
                                                                       server::HttpRequest& request);

// Registers POST /add.
[[nodiscard]] base::Result<void> register_add_content_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
