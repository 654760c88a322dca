#pragma once
// The statements of snapshot compaction: which frames are still held as JPEG snapshots, how a
// frame whose snapshot is gone stops pointing at it, and how compacted frames are pointed at
// their video chunk.
//
// Selection and pointer clearing run as single statements on a pool connection, outside any
// transaction; repointing runs one immediate transaction per group. Every function may be
// called from any task; errors of the database layer are passed up unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::db {

class DatabaseManager;

// One frame still held as a snapshot.
struct CompactionCandidate {
  std::int64_t id = 0;
  std::string snapshot_path;
  std::string device_name;
  std::string timestamp;  // as stored: RFC 3339 text in UTC
  friend bool operator==(const CompactionCandidate&, const CompactionCandidate&) = default;
};

// The most candidates one selection returns.
inline constexpr std::int64_t kCompactionSelectLimit = 5000;

// Where a selection stopped: the sort key of the last row it returned. A pass that cannot
// compact some rows (their snapshots lie outside the data folder, say) goes on after them
// instead of being handed the same rows again.
struct CompactionCursor {
  std::string device_name;
  std::string timestamp;
  std::string snapshot_path;
  std::int64_t id = 0;
  friend bool operator==(const CompactionCursor&, const CompactionCursor&) = default;
};

// The cursor just past `row`.
CompactionCursor compaction_cursor_after(const CompactionCandidate& row);

// Frames with a snapshot path whose stored timestamp text sorts before `cutoff` (the stored
// text form), ordered by device name, timestamp, snapshot path and id, at most
// kCompactionSelectLimit; with `after`, only the rows that sort after it.
[[nodiscard]] base::Task<base::Result<std::vector<CompactionCandidate>>> select_compaction_candidates(
    DatabaseManager& db, std::string cutoff, std::optional<CompactionCursor> after = std::nullopt);

// The statement of select_compaction_candidates, with the cutoff as ?1 and, when `after`, the
// cursor's fields as ?2 to ?5.
std::string_view compaction_select_sql(bool after = false);

// The stored timestamp text of the newest frame (the greatest text, as frames store RFC 3339
// in UTC), or nothing without frames.
[[nodiscard]] base::Task<base::Result<std::optional<std::string>>> newest_frame_timestamp(DatabaseManager& db);

// The newest video chunk row of a device (the greatest id) whose file path holds `path_part`,
// and how many frames point into it.
struct DeviceChunk {
  std::string file_path;
  std::int64_t frames = 0;
  friend bool operator==(const DeviceChunk&, const DeviceChunk&) = default;
};
// Nothing when `device_name` has no such chunk.
[[nodiscard]] base::Task<base::Result<std::optional<DeviceChunk>>> newest_device_chunk(DatabaseManager& db,
                                                                                      std::string device_name,
                                                                                      std::string path_part);

// Calls `each` with every frame's snapshot path, one row at a time on the blocking pool (the
// paths are not collected: a database of weeks not yet compacted holds many). The first error
// of reading ends the scan.
[[nodiscard]] base::Task<base::Result<void>> for_each_snapshot_path(DatabaseManager& db,
                                                                   std::function<void(std::string_view)> each);

// The same for the file path of every audio chunk and every video chunk row.
[[nodiscard]] base::Task<base::Result<void>> for_each_media_chunk_path(DatabaseManager& db,
                                                                       std::function<void(std::string_view)> each);

// Sets snapshot_path to NULL for `ids`, in statements of at most 100 ids; the first failing
// statement's error (later groups are not tried).
[[nodiscard]] base::Task<base::Result<void>> clear_snapshot_paths(DatabaseManager& db,
                                                                  std::vector<std::int64_t> ids);

// One frame written into a chunk: its id and its 0-based position there.
struct ChunkPosition {
  std::int64_t frame_id = 0;
  std::int64_t offset_index = 0;
};

// Points the frames of `group` (at most 100) at chunk `video_chunk_id` with their offsets and
// clears their snapshot paths, in one immediate transaction, leaving alone any frame whose
// snapshot path was cleared meanwhile. Returns the number of frames changed. An error means
// the transaction was rolled back; the message says which step failed ("could not acquire
// write lock: ", "UPDATE failed for batch: ", "commit failed for batch: ").
[[nodiscard]] base::Task<base::Result<std::uint64_t>> repoint_frames_to_chunk(DatabaseManager& db,
                                                                             std::int64_t video_chunk_id,
                                                                             std::vector<ChunkPosition> group);

// The SQL of repoint_frames_to_chunk for `group`, with the offsets inlined as CASE branches
// (integers only, so nothing from outside reaches the text): "?1" is the chunk id and the
// frame ids follow as ?2, ?3, ...
std::string repoint_frames_sql(std::span<const ChunkPosition> group);

}  // namespace glimmerbox::db
