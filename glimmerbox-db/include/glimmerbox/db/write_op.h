#pragma once
// The writes that go through the write queue, and what each reports back.
//
// Capture, audio, compaction and sync code build one WriteOp per row (or per frame with its
// text and elements) and submit it; the queue's batch runner executes it inside its batch
// transaction and answers with a WriteResult. A snapshot frame hands its full-text rows back
// instead of writing them, because during a frame batch the insert triggers of `frames_fts` and
// `elements_fts` are out of the way and the runner indexes the whole batch at once.
//
// Plain values; copy or move them between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::db {

// Which rows a sync mark applies to. The values are the wire values of the sync side.
enum class SyncMarkTable : std::uint8_t {
  Frames = 0,               // every frame in the range
  AudioTranscriptions = 1,  // every transcription in the range
  AccessibilityFrames = 2,  // frames whose text came from the accessibility tree only
  UiEvents = 3,
};

// One queued write. The caller owns it; execution only reads it.
// Date-times are stored as RFC 3339 text in UTC; absent optionals are stored as NULL.
struct WriteOp {
  // One audio file.
  struct InsertAudioChunk {
    std::string file_path;
    std::optional<base::Timestamp> timestamp;  // absent: the time the write is executed
  };

  // One transcript of (part of) an existing audio chunk. A text the chunk already holds is
  // ignored (the result id is then 0).
  struct InsertAudioTranscription {
    std::int64_t audio_chunk_id = 0;
    std::string transcription;
    std::int64_t offset_index = 0;
    std::optional<base::Timestamp> timestamp;  // absent: the time the write is executed
    std::string transcription_engine;
    std::string device;
    bool is_input_device = false;  // true for a microphone, false for an output device
    std::optional<std::int64_t> speaker_id;
    std::optional<double> start_time;  // seconds within the chunk
    std::optional<double> end_time;
  };

  // A transcript together with its chunk row, which is created when it does not exist yet.
  // The result id is always the chunk id.
  struct InsertAudioChunkWithTranscription {
    std::int64_t audio_chunk_id = 0;  // 0: no chunk row exists yet
    std::string file_path;            // the chunk's audio file
    std::string transcription;        // stored as given; blank text writes no transcription
    std::int64_t offset_index = 0;
    std::optional<base::Timestamp> timestamp;  // absent: the time the write is executed
    std::string transcription_engine;
    std::string device;
    bool is_input_device = false;
    std::optional<std::int64_t> speaker_id;
    std::optional<double> start_time;
    std::optional<double> end_time;
    bool chunk_only = false;  // the text duplicates a recent one: only make sure of the chunk
  };

  // One captured screen frame with its OCR text and the screen elements derived from its OCR
  // words and its accessibility tree.
  struct InsertSnapshotFrame {
    base::Timestamp timestamp;  // capture time
    std::string snapshot_path;  // the frame's JPEG file; also stored as the frame's name
    std::string device_name;    // captured monitor
    std::optional<std::string> app_name;
    std::optional<std::string> window_name;
    std::optional<std::string> browser_url;
    bool focused = false;
    std::optional<std::string> capture_trigger;     // the CaptureTrigger name, e.g. "click"
    std::optional<std::string> accessibility_text;
    std::optional<std::string> text_source;         // "accessibility", "ocr" or "hybrid"
    std::optional<std::string> accessibility_tree_json;  // JSON array of AxNode
    std::optional<std::string> ocr_text;
    std::optional<std::string> ocr_text_json;       // JSON array of OcrTextBlock
    std::optional<std::string> ocr_engine;
    std::optional<std::string> full_text;           // the frame's searchable text
    std::optional<std::int64_t> content_hash;
    std::optional<std::int64_t> simhash;
  };

  // One video file written by compaction.
  struct InsertVideoChunk {
    std::string file_path;
    std::string device_name;
    double fps = 0;
  };

  // Sets `synced_at` on the rows of `table` with these ids that are not synced yet (only those
  // whose text came from the accessibility tree for AccessibilityFrames). By id, not by time:
  // a row that shares a timestamp with an uploaded one, or that was written into its time
  // range meanwhile, was not uploaded and stays pending.
  struct MarkSynced {
    std::string synced_at;
    std::vector<std::int64_t> ids;
    SyncMarkTable table = SyncMarkTable::Frames;
  };

  using Variant = std::variant<InsertAudioChunk, InsertAudioTranscription, InsertAudioChunkWithTranscription,
                               InsertSnapshotFrame, InsertVideoChunk, MarkSynced>;

  // Implicit, so that a variant can be submitted as it is: submit(WriteOp::InsertVideoChunk{...}).
  WriteOp(InsertAudioChunk v) : value(std::move(v)) {}
  WriteOp(InsertAudioTranscription v) : value(std::move(v)) {}
  WriteOp(InsertAudioChunkWithTranscription v) : value(std::move(v)) {}
  WriteOp(InsertSnapshotFrame v) : value(std::move(v)) {}
  WriteOp(InsertVideoChunk v) : value(std::move(v)) {}
  WriteOp(MarkSynced v) : value(std::move(v)) {}

  bool is_snapshot_frame() const { return std::holds_alternative<InsertSnapshotFrame>(value); }

  Variant value;
};

// A future `frames_fts` row. Absent application, window and URL are empty texts, as the
// insert trigger stores them.
struct FrameFtsRow {
  std::int64_t frame_id = 0;
  std::string full_text;
  std::string app_name;
  std::string window_name;
  std::string browser_url;
  friend bool operator==(const FrameFtsRow&, const FrameFtsRow&) = default;
};

// A future `elements_fts` row: keyed by the element's id, with its text and role as stored.
struct ElementFtsRow {
  std::int64_t element_id = 0;
  std::int64_t frame_id = 0;
  std::string text;
  std::string role;
  friend bool operator==(const ElementFtsRow&, const ElementFtsRow&) = default;
};

// The outcome of one successful WriteOp.
struct WriteResult {
  // Every operation but MarkSynced. Only a snapshot frame fills the full-text rows; the queue
  // hands the caller the id alone, since the batch runner has taken the rows over.
  struct Inserted {
    std::int64_t id = 0;  // meaning per operation: frame, chunk or transcription id
    std::vector<ElementFtsRow> fts_elements;
    std::optional<FrameFtsRow> fts_frame;
  };
  // MarkSynced: the number of changed rows is not reported.
  struct Updated {};

  WriteResult(Inserted v) : value(std::move(v)) {}
  WriteResult(Updated v) : value(v) {}

  // The id of an Inserted result; absent for Updated.
  std::optional<std::int64_t> inserted_id() const {
    if (const auto* inserted = std::get_if<Inserted>(&value)) return inserted->id;
    return std::nullopt;
  }

  std::variant<Inserted, Updated> value;
};

}  // namespace glimmerbox::db
