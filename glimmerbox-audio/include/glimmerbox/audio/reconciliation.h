#pragma once
// Reconciliation of untranscribed audio: one pass first retries the pending-transcription files
// of earlier stores that failed, then takes the chunks of the last 24 hours that still have no
// transcription (newest 50), groups neighbouring chunks of one device into batches, decodes and
// joins each batch's audio oldest first, transcribes it in one call, finds its speaker, and
// stores the text on the batch's oldest chunk while the others are merged away.
//
// Only one pass runs in the process at a time: a pass that finds another running answers 0 at
// once. A pass never fails; failures are logged and the pass goes on, and three database errors
// in a row stop it before its next batch.
//
// What a pass does not do, on purpose: it never deletes audio because the engine returned no
// text (the chunks are marked settled instead, so no later pass sends them again), it deletes a chunk as an
// orphan only when its file is really missing, and it decodes or deletes only files inside the
// data folder (never `cloud://` paths).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "glimmerbox/audio/transcribe_samples.h"
#include "glimmerbox/audio/transcription_event.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/audio_rows.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::audio {

struct SegmentationManager;

struct ReconciliationContext {
  std::shared_ptr<db::DatabaseManager> db;
  TranscribeSamples transcribe;  // null when transcription is disabled: the pass does nothing
  std::string engine_name;      // display name of the loaded engine, stored with the rows
  std::uint64_t max_batch_secs = 600;
  std::shared_ptr<const TranscriptionCallback> callback;  // may be null
  std::shared_ptr<SegmentationManager> segmentation;      // null: batches have no speaker
  std::filesystem::path data_dir;                         // holds the chunks and pending files
  bool use_pii_removal = false;  // transcripts are redacted before they are kept or stored
};

// The default maximum batch length: 200 s for remote engines (Deepgram, OpenAI-compatible),
// whose uploads are limited, 600 s for the others.
[[nodiscard]] constexpr std::uint64_t default_max_batch_secs(bool remote_engine) { return remote_engine ? 200 : 600; }

// Answers how many chunks were stored (primary and merged). `context` must outlive the task.
[[nodiscard]] base::Task<std::uint64_t> reconcile_untranscribed_chunks(const ReconciliationContext& context);

// Consecutive chunks of one device join the last batch while it holds fewer than max_secs / 30
// chunks and the chunk is less than 61 whole seconds from the batch's last one. Indices into
// `chunks`, in their order.
[[nodiscard]] std::vector<std::vector<std::size_t>> group_chunks_into_batches(
    const std::vector<db::UntranscribedChunk>& chunks, std::uint64_t max_secs);

struct ChunkDevice {
  std::string name;
  bool is_input = false;
};

// The device of a chunk file named "<device text>_<YYYY-MM-DD_HH-MM-SS>.mp4": the stem cut
// before the first "_2", input when it says "(input)", the suffixes and outer blanks removed;
// "unknown" for a path without a stem.
[[nodiscard]] ChunkDevice device_from_chunk_path(const std::filesystem::path& path);

}  // namespace glimmerbox::audio
