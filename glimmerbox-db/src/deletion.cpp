// Deleting recorded rows: a time range, audio chunks, a chunk's transcripts, a meeting.
//
// The range delete reads its candidates first and then deletes in dependency order (OCR text
// and elements before their frames, frames before their chunks, transcripts before theirs), all
// on the one transaction's connection. The same statements serve the user's delete of a range
// and the archive's clean-up; a DeleteScope says which rows each may take. Rules that keep the
// chunk clean-up from losing recordings outside the scope, and deleted speech from coming back:
//
//  - A chunk is removed only when this delete emptied it: it had a frame (or transcript) in
//    scope and none out of it. The ids are chosen before anything is deleted. A video chunk
//    with no frame yet (the one being recorded) is kept.
//  - An audio chunk of the user's range that has no transcript yet is kept but marked settled
//    ("deleted"): reconciliation would otherwise transcribe it and store the deleted speech
//    again.
//  - Imported rows the user deletes leave their sync ids behind (sync_deleted_records), so the
//    next download of the same cloud window skips them.

// The file lists name every local media file that the deleted rows leave unused, so that the
// caller can remove them once the transaction has committed: the snapshots of deleted frames and
// the files of emptied video and audio chunks, archived or not. Never a "cloud://" path (there
// is no local file), and never a file that a row still in the database names (a snapshot shared
// with a frame outside the range, a file that another chunk row also points at): that check runs
// after the deletes, on the same connection, so it sees exactly the rows that stay.

#include "glimmerbox/db/deletion.h"

#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/text_position.h"
#include "statement_helpers.h"
#include "immediate_write.h"

