#pragma once
// The row operations of audio chunks, transcriptions, video chunks, frames and sync marks, as
// the audio pipeline, the transcript handler, reconciliation, compaction, screen capture, the
// content endpoints and sync use them.
//
// - Captured writes build one WriteOp and go through the write queue (batched with the other
//   captured writes); they return once the queue has committed them.
// - insert_frame writes in its own immediate transaction.
// - Reads run on the read pool. A transcription still waiting in the write queue is not seen
//   by them, so the duplicate check cannot catch two near-identical texts queued together.
//
// Every function is a free function over a DatabaseManager that must outlive the returned task;
// all may be called from any task at once. Database errors are returned unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/write_op.h"

namespace glimmerbox::db {

class DatabaseManager;

// An audio chunk that has no transcription yet.
struct UntranscribedChunk {
  std::int64_t id = 0;
  std::string file_path;
  base::Timestamp timestamp{};

  static constexpr auto json_fields = std::make_tuple(base::json_field("id", &UntranscribedChunk::id),
                                                      base::json_field("file_path", &UntranscribedChunk::file_path),
                                                      base::json_field("timestamp", &UntranscribedChunk::timestamp));
  friend bool operator==(const UntranscribedChunk&, const UntranscribedChunk&) = default;
};

// An audio chunk joined with one of its transcriptions. A chunk with several transcriptions
// gives one row each; one without gives one row whose transcription fields are all absent.
struct AudioChunkRow {
  std::int64_t id = 0;  // chunk id
  std::string file_path;
  std::optional<std::string> transcription;
  std::optional<std::string> transcription_engine;
  std::optional<std::int64_t> offset_index;
  std::optional<std::string> device;
  std::optional<bool> is_input_device;
  base::Timestamp timestamp{};  // the transcription's, else the chunk's

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &AudioChunkRow::id), base::json_field("file_path", &AudioChunkRow::file_path),
      base::json_field("transcription", &AudioChunkRow::transcription),
      base::json_field("transcription_engine", &AudioChunkRow::transcription_engine),
      base::json_field("offset_index", &AudioChunkRow::offset_index),
      base::json_field("device", &AudioChunkRow::device),
      base::json_field("is_input_device", &AudioChunkRow::is_input_device),
      base::json_field("timestamp", &AudioChunkRow::timestamp));
  friend bool operator==(const AudioChunkRow&, const AudioChunkRow&) = default;
};

// ---- Transcription similarity (pure; thread-safe)

// Lower-cased text with everything but letters, digits (any script) and white space dropped,
// split at white space.
std::vector<std::string> normalize_words(std::string_view text);

// Whether b says the same as a, as two devices hearing one speaker transcribe it:
//   - both at most 3 words: the same words in the same order;
//   - else word sets overlapping by at least 85% (intersection over union);
//   - else the text with fewer words (a on a tie), if it has 4 words or more, has at least 85%
//     of its words (repeats counted) in the other text.
bool is_similar_transcription(std::string_view a, std::string_view b);

// `text` without the characters at either end that are not letters or digits (any script);
// bytes that are not UTF-8 count as such characters.
std::string_view trim_non_alphanumeric(std::string_view text);

// ---- Queue-backed writes

// A new audio chunk; absent timestamp: the time the queue writes it. Returns the chunk id.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_audio_chunk(DatabaseManager& db, std::string file_path,
                                                                        std::optional<base::Timestamp> timestamp);

// A new video chunk at 0.5 frames per second. Returns its id.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_video_chunk(DatabaseManager& db, std::string file_path,
                                                                        std::string device_name);
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_video_chunk_with_fps(DatabaseManager& db,
                                                                                 std::string file_path,
                                                                                 std::string device_name, double fps);

// A captured frame with its text and elements; the queue indexes them. Returns the frame id.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_snapshot_frame(DatabaseManager& db,
                                                                           WriteOp::InsertSnapshotFrame frame);

// Sets synced_at (RFC 3339 text) on the unsynced rows of `table` with these ids.
[[nodiscard]] base::Task<base::Result<void>> mark_synced(DatabaseManager& db, SyncMarkTable table,
                                                         std::string synced_at, std::vector<std::int64_t> ids);

// Stores the transcription of (part of) chunk `audio_chunk_id`, trimmed at both ends. Returns
// the new row id, or 0 when nothing was written: blank text, a similar text from any device in
// the last 45 seconds (logged at debug level), or the same text already on this chunk.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_audio_transcription(
    DatabaseManager& db, std::int64_t audio_chunk_id, std::string transcription, std::int64_t offset_index,
    std::string transcription_engine, AudioDevice device, std::optional<std::int64_t> speaker_id,
    std::optional<double> start_time, std::optional<double> end_time, std::optional<base::Timestamp> timestamp);

