#pragma once
// Several frames of one video file, each scaled and encoded as extract_frame_scaled does it,
// cut by one ffmpeg run: the file is decoded once, from the key frame before the earliest
// frame to the latest, instead of once per frame from its own key frame (with a key frame
// every few hundred frames, a page of search results inside one chunk then costs about what
// one of its frames costs alone). Log target "glimmerbox_engine::video_utils".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/media/local_media_path.h"

namespace glimmerbox::engine::media {

// The frames at `offsets_ms` (ascending, distinct) of `video`, whose rate is `fps` frames a
// second: each the first frame at or after its offset, as base64 JPEG text, in the order of
// `offsets_ms`. A frame is taken within half a frame's time after its offset, so two offsets
// less than a frame apart, or a rate other than the file's, give another number of images
// than asked for, which is an error: the caller then cuts the frames one by one. Errors also
// for a failed start, a time-out or a non-zero exit of ffmpeg. `reorder_depth` is the video's
// (VideoInfo), as extract_frame_scaled takes it.
[[nodiscard]] base::Task<base::Result<std::vector<std::string>>> extract_frames_scaled(
    LocalMediaPath video, std::vector<std::int64_t> offsets_ms, double fps, int reorder_depth = 0);

// A JPEG snapshot scaled to 3/4 of its width and height (by the decoder's own scaling, with no
// process started), re-encoded as JPEG, as base64 text: the picture extract_frame_scaled
// gives of the same file. Errors for bytes that are not a JPEG the decoder reads.
[[nodiscard]] base::Result<std::string> scale_jpeg_snapshot(std::string_view jpeg);

// The JPEG parts of ffmpeg's multipart JPEG output ("--ffmpeg", then a Content-type and a
// Content-length header, a blank line and the bytes of each image, and a closing boundary);
// an error when the text is not in that form.
[[nodiscard]] base::Result<std::vector<std::string_view>> split_multipart_jpeg(std::string_view text);

}  // namespace glimmerbox::engine::media
