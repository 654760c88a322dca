#include "glimmerbox/engine/media/recording_sweep.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/device.h"
#include "glimmerbox/audio/unencoded_segments.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/ffmpeg.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/compaction_queries.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/engine/media/media_tool.h"
#include "glimmerbox/engine/media/video_metadata.h"
#include "glimmerbox/vault/vault_state.h"

namespace glimmerbox::engine::media {
namespace {

namespace fs = std::filesystem;

auto recording_sweep_log() { return base::logger("glimmerbox_engine::recording_sweep"); }

enum class Kind { kAudio, kVideo };

struct Leftover {
  fs::path path;
  std::string place;  // below the media folder, as rows are compared
  Kind kind = Kind::kAudio;
};

bool all_of_set(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// "<prefix>_YYYY-MM-DDTHH-MM-SS_<16 hex>.mp4", as an import names its video.
bool is_import_name(std::string_view name) {
  constexpr std::string_view kDigits = "0123456789";
  constexpr std::size_t kTail = 1 + 19 + 1 + 16 + 4;  // "_<stamp>_<hex>.mp4"
  if (name.size() <= kTail || !name.ends_with(".mp4")) return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  const std::string_view stamp = tail.substr(1, 19);
  return tail[0] == '_' && tail[20] == '_' && all_of_set(tail.substr(21, 16), "0123456789abcdef") &&
         stamp[4] == '-' && stamp[7] == '-' && stamp[10] == 'T' && stamp[13] == '-' && stamp[16] == '-' &&
         all_of_set(stamp.substr(0, 4), kDigits) && all_of_set(stamp.substr(5, 2), kDigits) &&
         all_of_set(stamp.substr(8, 2), kDigits) && all_of_set(stamp.substr(11, 2), kDigits) &&
         all_of_set(stamp.substr(14, 2), kDigits) && all_of_set(stamp.substr(17, 2), kDigits);
}

bool is_compaction_name(std::string_view name) {
  if (name.ends_with(core::kUnfinishedMediaSuffix)) name.remove_suffix(core::kUnfinishedMediaSuffix.size());
  return name.starts_with("compact_") && name.ends_with(".mp4");
}

bool is_audio_name(std::string_view name) {
  if (name.ends_with(core::kUnfinishedMediaSuffix)) name.remove_suffix(core::kUnfinishedMediaSuffix.size());
  return audio::parse_audio_chunk_file_name(name).has_value();
}

bool written_earlier(const fs::directory_entry& file, fs::file_time_type written_before) {
  std::error_code ec;
  if (file.symlink_status(ec).type() != fs::file_type::regular) return false;
  const auto modified = file.last_write_time(ec);
  return !ec && modified < written_before;
}

std::vector<Leftover> list_leftover_recordings(const fs::path& media, fs::file_time_type written_before) {
  std::vector<Leftover> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(media, ec)) {
    std::error_code entry_ec;
    const std::string name = entry.path().filename().string();
    if (entry.symlink_status(entry_ec).type() == fs::file_type::directory) {
      // Compaction writes its chunks beside the snapshots, in the day folders.
      for (const auto& file : fs::directory_iterator(entry.path(), entry_ec)) {
        const std::string file_name = file.path().filename().string();
        if (is_compaction_name(file_name) && written_earlier(file, written_before)) {
          out.push_back({file.path(), name + "/" + file_name, Kind::kVideo});
        }
      }
      continue;
    }
    if (!written_earlier(entry, written_before)) continue;
    if (is_audio_name(name)) {
      out.push_back({entry.path(), name, Kind::kAudio});
    } else if (is_import_name(name)) {
      out.push_back({entry.path(), name, Kind::kVideo});
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    recording_sweep_log()->warn("recording sweep: cannot list {}: {}", media.string(), ec.message());
  }
  return out;
}

// The place a row's path names, as list_leftover_recordings writes places.
std::optional<std::string> row_place(std::string_view stored, const fs::path& data_dir) {
  fs::path path(stored);
  if (path.is_relative()) path = data_dir / path;
  auto place = place_in_media_folder(path);
  if (!place) return std::nullopt;
  return place->generic_string();
}

// What ffprobe makes of a chunk: whole with `seconds` of sound, or broken (an encoder killed
// before it wrote the index) or unknown (ffprobe could not run) with the reason.
struct Probe {
  enum class Verdict { kWhole, kBroken, kUnknown };
  Verdict verdict = Verdict::kUnknown;
  double seconds = 0;
  std::string why;
};

base::Task<Probe> probe_duration(fs::path ffprobe, fs::path file) {
  std::vector<std::string> args = {"-v", "error", "-protocol_whitelist", "file", "-select_streams", "a:0",
                                   "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
                                   "file:" + file.string()};
  auto running = run_media_tool(ffprobe.string(), std::move(args));
  auto output = co_await std::move(running);
  if (!output) co_return Probe{Probe::Verdict::kUnknown, 0, output.error().message};
  if (!output->status.success()) {
    co_return Probe{Probe::Verdict::kBroken, 0, output->err.empty() ? output->status.describe() : output->err.substr(0, 300)};
  }
  std::string text = output->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0)) {
    co_return Probe{Probe::Verdict::kBroken, 0, "no duration"};
  }
  co_return Probe{Probe::Verdict::kWhole, seconds, {}};
}

bool remove_file(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(path, ec)) return true;
  if (ec) recording_sweep_log()->warn("recording sweep: cannot remove {}: {}", path.string(), ec.message());
  return false;
}

