#include "glimmerbox/db/compaction_queries.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"

namespace glimmerbox::db {

using base::Result;

namespace {

constexpr std::size_t kIdsPerStatement = 100;

// "+timestamp" keeps the planner off the timestamp index: nearly every frame lies before the
// cutoff, so that index walks the whole table (seconds of reading on a database of months, on
// every pass), while the partial index of snapshot frames holds only what still awaits
// compaction. The order is that index's own (device, time, path, then the row id), so a pass
// reads no more rows than it returns, and going on after a cursor is a search in the same
// index. Snapshots the cloud archive moved away ("cloud://" paths) have no local file left to
// compact.
constexpr std::string_view kSelectSql =
    "SELECT id, snapshot_path, device_name, timestamp\n"
    "    FROM frames\n"
    "    WHERE snapshot_path IS NOT NULL AND snapshot_path NOT LIKE 'cloud://%'\n"
    "      AND +timestamp < ?1\n"
    "    ORDER BY device_name, timestamp, snapshot_path, id\n"
    "    LIMIT 5000";
constexpr std::string_view kSelectAfterSql =
    "SELECT id, snapshot_path, device_name, timestamp\n"
    "    FROM frames\n"
    "    WHERE snapshot_path IS NOT NULL AND snapshot_path NOT LIKE 'cloud://%'\n"
    "      AND +timestamp < ?1\n"
    "      AND (device_name, timestamp, snapshot_path, id) > (?2, ?3, ?4, ?5)\n"
    "    ORDER BY device_name, timestamp, snapshot_path, id\n"
    "    LIMIT 5000";

std::string placeholders(std::size_t count, int first) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += fmt::format("?{}", first + static_cast<int>(i));
  }
  return out;
}

}  // namespace

std::string_view compaction_select_sql(bool after) { return after ? kSelectAfterSql : kSelectSql; }

CompactionCursor compaction_cursor_after(const CompactionCandidate& row) {
  return CompactionCursor{row.device_name, row.timestamp, row.snapshot_path, row.id};
}

base::Task<Result<std::vector<CompactionCandidate>>> select_compaction_candidates(
    DatabaseManager& db, std::string cutoff, std::optional<CompactionCursor> after) {
  auto task = db.read_pool->run([cutoff = std::move(cutoff),
                                 after = std::move(after)](Connection& c) -> Result<std::vector<CompactionCandidate>> {
    auto statement = after ? c.query(kSelectAfterSql, cutoff, after->device_name, after->timestamp,
                                     after->snapshot_path, after->id)
                           : c.query(kSelectSql, cutoff);
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_all([](const Row& r) -> Result<CompactionCandidate> {
      CompactionCandidate candidate;
      auto id = r.get<std::int64_t>("id");
      auto path = r.get<std::string>("snapshot_path");
      auto device = r.get<std::string>("device_name");
      auto timestamp = r.get<std::string>("timestamp");
      if (!id) return base::fail(id.error());
      if (!path) return base::fail(path.error());
      if (!device) return base::fail(device.error());
      if (!timestamp) return base::fail(timestamp.error());
      return CompactionCandidate{*id, std::move(*path), std::move(*device), std::move(*timestamp)};
    });
  });
  co_return co_await std::move(task);
}

base::Task<Result<std::optional<std::string>>> newest_frame_timestamp(DatabaseManager& db) {
  auto task = db.read_pool->run([](Connection& c) -> Result<std::optional<std::string>> {
    auto statement = c.query("SELECT MAX(timestamp) AS newest FROM frames");
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_one([](const Row& r) { return r.get<std::optional<std::string>>("newest"); });
  });
  co_return co_await std::move(task);
}

base::Task<Result<std::optional<DeviceChunk>>> newest_device_chunk(DatabaseManager& db, std::string device_name,
                                                                   std::string path_part) {
  auto task = db.read_pool->run([device = std::move(device_name),
                                 part = std::move(path_part)](Connection& c) -> Result<std::optional<DeviceChunk>> {
    // From the newest row back to the first of the device: the rows of a day are few, and the
    // frames are counted through their chunk index.
    auto statement = c.query(
        "SELECT v.file_path, (SELECT COUNT(*) FROM frames f WHERE f.video_chunk_id = v.id) AS frames "
        "FROM video_chunks v WHERE v.device_name = ?1 AND instr(v.file_path, ?2) > 0 ORDER BY v.id DESC LIMIT 1",
        device, part);
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_optional([](const Row& r) -> Result<DeviceChunk> {
      auto path = r.get<std::string>("file_path");
      if (!path) return base::fail(std::move(path.error()));
      auto frames = r.get<std::int64_t>("frames");
      if (!frames) return base::fail(std::move(frames.error()));
      return DeviceChunk{std::move(*path), *frames};
    });
  });
  co_return co_await std::move(task);
}

