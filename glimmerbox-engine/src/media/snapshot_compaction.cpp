#include "glimmerbox/engine/media/snapshot_compaction.h"

#include <signal.h>
#include <sys/resource.h>
#include <turbojpeg.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/interruptible_blocking.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/compaction_queries.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/pool.h"
#include "glimmerbox/engine/media/ffmpeg_exit.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/video_metadata.h"

namespace glimmerbox::engine::media {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::fail;
using std::chrono::milliseconds;

namespace {

auto snapshot_compaction_log() { return base::logger("glimmerbox_engine::snapshot_compaction"); }

constexpr std::size_t kRepointGroup = 100;
constexpr double kMiB = 1048576.0;

// A device name as part of a file name: separators would move the chunk out of its folder.
std::string file_name_part(std::string_view device) {
  std::string out(device);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return out;
}

// The start of the file name of each of `device`'s chunks, before its time.
std::string chunk_name_start(std::string_view device) { return fmt::format("compact_{}_", file_name_part(device)); }

// Width and height from a JPEG file's header; nothing when it is not a readable JPEG.
std::optional<std::pair<int, int>> jpeg_size(const LocalMediaPath& path) {
  const base::Result<std::string> read = read_media_file(path);
  if (!read) return std::nullopt;
  const std::string& bytes = *read;
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                                     &colorspace);
  tjDestroy(tj);
  if (rc != 0 || width <= 0 || height <= 0) return std::nullopt;
  return std::make_pair(width, height);
}

// Removes the chunk file unless released: a batch that fails or is abandoned before its chunk
// row exists leaves no file that nothing refers to.
class ChunkFileGuard {
 public:
  explicit ChunkFileGuard(fs::path path) : path_(std::move(path)) {}
  ChunkFileGuard(const ChunkFileGuard&) = delete;
  ChunkFileGuard& operator=(const ChunkFileGuard&) = delete;
  ~ChunkFileGuard() {
    if (armed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  void release() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

enum class Fed { kWritten, kMissing, kUnreadable, kWriteFailed };

// The snapshot of each frame once checked against the data folder (blocking), and for each
// refused one the reason. Paths from rows are read and deleted only inside the data folder;
// the folder is made canonical once for all of them, not once per frame.
struct CheckedPaths {
  std::vector<std::optional<LocalMediaPath>> local;  // one per frame; nothing when refused
  std::vector<std::string> refusals;                 // one per refused frame, in frame order
};
CheckedPaths check_snapshot_paths(const fs::path& data_dir, std::span<const db::CompactionCandidate> frames) {
  CheckedPaths out;
  out.local.reserve(frames.size());
  const auto root = LocalMediaPath::canonical_folder(data_dir);
  for (const auto& f : frames) {
    auto resolved = root ? LocalMediaPath::resolve_in(*root, f.snapshot_path)
                         : base::Result<LocalMediaPath>(fail(root.error()));
    if (resolved) {
      out.local.emplace_back(std::move(*resolved));
    } else {
      out.local.emplace_back();
      out.refusals.push_back(fmt::format("frame {}: {}", f.id, resolved.error().message));
    }
  }
  return out;
}

// The encoder's arguments, with a key frame every `keyframe_spacing` frames. Built outside the
// coroutines: g++ 12 cannot build a braced list of string literals inside one.
std::vector<std::string> encoder_args(double fps, std::string_view video_quality, const std::string& chunk,
                                      std::int64_t keyframe_spacing) {
  std::string x265 = "pools=1:frame-threads=1:bframes=0";
  if (keyframe_spacing < kMostKeyframeFrames) x265 += fmt::format(":keyint={}", keyframe_spacing);
  return {"-f",      "image2pipe", "-vcodec", "mjpeg", "-r", fps_text(fps), "-i", "-",
          "-vf",     "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-vcodec", "libx265", "-tag:v", "hvc1",
          "-preset", "ultrafast",  "-crf",    video_quality_to_crf(video_quality), "-x265-params",
          x265, "-threads", "1", "-movflags",
          "frag_keyframe+empty_moov+default_base_moof", "-pix_fmt", "yuv420p", "-f", "mp4", "file:" + chunk};
}

// The key frame spacing of `device`'s next chunk of `pixels`-pixel pictures, from the bytes a
// frame of its newest compacted chunk took; unmeasured when it has none, or its file cannot be
// read inside the data folder.
base::Task<std::int64_t> next_keyframe_spacing(db::DatabaseManager& db, const std::string& device, std::int64_t pixels,
                                               const CompactionOptions& options) {
  // Chunks of other origins (imports, another program's recordings) may be of another size and
  // encoding, and tell nothing of what this encoder's chunks of the device cost.
  auto newest = co_await db::newest_device_chunk(db, device, chunk_name_start(device));
  std::optional<double> bytes_per_frame;
  if (!newest) {
    snapshot_compaction_log()->debug("snapshot compaction: the newest chunk of {} is unknown: {}", device,
                                     newest.error().message);
  } else if (*newest && (*newest)->frames > 0) {
    const db::DeviceChunk& chunk = **newest;
    auto bytes = co_await base::spawn_blocking([&options, &chunk]() -> std::optional<std::uintmax_t> {
      auto path = LocalMediaPath::resolve(options.data_dir, chunk.file_path);
      if (!path) return std::nullopt;
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(path->path(), ec);
      return ec ? std::nullopt : std::optional<std::uintmax_t>(size);
    });
    if (bytes) bytes_per_frame = static_cast<double>(*bytes) / static_cast<double>(chunk.frames);
  }
  co_return keyframe_spacing(bytes_per_frame, pixels, options.keyframe_decode_budget);
}

std::vector<std::string> chunk_probe_args(const LocalMediaPath& chunk) {
  return {"-v",           "error", "-protocol_whitelist", "file", "-select_streams", "v:0",
          "-count_packets", "-show_entries", "stream=codec_name,nb_read_packets", "-of",
          "json",          chunk.ffmpeg_url()};
}

// What the finished chunk holds, as ffprobe counts it (packets: one per picture, as the
// stream has no B-frames and one frame per packet).
struct ChunkCheck {
  std::string codec;
  std::int64_t pictures = 0;
};

base::Task<base::Result<ChunkCheck>> probe_chunk(fs::path ffmpeg, LocalMediaPath chunk, bool idle_priority) {
  const fs::path ffprobe = find_ffprobe_path(ffmpeg);
  auto output = co_await run_media_tool(ffprobe.string(), chunk_probe_args(chunk), kMediaToolTimeout, idle_priority);
  if (!output) co_return fail(output.error());
  if (!output->status.success()) {
    co_return fail(ErrorCode::kIo, "ffprobe " + output->status.describe() + ": " + utf8_lossy(output->err));
  }
  try {
    const auto doc = nlohmann::json::parse(output->out);
    const auto& stream = doc.at("streams").at(0);
    ChunkCheck check;
    check.codec = stream.value("codec_name", "");
    const nlohmann::json& packets = stream.at("nb_read_packets");
    check.pictures = packets.is_string() ? std::stoll(packets.get<std::string>()) : packets.get<std::int64_t>();
    co_return check;
  } catch (const std::exception& e) {
    co_return fail(ErrorCode::kIo, fmt::format("unreadable ffprobe answer: {}", e.what()));
  }
}

}  // namespace

std::int64_t keyframe_spacing(std::optional<double> bytes_per_frame, std::int64_t pixels,
                              std::chrono::nanoseconds decode_budget) {
  const double area = static_cast<double>(std::max<std::int64_t>(pixels, 1));
  const double bytes = bytes_per_frame ? std::max(*bytes_per_frame, 0.0) : area * kChangingBytesPerPixel;
  const double nanos = area * kDecodeNanosPerPixel + bytes * kDecodeNanosPerByte;
  const double frames = static_cast<double>(decode_budget.count()) / nanos;
  return static_cast<std::int64_t>(
      std::clamp(frames, static_cast<double>(kFewestKeyframeFrames), static_cast<double>(kMostKeyframeFrames)));
}

std::string video_quality_to_crf(std::string_view quality) {
  if (quality == "low") return "32";
  if (quality == "high") return "18";
  if (quality == "max") return "14";
  return "23";
}

std::string fps_text(double fps) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, fps, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", fps);
  return std::string(buffer, end);
}

double batch_fps(std::size_t count, std::string_view first_timestamp, std::string_view last_timestamp) {
  if (count < 2) return 0.5;
  const auto now = base::now_utc();
  auto first = base::parse_rfc3339(first_timestamp);
  auto last = base::parse_rfc3339(last_timestamp);
  const auto span_ns = (last ? *last : now) - (first ? *first : now);
  auto span = std::chrono::duration_cast<std::chrono::seconds>(span_ns).count();  // toward zero
  if (span < 2) span = 1;
  return std::clamp(static_cast<double>(count) / static_cast<double>(span), 0.1, 30.0);
}

CompactionThrottle compaction_throttle(ThermalState thermal) {
  switch (thermal) {
    case ThermalState::kSerious:
      return {50, milliseconds(30000)};
    case ThermalState::kCritical:
      return {50, milliseconds(120000)};
    default:
      return {100, std::nullopt};
  }
}

std::chrono::milliseconds backlog_pause_after(std::chrono::steady_clock::duration cycle_time,
                                              std::chrono::nanoseconds cycle_cpu, const CompactionOptions& options) {
  const auto wall = std::chrono::ceil<milliseconds>(cycle_time);
  milliseconds pause = std::max(options.backlog_pause, wall * options.backlog_rest_factor);
  if (options.backlog_cpu_share > 0 && cycle_cpu.count() > 0) {
    // cpu / (wall + pause) <= share
    const double spread_ms = std::chrono::duration<double, std::milli>(cycle_cpu).count() / options.backlog_cpu_share;
    const auto budget = milliseconds(static_cast<milliseconds::rep>(std::ceil(spread_ms))) - wall;
    pause = std::max(pause, budget);
  }
  return pause;
}

std::chrono::nanoseconds process_cpu_time() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  auto add = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return add(self.ru_utime) + add(self.ru_stime) + add(children.ru_utime) + add(children.ru_stime);
}

std::vector<std::int64_t> collect_compaction_frame_ids(std::span<const db::CompactionCandidate> batch) {
  std::vector<std::int64_t> ids;
  ids.reserve(batch.size());
  for (const auto& c : batch) ids.push_back(c.id);
  return ids;
}

base::Task<base::Result<std::optional<std::vector<CompactedFrame>>>> compact_snapshot_batch(
    std::shared_ptr<db::DatabaseManager> db, std::string device_name, std::vector<db::CompactionCandidate> frames,
    const CompactionOptions& options) {
  using Out = std::optional<std::vector<CompactedFrame>>;
  if (frames.empty()) co_return Out();
  if (!fs::path(frames.front().snapshot_path).has_parent_path()) {
    co_return fail(ErrorCode::kInvalidInput, "snapshot has no parent dir");
  }

  CheckedPaths checked = co_await base::spawn_blocking([&frames, &options] {
    return check_snapshot_paths(options.data_dir, frames);
  });
  for (const std::string& refusal : checked.refusals) {
    snapshot_compaction_log()->warn("snapshot compaction: skipping {}", refusal);
  }
  std::vector<std::optional<LocalMediaPath>> paths = std::move(checked.local);
  auto first_local = std::find_if(paths.begin(), paths.end(), [](const auto& p) { return p.has_value(); });
  if (first_local == paths.end()) co_return Out();

  const std::size_t n = frames.size();
  const double fps = batch_fps(n, frames.front().timestamp, frames.back().timestamp);
  const fs::path chunk_path = (*first_local)->path().parent_path() /
                              fmt::format("{}{}.mp4", chunk_name_start(device_name),
                                          base::to_unix_millis(base::now_utc()));
  const std::string chunk_text = chunk_path.string();
  // The encoder writes a temporary name, which becomes the chunk's once the chunk is checked:
  // what a killed run leaves mid-encode is never taken for a finished chunk.
  const fs::path encoding_path = fs::path(chunk_path).concat(core::kUnfinishedMediaSuffix);

  struct Probe {
    std::uintmax_t source_bytes = 0;
    std::optional<std::pair<int, int>> size;
  };
  const Probe probe = co_await base::spawn_blocking([&paths] {
    Probe p;
    // A file whose size cannot be read cannot be opened either: its header is not tried.
    std::vector<bool> present(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (!paths[i]) continue;
      std::error_code ec;
      const auto bytes = fs::file_size(paths[i]->path(), ec);
      if (ec) continue;
      p.source_bytes += bytes;
      present[i] = true;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (present[i] && (p.size = jpeg_size(*paths[i]))) break;
    }
    return p;
  });
  if (!probe.size) {
    snapshot_compaction_log()->debug("snapshot compaction: clearing {} stale snapshot_path entries for {} (files missing)", n,
                 device_name);
    std::vector<std::int64_t> stale;
    for (std::size_t i = 0; i < n; ++i) {
      if (paths[i]) stale.push_back(frames[i].id);
    }
    auto cleared = co_await db::clear_snapshot_paths(*db, std::move(stale));
    (void)cleared;
    co_return Out();
  }
  snapshot_compaction_log()->debug("compacting {} frames for {} into {} (fps={:.2f}, {}x{}, source={:.1f}MB)", n, device_name, chunk_text,
               fps, probe.size->first, probe.size->second, static_cast<double>(probe.source_bytes) / kMiB);

  auto ffmpeg = co_await base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  if (!ffmpeg) co_return fail(ErrorCode::kNotFound, "ffmpeg not found");

  const std::int64_t pixels = std::int64_t{probe.size->first} * probe.size->second;
  const std::int64_t spacing = co_await next_keyframe_spacing(*db, device_name, pixels, options);
  base::ProcessOptions encoder =
      media_tool_options(ffmpeg->string(), encoder_args(fps, options.video_quality, encoding_path.string(), spacing));
  snapshot_compaction_log()->debug("a key frame every {} frames in {}", spacing, chunk_text);
  encoder.stdin_mode = base::StdinMode::kPipe;
  encoder.new_process_group = true;
  encoder.idle_priority = options.idle_priority;
  encoder.max_output_bytes = std::size_t{1} << 20;
  ChunkFileGuard encoding_guard(encoding_path);
  auto spawned = co_await base::spawn_blocking([&encoder] { return base::spawn_process(encoder); });
  if (!spawned) co_return fail(spawned.error());
  base::Child child = std::move(*spawned);

  // The engine's stop cancels this task: an encoder being fed or finishing is killed (with its
  // group) at once rather than holding the stop for up to a minute. A killed encoder fails the
  // exit check below, so its chunk is removed and no frame is repointed: the JPEGs and rows stay.
  const std::function<void()> kill_encoder = [signaller = child.signaller()] { (void)signaller.send(SIGKILL); };
  std::vector<db::ChunkPosition> written;
  std::vector<std::size_t> written_index;  // positions in `frames` of the written frames
  // Frames whose snapshot vanished since the probe: their pointers are cleared together once
  // the feeding ends, in statements of up to 100 ids rather than one statement per frame.
  std::vector<std::int64_t> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (!paths[i]) continue;
    const auto& path = *paths[i];
    const auto deadline = base::deadline_after(options.frame_write_timeout);
    auto feeding = base::spawn_blocking_interruptible([&child, &path, deadline]() -> std::pair<Fed, std::string> {
      std::error_code ec;
      (void)fs::status(path.path(), ec);
      if (ec || !fs::exists(path.path(), ec)) return {Fed::kMissing, {}};
      base::Result<std::string> content = read_media_file(path);
      if (!content) return {Fed::kUnreadable, content.error().message};
      auto sent = child.write_stdin(*content, deadline);
      if (!sent) return {Fed::kWriteFailed, sent.error().message};
      return {Fed::kWritten, {}};
    }, kill_encoder);
    const auto [fed, detail] = co_await std::move(feeding);
    if (fed == Fed::kMissing) {
      snapshot_compaction_log()->debug("snapshot file missing, clearing DB pointer: {}", path.text());
      missing.push_back(frames[i].id);
      continue;
    }
    if (fed == Fed::kUnreadable) {
      snapshot_compaction_log()->warn("failed to read snapshot {}: {}", path.text(), detail);
      continue;
    }
    if (fed == Fed::kWriteFailed) {
      snapshot_compaction_log()->error("failed to write frame to ffmpeg: {}", detail);
      break;
    }
    written.push_back({frames[i].id, static_cast<std::int64_t>(written.size())});
    written_index.push_back(i);
    co_await base::sleep_for(options.frame_pause);
  }

