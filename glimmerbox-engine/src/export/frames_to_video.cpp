// Frames to video through one ffmpeg child per call.
//
// ffmpeg reads raw RGBA frames of one fixed size from its stdin (rawvideo): the images are
// decoded here, so ffmpeg never opens a path taken from a request, and frames of different
// sizes can be letterboxed into the first frame's size instead of failing the encode. Only one
// frame's pixels are held at a time. Decoding and writing run on the blocking pool; the wait
// for the exit (with its logging) is the media code's shared one.

#include "glimmerbox/engine/export/frames_to_video.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/engine/media/ffmpeg_exit.h"
#include "glimmerbox/engine/media/frame_image.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/snapshot_compaction.h"

namespace glimmerbox::engine::exports {

namespace {

auto frames_to_video_log() { return base::logger("glimmerbox_engine::video"); }
auto content_log() { return base::logger("glimmerbox_engine::routes::content"); }

// Time for ffmpeg to take one frame from its stdin, and to finish after the last one.
constexpr std::chrono::seconds kFrameWriteTimeout{120};
constexpr std::chrono::minutes kFinishTimeout{10};

// JPEG, PNG and WebP through the media decoders; BMP, GIF (first frame) and the other formats
// stb_image knows through it.
base::Result<media::RgbaImage> decode_any_image(const std::string& bytes, const std::filesystem::path& path) {
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  base::Result<media::RgbaImage> image = media::decode_image(data);
  if (image) return image;
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      fmt::format("failed to decode image {}: {}", path.string(), stbi_failure_reason()));
  }
  media::RgbaImage out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  stbi_image_free(pixels);
  return out;
}

// `image` in a width x height frame: copied when it has that size, else scaled to fit with
// its aspect ratio kept and centred on opaque black.
std::string fit_frame(const media::RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  std::string frame(stride * height, '\0');
  for (std::size_t i = 3; i < frame.size(); i += 4) frame[i] = static_cast<char>(0xFF);
  if (image.width == 0 || image.height == 0) return frame;
  const double scale = std::min(static_cast<double>(width) / image.width, static_cast<double>(height) / image.height);
  const auto fit_w = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(image.width * scale)), 1, width);
  const auto fit_h = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(image.height * scale)), 1, height);
  const std::uint32_t x0 = (width - fit_w) / 2;
  const std::uint32_t y0 = (height - fit_h) / 2;
  auto* dest = reinterpret_cast<unsigned char*>(frame.data()) + y0 * stride + static_cast<std::size_t>(x0) * 4;
  if (fit_w == image.width && fit_h == image.height) {
    for (std::uint32_t y = 0; y < fit_h; ++y) {
      std::copy_n(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4, static_cast<std::size_t>(fit_w) * 4,
                  dest + y * stride);
    }
  } else {
    stbir_resize_uint8(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0, dest,
                       static_cast<int>(fit_w), static_cast<int>(fit_h), static_cast<int>(stride), 4);
  }
  return frame;
}

std::vector<std::string> ffmpeg_args(std::uint32_t width, std::uint32_t height, const std::string& fps,
                                     const std::string& preset, const std::string& crf,
                                     const std::filesystem::path& output) {
  return {"-hide_banner", "-nostdin",  // stdin carries frames, never commands
          "-f", "rawvideo", "-pix_fmt", "rgba", "-s", fmt::format("{}x{}", width, height), "-r", fps,
          "-protocol_whitelist", "pipe", "-i", "pipe:0",
          "-vcodec", "libx265", "-tag:v", "hvc1", "-preset", preset, "-crf", crf,
          "-x265-params", "bframes=0", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
          "-pix_fmt", "yuv420p", "-f", "mp4", "-y", "file:" + output.string()};
}

// What the blocking part hands back: the running encoder after the last frame and how many
// frames it was given, or the error.
struct Encoding {
  std::optional<base::Child> child;
  std::size_t frames = 0;
};