// Whether the segment of `chunk` is still kept raw (a run killed while it stored a segment kept
// at an earlier stop): the receiver stores that copy again at this start, so recovering the
// chunk too would give the same audio two rows. Blocking; reads only kept files of the chunk's
// second (their names start with it).
bool kept_raw_as_well(const fs::path& media, const audio::AudioChunkName& chunk) {
  const std::string second = fmt::format("{:020}_", base::to_unix_seconds(chunk.captured));
  for (const fs::path& kept : audio::list_unencoded_segments(media)) {
    if (!kept.filename().string().starts_with(second)) continue;
    auto segment = audio::load_unencoded_segment(kept);
    if (segment && audio::device_text(segment->device) == chunk.device) return true;
  }
  return false;
}

// Gives a whole temporary chunk its own name (another one if a file took that name since).
std::optional<fs::path> move_into_place(const fs::path& temp) {
  std::string name = temp.filename().string();
  name.resize(name.size() - core::kUnfinishedMediaSuffix.size() - 4);  // without ".mp4" + suffix
  std::error_code ec;
  fs::path path = temp.parent_path() / (name + ".mp4");
  if (fs::exists(path, ec)) path = audio::unused_audio_chunk_path(temp.parent_path(), name);
  fs::rename(temp, path, ec);
  if (ec) {
    recording_sweep_log()->warn("recording sweep: cannot move {} into place: {}", temp.string(), ec.message());
    return std::nullopt;
  }
  return path;
}

}  // namespace