  if (!missing.empty()) {
    auto cleared = co_await db::clear_snapshot_paths(*db, std::move(missing));
    (void)cleared;
  }
  auto finishing = wait_ffmpeg_exit(std::move(child), base::deadline_after(options.finish_timeout), /*kill_on_cancel=*/true);
  auto status = co_await std::move(finishing);
  if (written.empty()) co_return Out();
  auto chunk_size = co_await base::spawn_blocking([&encoding_path]() -> std::optional<std::uintmax_t> {
    std::error_code ec;
    auto size = fs::file_size(encoding_path, ec);
    if (ec) return std::nullopt;
    return size;
  });
  if (!chunk_size) co_return fail(ErrorCode::kIo, "ffmpeg did not produce output file");
  if (*chunk_size == 0) co_return fail(ErrorCode::kIo, "ffmpeg produced empty MP4");
  // Only a complete chunk may replace snapshots: an encoder that failed part-way (a full disk,
  // a killed process) can leave a playable file that lacks pictures the written list names.
  if (!status || !status->success()) {
    co_return fail(ErrorCode::kIo,
                   fmt::format("ffmpeg failed: {}", status ? status->describe() : std::string("did not finish")));
  }
  auto check = co_await probe_chunk(*ffmpeg, LocalMediaPath::trusted(encoding_path), options.idle_priority);
  if (!check) co_return fail(check.error().prefixed("chunk check failed: "));
  if (check->codec != "hevc" || check->pictures != static_cast<std::int64_t>(written.size())) {
    co_return fail(ErrorCode::kIo, fmt::format("chunk check failed: {} holds {} {} pictures, {} frames were written",
                                               chunk_text, check->pictures, check->codec, written.size()));
  }

