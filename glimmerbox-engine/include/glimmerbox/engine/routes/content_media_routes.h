#pragma once
// The media routes of the content module:
//   POST /experimental/frames/merge    body {"video_paths": [...]}: the files joined without
//       re-encoding into "<data dir>/videos/output_<uuid>.mp4" (media/video_merge.h);
//       200 {"video_path": <full path>}, or 500 {"error": <reason>} logged at error level as
//       "Failed to merge frames: <reason>" (target "glimmerbox_engine::routes::content").
//   GET  /experimental/validate/media?file_path=...    200 {"status": "valid media file"}, or
//       417 {"status": <reason>} ("media file does not exist: <path>", "invalid media file:
//       <path>", "failed to find ffmpeg path", or why the path may not be read).
// Only files inside the data folder are read or handed to ffmpeg.
//
// Stateless; any number of requests at once (merges run one at a time).

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

[[nodiscard]] base::Task<server::HttpResponse> merge_frames_handler(std::shared_ptr<server::ServerState> state,
                                                                    server::HttpRequest& request);
[[nodiscard]] base::Task<server::HttpResponse> validate_media_handler(std::shared_ptr<server::ServerState> state,
                                                                      server::HttpRequest& request);

// Registers the two routes above.
[[nodiscard]] base::Result<void> register_content_media_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
