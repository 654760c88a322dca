#include "glimmerbox/engine/media/scaled_frame.h"

#include <sodium.h>

#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/engine/media/frame_cuts.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/video_frame_file.h"

namespace glimmerbox::engine::media {

using base::ErrorCode;
using base::fail;

namespace {
auto scaled_frame_log() { return base::logger("glimmerbox_engine::video_utils"); }

// Whether the file begins like a still picture (JPEG, PNG or WebP): a snapshot frame's own
// image, as capture writes it. Blocking; a file that cannot be read is taken for a video.
bool is_still_picture(const LocalMediaPath& path) {
  const base::Result<std::string> head = read_media_head(path, 12);
  if (!head) return false;
  const std::string_view bytes = *head;
  const std::size_t n = bytes.size();
  return bytes.starts_with("\xFF\xD8\xFF") || bytes.starts_with("\x89PNG") ||
         (n == 12 && bytes.starts_with("RIFF") && bytes.substr(8) == "WEBP");
}

constexpr std::string_view kScale = "scale=iw*0.75:ih*0.75";

}  // namespace

std::string seek_seconds_text(std::int64_t millis) {
  return fmt::format("{:.3f}", static_cast<double>(millis) / 1000.0);
}

std::string base64_encode(std::string_view bytes) {
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the encoder's terminating NUL
  return out;
}

base::Task<base::Result<std::string>> extract_frame_scaled(LocalMediaPath media, std::int64_t offset_ms,
                                                           int reorder_depth, double fps) {
  auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  if (!ffmpeg) co_return fail(ErrorCode::kNotFound, "failed to find ffmpeg path");
  const bool still = co_await base::spawn_blocking([&media] { return is_still_picture(media); });
  const CutStart start = cut_start_at(offset_ms, reorder_depth, fps);
  scaled_frame_log()->debug("extracting frame from {} at offset {}", media.text(), seek_seconds_text(offset_ms));
  // A picture is read whole: ffmpeg gives no frame at all for a single JPEG when asked to seek
  // in it first, even to 0.
  std::vector<std::string> args{"-threads", kSearchPictureThreads, "-protocol_whitelist", "file", "-i", media.ffmpeg_url(), "-vf", still ? std::string(kScale) : start.filters_before(kScale),
                                "-vframes", "1", "-f", "image2pipe", "-c:v", "mjpeg", "-q:v", "10", "-"};
  if (!still) args.insert(args.begin(), {"-ss", start.seek});
  scaled_frame_log()->debug("ffmpeg command: {} {}", ffmpeg->string(), fmt::join(args, " "));
  auto output = co_await run_frame_cut(ffmpeg->string(), std::move(args));
  if (!output) co_return fail(output.error());
  if (!output->status.success()) {
    if (!is_valid_utf8(output->err)) {
      co_return fail(ErrorCode::kIo, "ffmpeg process failed: its error output is not valid UTF-8");
    }
    scaled_frame_log()->info("ffmpeg error: {}", output->err);
    co_return fail(ErrorCode::kIo, "ffmpeg process failed: " + output->err);
  }
  if (output->out.empty()) co_return fail(ErrorCode::kIo, "failed to extract frame: no data received");
  co_return base64_encode(output->out);
}

}  // namespace glimmerbox::engine::media
