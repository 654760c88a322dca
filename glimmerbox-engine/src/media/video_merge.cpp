#include "glimmerbox/engine/media/video_merge.h"

#include <stdlib.h>

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glimmerbox/base/file_replace.h"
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

  // Only media inside the data folder is merged: the request names files on this machine, and
  // ffmpeg must not be pointed at anything else. One path outside refuses the request.
  auto checking = co_await base::spawn_blocking([&]() -> base::Result<std::vector<LocalMediaPath>> {
    auto root = LocalMediaPath::canonical_folder(data_dir);
    if (!root) return fail(std::move(root.error()));
    std::vector<LocalMediaPath> inputs;
    for (const std::string& input : video_paths) {
      auto checked = LocalMediaPath::resolve_in(*root, input);
      if (!checked) return fail(std::move(checked.error()));
      inputs.push_back(std::move(*checked));
    }
    return inputs;
  });
  if (!checking) {
    video_merge_log()->error("refusing to merge: {}", checking.error().message);
    co_return fail(std::move(checking.error()));
  }
  if (checking->empty()) co_return fail(ErrorCode::kInvalidInput, "no valid video to merge");

  // Every write is reached from the data folder through real folders only.
  auto created = co_await base::spawn_blocking([&] { return base::create_folders(output_dir, data_dir); });
  if (!created) {
    video_merge_log()->error("failed to create output directory: {}", created.error().message);
    co_return fail(ErrorCode::kIo, "failed to create output directory: " + created.error().message);
  }
  const std::filesystem::path output_path = output_dir / ("output_" + base::random_uuid_v4() + ".mp4");
  const std::filesystem::path list_path = output_dir / "input_list.txt";

  // The links' folder: a fresh name of letters and digits, as the safe mode wants.
  auto made = co_await base::spawn_blocking([&] { return base::create_unique_folder(output_dir, "merge-", data_dir); });
  if (!made) co_return fail(made.error());
  const std::filesystem::path links = *made;
  auto clean_up = [&] {
    return base::spawn_blocking([&]() -> base::Result<void> {
      std::error_code ec;
      std::filesystem::remove_all(links, ec);
      std::error_code list_ec;
      std::filesystem::remove(list_path, list_ec);
      if (list_ec) return io_failure(list_ec);
      if (ec) return io_failure(ec);
      return {};
    });
  };

  std::size_t accepted = 0;
  std::string list;  // the concat list, written whole once every input is linked
  for (const LocalMediaPath& input : *checking) {
    auto validating = validate_media_file(input);
    if (auto valid = co_await std::move(validating); !valid) {
      video_merge_log()->error("invalid file in merging, skipping: {}", valid.error().message);
      continue;
    }
    auto written = co_await base::spawn_blocking([&]() -> base::Result<void> {
      const std::string name = std::to_string(accepted) + ".media";
      std::error_code ec;
      std::filesystem::create_symlink(input.path(), links / name, ec);
      if (ec) return io_failure(ec);
      list += concat_list_line(links.filename().string() + "/" + name);
      return {};
    });
    if (!written) {
      (void)co_await clean_up();
      co_return fail(written.error());
    }
    ++accepted;
  }
  if (accepted == 0) {
    (void)co_await clean_up();
    co_return fail(ErrorCode::kInvalidInput, "no valid video to merge");
  }
  auto listed = co_await base::spawn_blocking(
      [&] { return base::replace_file(list_path, list, {.mode = 0644, .within = data_dir}); });
  if (!listed) {
    (void)co_await clean_up();
    co_return fail(listed.error());
  }

  auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  if (!ffmpeg) {
    (void)co_await clean_up();
    co_return fail(ErrorCode::kNotFound, "failed to find ffmpeg path");
  }
  // ffmpeg writes a temporary beside the output through the folder entered here, which
  // replaces the output once it exited 0.
  auto begun = co_await base::spawn_blocking(
      [&] { return base::FileReplacement::begin(output_path, {.mode = 0644, .within = data_dir}); });
  if (!begun) {
    (void)co_await clean_up();
    co_return fail(begun.error());
  }
  // The concat demuxer in its safe mode reads only the relative names of the list; the list
  // and the output are file: URLs and only the file protocol is allowed, so nothing in the
  // list can make ffmpeg open anything but the links to the checked files.
  std::vector<std::string> args{"-f",  "concat", "-safe", "1", "-protocol_whitelist", "file", "-i",
                                "file:" + list_path.string(), "-c", "copy", "-f", "mp4", "-y",
                                "file:" + begun->child_path().string()};
  auto running = run_media_tool(ffmpeg->string(), std::move(args), kMergeTimeout);
  auto output = co_await std::move(running);
  if (output && output->status.success()) {
    auto placed = co_await base::spawn_blocking([&] { return begun->commit(); });
    if (!placed) {
      (void)co_await clean_up();
      co_return fail(placed.error());
    }
  }

  auto removed = co_await clean_up();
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