namespace {

// Calls `each` with the text of the one column of every row of `sql`, on the read pool.
base::Task<Result<void>> for_each_path(DatabaseManager& db, const char* sql, std::function<void(std::string_view)> each) {
  auto task = db.read_pool->run([sql, each = std::move(each)](Connection& c) -> Result<void> {
    auto statement = c.query(sql);
    if (!statement) return base::fail(std::move(statement.error()));
    for (;;) {
      auto more = statement->step();
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) return {};
      auto path = statement->row().get<std::string>(0);
      if (!path) return base::fail(std::move(path.error()));
      each(*path);
    }
  });
  co_return co_await std::move(task);
}

}  // namespace

base::Task<Result<void>> for_each_snapshot_path(DatabaseManager& db, std::function<void(std::string_view)> each) {
  return for_each_path(db, "SELECT snapshot_path FROM frames WHERE snapshot_path IS NOT NULL", std::move(each));
}

base::Task<Result<void>> for_each_media_chunk_path(DatabaseManager& db, std::function<void(std::string_view)> each) {
  return for_each_path(db,
                       "SELECT file_path FROM audio_chunks WHERE file_path IS NOT NULL "
                       "UNION ALL SELECT file_path FROM video_chunks WHERE file_path IS NOT NULL",
                       std::move(each));
}

base::Task<Result<void>> clear_snapshot_paths(DatabaseManager& db, std::vector<std::int64_t> ids) {
  auto task = db.write_pool->run([ids = std::move(ids)](Connection& c) -> Result<void> {
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
      const std::size_t n = std::min(kIdsPerStatement, ids.size() - start);
      auto statement =
          c.prepare_uncached(fmt::format("UPDATE frames SET snapshot_path = NULL WHERE id IN ({})", placeholders(n, 1)));
      if (!statement) return base::fail(std::move(statement.error()));
      for (std::size_t i = 0; i < n; ++i) statement->bind(static_cast<int>(i) + 1, ids[start + i]);
      auto done = statement->execute();
      if (!done) return base::fail(std::move(done.error()));
    }
    return {};
  });
  co_return co_await std::move(task);
}

std::string repoint_frames_sql(std::span<const ChunkPosition> group) {
  std::string cases;
  for (const auto& p : group) {
    if (!cases.empty()) cases += ' ';
    cases += fmt::format("WHEN {} THEN {}", p.frame_id, p.offset_index);
  }
  return fmt::format(
      "UPDATE frames SET video_chunk_id = ?1, offset_index = CASE id {} ELSE offset_index END, snapshot_path = NULL "
      "WHERE id IN ({}) AND snapshot_path IS NOT NULL",
      cases, placeholders(group.size(), 2));
}

base::Task<Result<std::uint64_t>> repoint_frames_to_chunk(DatabaseManager& db, std::int64_t video_chunk_id,
                                                          std::vector<ChunkPosition> group) {
  auto begin = begin_immediate_with_retry(db.write_semaphore, db.write_pool);
  auto tx = co_await std::move(begin);
  if (!tx) co_return base::fail(tx.error().prefixed("could not acquire write lock: "));
  const std::string sql = repoint_frames_sql(group);
  auto update = tx->run([&sql, &group, video_chunk_id](Connection& c) -> Result<std::uint64_t> {
    auto statement = c.prepare_uncached(sql);
    if (!statement) return base::fail(std::move(statement.error()));
    statement->bind(1, video_chunk_id);
    for (std::size_t i = 0; i < group.size(); ++i) statement->bind(static_cast<int>(i) + 2, group[i].frame_id);
    return statement->execute();
  });
  auto changed = co_await std::move(update);
  // Dropping the guard on the error path rolls the transaction back.
  if (!changed) co_return base::fail(changed.error().prefixed("UPDATE failed for batch: "));
  auto commit = tx->commit();
  auto committed = co_await std::move(commit);
  if (!committed) co_return base::fail(committed.error().prefixed("commit failed for batch: "));
  co_return *changed;
}

}  // namespace glimmerbox::db
