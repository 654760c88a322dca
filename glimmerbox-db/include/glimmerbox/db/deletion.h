#pragma once
// Removing recorded rows, and the administration of data by machine and by archive state.
//
// The database never removes media files: delete_time_range() returns the paths whose files the
// caller should remove once the call has succeeded, and delete_by_machine_id() leaves media
// alone. What each delete removed reaches the engine's caches through the database's
// DeletionFeed when its transaction commits, before the call returns (deletion_feed.h). Every multi-statement operation here runs in one immediate transaction
// (begin_immediate_with_retry), so all of its statements take effect or none does; the
// selections and the archive marks are single statements on the read pool. Database errors are
// returned unchanged; nothing retries.
//
// Every function is a free function over a DatabaseManager that must outlive the returned task;
// all may be called from any task at once.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::db {

class DatabaseManager;

// A frame a delete removed: its id and its time as stored.
struct DeletedFrame {
  std::int64_t id = 0;
  std::string timestamp;
  friend bool operator==(const DeletedFrame&, const DeletedFrame&) = default;
};

// A transcription a delete removed, named as the caches of the engine hold it: its chunk and
// its start within the chunk (absent for a transcript of the whole chunk).
struct DeletedTranscription {
  std::int64_t audio_chunk_id = 0;
  std::optional<double> start_time;
  std::string timestamp;  // as stored
  friend bool operator==(const DeletedTranscription&, const DeletedTranscription&) = default;
};

// What one committed transaction deleted, for whoever keeps copies of stored data in memory or
// on disk (the engine's caches), so that none serves it after the delete. The database's
// DeletionFeed (deletion_feed.h) hands it to them; nobody builds it but this library. Every row
// a statement deleted is in `tables` (and, for frames, in `frames`), whatever the statement;
// what an operation read of the rows before deleting them (a frame's time, a transcription's
// chunk and start, a chunk's file) is added by the operation. Plain value.
struct DeletedRecords {
  std::vector<DeletedFrame> frames;                  // a frame seen only by its delete has no timestamp
  std::vector<DeletedTranscription> transcriptions;  // as the deleting operation read them
  std::vector<std::string> video_files;              // the files of the video chunk rows removed, as stored
  std::vector<std::string> tables;                   // every table rows were deleted from, sorted, once each

  [[nodiscard]] bool empty() const {
    return frames.empty() && transcriptions.empty() && video_files.empty() && tables.empty();
  }
  friend bool operator==(const DeletedRecords&, const DeletedRecords&) = default;
};

// What a range delete removed, and the media files left for the caller to remove. Each counter
// is the changed-row count of its own statement (rows removed by cascades and triggers are not
// counted). Plain value.
struct DeleteTimeRangeResult {
  std::uint64_t frames_deleted = 0;
  std::uint64_t ocr_deleted = 0;
  std::uint64_t audio_transcriptions_deleted = 0;
  std::uint64_t audio_chunks_deleted = 0;
  std::uint64_t video_chunks_deleted = 0;
  std::uint64_t accessibility_deleted = 0;  // always 0: no table holds it any more
  std::uint64_t ui_events_deleted = 0;
  // The local media files (never "cloud://" paths) that the deleted rows leave unused, each
  // once, for the caller to remove after the call has succeeded. A file that a remaining row
  // still names is never listed.
  std::vector<std::string> video_files;     // files of the video chunks this delete emptied
  std::vector<std::string> snapshot_files;  // snapshots of the deleted frames
  std::vector<std::string> audio_files;     // files of the audio chunks whose transcripts all lay in the range

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frames_deleted", &DeleteTimeRangeResult::frames_deleted),
      base::json_field("ocr_deleted", &DeleteTimeRangeResult::ocr_deleted),
      base::json_field("audio_transcriptions_deleted", &DeleteTimeRangeResult::audio_transcriptions_deleted),
      base::json_field("audio_chunks_deleted", &DeleteTimeRangeResult::audio_chunks_deleted),
      base::json_field("video_chunks_deleted", &DeleteTimeRangeResult::video_chunks_deleted),
      base::json_field("accessibility_deleted", &DeleteTimeRangeResult::accessibility_deleted),
      base::json_field("ui_events_deleted", &DeleteTimeRangeResult::ui_events_deleted),
      base::json_field("video_files", &DeleteTimeRangeResult::video_files),
      base::json_field("snapshot_files", &DeleteTimeRangeResult::snapshot_files),
      base::json_field("audio_files", &DeleteTimeRangeResult::audio_files));
  friend bool operator==(const DeleteTimeRangeResult&, const DeleteTimeRangeResult&) = default;
};

