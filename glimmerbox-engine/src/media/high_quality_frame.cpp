#include "glimmerbox/engine/media/high_quality_frame.h"

#include <chrono>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/video_frame_file.h"
#include "glimmerbox/engine/media/video_metadata.h"

namespace glimmerbox::engine::media {

namespace {

auto high_quality_frame_log() { return base::logger("glimmerbox_engine::video_utils"); }

}  // namespace

std::string high_quality_frame_filter() {
  return fmt::format(
      "scale={0}:{1}:force_original_aspect_ratio=decrease:flags=lanczos,pad={0}:{1}:(ow-iw)/2:(oh-ih)/2:color=black",
      kHighQualityFrameWidth, kHighQualityFrameHeight);
}

base::Task<base::Result<std::string>> extract_high_quality_frame(LocalMediaPath video, std::int64_t offset_index,
                                                                std::filesystem::path output_dir) {
  auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  if (!ffmpeg) co_return base::fail(base::ErrorCode::kNotFound, "failed to find ffmpeg path");

  VideoInfo info;
  base::Result<VideoInfo> probed = co_await get_video_metadata(*ffmpeg, video);
  if (probed) {
    info = *probed;
  } else {
    high_quality_frame_log()->error("failed to get video fps, using default 1fps: {}", probed.error().message);
  }
  // Rounded down and clamped to the chunk's last frame, so the seek never lands past the frame
  // asked for (ffmpeg keeps the first frame at or after the seek point).
  const std::string seek = frame_seek_text(offset_index, info.fps, info.duration);
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(base::now_utc().time_since_epoch()).count();
  const std::filesystem::path output = output_dir / fmt::format("frame_{}_{}.png", micros, offset_index);

  std::vector<std::string> args{"-y",         "-loglevel", "error", "-ss", seek, "-protocol_whitelist", "file",
                                "-i",         video.ffmpeg_url(),  "-vframes", "1", "-vf", high_quality_frame_filter(),
                                "-c:v",       "png",       "-compression_level", "0", "file:" + output.string()};
  base::Result<base::ProcessOutput> result = co_await run_media_tool(ffmpeg->string(), std::move(args));
  if (!result) co_return base::fail(std::move(result.error()));
  if (!result->status.success()) {
    const std::string err = utf8_lossy(result->err);
    high_quality_frame_log()->error("FFmpeg failed: {}", err);
    co_return base::fail(base::ErrorCode::kIo, "FFmpeg failed: " + err);
  }
  co_return output.string();
}

}  // namespace glimmerbox::engine::media
