#include "glimmerbox/engine/media/snapshot_sweep.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/compaction_queries.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/engine/media/local_media_path.h"
#include "glimmerbox/screen/snapshot_writer.h"
#include "glimmerbox/vault/vault_state.h"

namespace glimmerbox::engine::media {
namespace {

namespace fs = std::filesystem;

auto snapshot_sweep_log() { return base::logger("glimmerbox_engine::snapshot_sweep"); }

// Far enough for any capture time, near enough that milliseconds fit a Timestamp (ns, 64 bit).
constexpr std::int64_t kLatestMillis = 9'000'000'000'000;

template <class T>
bool parse_digits(std::string_view text, T& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The capture time of a file `writer` could have written at `path`, or
// nothing when its name or folder differ in any way from what the writer makes.
std::optional<base::Timestamp> snapshot_time(const screen::SnapshotWriter& writer, const fs::path& path) {
  const std::string name = path.filename().string();
  if (!name.ends_with(".jpg")) return std::nullopt;
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
  const auto separator = stem.find("_m");
  if (separator == std::string_view::npos) return std::nullopt;
  std::int64_t millis = 0;
  std::uint32_t monitor = 0;
  if (!parse_digits(stem.substr(0, separator), millis) || millis > kLatestMillis ||
      !parse_digits(stem.substr(separator + 2), monitor)) {
    return std::nullopt;
  }
  const base::Timestamp captured{std::chrono::milliseconds(millis)};
  if (writer.path_for(captured, monitor) != path) return std::nullopt;
  return captured;
}

// Snapshot files that may be leftovers, by their place below the media folder.
using Candidates = std::unordered_map<std::string, fs::path>;

Candidates list_candidates(const fs::path& media, base::Timestamp newest_frame, fs::file_time_type written_before) {
  Candidates out;
  const screen::SnapshotWriter writer(media);
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(media, ec)) {
    std::error_code entry_ec;
    if (day.symlink_status(entry_ec).type() != fs::file_type::directory) continue;
    for (const auto& file : fs::directory_iterator(day.path(), entry_ec)) {
      std::error_code file_ec;
      if (file.symlink_status(file_ec).type() != fs::file_type::regular) continue;
      const auto captured = snapshot_time(writer, file.path());
      if (!captured || *captured >= newest_frame) continue;
      const auto modified = file.last_write_time(file_ec);
      if (file_ec || modified >= written_before) continue;
      out.emplace((day.path().filename() / file.path().filename()).generic_string(), file.path());
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    snapshot_sweep_log()->warn("snapshot sweep: cannot list {}: {}", media.string(), ec.message());
  }
  return out;
}

std::size_t remove_all(const Candidates& leftovers) {
  std::size_t removed = 0;
  for (const auto& [place, path] : leftovers) {
    std::error_code ec;
    if (fs::remove(path, ec)) {
      ++removed;
    } else if (ec) {
      snapshot_sweep_log()->warn("snapshot sweep: cannot remove {}: {}", path.string(), ec.message());
    }
  }
  return removed;
}

}  // namespace

base::Task<base::Result<std::size_t>> remove_orphan_snapshots(std::shared_ptr<db::DatabaseManager> db,
                                                              fs::path data_dir, fs::file_time_type written_before) {
  auto newest_task = db::newest_frame_timestamp(*db);
  auto newest_text = co_await std::move(newest_task);
  if (!newest_text) co_return base::fail(std::move(newest_text.error()));
  // Without frames no snapshot is older than the newest one.
  if (!*newest_text) co_return std::size_t{0};
  auto newest = base::parse_rfc3339(**newest_text);
  if (!newest) co_return base::fail(newest.error().prefixed("newest frame timestamp: "));

  const fs::path media = data_dir / vault::kMediaFolderName;
  const base::Timestamp newest_frame = *newest;
  auto listing = base::spawn_blocking(
      [&media, newest_frame, written_before] { return list_candidates(media, newest_frame, written_before); });
  Candidates candidates = co_await std::move(listing);

  if (!candidates.empty()) {
    // Relative paths are read against the data folder, as the media readers read them.
    auto scan = db::for_each_snapshot_path(*db, [&candidates, &data_dir](std::string_view stored) {
      fs::path path(stored);
      if (path.is_relative()) path = data_dir / path;
      if (auto place = place_in_media_folder(path)) candidates.erase(place->generic_string());
    });
    auto scanned = co_await std::move(scan);
    if (!scanned) co_return base::fail(std::move(scanned.error()));
  }
  auto removing = base::spawn_blocking([&candidates] { return remove_all(candidates); });
  const std::size_t removed = co_await std::move(removing);
  snapshot_sweep_log()->info("snapshot sweep: removed {} snapshot files that no frame names", removed);
  co_return removed;
}

}  // namespace glimmerbox::engine::media
