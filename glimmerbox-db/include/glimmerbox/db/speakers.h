#pragma once
// Speakers told apart by voice: identification from a voice embedding, and the administration
// the user does through the speaker endpoints (renaming, listing, merging, deleting, moving a
// chunk to another speaker and undoing that).
//
// A speaker's voice profile is a centroid (`speakers`.`centroid`, a running mean of its samples
// with `embedding_count`) and at most MAX_EMBEDDINGS_PER_SPEAKER stored samples
// (`speaker_embeddings`). Embeddings go to SQL as one blob of little-endian 32-bit floats and are
// compared there with vec_distance_cosine.
//
// Every function is a free function over a DatabaseManager that must outlive the returned task;
// all may be called from any task at once. Reads use the read pool; every write takes the write
// permit through its own immediate transaction, so a read-modify-write of one speaker (centroid
// and samples) is never interleaved with another. Database errors are returned unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/deletion.h"

namespace glimmerbox::db {

class DatabaseManager;

// A stored sample or centroid matches when its cosine distance is strictly below this.
inline constexpr double SPEAKER_MATCH_THRESHOLD = 0.55;
// Stored samples per speaker; later samples overwrite the one nearest the centroid.
inline constexpr std::uint32_t MAX_EMBEDDINGS_PER_SPEAKER = 10;
// The old centroid weighs at most this many samples in the running mean.
inline constexpr std::int64_t CENTROID_WEIGHT_CAP = 50;
// Distance bound (strict) of get_similar_speakers.
inline constexpr double SIMILAR_SPEAKER_THRESHOLD = 0.8;
// A speaker is absorbed by a reassignment when strictly more than this share of its stored
// samples match the target's.
inline constexpr double ABSORB_MATCH_RATIO = 0.5;

// The little-endian bytes of `embedding`, as bound to SQL. Pure.
std::vector<std::uint8_t> embedding_blob(const std::vector<float>& embedding);

// One transcript and the speaker it had before a reassignment; absent when it had none.
struct SpeakerOldAssignment {
  std::int64_t transcription_id = 0;
  std::optional<std::int64_t> old_speaker_id;
  static constexpr std::string_view api_schema_name = "SpeakerOldAssignment";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("transcription_id", &SpeakerOldAssignment::transcription_id),
                      base::json_field("old_speaker_id", &SpeakerOldAssignment::old_speaker_id));
  friend bool operator==(const SpeakerOldAssignment&, const SpeakerOldAssignment&) = default;
};

// What reassign_speaker did, with enough to undo it (old_assignments).
struct ReassignSpeakerResponse {
  std::int64_t new_speaker_id = 0;
  std::string new_speaker_name;
  std::uint64_t transcriptions_updated = 0;  // transcripts of the chunk only
  std::uint64_t embeddings_moved = 0;          // every voice sample moved, the chunk's own included
  // The samples of other speakers with similar voices moved to the new speaker (with
  // propagate_similar): what "found similar voices" counts; 0 when none was found.
  std::uint64_t similar_embeddings_moved = 0;
  std::vector<SpeakerOldAssignment> old_assignments;
  static constexpr std::string_view api_schema_name = "ReassignSpeakerResponse";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("new_speaker_id", &ReassignSpeakerResponse::new_speaker_id),
      base::json_field("new_speaker_name", &ReassignSpeakerResponse::new_speaker_name),
      base::json_field("transcriptions_updated", &ReassignSpeakerResponse::transcriptions_updated),
      base::json_field("embeddings_moved", &ReassignSpeakerResponse::embeddings_moved),
      base::json_field("similar_embeddings_moved", &ReassignSpeakerResponse::similar_embeddings_moved),
      base::json_field("old_assignments", &ReassignSpeakerResponse::old_assignments));
  friend bool operator==(const ReassignSpeakerResponse&, const ReassignSpeakerResponse&) = default;
};

// How much one speaker said on one kind of device in a time range.
struct SpeakerActivity {
  std::int64_t speaker_id = 0;
  std::string speaker_name;
  bool is_input_device = false;
  std::int64_t transcription_count = 0;

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("speaker_id", &SpeakerActivity::speaker_id),
                      base::json_field("speaker_name", &SpeakerActivity::speaker_name),
                      base::json_field("is_input_device", &SpeakerActivity::is_input_device),
                      base::json_field("transcription_count", &SpeakerActivity::transcription_count));
  friend bool operator==(const SpeakerActivity&, const SpeakerActivity&) = default;
};

// ---- Identification

// The speaker whose voice matches `embedding` (stored samples first, then centroids), with its
// centroid moved toward the sample and the sample stored; a new unnamed speaker when none
// matches. Failures of the profile update are logged and do not fail the call.
[[nodiscard]] base::Task<base::Result<Speaker>> get_or_create_speaker_by_embedding(DatabaseManager& db,
                                                                                  std::vector<float> embedding);
// The nearest stored sample within SPEAKER_MATCH_THRESHOLD, else the nearest centroid.
[[nodiscard]] base::Task<base::Result<std::optional<Speaker>>> get_speaker_from_embedding(
    DatabaseManager& db, std::vector<float> embedding);