namespace glimmerbox::db {

namespace {

constexpr std::string_view kLogTarget = "glimmerbox_db::db";

// Which rows one deletion removes: SQL conditions over ?1 and ?2 (a user's range, or the
// archive's cutoff as ?2), each on its own table, unqualified, so that they also read right
// inside a subquery over that table.
struct DeleteScope {
  std::string_view frames;
  std::string_view transcriptions;
  std::string_view ui_events;
  // Mark settled ("deleted") the audio chunks stored in [?1, ?2] that have no transcript at
  // all (still awaiting transcription): the next reconciliation pass would otherwise transcribe
  // the deleted speech and store it again. They are not removed: a chunk awaiting
  // transcription is never taken by a range delete.
  bool settle_untranscribed_audio = false;
  // Record the sync ids of the imported rows, so that no download brings them back.
  bool remember_sync_ids = false;
};

constexpr DeleteScope kUserRange{"timestamp BETWEEN ?1 AND ?2", "timestamp BETWEEN ?1 AND ?2",
                                 "timestamp BETWEEN ?1 AND ?2", true, true};

// What the archive may remove locally: rows recorded here (imported ones carry a sync id) from
// before the cutoff (exclusive, as the uploaded metadata windows are), and of frames only those
// whose media the archive uploaded, or that have no media. Audio that was never transcribed had
// nothing uploaded and stays.
constexpr DeleteScope kArchived{
    "timestamp < ?2 AND sync_id IS NULL AND (cloud_blob_id IS NOT NULL OR (snapshot_path IS NULL AND "
    "(video_chunk_id IS NULL OR video_chunk_id IN (SELECT id FROM video_chunks WHERE cloud_blob_id IS NOT NULL))))",
    "timestamp < ?2 AND sync_id IS NULL", "timestamp < ?2 AND sync_id IS NULL", false, false};

std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// Video chunks with a frame in scope and none out of it. "None out of it" is NOT EXISTS over
// the chunk's own frames, never "id NOT IN (SELECT video_chunk_id ...)": snapshot frames have a
// NULL chunk id, and one NULL in a NOT IN list makes the test never true.
std::string emptied_video_chunks(const DeleteScope& s) {
  return sql({"SELECT id, file_path FROM video_chunks WHERE id IN (SELECT video_chunk_id FROM frames WHERE ", s.frames,
              ") AND NOT EXISTS (SELECT 1 FROM frames f WHERE f.video_chunk_id = video_chunks.id "
              "AND f.id NOT IN (SELECT id FROM frames WHERE ",
              s.frames, "))"});
}

constexpr std::string_view kSettleUntranscribedAudio =
    "INSERT OR IGNORE INTO audio_chunks_settled (audio_chunk_id, reason, settled_at) "
    "SELECT id, 'deleted', ?3 FROM audio_chunks WHERE timestamp BETWEEN ?1 AND ?2 "
    "AND NOT EXISTS (SELECT 1 FROM audio_transcriptions t WHERE t.audio_chunk_id = audio_chunks.id)";

// Audio chunks whose transcripts are all in scope.
std::string emptied_audio_chunks(const DeleteScope& s) {
  return sql({"SELECT id, file_path FROM audio_chunks WHERE id IN (SELECT audio_chunk_id FROM audio_transcriptions "
              "WHERE ",
              s.transcriptions, ") AND NOT EXISTS (SELECT 1 FROM audio_transcriptions t WHERE t.audio_chunk_id = audio_chunks.id "
              "AND t.id NOT IN (SELECT id FROM audio_transcriptions WHERE ",
              s.transcriptions, "))"});
}

// The paths of the JSON array ?1 that no remaining row names, in array order. NOT IN over a
// column without NULLs (they are filtered out) is evaluated with one temporary index, so a large
// delete costs one pass over the table, not one per path.
constexpr std::string_view kUnusedSnapshotPaths =
    "SELECT value FROM json_each(?1) "
    "WHERE value NOT IN (SELECT snapshot_path FROM frames WHERE snapshot_path IS NOT NULL) ORDER BY key";
constexpr std::string_view kUnusedVideoPaths =
    "SELECT value FROM json_each(?1) "
    "WHERE value NOT IN (SELECT file_path FROM video_chunks WHERE file_path IS NOT NULL) ORDER BY key";
constexpr std::string_view kUnusedAudioPaths =
    "SELECT value FROM json_each(?1) "
    "WHERE value NOT IN (SELECT file_path FROM audio_chunks WHERE file_path IS NOT NULL) ORDER BY key";

// The chunk deletes take the ids chosen above as one JSON array (?1). The NOT EXISTS keeps a
// chunk that still has rows, which cannot happen inside the transaction but costs nothing.
constexpr std::string_view kDeleteEmptiedVideoChunks =
    "DELETE FROM video_chunks WHERE id IN (SELECT value FROM json_each(?1)) "
    "AND NOT EXISTS (SELECT 1 FROM frames WHERE frames.video_chunk_id = video_chunks.id)";
constexpr std::string_view kDeleteEmptiedAudioChunks =
    "DELETE FROM audio_chunks WHERE id IN (SELECT value FROM json_each(?1)) "
    "AND NOT EXISTS (SELECT 1 FROM audio_transcriptions t WHERE t.audio_chunk_id = audio_chunks.id)";

// A chunk chosen for clean-up: its id and its file.
struct ChunkCandidate {
  std::int64_t id = 0;
  std::string file_path;
};

base::Result<std::vector<ChunkCandidate>> emptied_chunks(Connection& c, const std::string& select,
                                                         const std::string& start, const std::string& end) {
  auto statement = c.query(select, start, end);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->fetch_all([](const Row& row) -> base::Result<ChunkCandidate> {
    ChunkCandidate out;
    auto id = row.get<std::int64_t>("id");
    if (!id) return std::unexpected(std::move(id.error()));
    out.id = *id;
    auto path = row.get<std::string>("file_path");
    if (!path) return std::unexpected(std::move(path.error()));
    out.file_path = std::move(*path);
    return out;
  });
}

// The ids as a JSON array for json_each(): "[1,2,3]".
std::string id_array(const std::vector<ChunkCandidate>& chunks) {
  std::string out = "[";
  for (const ChunkCandidate& chunk : chunks) {
    if (out.size() > 1) out += ',';
    out += std::to_string(chunk.id);
  }
  out += ']';
  return out;
}

bool is_cloud_path(std::string_view path) { return path.starts_with("cloud://"); }

// The local paths among `paths`, each once, in first-seen order.
std::vector<std::string> local_paths(std::vector<std::string> paths) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& path : paths) {
    if (path.empty() || is_cloud_path(path) || !seen.insert(path).second) continue;
    out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> chunk_paths(const std::vector<ChunkCandidate>& chunks) {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const ChunkCandidate& chunk : chunks) out.push_back(chunk.file_path);
  return local_paths(std::move(out));
}

// The paths no remaining row names (see kUnused*Paths); runs after the deletes.
base::Result<std::vector<std::string>> unused_paths(Connection& c, std::string_view sql,
                                                    const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::string>{};
  auto statement = c.query(sql, nlohmann::json(paths).dump());
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->fetch_all([](const Row& row) { return row.get<std::string>(0); });
}

base::Result<DeleteTimeRangeResult> delete_range_rows(Connection& c, const DeleteScope& scope,
                                                      const std::string& start, const std::string& end) {
  DeleteTimeRangeResult out;
  const std::string frames_in_scope = sql({"SELECT id FROM frames WHERE ", scope.frames});

  auto video = emptied_chunks(c, emptied_video_chunks(scope), start, end);
  if (!video) return std::unexpected(std::move(video.error()));

  auto snapshots = c.query(sql({"SELECT snapshot_path FROM frames WHERE snapshot_path IS NOT NULL AND ", scope.frames}),
                           start, end);
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  auto snapshot_paths = snapshots->fetch_all([](const Row& row) { return row.get<std::string>(0); });
  if (!snapshot_paths) return std::unexpected(std::move(snapshot_paths.error()));

  auto audio = emptied_chunks(c, emptied_audio_chunks(scope), start, end);
  if (!audio) return std::unexpected(std::move(audio.error()));

  // What the caches of the engine may hold of it, read before anything goes.
  if (auto r = detail::note_deleted_frames(c, sql({"SELECT id, timestamp FROM frames WHERE ", scope.frames}),
                                           start, end);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = detail::note_deleted_transcriptions(
          c, sql({"SELECT audio_chunk_id, start_time, timestamp FROM audio_transcriptions WHERE ", scope.transcriptions}),
          start, end);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  DeletedRecords files;
  for (const ChunkCandidate& chunk : *video) files.video_files.push_back(chunk.file_path);
  c.note_deleted(std::move(files));

  if (scope.settle_untranscribed_audio) {
    auto settled = detail::run_statement(c, kSettleUntranscribedAudio, start, end, base::format_rfc3339(base::now_utc()));
    if (!settled) return std::unexpected(std::move(settled.error()));
  }
  if (scope.remember_sync_ids) {
    for (const std::string& select :
         {sql({"SELECT sync_id FROM frames WHERE ", scope.frames}),
          sql({"SELECT sync_id FROM ocr_text WHERE frame_id IN (", frames_in_scope, ")"}),
          sql({"SELECT sync_id FROM audio_transcriptions WHERE ", scope.transcriptions}),
          sql({"SELECT sync_id FROM ui_events WHERE ", scope.ui_events})}) {
      if (auto r = detail::remember_deleted_sync_ids(c, select, start, end); !r) return std::unexpected(std::move(r.error()));
    }
  }

  auto ocr = detail::run_statement(c, sql({"DELETE FROM ocr_text WHERE frame_id IN (", frames_in_scope, ")"}), start, end);
  if (!ocr) return std::unexpected(std::move(ocr.error()));
  out.ocr_deleted = *ocr;
  auto elements =
      detail::run_statement(c, sql({"DELETE FROM elements WHERE frame_id IN (", frames_in_scope, ")"}), start, end);
  if (!elements) return std::unexpected(std::move(elements.error()));

  auto frames = detail::run_statement(c, sql({"DELETE FROM frames WHERE ", scope.frames}), start, end);
  if (!frames) return std::unexpected(std::move(frames.error()));
  out.frames_deleted = *frames;

  auto video_chunks = detail::run_statement(c, kDeleteEmptiedVideoChunks, id_array(*video));
  if (!video_chunks) return std::unexpected(std::move(video_chunks.error()));
  out.video_chunks_deleted = *video_chunks;

  auto transcriptions =
      detail::run_statement(c, sql({"DELETE FROM audio_transcriptions WHERE ", scope.transcriptions}), start, end);
  if (!transcriptions) return std::unexpected(std::move(transcriptions.error()));
  out.audio_transcriptions_deleted = *transcriptions;

  auto audio_chunks = detail::run_statement(c, kDeleteEmptiedAudioChunks, id_array(*audio));
  if (!audio_chunks) return std::unexpected(std::move(audio_chunks.error()));
  out.audio_chunks_deleted = *audio_chunks;

  out.accessibility_deleted = 0;

  auto ui_events = detail::run_statement(c, sql({"DELETE FROM ui_events WHERE ", scope.ui_events}), start, end);
  if (!ui_events) return std::unexpected(std::move(ui_events.error()));
  out.ui_events_deleted = *ui_events;

  // Only now is it known which files no row needs any more.
  auto video_files = unused_paths(c, kUnusedVideoPaths, chunk_paths(*video));
  if (!video_files) return std::unexpected(std::move(video_files.error()));
  out.video_files = std::move(*video_files);
  auto snapshot_files = unused_paths(c, kUnusedSnapshotPaths, local_paths(std::move(*snapshot_paths)));
  if (!snapshot_files) return std::unexpected(std::move(snapshot_files.error()));
  out.snapshot_files = std::move(*snapshot_files);
  auto audio_files = unused_paths(c, kUnusedAudioPaths, chunk_paths(*audio));
  if (!audio_files) return std::unexpected(std::move(audio_files.error()));
  out.audio_files = std::move(*audio_files);
  return out;
}

// Runs one scoped delete in one immediate transaction; `what` names it in the log lines.
base::Task<base::Result<DeleteTimeRangeResult>> delete_in_scope(DatabaseManager& db, const DeleteScope& scope,
                                                                std::string from, std::string to,
                                                                std::string_view what) {
  // Set once the statements have all succeeded: a failure after that is the COMMIT's.
  bool rows_deleted = false;
  auto task = detail::write_in_immediate_tx(db, [&](Connection& c) {
    auto out = delete_range_rows(c, scope, from, to);
    rows_deleted = out.has_value();
    return out;
  });
  auto out = co_await std::move(task);
  auto log = base::logger(std::string(kLogTarget));
  if (!out) {
    if (rows_deleted) log->error("failed to commit {} transaction: {}", what, out.error().message);
    co_return out;
  }
  log->debug(
      "{} committed: frames={}, ocr={}, audio_transcriptions={}, audio_chunks={}, video_chunks={}, "
      "accessibility={}, ui_events={}",
      what, out->frames_deleted, out->ocr_deleted, out->audio_transcriptions_deleted, out->audio_chunks_deleted,
      out->video_chunks_deleted, out->accessibility_deleted, out->ui_events_deleted);
  co_return out;
}

}  // namespace

base::Task<base::Result<DeleteTimeRangeResult>> delete_time_range(DatabaseManager& db, base::Timestamp start,
                                                                  base::Timestamp end) {
  // Bound in the stored text form, so BETWEEN compares like with like.
  auto deleting = delete_in_scope(db, kUserRange, base::format_rfc3339(start), base::format_rfc3339(end),
                                  "delete_time_range");
  co_return co_await std::move(deleting);
}

base::Task<base::Result<DeleteTimeRangeResult>> delete_archived_before(DatabaseManager& db, base::Timestamp cutoff) {
  auto deleting = delete_in_scope(db, kArchived, std::string(), base::format_rfc3339(cutoff), "delete_archived_before");
  co_return co_await std::move(deleting);
}

base::Task<base::Result<void>> delete_audio_chunk(DatabaseManager& db, std::vector<std::int64_t> ids) {
  if (ids.empty()) co_return base::Result<void>();
  auto task = detail::write_in_immediate_tx(db, [&ids](Connection& c) -> base::Result<void> {
    for (const std::int64_t id : ids) {
      // What the caches of the engine may hold of it, read before it goes.
      if (auto noted = detail::note_deleted_transcriptions(
              c, "SELECT audio_chunk_id, start_time, timestamp FROM audio_transcriptions WHERE audio_chunk_id = ?1", id);
          !noted) {
        return std::unexpected(std::move(noted.error()));
      }
      auto transcripts = detail::run_statement(c, "DELETE FROM audio_transcriptions WHERE audio_chunk_id = ?1", id);
      if (!transcripts) return std::unexpected(std::move(transcripts.error()));
      auto chunk = detail::run_statement(c, "DELETE FROM audio_chunks WHERE id = ?1", id);
      if (!chunk) return std::unexpected(std::move(chunk.error()));
    }
    return {};
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<void>> replace_audio_transcription(DatabaseManager& db, std::int64_t audio_chunk_id,
                                                           std::string transcription, std::string transcription_engine,
                                                           std::string device, bool is_input_device,
                                                           base::Timestamp timestamp,
                                                           std::optional<double> duration_secs,
                                                           std::optional<std::int64_t> speaker_id) {
  const std::string text(trim_white_space(transcription));
  if (text.empty()) co_return base::Result<void>();
  const std::string at = base::format_rfc3339(timestamp);
  auto task = detail::write_in_immediate_tx(db, [&](Connection& c) -> base::Result<void> {
    // The old rows go first, so the new one cannot collide with them on the one-text-per-chunk
    // unique index.
    auto removed = detail::run_statement(c, "DELETE FROM audio_transcriptions WHERE audio_chunk_id = ?1", audio_chunk_id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    auto inserted = detail::run_statement(c,
                            "INSERT INTO audio_transcriptions (audio_chunk_id, transcription, text_length, "
                            "offset_index, timestamp, transcription_engine, device, is_input_device, start_time, "
                            "end_time, speaker_id) VALUES (?1, ?2, ?3, 0, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                            audio_chunk_id, text, static_cast<std::int64_t>(text.size()), at, transcription_engine,
                            device, is_input_device, 0.0, duration_secs.value_or(0.0), speaker_id);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
  co_return co_await std::move(task);
}

base::Task<base::Result<std::uint64_t>> delete_meeting(DatabaseManager& db, std::int64_t id) {
  auto task = detail::write_in_immediate_tx(
      db, [id](Connection& c) { return detail::run_statement(c, "DELETE FROM meetings WHERE id = ?1", id); });
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