// `output_path` is the name ffmpeg writes (a FileReplacement's child_path).
base::Result<Encoding> encode_pictures(const PictureSource& next_picture, const std::filesystem::path& output_path,
                                       double fps) {
  const std::optional<std::filesystem::path> ffmpeg = core::find_ffmpeg_path();
  if (!ffmpeg) return base::fail(base::ErrorCode::kNotFound, "ffmpeg not found");

  Encoding out;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  for (;;) {
    base::Result<std::optional<media::RgbaImage>> image = next_picture();
    if (!image) return base::fail(std::move(image.error()));
    if (!*image) break;
    if (out.frames >= kMaxFramesPerVideo) {
      return base::fail(base::ErrorCode::kInvalidInput, fmt::format("too many frames: more than {}", kMaxFramesPerVideo));
    }
    if (!out.child) {
      // The first frame fixes the size, rounded down to even numbers for 4:2:0.
      width = std::max<std::uint32_t>(2, (*image)->width & ~1u);
      height = std::max<std::uint32_t>(2, (*image)->height & ~1u);
      const std::string crf = media::video_quality_to_crf("balanced");
      const std::string preset = video_quality_to_preset("balanced");
      frames_to_video_log()->info("FFmpeg encoding: quality={}, crf={}, preset={}", "balanced", crf, preset);
      base::ProcessOptions options =
          media::media_tool_options(ffmpeg->string(), ffmpeg_args(width, height, media::fps_text(fps), preset, crf, output_path));
      options.stdin_mode = base::StdinMode::kPipe;
      options.new_process_group = true;
      options.max_output_bytes = std::size_t{1} << 20;
      frames_to_video_log()->debug("FFmpeg command: {} {}", options.program, fmt::join(options.args, " "));
      base::Result<base::Child> started = base::spawn_process(options);
      if (!started) return base::fail(std::move(started.error()));
      out.child.emplace(std::move(*started));
      frames_to_video_log()->debug("FFmpeg process spawned");
    }
    const std::string frame = fit_frame(**image, width, height);
    base::Result<void> written = out.child->write_stdin(frame, base::deadline_after(kFrameWriteTimeout));
    if (!written) {
      content_log()->error("Failed to write frame to FFmpeg: {}", written.error().message);
      return base::fail(written.error().prefixed("failed to write frame to ffmpeg: "));
    }
    ++out.frames;
  }
  return out;
}

}  // namespace

std::string video_quality_to_preset(std::string_view quality) {
  if (quality == "high") return "fast";
  if (quality == "max") return "medium";
  return "ultrafast";
}

base::Result<std::filesystem::path> create_unique_video_path(const std::filesystem::path& folder,
                                                             std::string_view prefix,
                                                             const std::filesystem::path& within) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string stamp = base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(base::now_utc()));
  stamp.resize(19);  // "2025-01-31T12:00:00"
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path path = folder / fmt::format("{}_{}_{:016x}.mp4", prefix, stamp, random());
    auto created = base::create_new_file(path, {.mode = 0600, .within = within});
    if (created) return path;
    if (created.error().code != base::ErrorCode::kAlreadyExists) return base::fail(created.error());
  }
  return base::fail(base::ErrorCode::kAlreadyExists, "failed to find a free video file name in " + folder.string());
}

struct FramesToVideoWriter::Impl {
  std::filesystem::path data_dir;
  base::Semaphore encoders;
  Impl(std::filesystem::path dir, std::size_t permits) : data_dir(std::move(dir)), encoders(permits) {}
};

FramesToVideoWriter::FramesToVideoWriter(std::filesystem::path data_dir, std::size_t max_encoders)
    : impl_(std::make_unique<Impl>(std::move(data_dir), std::max<std::size_t>(1, max_encoders))) {}

FramesToVideoWriter::~FramesToVideoWriter() = default;

