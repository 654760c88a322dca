// The queued writes besides the snapshot frame (audio chunks, transcriptions, video chunks,
// sync marks) and the dispatcher over all of them. None of these produce full-text rows: the
// triggers index transcriptions, and batches without a frame keep the triggers in place.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/db/write_queue.h"
#include "write_ops.h"

namespace glimmerbox::db {

namespace {

constexpr std::string_view kInsertAudioChunk = "INSERT INTO audio_chunks (file_path, timestamp) VALUES (?1, ?2)";

constexpr std::string_view kInsertTranscription =
    "INSERT OR IGNORE INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp, "
    "transcription_engine, device, is_input_device, speaker_id, start_time, end_time, text_length) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kInsertVideoChunk =
    "INSERT INTO video_chunks (file_path, device_name, fps) VALUES (?1, ?2, ?3)";

std::string_view mark_synced_sql(SyncMarkTable table) {
  switch (table) {
    case SyncMarkTable::Frames:
      return "UPDATE frames SET synced_at = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND synced_at IS NULL";
    case SyncMarkTable::AudioTranscriptions:
      return "UPDATE audio_transcriptions SET synced_at = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND "
             "synced_at IS NULL";
    case SyncMarkTable::AccessibilityFrames:
      return "UPDATE frames SET synced_at = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND "
             "text_source = 'accessibility' AND synced_at IS NULL";
    case SyncMarkTable::UiEvents:
      return "UPDATE ui_events SET synced_at = ?1 WHERE id IN (SELECT value FROM json_each(?2)) AND synced_at IS NULL";
  }
  return {};
}

// Runs a prepared-and-bound statement to its end.
base::Result<std::uint64_t> run(base::Result<Statement> statement) {
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->execute();
}

WriteResult inserted(std::int64_t id) { return WriteResult(WriteResult::Inserted{id, {}, std::nullopt}); }

// The execution time stands in for a missing timestamp (not the submission time).
std::string timestamp_text(const std::optional<base::Timestamp>& timestamp) {
  return base::format_rfc3339(timestamp.value_or(base::now_utc()));
}

base::Result<std::int64_t> insert_chunk(Connection& connection, std::string_view file_path,
                                        const std::string& timestamp) {
  auto done = run(connection.query(kInsertAudioChunk, file_path, timestamp));
  if (!done) return std::unexpected(std::move(done.error()));
  return connection.last_insert_rowid();
}

// The transcription row; 0 when the chunk holds the same text already.
template <class Op>
base::Result<std::int64_t> insert_transcription(Connection& connection, std::int64_t chunk_id, const Op& op,
                                                const std::string& timestamp) {
  auto changed = run(connection.query(kInsertTranscription, chunk_id, op.transcription, op.offset_index, timestamp,
                                      op.transcription_engine, op.device, op.is_input_device, op.speaker_id,
                                      op.start_time, op.end_time,
                                      static_cast<std::int64_t>(op.transcription.size())));
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 0 ? 0 : connection.last_insert_rowid();
}

base::Result<WriteResult> execute(Connection& connection, const WriteOp::InsertAudioChunk& op) {
  auto id = insert_chunk(connection, op.file_path, timestamp_text(op.timestamp));
  if (!id) return std::unexpected(std::move(id.error()));
  return inserted(*id);
}

base::Result<WriteResult> execute(Connection& connection, const WriteOp::InsertAudioTranscription& op) {
  auto id = insert_transcription(connection, op.audio_chunk_id, op, timestamp_text(op.timestamp));
  if (!id) return std::unexpected(std::move(id.error()));
  return inserted(*id);
}

base::Result<WriteResult> execute(Connection& connection, const WriteOp::InsertAudioChunkWithTranscription& op) {
  // One time for both rows.
  const std::string timestamp = timestamp_text(op.timestamp);
  const bool chunk_only = op.chunk_only || trim_white_space(op.transcription).empty();
  if (chunk_only && op.audio_chunk_id != 0) return inserted(op.audio_chunk_id);

  std::int64_t chunk_id = op.audio_chunk_id;
  if (chunk_id == 0) {
    auto id = insert_chunk(connection, op.file_path, timestamp);
    if (!id) return std::unexpected(std::move(id.error()));
    chunk_id = *id;
  }
  if (!chunk_only) {
    auto id = insert_transcription(connection, chunk_id, op, timestamp);
    if (!id) return std::unexpected(std::move(id.error()));
  }
  return inserted(chunk_id);
}

base::Result<WriteResult> execute(Connection& connection, const WriteOp::InsertSnapshotFrame& op) {
  return detail::insert_snapshot_frame(connection, op);
}

base::Result<WriteResult> execute(Connection& connection, const WriteOp::InsertVideoChunk& op) {
  auto done = run(connection.query(kInsertVideoChunk, op.file_path, op.device_name, op.fps));
  if (!done) return std::unexpected(std::move(done.error()));
  return inserted(connection.last_insert_rowid());
}

base::Result<WriteResult> execute(Connection& connection, const WriteOp::MarkSynced& op) {
  const std::string_view sql = mark_synced_sql(op.table);
  if (sql.empty()) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      "unknown sync mark table: " + std::to_string(static_cast<int>(op.table)));
  }
  std::string ids = "[";
  for (std::int64_t id : op.ids) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  auto done = run(connection.query(sql, op.synced_at, ids));
  if (!done) return std::unexpected(std::move(done.error()));
  return WriteResult(WriteResult::Updated{});
}

}  // namespace

base::Result<WriteResult> WriteQueue::execute_write(Connection& connection, const WriteOp& op) {
  return std::visit([&connection](const auto& variant) { return execute(connection, variant); }, op.value);
}

}  // namespace glimmerbox::db