  auto renamed = co_await base::spawn_blocking([&encoding_path, &chunk_path] {
    std::error_code ec;
    fs::rename(encoding_path, chunk_path, ec);
    return ec;
  });
  if (renamed) co_return fail(ErrorCode::kIo, fmt::format("cannot move {} into place: {}", chunk_text, renamed.message()));
  encoding_guard.release();
  // Until its row exists the chunk is nobody's; a run killed in between leaves it to the next
  // start's sweep, which removes it (its snapshots are still in place).
  ChunkFileGuard chunk_guard(chunk_path);
  auto chunk_id = co_await db::insert_video_chunk_with_fps(*db, chunk_text, device_name, fps);
  if (!chunk_id) {
    // The row may exist even so (an answer lost after the commit): keep the file.
    chunk_guard.release();
    co_return fail(chunk_id.error());
  }
  chunk_guard.release();

  std::vector<bool> repointed(written.size(), false);
  for (std::size_t start = 0; start < written.size(); start += kRepointGroup) {
    const std::size_t end = std::min(written.size(), start + kRepointGroup);
    std::vector<db::ChunkPosition> group(written.begin() + static_cast<std::ptrdiff_t>(start),
                                         written.begin() + static_cast<std::ptrdiff_t>(end));
    auto changed = co_await db::repoint_frames_to_chunk(*db, *chunk_id, std::move(group));
    if (!changed) {
      snapshot_compaction_log()->warn("snapshot compaction: {}", changed.error().message);
    } else {
      std::fill(repointed.begin() + static_cast<std::ptrdiff_t>(start),
                repointed.begin() + static_cast<std::ptrdiff_t>(end), true);
    }
    co_await base::sleep_for(options.group_pause);
  }

