#pragma once
// Whether a media file exists and decodes, asked of ffmpeg. Log target
// "glimmerbox_engine::video_utils".

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/media/local_media_path.h"

namespace glimmerbox::engine::media {

// Nothing when ffmpeg decodes every stream of `file` without an error. Errors: the file
// system's error for a failed existence test, "media file does not exist: <path>" (no process
// started), "failed to find ffmpeg path", the start error, a time-out, or "invalid media file:
// <path>" for a non-zero exit.
[[nodiscard]] base::Task<base::Result<void>> validate_media_file(LocalMediaPath file);

}  // namespace glimmerbox::engine::media
