#include "glimmerbox/engine/media/scaled_frame_batch.h"

#include <turbojpeg.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/engine/media/frame_cuts.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/scaled_frame.h"
#include "glimmerbox/engine/media/video_frame_file.h"

namespace glimmerbox::engine::media {

using base::ErrorCode;
using base::fail;

namespace {

auto batch_log() { return base::logger("glimmerbox_engine::video_utils"); }

// The select filter's condition for the frames at `offsets_ms`: a frame's time (the file's own,
// as -copyts keeps it) at most half a millisecond before an offset (the offsets are whole
// milliseconds cut down from the frame's time) and less than half a frame after it.
std::string select_condition(const std::vector<std::int64_t>& offsets_ms, double fps) {
  std::string condition;
  const double after = 0.5 / fps;
  for (const std::int64_t ms : offsets_ms) {
    if (!condition.empty()) condition += '+';
    const double at = static_cast<double>(ms) / 1000.0;
    condition += fmt::format("between(t\\,{:.4f}\\,{:.4f})", at - 0.0005, at + after);
  }
  return condition;
}

}  // namespace

base::Result<std::string> scale_jpeg_snapshot(std::string_view jpeg) {
  using TjHandle = std::unique_ptr<void, decltype(&tjDestroy)>;
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  TjHandle decoder(tjInitDecompress(), &tjDestroy);
  TjHandle encoder(tjInitCompress(), &tjDestroy);
  if (!decoder || !encoder) return fail(ErrorCode::kInternal, tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), bytes, size, &width, &height, &subsampling, &colorspace) != 0) {
    return fail(ErrorCode::kInvalidInput, std::string("snapshot: ") + tjGetErrorStr2(decoder.get()));
  }
  // 3/4 is one of the decoder's scaling factors: it scales while it decodes.
  const tjscalingfactor three_quarters{3, 4};
  const int scaled_width = TJSCALED(width, three_quarters);
  const int scaled_height = TJSCALED(height, three_quarters);
  std::string pixels(static_cast<std::size_t>(scaled_width) * static_cast<std::size_t>(scaled_height) * 3, '\0');
  if (tjDecompress2(decoder.get(), bytes, size, reinterpret_cast<unsigned char*>(pixels.data()), scaled_width, 0,
                    scaled_height, TJPF_RGB, TJFLAG_FASTDCT) != 0 &&
      tjGetErrorCode(decoder.get()) == TJERR_FATAL) {
    return fail(ErrorCode::kInvalidInput, std::string("snapshot: ") + tjGetErrorStr2(decoder.get()));
  }
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // Quality 75 is about what ffmpeg's mjpeg encoder gives at -q:v 10.
  if (tjCompress2(encoder.get(), reinterpret_cast<const unsigned char*>(pixels.data()), scaled_width, 0,
                  scaled_height, TJPF_RGB, &out, &out_size, TJSAMP_420, 75, TJFLAG_FASTDCT) != 0) {
    std::string message = tjGetErrorStr2(encoder.get());
    tjFree(out);
    return fail(ErrorCode::kInternal, "snapshot: " + message);
  }
  std::string encoded = base64_encode(std::string_view(reinterpret_cast<const char*>(out), out_size));
  tjFree(out);
  return encoded;
}

base::Result<std::vector<std::string_view>> split_multipart_jpeg(std::string_view text) {
  static constexpr std::string_view kLength = "Content-length: ";
  static constexpr std::string_view kHeadEnd = "\r\n\r\n";
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t boundary = text.find("--ffmpeg", at);
    if (boundary == std::string_view::npos) break;
    // ffmpeg writes a boundary after the last part too.
    if (text.find_first_not_of("-\r\n", boundary + 8) == std::string_view::npos) break;
    const std::size_t head_end = text.find(kHeadEnd, boundary);
    const std::size_t length_at = text.find(kLength, boundary);
    if (head_end == std::string_view::npos || length_at == std::string_view::npos || length_at > head_end) {
      return fail(ErrorCode::kInvalidInput, "multipart JPEG: a part without its length");
    }
    std::size_t length = 0;
    const char* digits = text.data() + length_at + kLength.size();
    const auto parsed = std::from_chars(digits, text.data() + head_end, length);
    if (parsed.ec != std::errc() || parsed.ptr == digits) {
      return fail(ErrorCode::kInvalidInput, "multipart JPEG: an unreadable length");
    }
    const std::size_t body = head_end + kHeadEnd.size();
    if (length > text.size() - body) return fail(ErrorCode::kInvalidInput, "multipart JPEG: a part cut short");
    parts.push_back(text.substr(body, length));
    at = body + length;
  }
  return parts;
}

base::Task<base::Result<std::vector<std::string>>> extract_frames_scaled(LocalMediaPath video,
                                                                          std::vector<std::int64_t> offsets_ms,
                                                                          double fps, int reorder_depth) {
  if (offsets_ms.empty()) co_return std::vector<std::string>{};
  if (!(fps > 0)) co_return fail(ErrorCode::kInvalidInput, "the frame rate must be positive");
  auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  if (!ffmpeg) co_return fail(ErrorCode::kNotFound, "failed to find ffmpeg path");
  // Seeking to the earliest frame skips the decoding before its key frame; the filter keeps the
  // wanted frames, and ffmpeg stops once it has written them all.
  // (With B-frames the seek lies earlier, as cut_start_at says; the filter picks the frames by
  // the file's own times, which -copyts keeps, so its own select is not needed.)
  std::vector<std::string> args{"-ss",
                                cut_start_at(offsets_ms.front(), reorder_depth, fps).seek,
                                "-copyts",
                                "-threads",
                                kSearchPictureThreads,
                                "-protocol_whitelist",
                                "file",
                                "-i",
                                video.ffmpeg_url(),
                                "-vf",
                                "select='" + select_condition(offsets_ms, fps) + "',scale=iw*0.75:ih*0.75",
                                "-fps_mode",
                                "passthrough",
                                "-frames:v",
                                std::to_string(offsets_ms.size()),
                                "-f",
                                "mpjpeg",
                                "-c:v",
                                "mjpeg",
                                "-q:v",
                                "10",
                                "-"};
  batch_log()->debug("extracting {} frames from {} from {}", offsets_ms.size(), video.text(), args[1]);
  // At normal priority: at idle priority a search's pictures waited behind every frame image
  // the viewer asked for meanwhile (a search with frames took 29 times its quiet time under the
  // frame-images benchmark's load, where normal priority takes about 6).
  auto output = co_await run_frame_cut(ffmpeg->string(), std::move(args));
  if (!output) co_return fail(output.error());
  if (!output->status.success()) {
    co_return fail(ErrorCode::kIo, "ffmpeg process failed: " + utf8_lossy(output->err));
  }
  auto parts = split_multipart_jpeg(output->out);
  if (!parts) co_return fail(parts.error());
  if (parts->size() != offsets_ms.size()) {
    co_return fail(ErrorCode::kIo, fmt::format("ffmpeg gave {} frames of {}", parts->size(), offsets_ms.size()));
  }
  std::vector<std::string> frames;
  frames.reserve(parts->size());
  for (std::string_view part : *parts) frames.push_back(base64_encode(part));
  co_return frames;
}

}  // namespace glimmerbox::engine::media
