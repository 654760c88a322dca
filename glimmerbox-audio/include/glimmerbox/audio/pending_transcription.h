#pragma once
// A reconciled group's transcript waiting to be stored, kept as one small JSON file so that a
// failed store is retried by the next reconciliation pass without transcribing again:
//
//   <data>/pending-transcriptions/chunk-<audio_chunk_id>.json
//
// One compact object, members in declaration order; the timestamp in UTC with "Z" and a
// fraction only when it is not zero. Reading takes members in any order, skips unknown ones,
// and fails on a missing ("missing field `x`", the first in declaration order) or duplicate
// member. Only the reconciliation (one pass at a time) touches the folder, so no lock is taken.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::audio {

struct PendingTranscription {
  std::int64_t audio_chunk_id = 0;  // the group's primary chunk; names the file
  std::string transcription;        // as the engine returned it
  std::string engine;               // display name of the engine
  std::string device;
  bool is_input = false;
  base::Timestamp timestamp{};  // capture time of the primary chunk
  double duration_secs = 0;
  std::optional<std::int64_t> speaker_id;
  std::vector<std::int64_t> secondary_chunk_ids;  // merged into the primary once stored
  std::string file_path;                          // the primary chunk's audio file

  [[nodiscard]] std::string serialize() const;
  [[nodiscard]] static base::Result<PendingTranscription> deserialize(std::string_view json);

  friend bool operator==(const PendingTranscription&, const PendingTranscription&) = default;
};

// <data_dir>/pending-transcriptions, created when missing (a failure to create it is left to
// the write that follows).
std::filesystem::path pending_transcriptions_dir(const std::filesystem::path& data_dir);

// Writes (or replaces) the group's file in place.
[[nodiscard]] base::Result<void> write_pending_transcription(const std::filesystem::path& data_dir,
                                                             const PendingTranscription& pending);

// Deletes the chunk's file; a missing file or any failure is ignored.
void remove_pending_transcription(const std::filesystem::path& data_dir, std::int64_t audio_chunk_id);

}  // namespace glimmerbox::audio
