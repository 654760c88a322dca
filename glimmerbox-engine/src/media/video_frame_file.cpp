#include "glimmerbox/engine/media/video_frame_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cstdio>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <functional>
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
#include "glimmerbox/engine/media/frame_cuts.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/scaled_frame.h"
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

std::int64_t clamp_frame_index(std::int64_t offset_index, const VideoInfo& info) {
  std::int64_t index = std::max<std::int64_t>(offset_index, 0);
  if (info.frame_count && *info.frame_count > 0 && index >= *info.frame_count) {
    video_frame_file_log()->debug("frame {} lies past the last of {} frames, clamping", offset_index, *info.frame_count);
    index = *info.frame_count - 1;
  }
  return index;
}

std::int64_t frame_time_millis(std::int64_t offset_index, const VideoInfo& info) {
  const double fps = info.fps > 0 ? info.fps : 1.0;
  const double seconds = static_cast<double>(clamp_frame_index(offset_index, info)) / fps;
  // A hair of slack first so that 2.0 computed as 1.9999999999 stays 2.000.
  return static_cast<std::int64_t>(std::floor(seconds * 1000.0 + 1e-6));
}

std::string frame_seek_text(std::int64_t offset_index, const VideoInfo& info) {
  return seek_seconds_text(frame_time_millis(offset_index, info));
}

CutStart cut_start(std::int64_t offset_index, const VideoInfo& info) {
  return cut_start_at(frame_time_millis(offset_index, info), info.reorder_depth, info.fps);
}

CutStart cut_start_at(std::int64_t wanted, int reorder_depth, double fps) {
  if (reorder_depth <= 0 || !(fps > 0)) return CutStart{seek_seconds_text(wanted), ""};
  // A picture shown just before an open-GOP key frame is decoded after it, from the pictures
  // before that key frame. The demuxer seeks by decoding time, and the key frame's is earlier
  // than that picture's time, so a seek to the picture lands on the key frame, the decoder
  // drops the picture it cannot build from there, and the cut would give the key frame's
  // picture in its place (a run of several would name every later picture after the frame
  // before it). Such a picture is shown less than twice the reorder depth in frames after the
  // key frame's decoding time: a seek that much earlier lands on an earlier key frame, from
  // which every picture decodes, and the filter keeps the frames from the wanted one on. After
  // the seek, times count from the seek point, where the wanted frame lies `wanted - from` on.
  const double lead_frames = 2.0 * reorder_depth;
  const auto lead_ms = static_cast<std::int64_t>(std::ceil(lead_frames / fps * 1000.0));
  const std::int64_t from = std::max<std::int64_t>(0, wanted - lead_ms);
  return CutStart{seek_seconds_text(from),
                  fmt::format("select=gte(t\\,{:.4f})", (static_cast<double>(wanted - from) - 0.5) / 1000.0)};
}

std::string CutStart::filters_before(std::string_view rest) const {
  if (select.empty()) return std::string(rest);
  if (rest.empty()) return select;
  return select + "," + std::string(rest);
}

namespace {

constexpr std::string_view kFramesFolderPrefix = "glimmerbox_frames-";
// A folder being made, before it holds its lock and takes its name.
constexpr std::string_view kNewFramesFolderPrefix = ".glimmerbox_frames_new-";

// The extracted-frames folder of this process, once made, with the lock that marks it as a
// live process's: a folder whose lock can be taken was left by a process that has ended.
struct FramesFolder {
  std::mutex mutex;
  std::optional<fs::path> folder;  // guarded by mutex
  int lock_fd = -1;                // an open descriptor of the folder, flock'ed; guarded by mutex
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

void release_lock_locked(FramesFolder& slot) {
  if (slot.lock_fd >= 0) ::close(slot.lock_fd);
  slot.lock_fd = -1;
}

// An open descriptor of the folder `path` holding its lock (shared for our own folder, exclusive
// for a leftover about to be removed); -1 when it cannot be had. A link is never followed.
int lock_folder(const fs::path& path, int how) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, how | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes `folder` with what it holds: the pictures, each alone. The pictures served and the sweep
// of old ones are removed beside this, and remove_all gives up at the first entry another thread
// removed before it; a picture already gone is simply gone.
std::error_code remove_cuts_folder(const fs::path& folder) {
  std::error_code ec;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::directory_iterator it(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return {};
    if (ec) return ec;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      fs::remove_all(it->path(), entry_ec);
    }
    if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) return {};
    ec = std::error_code(errno, std::generic_category());
    if (ec != std::errc::directory_not_empty) return ec;
  }
  return ec;
}

