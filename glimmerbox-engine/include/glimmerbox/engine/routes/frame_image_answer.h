#pragma once
// The answers that carry a frame's image: a JPEG file from disk as it is, the same image with
// its personal data blurred, and a frame cut out of its video chunk first. Used by GET
// /frames/:frame_id for the requested frame and for a neighbour served in its place.
//
// Every function is a coroutine of the request's own task; file and image work goes to the
// blocking pool. They share nothing but the server state's frame path cache and extraction
// permits, which are thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
struct ServerState;
}

namespace glimmerbox::engine::routes {

// Log target of every frame route.
inline constexpr std::string_view kFramesLogTarget = "glimmerbox_engine::routes::frames";

// A duration as the frame routes log it: seconds, milliseconds or microseconds with a unit
// ("1.204s", "12.5ms", "830µs").
std::string format_elapsed(std::chrono::steady_clock::duration elapsed);

// The file as a JPEG answer: 200, content-type "image/jpeg", cache-control "public,
// max-age=604800". A file that cannot be opened answers 404 (not found) or 500 (any other
// reason) with {"error": "Failed to open file: <reason>"}.
base::Task<server::HttpResponse> jpeg_response(media::LocalMediaPath path);

// The file with the rectangles of the frame's OCR words that look like personal data blurred,
// re-encoded as JPEG: 200, cache-control "no-cache", x-pii-redacted "true",
// x-pii-regions-count. Whenever the redaction cannot be done (no OCR words, nothing found, an
// image that does not decode, ...) the answer is jpeg_response of the same file, so the client
// still gets an image; only the headers tell which one.
base::Task<server::HttpResponse> frame_image_pii_redacted(media::LocalMediaPath path, std::int64_t frame_id,
                                                          std::shared_ptr<server::ServerState> state);

// Frame `offset_index` of `video` as an image answer: waits for one of the server's frame
// extraction permits (held until the answer is built, or given back when the caller gives
// up), cuts the frame into a temporary JPEG and answers it redacted (when `redact_pii`) or
// plain, recording the file in the frame path cache for plain answers (under
// `path_cache_generation`, read before the frame's row was; see FramePathCache). A redacted
// answer's file is removed at once: nothing would serve it again. Errors: the
// extraction's (texts starting "VIDEO_NOT_FOUND: " or "VIDEO_CORRUPTED: " for a missing or
// damaged video), "PII redaction failed: <status>", "Failed to serve file: <status>".
// `recorded_fps` is the chunk's rate in the database, 0 when unknown
// (media::extract_video_frame_file).
base::Task<base::Result<server::HttpResponse>> extract_frame_from_video(std::shared_ptr<server::ServerState> state,
                                                                        media::LocalMediaPath video,
                                                                        std::int64_t frame_id,
                                                                        std::int64_t offset_index, bool redact_pii,
                                                                        std::uint64_t path_cache_generation,
                                                                        double recorded_fps = 0);

// The frame at `offset_index` of `video` as an image answer, cut alone (extract_frame_from_video)
// and answered as soon as that one picture is made; then the frames of the same chunk around it
// (64 before, 16 after) are cut by one ffmpeg run in the background, so that a scrub going on
// from it finds them cut (scrubbing asks for neighbouring frames one after another, and a chunk
// decodes from its key frame for each cut). When a background cut is already making the frame
// (the neighbours of a frame served before, or a read-ahead with at most eight pictures to write
// before it), the request waits for it instead (the cut then runs as a foreground one,
// frame_cuts.h) and is answered the moment the picture is written; when one is queued for it but
// not started, or is a read-ahead that would write many pictures first, the frame is cut alone
// all the same. Each cut neighbour goes to the frame path cache under
// `path_cache_generation` (a picture not taken by the cache, a delete having come between, is
// removed at once). Plain answers only: a redacted answer is cut alone.
base::Task<base::Result<server::HttpResponse>> extract_frame_with_neighbours(std::shared_ptr<server::ServerState> state,
                                                                             media::LocalMediaPath video,
                                                                             std::int64_t frame_id,
                                                                             std::int64_t offset_index,
                                                                             std::uint64_t path_cache_generation,
                                                                             double recorded_fps = 0);

// After a picture of `frame_id` was served (from the frame path cache or a cut): when one of the
// 100 frames older or newer (by id) is a video frame with no cut picture, queues the cut of the
// nearest such (that no cut queued or under way will make) and the 100 frames of its chunk
// beyond it, so that a scrub that keeps going finds them cut. Background cuts (these and the
// neighbours of a frame cut alone) run two at a time at most, the others waiting in one queue of
// four at most (neighbours before read-aheads, the newest first; the oldest dropped); each is
// held while a picture someone waits for is cut (frame_cuts.h), so it never delays one.
void read_ahead_of(std::shared_ptr<server::ServerState> state, std::int64_t frame_id);

}  // namespace glimmerbox::engine::routes
