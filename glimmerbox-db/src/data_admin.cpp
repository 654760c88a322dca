// Data administration by machine and by archive state: deleting one machine's rows, counting
// stored rows per machine, and the archive's selections and marks.
//
// Rows imported by sync carry the machine_id of the machine they came from; rows recorded here
// have none. The selections and marks are single statements on the read pool (its connections
// can write) and rely on SQLite's busy wait; only the machine delete takes the write permit.

#include <map>
#include <string>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/deletion.h"
#include "statement_helpers.h"
#include "immediate_write.h"

namespace glimmerbox::db {

namespace {

// Runs the deletes in dependency order: OCR text and elements before their frames, frames
// before their chunks, transcripts before theirs. Chunks are tested with NOT EXISTS over their
// own rows: snapshot frames have a NULL video_chunk_id, and one NULL in a
// "NOT IN (SELECT video_chunk_id ...)" list would keep every chunk.
base::Result<DeleteByMachineResult> delete_machine_rows(Connection& c, const std::string& machine_id) {
  DeleteByMachineResult out;
  // The device's records stay in the cloud: their sync ids keep the next download from
  // importing them again.
  for (std::string_view select :
       {"SELECT sync_id FROM frames WHERE machine_id = ?1",
        "SELECT sync_id FROM ocr_text WHERE frame_id IN (SELECT id FROM frames WHERE machine_id = ?1)",
        "SELECT sync_id FROM audio_transcriptions WHERE audio_chunk_id IN "
        "(SELECT id FROM audio_chunks WHERE machine_id = ?1)",
        "SELECT sync_id FROM ui_events WHERE machine_id = ?1"}) {
    if (auto r = detail::remember_deleted_sync_ids(c, select, machine_id); !r) return std::unexpected(std::move(r.error()));
  }
  // What the caches of the engine may hold of it, read before anything goes.
  if (auto r = detail::note_deleted_frames(c, "SELECT id, timestamp FROM frames WHERE machine_id = ?1",
                                           machine_id);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = detail::note_deleted_transcriptions(
          c,
          "SELECT audio_chunk_id, start_time, timestamp FROM audio_transcriptions WHERE audio_chunk_id IN "
          "(SELECT id FROM audio_chunks WHERE machine_id = ?1)",
          machine_id);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto ocr = detail::run_statement(c, "DELETE FROM ocr_text WHERE frame_id IN (SELECT id FROM frames WHERE machine_id = ?1)",
                     machine_id);
  if (!ocr) return std::unexpected(std::move(ocr.error()));
  out.ocr_deleted = *ocr;
  auto elements = detail::run_statement(c, "DELETE FROM elements WHERE frame_id IN (SELECT id FROM frames WHERE machine_id = ?1)",
                          machine_id);
  if (!elements) return std::unexpected(std::move(elements.error()));

  auto frames = detail::run_statement(c, "DELETE FROM frames WHERE machine_id = ?1", machine_id);
  if (!frames) return std::unexpected(std::move(frames.error()));
  out.frames_deleted = *frames;

  auto video = detail::run_statement(c,
                       "DELETE FROM video_chunks WHERE machine_id = ?1 "
                       "AND NOT EXISTS (SELECT 1 FROM frames WHERE frames.video_chunk_id = video_chunks.id)",
                       machine_id);
  if (!video) return std::unexpected(std::move(video.error()));
  out.video_chunks_deleted = *video;

  auto transcriptions = detail::run_statement(
      c, "DELETE FROM audio_transcriptions WHERE audio_chunk_id IN (SELECT id FROM audio_chunks WHERE machine_id = ?1)",
      machine_id);
  if (!transcriptions) return std::unexpected(std::move(transcriptions.error()));
  out.audio_transcriptions_deleted = *transcriptions;

  auto audio = detail::run_statement(c,
                       "DELETE FROM audio_chunks WHERE machine_id = ?1 AND NOT EXISTS "
                       "(SELECT 1 FROM audio_transcriptions t WHERE t.audio_chunk_id = audio_chunks.id)",
                       machine_id);
  if (!audio) return std::unexpected(std::move(audio.error()));
  out.audio_chunks_deleted = *audio;

  auto ui_events = detail::run_statement(c, "DELETE FROM ui_events WHERE machine_id = ?1", machine_id);
  if (!ui_events) return std::unexpected(std::move(ui_events.error()));
  out.ui_events_deleted = *ui_events;
  return out;
}

// Counts per machine of one table: (machine_id, COUNT(*)) rows.
base::Result<std::vector<std::pair<std::string, std::int64_t>>> counts_by_machine(Connection& c,
                                                                                  std::string_view sql) {
  auto statement = c.query(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->fetch_all([](const Row& row) -> base::Result<std::pair<std::string, std::int64_t>> {
    auto machine = row.get<std::string>(0);
    if (!machine) return std::unexpected(std::move(machine.error()));
    auto count = row.get<std::int64_t>(1);
    if (!count) return std::unexpected(std::move(count.error()));
    return std::pair{std::move(*machine), *count};
  });
}

base::Result<std::string> text_column(const Row& row, std::string_view column) { return row.get<std::string>(column); }

}  // namespace

base::Task<base::Result<DeleteByMachineResult>> delete_by_machine_id(DatabaseManager& db, std::string machine_id) {
  // Set once the statements have all succeeded: a failure after that is the COMMIT's.
  bool rows_deleted = false;
  auto task = detail::write_in_immediate_tx(db, [&](Connection& c) {
    auto out = delete_machine_rows(c, machine_id);
    rows_deleted = out.has_value();
    return out;
  });
  auto out = co_await std::move(task);
  auto log = base::logger("glimmerbox_db::db");
  if (!out) {
    if (rows_deleted) log->error("failed to commit delete_by_machine_id transaction: {}", out.error().message);
    co_return out;
  }
  log->debug(
      "delete_by_machine_id({}) committed: frames={}, ocr={}, audio_transcriptions={}, audio_chunks={}, "
      "video_chunks={}, ui_events={}",
      machine_id, out->frames_deleted, out->ocr_deleted, out->audio_transcriptions_deleted, out->audio_chunks_deleted,
      out->video_chunks_deleted, out->ui_events_deleted);
  co_return out;
}

base::Task<base::Result<std::vector<DeviceStorageEntry>>> get_device_storage(DatabaseManager& db) {
  auto task = db.read_pool->run([](Connection& c) -> base::Result<std::vector<DeviceStorageEntry>> {
    std::map<std::string, DeviceStorageEntry> by_machine;
    auto frames =
        counts_by_machine(c, "SELECT machine_id, COUNT(*) FROM frames WHERE machine_id IS NOT NULL GROUP BY machine_id");
    if (!frames) return std::unexpected(std::move(frames.error()));
    for (auto& [machine, count] : *frames) {
      DeviceStorageEntry& entry = by_machine[machine];
      entry.machine_id = machine;
      entry.frames = count;
    }
    auto audio = counts_by_machine(
        c, "SELECT machine_id, COUNT(*) FROM audio_chunks WHERE machine_id IS NOT NULL GROUP BY machine_id");
    if (!audio) return std::unexpected(std::move(audio.error()));
    for (auto& [machine, count] : *audio) {
      DeviceStorageEntry& entry = by_machine[machine];
      entry.machine_id = machine;
      entry.audio_chunks = count;
    }
    std::vector<DeviceStorageEntry> out;
    out.reserve(by_machine.size());
    for (auto& [machine, entry] : by_machine) out.push_back(std::move(entry));
    return out;
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::vector<UnarchivedVideoChunk>>> get_unarchived_video_chunks(DatabaseManager& db,
                                                                                       std::string cutoff,
                                                                                       std::int64_t limit) {
  auto task = db.read_pool->run(
      [cutoff = std::move(cutoff), limit](Connection& c) -> base::Result<std::vector<UnarchivedVideoChunk>> {
        // Only chunks whose every frame is before the cutoff qualify (a chunk may still be
        // growing), so the frames are not filtered by time before grouping: a WHERE on the
        // frame time would hide the late frames from the HAVING test.
        auto statement = c.query(
            "SELECT vc.id, vc.file_path, MIN(f.timestamp) AS min_ts FROM video_chunks vc "
            "JOIN frames f ON f.video_chunk_id = vc.id "
            "WHERE vc.cloud_blob_id IS NULL AND vc.file_path NOT LIKE 'cloud://%' "
            "GROUP BY vc.id HAVING MAX(f.timestamp) < ?1 ORDER BY min_ts ASC LIMIT ?2",
            cutoff, limit);
        if (!statement) return std::unexpected(std::move(statement.error()));
        return statement->fetch_all([](const Row& row) -> base::Result<UnarchivedVideoChunk> {
          UnarchivedVideoChunk out;
          auto id = row.get<std::int64_t>("id");
          if (!id) return std::unexpected(std::move(id.error()));
          out.id = *id;
          auto path = text_column(row, "file_path");
          if (!path) return std::unexpected(std::move(path.error()));
          out.file_path = std::move(*path);
          auto min_ts = text_column(row, "min_ts");
          if (!min_ts) return std::unexpected(std::move(min_ts.error()));
          out.min_ts = std::move(*min_ts);
          return out;
        });
      });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::vector<UnarchivedSnapshot>>> get_unarchived_snapshots(DatabaseManager& db,
                                                                                 std::string cutoff,
                                                                                 std::int64_t limit) {
  auto task = db.read_pool->run(
      [cutoff = std::move(cutoff), limit](Connection& c) -> base::Result<std::vector<UnarchivedSnapshot>> {
        auto statement = c.query(
            "SELECT id, snapshot_path, timestamp FROM frames "
            "WHERE snapshot_path IS NOT NULL AND cloud_blob_id IS NULL AND snapshot_path NOT LIKE 'cloud://%' "
            "AND timestamp < ?1 "
            "ORDER BY timestamp ASC LIMIT ?2",
            cutoff, limit);
        if (!statement) return std::unexpected(std::move(statement.error()));
        return statement->fetch_all([](const Row& row) -> base::Result<UnarchivedSnapshot> {
          UnarchivedSnapshot out;
          auto id = row.get<std::int64_t>("id");
          if (!id) return std::unexpected(std::move(id.error()));
          out.id = *id;
          auto path = text_column(row, "snapshot_path");
          if (!path) return std::unexpected(std::move(path.error()));
          out.snapshot_path = std::move(*path);
          auto timestamp = text_column(row, "timestamp");
          if (!timestamp) return std::unexpected(std::move(timestamp.error()));
          out.timestamp = std::move(*timestamp);
          return out;
        });
      });
  co_return co_await std::move(task);
}

namespace {

base::Task<base::Result<bool>> set_cloud_blob(DatabaseManager& db, std::string_view sql, std::int64_t id,
                                              std::string expected_path, std::string cloud_blob_id) {
  auto task = db.read_pool->run([sql, id, path = std::move(expected_path),
                                 blob = std::move(cloud_blob_id)](Connection& c) -> base::Result<bool> {
    auto changed = detail::run_statement(c, sql, blob, id, path);
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed == 1;
  });
  co_return co_await std::move(task);
}

}  // namespace

base::Task<base::Result<bool>> mark_video_chunk_archived(DatabaseManager& db, std::int64_t id, std::string file_path,
                                                         std::string cloud_blob_id) {
  return set_cloud_blob(db,
                        "UPDATE video_chunks SET cloud_blob_id = ?1, file_path = 'cloud://' || ?1 "
                        "WHERE id = ?2 AND file_path = ?3 AND cloud_blob_id IS NULL",
                        id, std::move(file_path), std::move(cloud_blob_id));
}

base::Task<base::Result<bool>> mark_frame_archived(DatabaseManager& db, std::int64_t id, std::string snapshot_path,
                                                   std::string cloud_blob_id) {
  return set_cloud_blob(db,
                        "UPDATE frames SET cloud_blob_id = ?1, snapshot_path = 'cloud://' || ?1 "
                        "WHERE id = ?2 AND snapshot_path = ?3 AND cloud_blob_id IS NULL",
                        id, std::move(snapshot_path), std::move(cloud_blob_id));
}

}  // namespace glimmerbox::db