// The transcript handler's write: makes sure a chunk row for `file_path` exists and, unless
// the text is blank or a similar one was stored in the last 45 seconds, adds the
// transcription (as given, untrimmed). Returns the chunk id in every case.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_audio_chunk_and_transcription(
    DatabaseManager& db, std::string file_path, std::string transcription, std::int64_t offset_index,
    std::string transcription_engine, AudioDevice device, std::optional<std::int64_t> speaker_id,
    std::optional<double> start_time, std::optional<double> end_time, std::optional<base::Timestamp> timestamp);

// The same for a chunk that has no row yet (content added from outside, whose chunk has no
// file): a new chunk row and its transcription in one write, so a failure leaves neither.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_new_audio_chunk_and_transcription(
    DatabaseManager& db, std::string file_path, std::string transcription, std::int64_t offset_index,
    std::string transcription_engine, AudioDevice device, std::optional<std::int64_t> speaker_id,
    std::optional<double> start_time, std::optional<double> end_time, std::optional<base::Timestamp> timestamp);

// ---- Reads and direct writes

// The statement of that lookup (its plan is checked in tests).
std::string_view audio_chunk_by_path_sql();
// The id of the first chunk stored for `file_path`, if any.
[[nodiscard]] base::Task<base::Result<std::optional<std::int64_t>>> get_audio_chunk_id_by_path(DatabaseManager& db,
                                                                                              std::string file_path);

[[nodiscard]] base::Task<base::Result<bool>> audio_chunk_exists(DatabaseManager& db, std::int64_t id);

// Marks chunks as settled: heard, with nothing to transcribe (`reason`: "no speech", "empty
// transcript"). Their audio and rows stay as they are; reconciliation no longer selects them.
// Ids of chunks that do not exist are skipped. Answers how many were newly marked.
[[nodiscard]] base::Task<base::Result<std::uint64_t>> mark_audio_chunks_settled(DatabaseManager& db,
                                                                              std::vector<std::int64_t> ids,
                                                                              std::string reason);
// The same for the chunk stored for `file_path` (none stored: 0).
[[nodiscard]] base::Task<base::Result<std::uint64_t>> mark_audio_chunk_settled_by_path(DatabaseManager& db,
                                                                                     std::string file_path,
                                                                                     std::string reason);

// Chunks stored at or after `since` without any transcription and not settled, newest first,
// at most `limit`.
[[nodiscard]] base::Task<base::Result<std::vector<UntranscribedChunk>>> get_untranscribed_chunks(
    DatabaseManager& db, base::Timestamp since, std::uint32_t limit);

// Local chunks (not "cloud://") stored within [start, end], oldest chunk first, joined with
// their transcriptions. Chunks settled as "deleted" (speech the user deleted) are left out, here
// and in get_audio_chunks_by_ids: retranscribing them would bring that speech back.
[[nodiscard]] base::Task<base::Result<std::vector<AudioChunkRow>>> get_audio_chunks_in_range(DatabaseManager& db,
                                                                                            base::Timestamp start,
                                                                                            base::Timestamp end);

// The same rows for the chunks `ids` (a repeated id counts once), oldest chunk first. An empty
// list gives none. More ids than one statement can bind fail with SQLite's error.
[[nodiscard]] base::Task<base::Result<std::vector<AudioChunkRow>>> get_audio_chunks_by_ids(
    DatabaseManager& db, std::vector<std::int64_t> ids);

// Whether one of the 50 newest transcriptions of the last 45 seconds, from any device, is
// similar to `text` (is_similar_transcription).
[[nodiscard]] base::Task<base::Result<bool>> is_cross_device_duplicate(DatabaseManager& db, std::string text);

// A frame in the newest video chunk of `device_name`, at `offset_index` or else the one after
// the chunk's last frame (0 for an empty chunk); absent timestamp: now. Returns the frame id,
// or 0 without writing when the device has no video chunk.
[[nodiscard]] base::Task<base::Result<std::int64_t>> insert_frame(
    DatabaseManager& db, std::string device_name, std::optional<base::Timestamp> timestamp,
    std::optional<std::int64_t> offset_index, std::optional<std::string> browser_url,
    std::optional<std::string> app_name, std::optional<std::string> window_name, bool focused);

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::UntranscribedChunk>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioChunkRow>;
