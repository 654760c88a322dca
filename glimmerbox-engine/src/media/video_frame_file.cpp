#include "glimmerbox/engine/media/video_frame_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::engine::media {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::fail;

namespace {

auto video_frame_file_log() { return base::logger("glimmerbox_engine::video_utils"); }

constexpr std::uintmax_t kMinVideoBytes = 1024;
constexpr auto kFrameLifetime = std::chrono::hours(1);

}  // namespace

std::string jpeg_quality_for_video_quality(std::string_view video_quality) {
  if (video_quality == "max") return "2";
  if (video_quality == "high") return "4";
  if (video_quality == "low") return "18";
  return "10";
}

std::string frame_seek_text(std::int64_t offset_index, double fps, double duration) {
  double seconds = static_cast<double>(offset_index) / fps;
  const double total_frames = std::floor(duration * fps);
  const double last_frame_time = total_frames > 0 ? (total_frames - 1) / fps : 0.0;
  if (seconds > last_frame_time) {
    video_frame_file_log()->debug("offset {}s exceeds last frame at {}s (video duration: {}s, fps: {}, frames: {}), clamping", seconds,
                 last_frame_time, duration, fps, total_frames);
    seconds = std::max(last_frame_time, 0.0);
  }
  // Whole milliseconds, rounded down; a hair of slack first so that 2.0 computed as
  // 1.9999999999 stays 2.000.
  const double millis = std::floor(seconds * 1000.0 + 1e-6);
  return fmt::format("{:.3f}", millis / 1000.0);
}