// A new unnamed speaker with `embedding` as centroid and as its one stored sample.
[[nodiscard]] base::Task<base::Result<Speaker>> insert_speaker(DatabaseManager& db, std::vector<float> embedding);
// Folds `embedding` into the speaker's centroid (the old one weighing at most
// CENTROID_WEIGHT_CAP samples); a missing or malformed centroid is replaced by the sample.
[[nodiscard]] base::Task<base::Result<void>> update_speaker_centroid(DatabaseManager& db, std::int64_t speaker_id,
                                                                     std::vector<float> embedding);
// Stores the sample, or once the speaker has `max_embeddings` overwrites the stored sample
// nearest its centroid (nothing happens when it has no centroid).
[[nodiscard]] base::Task<base::Result<void>> add_embedding_to_speaker(DatabaseManager& db, std::int64_t speaker_id,
                                                                      std::vector<float> embedding,
                                                                      std::uint32_t max_embeddings);
// kNotFound "no rows returned by a query that expected to return at least one row" when missing.
[[nodiscard]] base::Task<base::Result<Speaker>> get_speaker_by_id(DatabaseManager& db, std::int64_t speaker_id);
// Returns `speaker_id`, also when no such speaker exists.
[[nodiscard]] base::Task<base::Result<std::int64_t>> update_speaker_name(DatabaseManager& db, std::int64_t speaker_id,
                                                                         std::string name);

// ---- Administration

// Returns `speaker_id`, also when no such speaker exists.
[[nodiscard]] base::Task<base::Result<std::int64_t>> update_speaker_metadata(DatabaseManager& db,
                                                                             std::int64_t speaker_id,
                                                                             std::string metadata);
// Sets one text member of the speaker's metadata object and keeps its other members (metadata
// that is missing or not a JSON object starts as {}). `key` is our own constant, not outside
// input. Returns `speaker_id`, also when no such speaker exists.
[[nodiscard]] base::Task<base::Result<std::int64_t>> set_speaker_metadata_text(DatabaseManager& db,
                                                                               std::int64_t speaker_id,
                                                                               std::string key, std::string value);
// Unnamed, non-hallucination speakers with local audio among their 3 latest transcripts, most
// talkative first; `metadata` carries "audio_samples". An empty `speaker_ids` means no filter.
[[nodiscard]] base::Task<base::Result<std::vector<Speaker>>> get_unnamed_speakers(
    DatabaseManager& db, std::uint32_t limit, std::uint32_t offset, std::optional<std::vector<std::int64_t>> speaker_ids);
// Named speakers whose name starts with `name_prefix` (ASCII case ignored; taken literally, %
// and _ included), one per name under its smallest id.
[[nodiscard]] base::Task<base::Result<std::vector<Speaker>>> search_speakers(DatabaseManager& db,
                                                                             std::string name_prefix);
// Speakers with a stored sample within SIMILAR_SPEAKER_THRESHOLD of one of `speaker_id`'s.
[[nodiscard]] base::Task<base::Result<std::vector<Speaker>>> get_similar_speakers(DatabaseManager& db,
                                                                                  std::int64_t speaker_id,
                                                                                  std::uint32_t limit);
[[nodiscard]] base::Task<base::Result<void>> mark_speaker_as_hallucination(DatabaseManager& db,
                                                                           std::int64_t speaker_id);
// Moves every transcript and sample of `merge_id` to `keep_id` and deletes `merge_id`.
// kInvalidInput "cannot merge a speaker into itself" when the two are equal.
[[nodiscard]] base::Task<base::Result<void>> merge_speakers(DatabaseManager& db, std::int64_t keep_id,
                                                            std::int64_t merge_id);
// One row per transcript of the speaker on local audio, by start time.
[[nodiscard]] base::Task<base::Result<std::vector<AudioChunksResponse>>> get_audio_chunks_for_speaker(
    DatabaseManager& db, std::int64_t speaker_id);
// Deletes the speaker's transcripts, samples and row. Audio chunks and their files stay. The
// transcripts removed reach the deletion feed with their chunks and starts.
[[nodiscard]] base::Task<base::Result<void>> delete_speaker(DatabaseManager& db, std::int64_t speaker_id);
// Moves the transcripts of one chunk to the speaker named `new_speaker_name` (created when
// none has that name), optionally absorbing speakers whose samples mostly match the target's.
// The old speaker is deleted once no sample and no transcript refers to it.
[[nodiscard]] base::Task<base::Result<ReassignSpeakerResponse>> reassign_speaker(DatabaseManager& db,
                                                                                std::int64_t audio_chunk_id,
                                                                                std::string new_speaker_name,
                                                                                bool propagate_similar);
// Puts each transcript back to its old speaker (recreated, unnamed, under its old id when gone;
// NULL when it had none). Returns the number of transcripts restored.
[[nodiscard]] base::Task<base::Result<std::uint64_t>> undo_speaker_reassign(
    DatabaseManager& db, std::vector<SpeakerOldAssignment> assignments);
// Transcript counts per speaker and device kind between `start` and `end` (inclusive).
[[nodiscard]] base::Task<base::Result<std::vector<SpeakerActivity>>> get_speakers_in_time_range(
    DatabaseManager& db, base::Timestamp start, base::Timestamp end);
// The unnamed input-device speaker with the most transcripts, at least `min_transcriptions`.
[[nodiscard]] base::Task<base::Result<std::optional<std::int64_t>>> find_unnamed_input_speaker(
    DatabaseManager& db, std::uint32_t min_transcriptions);

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::SpeakerOldAssignment>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::ReassignSpeakerResponse>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::SpeakerActivity>;
