#pragma once
// One frame of a video chunk rendered as a lossless 3840x2160 PNG still, for the video export.
// Log target "glimmerbox_engine::video_utils".
//
// The picture keeps its aspect ratio: it is scaled to fit 3840x2160 and centred on black,
// never stretched. The video path was checked against the data folder by the caller
// (LocalMediaPath) and reaches ffmpeg as a "file:" URL with only the file protocol allowed.

#include <cstdint>
#include <filesystem>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/media/local_media_path.h"

namespace glimmerbox::engine::media {

inline constexpr int kHighQualityFrameWidth = 3840;
inline constexpr int kHighQualityFrameHeight = 2160;

// The ffmpeg filter of the still: fit inside 3840x2160 (lanczos), then pad to it, centred.
std::string high_quality_frame_filter();

// Renders frame `offset_index` of `video` into "frame_<unix micros>_<offset_index>.png" in
// `output_dir` and returns that file's path. The seek time comes from the chunk's frame rate;
// when it cannot be read, ERROR "failed to get video fps, using default 1fps: <error>" is logged
// and 1 frame per second is assumed. Errors: "failed to find ffmpeg path", the start error, a
// time-out, and "FFmpeg failed: <stderr>" for a non-zero exit (logged at error level with the
// same text).
[[nodiscard]] base::Task<base::Result<std::string>> extract_high_quality_frame(LocalMediaPath video,
                                                                              std::int64_t offset_index,
                                                                              std::filesystem::path output_dir);

}  // namespace glimmerbox::engine::media
