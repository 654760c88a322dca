#pragma once
// /frames/export: recorded frames turned into one H.265 MP4.
//
//   POST  body VideoExportPostRequest (frame ids, or a time range); writes
//         "<data>/exports/glimmerbox_export_<UTC %Y%m%d_%H%M%S>.mp4" and answers
//         VideoExportResponse, or 400/500 with {"error": ...}.
//   GET   WebSocket: frame ids in the query (frame_ids=1,2,3&fps=0.5) or in the first text
//         message ({"frame_ids":[...]}); the engine reports VideoExportProgress messages and sends
//         the finished video inside the last one; nothing of it stays on disk.
//
// Each frame's picture is its snapshot file as it is, or its frame of its video chunk at the
// chunk's own size, decoded as the encoder takes it (media/chunk_frame_reader.h: one ffmpeg
// process for each run of frames of one chunk in increasing order): no picture is written to
// disk for an export, and one frame's pixels are held at a time. Frames whose picture cannot be
// had are skipped and logged. The disk's watch applies: a nearly full disk refuses the export
// before it writes (507, or the WebSocket form's error) and stops one under way. Bounds, because
// an export is heavy: at most kMaxExportFrames frames per export (both forms); encodes (and the
// decoding that feeds them) share the server's frames-to-video writer, so a burst of exports
// cannot start unbounded ffmpeg processes; a WebSocket export stops at its next frame once the
// client has gone. The WebSocket form keeps its video in a private work folder under the data
// folder until it is sent, removed on every way out.
//
// Log target "glimmerbox_engine::routes::streaming". Stateless apart from ServerState; any number
// of exports at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/body_fields.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/server/http_message.h"
#include "glimmerbox/engine/server/websocket.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

// The most frames one export may hold, by ids or by range.
inline constexpr std::uint64_t kMaxExportFrames = 10'000;
// How long the WebSocket form waits for its frame ids when the URL has none.
inline constexpr std::chrono::seconds kFrameIdsWait{30};

// The POST answer.
struct VideoExportResponse {
  std::string file_path;
  std::uint64_t frame_count = 0;
  double duration_secs = 0;
  std::uint64_t file_size_bytes = 0;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("file_path", &VideoExportResponse::file_path),
      base::json_field("frame_count", &VideoExportResponse::frame_count),
      base::json_field("duration_secs", &VideoExportResponse::duration_secs),
      base::json_field("file_size_bytes", &VideoExportResponse::file_size_bytes));
};

// The first text message of the WebSocket form: {"frame_ids": [...]} (or [[...]]).
struct VideoExportMessage {
  std::vector<std::int64_t> frame_ids;

  static constexpr std::string_view body_name = "VideoExportMessage";
  static constexpr auto body_fields = std::make_tuple(api::body_field("frame_ids", &VideoExportMessage::frame_ids));
};

// Reads a VideoExportMessage from a text; the error carries the JSON reader's message.
[[nodiscard]] base::Result<VideoExportMessage> parse_video_export_message(std::string_view text);

// One progress message: {"status","progress","video_data","error"} in that order; progress as
// the shortest decimal of the 32-bit float (null when not finite); video_data null or the file's
// bytes as decimal integers; error null or the text.
std::string video_export_progress(std::string_view status, float progress, const std::string* video_data = nullptr,
                                  const std::string* error = nullptr);

// The export of the POST form: the answer, or the failure's status and {"error": ...}. With a
// pipe run's data limits, frames named outside them refuse the export (403) and a time range
// exports only the frames inside them.
[[nodiscard]] base::Task<api::HandlerResult<VideoExportResponse>> export_video_file(
    std::shared_ptr<server::ServerState> state, api::VideoExportPostRequest request,
    std::shared_ptr<const server::PipePermissions> limits = nullptr);

[[nodiscard]] base::Task<server::HttpResponse> export_video_post_handler(std::shared_ptr<server::ServerState> state,
                                                                         server::HttpRequest& request);
[[nodiscard]] base::Task<server::HttpResponse> export_video_ws_handler(std::shared_ptr<server::ServerState> state,
                                                                       server::HttpRequest& request);

// The WebSocket protocol on an upgraded connection; keeps `guard` until it returns. With a pipe
// run's data limits, frames named outside them end the export with an error message.
base::Task<void> export_video_socket(std::shared_ptr<server::ServerState> state, server::WebSocket& socket,
                                     api::VideoExportQuery query, std::shared_ptr<server::WsConnectionGuard> guard,
                                     std::shared_ptr<const server::PipePermissions> limits = nullptr);

// Registers GET and POST /frames/export.
[[nodiscard]] base::Result<void> register_export_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::routes::VideoExportResponse>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::routes::VideoExportMessage>;