// Row counters of a delete of one machine's data. Plain value.
struct DeleteByMachineResult {
  std::uint64_t frames_deleted = 0;
  std::uint64_t ocr_deleted = 0;
  std::uint64_t audio_transcriptions_deleted = 0;
  std::uint64_t audio_chunks_deleted = 0;
  std::uint64_t video_chunks_deleted = 0;
  std::uint64_t ui_events_deleted = 0;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frames_deleted", &DeleteByMachineResult::frames_deleted),
      base::json_field("ocr_deleted", &DeleteByMachineResult::ocr_deleted),
      base::json_field("audio_transcriptions_deleted", &DeleteByMachineResult::audio_transcriptions_deleted),
      base::json_field("audio_chunks_deleted", &DeleteByMachineResult::audio_chunks_deleted),
      base::json_field("video_chunks_deleted", &DeleteByMachineResult::video_chunks_deleted),
      base::json_field("ui_events_deleted", &DeleteByMachineResult::ui_events_deleted));
  friend bool operator==(const DeleteByMachineResult&, const DeleteByMachineResult&) = default;
};

// Stored data of one other machine (rows imported by sync). Plain value.
struct DeviceStorageEntry {
  std::string machine_id;
  std::int64_t frames = 0;        // rows of `frames`
  std::int64_t audio_chunks = 0;  // rows of `audio_chunks`

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("machine_id", &DeviceStorageEntry::machine_id),
                      base::json_field("frames", &DeviceStorageEntry::frames),
                      base::json_field("audio_chunks", &DeviceStorageEntry::audio_chunks));
  friend bool operator==(const DeviceStorageEntry&, const DeviceStorageEntry&) = default;
};

// A video chunk not yet uploaded by the archive. Plain value.
struct UnarchivedVideoChunk {
  std::int64_t id = 0;
  std::string file_path;
  std::string min_ts;  // earliest timestamp of its frames, as stored
  friend bool operator==(const UnarchivedVideoChunk&, const UnarchivedVideoChunk&) = default;
};

// A snapshot frame not yet uploaded by the archive. Plain value.
struct UnarchivedSnapshot {
  std::int64_t id = 0;  // frames.id
  std::string snapshot_path;
  std::string timestamp;  // as stored
  friend bool operator==(const UnarchivedSnapshot&, const UnarchivedSnapshot&) = default;
};

// ---- Deletion of recorded data

// Deletes every frame (with its OCR text and elements), transcript and UI event whose timestamp
// lies in [start, end] (both included, compared as the stored RFC 3339 text), and the video and
// audio chunks that this delete leaves without any frame or transcript. Chunks that had nothing
// in the range (a video chunk still being recorded, audio still awaiting transcription) are
// kept; audio chunks of the range without any transcript are marked settled ("deleted"), so
// that reconciliation does not transcribe the deleted speech again.
// Imported rows leave their sync ids in sync_deleted_records, so no download imports them
// again. The file lists name the local media of the deleted rows, archived or not, once no
// remaining row needs it. Start after end matches nothing.
[[nodiscard]] base::Task<base::Result<DeleteTimeRangeResult>> delete_time_range(DatabaseManager& db,
                                                                                base::Timestamp start,
                                                                                base::Timestamp end);