fs::path temporary_folder() {
  std::error_code ec;
  fs::path base_dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base_dir;
}

}  // namespace

base::Result<fs::path> extracted_frames_folder() {
  FramesFolder& slot = frames_folder();
  std::lock_guard lock(slot.mutex);
  if (auto existing = existing_folder_locked(slot)) return *existing;
  base::Result<fs::path> made = fail(ErrorCode::kCancelled, std::string(kCutsStoppedText));
  // Made only while the cuts are open: a stop that has begun removes the folder, and nothing may
  // make it again behind the stop.
  (void)while_frame_cuts_open([&made, &slot] {
    // Made under a name another engine's start does not take for a leftover, locked, and only
    // then given its name: between mkdtemp and the lock, that start would find an unlocked
    // folder and remove it under this engine's first cut.
    const fs::path base_dir = temporary_folder();
    std::string pattern = (base_dir / (std::string(kNewFramesFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      made = fail(ErrorCode::kIo, fmt::format("failed to create frame folder: {}", std::generic_category().message(errno)));
      return;
    }
    const fs::path fresh(pattern);
    const fs::path named = base_dir / (std::string(kFramesFolderPrefix) +
                                       fresh.filename().string().substr(kNewFramesFolderPrefix.size()));
    const int fd = lock_folder(fresh, LOCK_SH);
    // Never over another engine's folder of that name.
    if (fd < 0 || ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, named.c_str(), RENAME_NOREPLACE) != 0) {
      const std::string why = std::generic_category().message(errno);
      if (fd >= 0) ::close(fd);
      std::error_code ec;
      fs::remove(fresh, ec);
      made = fail(ErrorCode::kIo, fmt::format("failed to create frame folder: {}", why));
      return;
    }
    release_lock_locked(slot);
    slot.lock_fd = fd;
    slot.folder = named;
    made = *slot.folder;
  });
  return made;
}

std::size_t remove_leftover_extracted_frames_folders() {
  std::optional<fs::path> own;
  {
    FramesFolder& slot = frames_folder();
    std::lock_guard lock(slot.mutex);
    own = slot.folder;
  }
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(temporary_folder(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // A folder still being made is another engine's for the moment it takes; one of a process
    // that ended at that moment stays unnamed, and is taken once it is a minute old.
    const bool unnamed = name.starts_with(kNewFramesFolderPrefix);
    if ((!name.starts_with(kFramesFolderPrefix) && !unnamed) || (own && path == *own)) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (unnamed && std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime) <
                       std::chrono::minutes(1)) {
      continue;
    }
    // A running engine holds its folder's lock: only the folders of ended processes are taken.
    const int fd = lock_folder(path, LOCK_EX);
    if (fd < 0) continue;
    const std::error_code remove_ec = remove_cuts_folder(path);
    ::close(fd);
    if (remove_ec) {
      video_frame_file_log()->warn("failed to remove an earlier run's cut frames {}: {}", path.string(), remove_ec.message());
    } else {
      ++removed;
    }
  }
  if (removed > 0) video_frame_file_log()->info("removed {} folders of cut frames left by earlier runs", removed);
  return removed;
}

namespace {

// What a cut needs of a video before ffmpeg starts: the program, the file's rate and length,
// and the folder the pictures go to; or why the video cannot be cut (see the header).
struct PreparedCut {
  fs::path ffmpeg;
  VideoInfo info;
  fs::path folder;
};

// The program, once the file was found and is large enough to hold a frame.
base::Task<base::Result<fs::path>> check_cut_input(const LocalMediaPath& video) {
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
  co_return std::move(*ffmpeg);
}

// The file's rate and length as probed (or cached); the defaults when the probe failed for a
// reason other than a damaged file.
base::Task<base::Result<VideoInfo>> read_video_info(const fs::path& ffmpeg, const LocalMediaPath& video) {
  auto probed = co_await get_video_metadata(ffmpeg, video);
  if (probed) co_return *probed;
  const std::string message = base::ascii_lower(probed.error().message);
  if (message.find("moov") != std::string::npos || message.find("invalid data") != std::string::npos ||
      message.find("no such file") != std::string::npos) {
    co_return fail(ErrorCode::kInvalidInput,
                   fmt::format("VIDEO_CORRUPTED: cannot read metadata from {} - {}", video.text(), probed.error().message));
  }
  video_frame_file_log()->error("failed to get video metadata, using defaults: {}", probed.error().message);
  co_return VideoInfo{};
}

base::Task<base::Result<fs::path>> open_frames_folder() {
  co_return co_await base::spawn_blocking([] { return extracted_frames_folder(); });
}

base::Task<base::Result<PreparedCut>> prepare_cut(const LocalMediaPath& video) {
  auto ffmpeg = co_await check_cut_input(video);
  if (!ffmpeg) co_return fail(ffmpeg.error());
  auto info = co_await read_video_info(*ffmpeg, video);
  if (!info) co_return fail(info.error());
  auto folder = co_await open_frames_folder();
  if (!folder) co_return fail(folder.error());
  co_return PreparedCut{std::move(*ffmpeg), *info, std::move(*folder)};
}

// Runs ffmpeg with the arguments of a cut (a background one when `background` is given); the
// error text says what failed.
base::Task<base::Result<void>> run_cut(const fs::path& ffmpeg, std::vector<std::string> args,
                                       std::shared_ptr<BackgroundCut> background = nullptr) {
  video_frame_file_log()->debug("ffmpeg command: {} {}", ffmpeg.string(), fmt::join(args, " "));
  auto result = co_await run_frame_cut(ffmpeg.string(), std::move(args), std::move(background));
  if (!result) co_return fail(result.error());
  if (!result->status.success()) {
    const std::string err = utf8_lossy(result->err);
    video_frame_file_log()->info("ffmpeg error: {}", err);
    co_return fail(ErrorCode::kIo, "ffmpeg process failed: " + err);
  }
  co_return base::Result<void>{};
}

// The filters and encoder of every cut: one full-size JPEG a frame, from `start`'s frame on.
void add_jpeg_output(std::vector<std::string>& args, const CutStart& start, const std::string& jpeg_quality) {
  args.insert(args.end(), {"-vf", start.filters_before("scale=iw:ih,format=yuvj420p"), "-c:v", "mjpeg", "-strict", "unofficial", "-pix_fmt",
                           "yuvj420p", "-q:v", jpeg_quality, "-y"});
}

}  // namespace

namespace {

// Decoding threads of a frame cut. The decoder's own choice is one a core (16 on a 15-core
// machine), and for the dozen frames from a key frame to the one asked for, the threads beyond a
// few only add CPU: a full-HD frame 15 frames after its key frame took the same 0.3 s with four
// as with sixteen on an idle machine, and 0.59 s against 0.66 s on one busy with other work, with
// two thirds of the CPU time (0.59 CPU-seconds against 0.87).
constexpr const char* kFrameCutThreads = "4";

// The arguments that cut frame `offset_index` of `video`, a file like `info`, into `output`.
std::vector<std::string> single_frame_args(const LocalMediaPath& video, std::int64_t offset_index, const VideoInfo& info,
                                           const std::string& jpeg_quality, const fs::path& output) {
  const CutStart start = cut_start(offset_index, info);
  std::vector<std::string> args{"-threads", kFrameCutThreads, "-ss", start.seek, "-protocol_whitelist", "file", "-i",
                                video.ffmpeg_url(), "-vframes", "1"};
  add_jpeg_output(args, start, jpeg_quality);
  args.push_back("file:" + output.string());
  return args;
}

base::Task<void> run_cut_into(fs::path ffmpeg, std::vector<std::string> args,
                              std::shared_ptr<std::optional<base::Result<void>>> into) {
  auto running = run_cut(ffmpeg, std::move(args));
  *into = co_await std::move(running);
}

// A cut run beside the caller; cancelled (its ffmpeg killed) when dropped unless it was joined.
class CutBeside {
 public:
  CutBeside(base::Runtime& runtime, const fs::path& ffmpeg, std::vector<std::string> args)
      : task_(runtime.spawn(run_cut_into(ffmpeg, std::move(args), outcome_), "frame cut beside its probe")) {}
  CutBeside(const CutBeside&) = delete;
  CutBeside& operator=(const CutBeside&) = delete;
  ~CutBeside() {
    if (!joined_) task_.cancel();
  }
  base::Task<base::Result<void>> outcome() {
    co_await task_.join();
    joined_ = true;
    if (!*outcome_) co_return fail(ErrorCode::kCancelled, "the frame cut did not finish");
    co_return std::move(**outcome_);
  }
  base::Task<void> cancel() {
    task_.cancel();
    co_await task_.join();
    joined_ = true;
  }

 private:
  std::shared_ptr<std::optional<base::Result<void>>> outcome_ = std::make_shared<std::optional<base::Result<void>>>();
  base::TaskHandle task_;
  bool joined_ = false;
};

}  // namespace

base::Task<base::Result<std::string>> extract_video_frame_file(LocalMediaPath video, std::int64_t offset_index,
                                                              std::string jpeg_quality, double recorded_fps) {
  auto ffmpeg = co_await check_cut_input(video);
  if (!ffmpeg) co_return fail(ffmpeg.error());
  auto folder = co_await open_frames_folder();
  if (!folder) co_return fail(folder.error());
  const fs::path output = *folder / fmt::format("frame_{}_{}.jpg", offset_index, base::random_uuid_v4());
  const std::optional<VideoInfo> known = VideoMetadataCache::global().get(video.text());
  auto* runtime = base::Runtime::current();
  base::Result<void> ran;
  if (!known && runtime && recorded_fps > 0 && std::isfinite(recorded_fps)) {
    // The file was not probed yet. A new ffmpeg process spends a good part of a frame's time just
    // starting, so the cut starts while ffprobe reads the file, with the arguments it takes for a
    // file of the recorded rate without B-frames (every chunk this program writes). The probe
    // then decides: when its answer gives the same arguments, that cut is the one that would
    // have run, and it stands; otherwise it is killed and the frame cut again.
    const std::vector<std::string> guessed =
        single_frame_args(video, offset_index, VideoInfo{.fps = recorded_fps}, jpeg_quality, output);
    CutBeside early(*runtime, *ffmpeg, guessed);
    auto reading = read_video_info(*ffmpeg, video);
    base::Result<VideoInfo> info = co_await std::move(reading);
    if (!info) {
      co_await early.cancel();
      co_return fail(info.error());
    }
    const std::vector<std::string> args = single_frame_args(video, offset_index, *info, jpeg_quality, output);
    if (args == guessed) {
      ran = co_await early.outcome();
    } else {
      video_frame_file_log()->debug("{} is not a file of {} frames a second without B-frames: cutting frame {} again",
                                    video.text(), recorded_fps, offset_index);
      co_await early.cancel();
      co_await base::spawn_blocking([&output] {
        std::error_code ec;
        fs::remove(output, ec);
      });
      ran = co_await run_cut(*ffmpeg, args);
    }
  } else {
    VideoInfo info;
    if (known) {
      info = *known;
    } else {
      auto reading = read_video_info(*ffmpeg, video);
      auto probed = co_await std::move(reading);
      if (!probed) co_return fail(probed.error());
      info = *probed;
    }
    video_frame_file_log()->debug("extracting frame {} from {} at {} fps to {}", offset_index, video.text(), info.fps,
                                  output.string());
    ran = co_await run_cut(*ffmpeg, single_frame_args(video, offset_index, info, jpeg_quality, output));
  }
  if (!ran) co_return fail(ran.error());
  const bool created = co_await base::spawn_blocking([&output] {
    std::error_code ec;
    return fs::exists(output, ec);
  });
  if (!created) co_return fail(ErrorCode::kIo, "failed to extract frame: file not created");
  if (runtime) runtime->spawn(cleanup_old_frames(*folder), "cleanup_old_frames");
  co_return output.string();
}

base::Task<base::Result<std::vector<std::string>>> extract_video_frame_files(
    LocalMediaPath video, std::int64_t first_offset, std::int64_t count, std::string jpeg_quality,
    std::function<void(const std::string&)> on_start, std::shared_ptr<BackgroundCut> background) {
  if (first_offset < 0 || count <= 0) co_return fail(ErrorCode::kInvalidInput, "no frames to cut");
  auto prepared = co_await prepare_cut(video);
  if (!prepared) co_return fail(prepared.error());
  const VideoInfo& info = prepared->info;
  // Frames past the last one of a file whose frames were counted are not asked for: the seek
  // would be clamped to the last frame, and every picture would then belong to another offset.
  if (info.frame_count) {
    const std::int64_t total = *info.frame_count;
    if (first_offset >= total) co_return fail(ErrorCode::kInvalidInput, "the frames lie past the end of the video");
    count = std::min(count, total - first_offset);
  }
  const CutStart start = cut_start(first_offset, info);
  // The frame's number in the file name is its offset, so that the pictures ffmpeg wrote
  // are told apart by name alone.
  const std::string stem = fmt::format("frames_{}_", base::random_uuid_v4());
  std::vector<std::string> args{"-ss", start.seek, "-protocol_whitelist", "file", "-i", video.ffmpeg_url(), "-frames:v",
                                std::to_string(count), "-fps_mode", "passthrough", "-f", "image2", "-atomic_writing", "1",
                                "-start_number", std::to_string(first_offset)};
  add_jpeg_output(args, start, jpeg_quality);
  args.push_back("file:" + (prepared->folder / (stem + "%d.jpg")).string());
  video_frame_file_log()->debug("extracting {} frames from {} from offset {}", count, video.text(), first_offset);
  if (on_start) on_start((prepared->folder / stem).string());
  auto ran = co_await run_cut(prepared->ffmpeg, std::move(args), std::move(background));
  // What a failed run left behind is removed.
  std::vector<std::string> files = co_await base::spawn_blocking([&prepared, &stem, first_offset, count, ok = bool(ran)] {
    std::vector<std::string> found;
    for (std::int64_t offset = first_offset; offset < first_offset + count; ++offset) {
      const fs::path file = prepared->folder / fmt::format("{}{}.jpg", stem, offset);
      std::error_code ec;
      if (!ok) {
        fs::remove(file, ec);
        continue;
      }
      found.push_back(fs::exists(file, ec) ? file.string() : std::string());
    }
    return found;
  });
  if (!ran) co_return fail(ran.error());
  if (files.empty() || files.front().empty()) {
    co_return fail(ErrorCode::kIo, "failed to extract frame: file not created");
  }
  if (auto* runtime = base::Runtime::current()) runtime->spawn(cleanup_old_frames(prepared->folder), "cleanup_old_frames");
  co_return files;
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

void remove_extracted_frames_folder() {
  std::optional<fs::path> folder;
  {
    FramesFolder& slot = frames_folder();
    std::lock_guard lock(slot.mutex);
    folder = existing_folder_locked(slot);
    slot.folder.reset();
    release_lock_locked(slot);
  }
  if (!folder) return;
  const std::error_code ec = remove_cuts_folder(*folder);
  if (ec) video_frame_file_log()->warn("failed to remove the cut frames' folder {}: {}", folder->string(), ec.message());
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