base::Task<base::Result<RecordingSweepOutcome>> sweep_leftover_recordings(std::shared_ptr<db::DatabaseManager> db,
                                                                          fs::path data_dir,
                                                                          fs::file_time_type written_before) {
  RecordingSweepOutcome outcome;
  const fs::path media = data_dir / vault::kMediaFolderName;
  auto listing = base::spawn_blocking([&media, written_before] { return list_leftover_recordings(media, written_before); });
  std::vector<Leftover> candidates = co_await std::move(listing);
  if (candidates.empty()) co_return outcome;

  std::unordered_set<std::string> named;
  auto scan = db::for_each_media_chunk_path(*db, [&named, &data_dir](std::string_view stored) {
    if (auto place = row_place(stored, data_dir)) named.insert(std::move(*place));
  });
  auto scanned = co_await std::move(scan);
  if (!scanned) co_return base::fail(std::move(scanned.error()));
  std::erase_if(candidates, [&named](const Leftover& c) { return named.contains(c.place); });
  if (candidates.empty()) co_return outcome;

  auto finding = base::spawn_blocking([] { return core::find_ffmpeg_path(); });
  const std::optional<fs::path> ffmpeg = co_await std::move(finding);
  for (const Leftover& leftover : candidates) {
    if (leftover.kind == Kind::kVideo) {
      auto removing = base::spawn_blocking([&leftover] { return remove_file(leftover.path); });
      if (co_await std::move(removing)) {
        ++outcome.video_removed;
        recording_sweep_log()->info("recording sweep: removed {}, an unfinished video an interrupted run left",
                                    leftover.path.string());
      }
      continue;
    }
    if (!ffmpeg) {
      // Without the tool nothing can tell a whole file from a broken one: both stay for a later start.
      recording_sweep_log()->error("recording sweep: ffmpeg not found; audio chunk {} without its row is kept as it is",
                                   leftover.path.string());
      continue;
    }
    auto probing = probe_duration(find_ffprobe_path(*ffmpeg), leftover.path);
    const Probe probe = co_await std::move(probing);
    if (probe.verdict == Probe::Verdict::kUnknown) {
      recording_sweep_log()->error("recording sweep: cannot check audio chunk {} without its row, kept as it is: {}",
                                   leftover.path.string(), probe.why);
      continue;
    }
    if (probe.verdict == Probe::Verdict::kBroken) {
      auto removing = base::spawn_blocking([&leftover] { return remove_file(leftover.path); });
      if (co_await std::move(removing)) {
        ++outcome.audio_removed;
        recording_sweep_log()->warn(
            "recording sweep: removed audio chunk {}, which an interrupted run left half-written; its audio is lost "
            "({})",
            leftover.path.string(), probe.why);
      }
      continue;
    }
    std::string name = leftover.path.filename().string();
    if (name.ends_with(core::kUnfinishedMediaSuffix)) name.resize(name.size() - core::kUnfinishedMediaSuffix.size());
    const auto chunk_name = audio::parse_audio_chunk_file_name(name);
    auto checking = base::spawn_blocking([&media, &chunk_name] { return chunk_name && kept_raw_as_well(media, *chunk_name); });
    if (co_await std::move(checking)) {
      auto removing = base::spawn_blocking([&leftover] { return remove_file(leftover.path); });
      if (co_await std::move(removing)) {
        ++outcome.audio_removed;
        recording_sweep_log()->info("recording sweep: removed audio chunk {}: its segment is still kept unencoded and "
                                    "is stored again from there",
                                    leftover.path.string());
      }
      continue;
    }
    std::optional<fs::path> path = leftover.path;
    if (leftover.path.filename().string().ends_with(core::kUnfinishedMediaSuffix)) {
      auto moving = base::spawn_blocking([&leftover] { return move_into_place(leftover.path); });
      path = co_await std::move(moving);
      if (!path) continue;
    }
    auto inserting =
        db::insert_audio_chunk(*db, path->string(), chunk_name ? std::optional(chunk_name->captured) : std::nullopt);
    auto inserted = co_await std::move(inserting);
    if (!inserted) {
      recording_sweep_log()->error("recording sweep: audio chunk {} is whole but its row failed: {}", path->string(),
                                   inserted.error().message);
      continue;
    }
    ++outcome.audio_recovered;
    recording_sweep_log()->info("recording sweep: recovered audio chunk {} ({:.1f}s) that an interrupted run left "
                                "without its row",
                                path->string(), probe.seconds);
  }
  recording_sweep_log()->info("recording sweep: {} audio chunks recovered, {} half-written audio chunks and {} "
                              "unfinished videos removed",
                              outcome.audio_recovered, outcome.audio_removed, outcome.video_removed);
  co_return outcome;
}

}  // namespace glimmerbox::engine::media