base::Result<media::RgbaImage> read_picture_file(const std::filesystem::path& data_dir, const std::string& path) {
  base::Result<media::LocalMediaPath> local = media::LocalMediaPath::resolve(data_dir, path);
  if (!local) return base::fail(std::move(local.error()));
  base::Result<std::string> bytes = media::read_media_file(*local);
  if (!bytes) {
    return base::fail(bytes.error().code, fmt::format("failed to read image {}: {}", path, bytes.error().message));
  }
  return decode_any_image(*bytes, local->path());
}

base::Task<base::Result<void>> FramesToVideoWriter::write_frames_to_video(
    std::vector<api::content::FrameContent> frames, std::filesystem::path output_path, double fps) {
  if (frames.empty()) co_return base::fail(base::ErrorCode::kInvalidInput, "no frames to write");
  if (frames.size() > kMaxFramesPerVideo) {
    co_return base::fail(base::ErrorCode::kInvalidInput,
                         fmt::format("too many frames: {} (at most {})", frames.size(), kMaxFramesPerVideo));
  }
  // One frame's pixels at a time: each file is read and decoded when the encoder takes it.
  auto list = std::make_shared<std::vector<api::content::FrameContent>>(std::move(frames));
  PictureSource files = [list, next = std::size_t{0}, data_dir = impl_->data_dir]() mutable
      -> base::Result<std::optional<media::RgbaImage>> {
    if (next == list->size()) return std::optional<media::RgbaImage>();
    base::Result<media::RgbaImage> image = read_picture_file(data_dir, (*list)[next++].file_path);
    if (!image) return base::fail(std::move(image.error()));
    return std::optional<media::RgbaImage>(std::move(*image));
  };
  auto writing = write_pictures_to_video(std::move(files), std::move(output_path), fps);
  base::Result<std::size_t> written = co_await std::move(writing);
  if (!written) co_return base::fail(std::move(written.error()));
  co_return base::Result<void>();
}

base::Task<base::Result<std::size_t>> FramesToVideoWriter::write_pictures_to_video(PictureSource pictures,
                                                                                   std::filesystem::path output_path,
                                                                                   double fps) {
  if (!(fps > 0) || !std::isfinite(fps)) {
    co_return base::fail(base::ErrorCode::kInvalidInput, fmt::format("invalid frame rate: {}", fps));
  }
  if (fps > kMaxVideoFps) {
    frames_to_video_log()->warn("Overriding FPS from {} to {}", fps, kMaxVideoFps);
    fps = kMaxVideoFps;
  }
  frames_to_video_log()->info("Starting FFmpeg process for file: {}", output_path.string());

  base::Semaphore::Permit permit = co_await impl_->encoders.acquire();
  // The folder is entered once, here, and ffmpeg writes through that descriptor.
  std::optional<base::FileReplacement> output;
  base::Result<Encoding> encoding = co_await base::spawn_blocking([&]() -> base::Result<Encoding> {
    auto begun = base::FileReplacement::begin(output_path, {.mode = 0600, .within = impl_->data_dir});
    if (!begun) return base::fail(std::move(begun.error()));
    output.emplace(std::move(*begun));
    return encode_pictures(pictures, output->child_path(), fps);
  });
  if (!encoding) co_return base::fail(std::move(encoding.error()));
  if (!encoding->child) co_return base::fail(base::ErrorCode::kInvalidInput, "no frames to write");
  const std::optional<base::ExitStatus> status =
      co_await media::wait_ffmpeg_exit(std::move(*encoding->child), base::deadline_after(kFinishTimeout));
  if (!status) co_return base::fail(base::ErrorCode::kIo, "ffmpeg failed: no exit status");
  if (!status->success()) co_return base::fail(base::ErrorCode::kIo, "ffmpeg failed: " + status->describe());
  base::Result<void> placed = co_await base::spawn_blocking([&output] { return output->commit(); });
  if (!placed) co_return base::fail(std::move(placed.error()));
  co_return encoding->frames;
}

}  // namespace glimmerbox::engine::exports
