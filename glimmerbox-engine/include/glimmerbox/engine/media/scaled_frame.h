#pragma once
// One frame of a media file, shrunk to three quarters of its size, as base64 JPEG text: the
// images attached to search results. ffmpeg streams the image through its stdout, so nothing
// is written to disk. Log target "glimmerbox_engine::video_utils".

#include <cstdint>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/media/local_media_path.h"

namespace glimmerbox::engine::media {

// ffmpeg's decoding threads for a search picture's cut ("-threads"). Under load there is no
// idle core for more to use, and the scheduler shares the CPU out by thread, so every thread
// more took CPU from a frame image's cut that a viewer waits on; one alone made a search with
// pictures on an idle machine half again as slow.
inline constexpr const char* kSearchPictureThreads = "2";

// `millis` / 1000 with exactly three decimals: 1500 gives "1.500", -1 gives "-0.001".
std::string seek_seconds_text(std::int64_t millis);

// The frame at `offset_ms` from the start of `media`, scaled to 3/4 of its width and height,
// as JPEG bytes in standard base64 with padding. A still picture (JPEG, PNG or WebP, as a
// snapshot frame's file is) is scaled whole and the offset is not used. Errors: "failed to find ffmpeg path", the
// start error, a time-out, "ffmpeg process failed: <stderr>" for a non-zero exit (after INFO
// "ffmpeg error: <stderr>"; a stderr that is not UTF-8 is reported as such), and "failed to
// extract frame: no data received" when ffmpeg exits 0 without writing anything. Calls share
// nothing and may run concurrently. `reorder_depth` and `fps` are the video's (VideoInfo): with
// B-frames the cut starts earlier, as cut_start_at says, so that a leading picture of an
// open-GOP key frame is cut as itself.
[[nodiscard]] base::Task<base::Result<std::string>> extract_frame_scaled(LocalMediaPath media, std::int64_t offset_ms,
                                                                         int reorder_depth = 0, double fps = 1.0);

// Standard base64 (RFC 4648 alphabet, with padding) of `bytes`.
std::string base64_encode(std::string_view bytes);

}  // namespace glimmerbox::engine::media