  const std::size_t deleted = co_await base::spawn_blocking([&] {
    std::size_t count = 0;
    for (std::size_t k = 0; k < written.size(); ++k) {
      if (!repointed[k]) continue;
      const auto& path = *paths[written_index[k]];
      std::error_code ec;
      if (fs::remove(path.path(), ec)) {
        ++count;
      } else if (ec) {
        snapshot_compaction_log()->debug("failed to delete compacted snapshot {}: {}", path.text(), ec.message());
      }
    }
    return count;
  });
  const double source_mb = static_cast<double>(probe.source_bytes) / kMiB;
  const double chunk_mb = static_cast<double>(*chunk_size) / kMiB;
  snapshot_compaction_log()->info("snapshot compaction: {} frames, {:.1f}MB → {:.1f}MB ({:.1f}x), {} JPEGs deleted", written.size(),
              source_mb, chunk_mb, probe.source_bytes == 0 ? 0.0 : source_mb / chunk_mb, deleted);

  std::vector<CompactedFrame> out;
  out.reserve(written.size());
  for (const auto& w : written) out.push_back({chunk_text, w.frame_id, w.offset_index, fps});
  co_return out;
}

base::Task<base::Result<CompactionPass>> run_compaction_cycle(std::shared_ptr<db::DatabaseManager> db,
                                                              std::size_t batch_size, const CompactionOptions& options,
                                                              std::optional<db::CompactionCursor> from) {
  const auto cutoff = base::format_rfc3339(base::now_utc() - options.min_age);
  batch_size = std::max<std::size_t>(batch_size, 1);
  CompactionPass pass;
  std::optional<db::CompactionCursor> after = std::move(from);
  while (true) {
    auto rows = co_await db::select_compaction_candidates(*db, cutoff, after);
    // The selection may have read many frame rows into its connection's cache and mapping;
    // the batches that follow need none of it.
    co_await base::spawn_blocking([&db] { db->read_pool->release_idle_memory(); });
    if (!rows) co_return fail(rows.error());
    if (rows->empty()) {
      if (pass.selected == 0) snapshot_compaction_log()->debug("snapshot compaction: no eligible frames");
      co_return pass;
    }
    snapshot_compaction_log()->info("snapshot compaction: found {} eligible frames", rows->size());
    pass.selected += rows->size();
    const bool full = rows->size() == static_cast<std::size_t>(db::kCompactionSelectLimit);
    std::optional<db::CompactionCursor> next;
    if (full) next = db::compaction_cursor_after(rows->back());

    // Frames whose snapshots lie outside the data folder are left as they are: this program
    // reads and deletes only its own files, and the path may be an old data folder's that
    // comes back (a drive mounted again, a folder moved back), so it is not cleared either.
    // One line per selection rather than one per frame: such frames come by the thousand.
    CheckedPaths checked = co_await base::spawn_blocking([&rows, &options] {
      return check_snapshot_paths(options.data_dir, *rows);
    });
    if (!checked.refusals.empty()) {
      snapshot_compaction_log()->warn(
          "snapshot compaction: leaving {} frames as they are, their snapshot paths are not inside the data folder "
          "(first: {})",
          checked.refusals.size(), checked.refusals.front());
      pass.left_alone += checked.refusals.size();
    }
    std::map<std::string, std::vector<db::CompactionCandidate>> by_device;
    std::size_t local = 0;
    // Moved, not copied: a full selection is 5000 rows, and the list is not needed afterwards.
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (!checked.local[i]) continue;
      auto& row = (*rows)[i];
      std::string device = row.device_name;
      by_device[std::move(device)].push_back(std::move(row));
      ++local;
    }
    rows->clear();
    rows->shrink_to_fit();
    checked = {};
    for (auto& [device, list] : by_device) {
      for (std::size_t start = 0; start < list.size(); start += batch_size) {
        const std::size_t end = std::min(list.size(), start + batch_size);
        std::vector<db::CompactionCandidate> slice(list.begin() + static_cast<std::ptrdiff_t>(start),
                                                   list.begin() + static_cast<std::ptrdiff_t>(end));
        const std::size_t slice_size = slice.size();
        auto batch = co_await compact_snapshot_batch(db, device, std::move(slice), options);
        if (!batch) {
          snapshot_compaction_log()->warn("snapshot compaction failed for device {} ({} frames): {}", device,
                                          slice_size, batch.error().message);
          continue;
        }
        if (*batch && options.on_compacted) options.on_compacted(**batch);
      }
    }
    if (!full) co_return pass;
    if (local > 0) {
      // Work was done: the worker rests before it goes on after these rows.
      pass.resume = std::move(next);
      co_return pass;
    }
    // Nothing in this selection could be compacted: the next one follows at once.
    after = std::move(next);
  }
}