// The archive's clean-up: deletes what the archive has in the cloud from before `cutoff`
// (exclusive: the uploaded metadata windows end before it), as delete_time_range() does, but
// only rows recorded on this machine (rows imported from other devices stay) and, of frames,
// only those whose snapshot or video chunk was uploaded, or that have no media file. A frame
// whose media upload failed stays with its file, to be tried again. Transcripts go with the
// chunks they empty; audio never transcribed stays.
[[nodiscard]] base::Task<base::Result<DeleteTimeRangeResult>> delete_archived_before(DatabaseManager& db,
                                                                                     base::Timestamp cutoff);

// Deletes the chunks `ids` with their transcripts, in list order, all or nothing. An empty list
// opens no transaction; unknown or repeated ids delete nothing and are not an error.
[[nodiscard]] base::Task<base::Result<void>> delete_audio_chunk(DatabaseManager& db, std::vector<std::int64_t> ids);

// Replaces every transcript of chunk `audio_chunk_id` with one row holding `transcription`
// trimmed of Unicode white space, covering the chunk from 0 s to `duration_secs` (0.0 when
// absent), offset_index 0. Blank text changes nothing and succeeds.
[[nodiscard]] base::Task<base::Result<void>> replace_audio_transcription(
    DatabaseManager& db, std::int64_t audio_chunk_id, std::string transcription, std::string transcription_engine,
    std::string device, bool is_input_device, base::Timestamp timestamp, std::optional<double> duration_secs,
    std::optional<std::int64_t> speaker_id);

// Deletes the meeting; returns the number of rows deleted (0 for an unknown id).
[[nodiscard]] base::Task<base::Result<std::uint64_t>> delete_meeting(DatabaseManager& db, std::int64_t id);

// ---- Administration by machine and archive state

// Deletes the frames (with OCR text and elements), UI events and audio chunks (with their
// transcripts, chosen through the chunk's machine) recorded on `machine_id`, and its video
// chunks left without frames. Media files are not touched.
[[nodiscard]] base::Task<base::Result<DeleteByMachineResult>> delete_by_machine_id(DatabaseManager& db,
                                                                                  std::string machine_id);

// Frame and audio-chunk counts of every machine that has imported rows, ordered by machine id.
// Rows recorded here have no machine id and are not counted.
[[nodiscard]] base::Task<base::Result<std::vector<DeviceStorageEntry>>> get_device_storage(DatabaseManager& db);

// Video chunks without a cloud copy whose frames all lie before `cutoff` (stored RFC 3339 text),
// earliest first, at most `limit` (a negative limit means no limit, as in SQLite). Chunks whose
// path is already a cloud:// placeholder (imported from another device) are not listed.
[[nodiscard]] base::Task<base::Result<std::vector<UnarchivedVideoChunk>>> get_unarchived_video_chunks(
    DatabaseManager& db, std::string cutoff, std::int64_t limit);

// Snapshot frames without a cloud copy taken before `cutoff`, earliest first, at most `limit`.
[[nodiscard]] base::Task<base::Result<std::vector<UnarchivedSnapshot>>> get_unarchived_snapshots(DatabaseManager& db,
                                                                                               std::string cutoff,
                                                                                               std::int64_t limit);

// Records the cloud copy of a video chunk or snapshot frame and repoints its path to
// "cloud://<cloud_blob_id>", only while the row still names `file_path` and has no copy yet.
// True when the row was changed: only then may the caller remove the local file.
[[nodiscard]] base::Task<base::Result<bool>> mark_video_chunk_archived(DatabaseManager& db, std::int64_t id,
                                                                       std::string file_path,
                                                                       std::string cloud_blob_id);
[[nodiscard]] base::Task<base::Result<bool>> mark_frame_archived(DatabaseManager& db, std::int64_t id,
                                                                 std::string snapshot_path, std::string cloud_blob_id);

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::DeleteTimeRangeResult>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::DeleteByMachineResult>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::DeviceStorageEntry>;