namespace {

// The extracted-frames folder of this process, once made.
struct FramesFolder {
  std::mutex mutex;
  std::optional<fs::path> folder;  // guarded by mutex
};
FramesFolder& frames_folder() {
  static FramesFolder slot;
  return slot;
}

// The folder made earlier, when it is still ours; none otherwise. `slot.mutex` held.
std::optional<fs::path> existing_folder_locked(const FramesFolder& slot) {
  if (!slot.folder) return std::nullopt;
  struct stat info {};
  if (::lstat(slot.folder->c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
    return slot.folder;
  }
  return std::nullopt;
}

}  // namespace

base::Result<fs::path> extracted_frames_folder() {
  FramesFolder& slot = frames_folder();
  std::lock_guard lock(slot.mutex);
  std::optional<fs::path>& folder = slot.folder;
  if (auto existing = existing_folder_locked(slot)) return *existing;
  std::error_code ec;
  fs::path base_dir = fs::temp_directory_path(ec);
  if (ec) base_dir = "/tmp";
  std::string pattern = (base_dir / "glimmerbox_frames-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(ErrorCode::kIo, fmt::format("failed to create frame folder: {}", std::generic_category().message(errno)));
  }
  folder = fs::path(pattern);
  return *folder;
}

base::Task<base::Result<std::string>> extract_video_frame_file(LocalMediaPath video, std::int64_t offset_index,
                                                              std::string jpeg_quality) {
  auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  if (!ffmpeg) co_return fail(ErrorCode::kNotFound, "failed to find ffmpeg path");
  const std::string path = video.text();
  auto size = co_await base::spawn_blocking([&video]() -> std::optional<std::uintmax_t> {
    std::error_code ec;
    auto status = fs::status(video.path(), ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    auto bytes = fs::file_size(video.path(), ec);
    // A folder or other entry without a size passes the size checks, as a file whose size
    // could not be read does.
    return ec ? std::numeric_limits<std::uintmax_t>::max() : bytes;
  });
  if (!size) co_return fail(ErrorCode::kNotFound, "VIDEO_NOT_FOUND: " + path);
  if (*size == 0) co_return fail(ErrorCode::kInvalidInput, "VIDEO_CORRUPTED: empty file " + path);
  if (*size < kMinVideoBytes) {
    co_return fail(ErrorCode::kInvalidInput, fmt::format("VIDEO_CORRUPTED: file too small ({} bytes) {}", *size, path));
  }

  VideoInfo info;
  auto probed = co_await get_video_metadata(*ffmpeg, video);
  if (probed) {
    info = *probed;
  } else {
    const std::string message = base::ascii_lower(probed.error().message);
    if (message.find("moov") != std::string::npos || message.find("invalid data") != std::string::npos ||
        message.find("no such file") != std::string::npos) {
      co_return fail(ErrorCode::kInvalidInput,
                     fmt::format("VIDEO_CORRUPTED: cannot read metadata from {} - {}", path, probed.error().message));
    }
    video_frame_file_log()->error("failed to get video metadata, using defaults: {}", probed.error().message);
  }
  const std::string seek = frame_seek_text(offset_index, info.fps, info.duration);

  auto folder = co_await base::spawn_blocking([] { return extracted_frames_folder(); });
  if (!folder) co_return fail(folder.error());
  const fs::path output = *folder / fmt::format("frame_{}_{}.jpg", offset_index, base::random_uuid_v4());
  video_frame_file_log()->debug("extracting frame from {} at offset {} and fps {} to {}", path, seek, info.fps, output.string());
  std::vector<std::string> args{"-ss",        seek,        "-protocol_whitelist", "file",
                                "-i",         video.ffmpeg_url(), "-vf", "scale=iw:ih,format=yuvj420p",
                                "-vframes",   "1",         "-c:v",  "mjpeg",
                                "-strict",    "unofficial", "-pix_fmt", "yuvj420p",
                                "-q:v",       jpeg_quality, "-y",   "file:" + output.string()};
  video_frame_file_log()->debug("ffmpeg command: {} {}", ffmpeg->string(), fmt::join(args, " "));
  auto result = co_await run_media_tool(ffmpeg->string(), std::move(args));
  if (!result) co_return fail(result.error());
  if (!result->status.success()) {
    const std::string err = utf8_lossy(result->err);
    video_frame_file_log()->info("ffmpeg error: {}", err);
    co_return fail(ErrorCode::kIo, "ffmpeg process failed: " + err);
  }
  const bool created = co_await base::spawn_blocking([&output] {
    std::error_code ec;
    return fs::exists(output, ec);
  });
  if (!created) co_return fail(ErrorCode::kIo, "failed to extract frame: file not created");
  if (auto* runtime = base::Runtime::current()) runtime->spawn(cleanup_old_frames(*folder), "cleanup_old_frames");
  co_return output.string();
}

void remove_extracted_frames(const std::vector<LocalMediaPath>& files) {
  std::optional<fs::path> folder;
  {
    FramesFolder& slot = frames_folder();
    std::lock_guard lock(slot.mutex);
    folder = existing_folder_locked(slot);
  }
  if (!folder) return;
  for (const LocalMediaPath& file : files) {
    if (file.path().parent_path() != *folder) continue;
    std::error_code ec;
    if (!fs::remove(file.path(), ec) && ec) video_frame_file_log()->warn("failed to remove cut frame: {}", ec.message());
  }
}

void remove_all_extracted_frames() {
  std::optional<fs::path> folder;
  {
    FramesFolder& slot = frames_folder();
    std::lock_guard lock(slot.mutex);
    folder = existing_folder_locked(slot);
  }
  if (!folder) return;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!fs::remove(it->path(), entry_ec) && entry_ec) {
      video_frame_file_log()->warn("failed to remove cut frame: {}", entry_ec.message());
    }
  }
  if (ec) video_frame_file_log()->warn("failed to list cut frames: {}", ec.message());
}

base::Task<void> cleanup_old_frames(fs::path folder) {
  co_await base::spawn_blocking([&folder] {
    const auto cutoff = fs::file_time_type::clock::now() - kFrameLifetime;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      const auto modified = it->last_write_time(entry_ec);
      if (entry_ec || modified >= cutoff) continue;
      if (!fs::remove(it->path(), entry_ec) && entry_ec) {
        video_frame_file_log()->error("Failed to remove old frame: {}", entry_ec.message());
      }
    }
    if (ec) video_frame_file_log()->error("Failed to cleanup old frames: {}", ec.message());
  });
}

}  // namespace glimmerbox::engine::media