base::Task<void> run_snapshot_compaction_worker(std::shared_ptr<db::DatabaseManager> db, CompactionOptions options) {
  snapshot_compaction_log()->info("snapshot compaction worker started (min_age={}s, poll={}s)",
              std::chrono::duration_cast<std::chrono::seconds>(options.min_age).count(),
              std::chrono::duration_cast<std::chrono::seconds>(options.poll).count());
  try {
    co_await base::sleep_for(options.start_delay);
    // Where the last cycle stopped in a backlog; kept between cycles only.
    std::optional<db::CompactionCursor> resume;
    while (true) {
      const CompactionPower power = options.power ? options.power() : CompactionPower{};
      if (!power.on_ac) {
        snapshot_compaction_log()->debug("snapshot compaction: skipping — on battery");
        co_await base::sleep_for(options.poll);
        continue;
      }
      const CompactionThrottle throttle = compaction_throttle(power.thermal);
      if (power.thermal == ThermalState::kSerious) {
        snapshot_compaction_log()->debug("snapshot compaction: throttled — thermal state Serious");
      } else if (power.thermal == ThermalState::kCritical) {
        snapshot_compaction_log()->debug("snapshot compaction: throttled — thermal state Critical");
      }
      const auto cycle_started = std::chrono::steady_clock::now();
      const auto cpu_started = process_cpu_time();
      auto cycle = co_await run_compaction_cycle(db, throttle.batch_size, options, std::move(resume));
      resume.reset();
      milliseconds pause = options.poll;
      if (!cycle) {
        snapshot_compaction_log()->error("snapshot compaction cycle failed: {}", cycle.error().message);
      } else if (cycle->resume) {
        // A backlog: the next cycle goes on where this one stopped, after a short rest.
        resume = std::move(cycle->resume);
        if (!throttle.pause)
          pause = backlog_pause_after(std::chrono::steady_clock::now() - cycle_started,
                                      process_cpu_time() - cpu_started, options);
      }
      if (throttle.pause) pause = *throttle.pause;
      // What the cycle's statements read stays in their connections' pages until the
      // connections end, unless given back.
      co_await base::spawn_blocking([&db] {
        db->read_pool->release_idle_memory();
        db->write_pool->release_idle_memory();
      });
      co_await base::sleep_for(pause);
    }
  } catch (...) {
    // Cancellation of the task is the engine's shutdown; it ends the worker here.
    snapshot_compaction_log()->info("snapshot compaction worker shutting down");
    throw;
  }
}

}  // namespace glimmerbox::engine::media
