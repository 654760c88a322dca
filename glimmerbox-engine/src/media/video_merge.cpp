#include "glimmerbox/engine/media/video_merge.h"

#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/semaphore.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/media_validation.h"

namespace glimmerbox::engine::media {
namespace {

using base::ErrorCode;
using base::fail;

auto video_merge_log() { return base::logger("glimmerbox_engine::video_utils"); }

// Stream copy of long recordings takes seconds, not minutes; the bound only keeps a stuck
// ffmpeg from holding the merge lock for ever.
constexpr std::chrono::minutes kMergeTimeout{10};

// One merge at a time: every merge writes the same list file.
base::Semaphore& merge_lock() {
  static base::Semaphore lock(1);
  return lock;
}

base::Result<void> io_failure(const std::error_code& ec) { return fail(ErrorCode::kIo, ec.message()); }

}  // namespace

std::string concat_list_line(const std::string& path) {
  std::string line = "file '";
  for (char c : path) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'\n";
  return line;
}

base::Task<base::Result<std::string>> merge_videos(std::vector<std::string> video_paths, std::filesystem::path data_dir,
                                                  std::filesystem::path output_dir) {
  auto permit = co_await merge_lock().acquire();
  video_merge_log()->info("merging videos: {}", video_paths);

  auto created = co_await base::spawn_blocking([&]() -> base::Result<void> {
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec) return io_failure(ec);
    return {};
  });
  if (!created) {
    video_merge_log()->error("failed to create output directory: {}", created.error().message);
    co_return fail(ErrorCode::kIo, "failed to create output directory: " + created.error().message);
  }
  const std::filesystem::path output_path = output_dir / ("output_" + base::random_uuid_v4() + ".mp4");
  const std::filesystem::path list_path = output_dir / "input_list.txt";

  auto opened = co_await base::spawn_blocking([&]() -> base::Result<void> {
    std::ofstream list(list_path, std::ios::binary | std::ios::trunc);
    if (!list) return fail(ErrorCode::kIo, "failed to create " + list_path.string());
    return {};
  });
  if (!opened) co_return fail(opened.error());

  for (const std::string& input : video_paths) {
    // Only media inside the data folder is merged: the request names files on this machine,
    // and ffmpeg must not be pointed at anything else.
    auto checked = co_await base::spawn_blocking([&] { return LocalMediaPath::resolve(data_dir, input); });
    if (!checked) {
      video_merge_log()->error("invalid file in merging, skipping: {}", checked.error().message);
      continue;
    }
    auto validating = validate_media_file(*checked);
    if (auto valid = co_await std::move(validating); !valid) {
      video_merge_log()->error("invalid file in merging, skipping: {}", valid.error().message);
      continue;
    }
    auto written = co_await base::spawn_blocking([&]() -> base::Result<void> {
      std::ofstream list(list_path, std::ios::binary | std::ios::app);
      list << concat_list_line(checked->text());
      list.flush();
      if (!list) return fail(ErrorCode::kIo, "failed to write " + list_path.string());
      return {};
    });
    if (!written) co_return fail(written.error());
  }

  auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  if (!ffmpeg) co_return fail(ErrorCode::kNotFound, "failed to find ffmpeg path");
  // The list and the output are given as file: URLs with only the file protocol allowed, so
  // neither they nor the listed paths can make ffmpeg open anything but local files.
  std::vector<std::string> args{"-f",  "concat", "-safe", "0", "-protocol_whitelist", "file", "-i",
                                "file:" + list_path.string(), "-c", "copy", "-y", "file:" + output_path.string()};
  auto running = run_media_tool(ffmpeg->string(), std::move(args), kMergeTimeout);
  auto output = co_await std::move(running);

  auto removed = co_await base::spawn_blocking([&]() -> base::Result<void> {
    std::error_code ec;
    std::filesystem::remove(list_path, ec);
    if (ec) return io_failure(ec);
    return {};
  });
  if (!output) co_return fail(output.error());
  if (!removed) co_return fail(removed.error());

  const std::string out_text = utf8_lossy(output->out);
  const std::string err_text = utf8_lossy(output->err);
  video_merge_log()->debug("ffmpeg stdout: {}", out_text);
  video_merge_log()->debug("ffmpeg stderr: {}", err_text);
  if (!output->status.success()) {
    co_return fail(ErrorCode::kIo, "ffmpeg failed to merge videos. error: " + err_text);
  }

  std::error_code ec;
  const bool exists = std::filesystem::exists(output_path, ec);
  if (ec) co_return fail(ErrorCode::kIo, "failed to check if output file exists: " + ec.message());
  if (!exists) {
    co_return fail(ErrorCode::kNotFound, "ffmpeg reported success, but output file not found: " + output_path.string());
  }
  video_merge_log()->info("videos merged successfully: {}", output_path.string());
  co_return output_path.string();
}

}  // namespace glimmerbox::engine::media
