#pragma once
// Per-item lookups of the frame and content endpoints: where a frame's image lives, its OCR
// word list and the word positions drawn from it, its accessibility text and tree, storing
// OCR text for a frame after the fact, and reading one meeting.
//
// Reads take one `read_pool` connection for their statements; insert_ocr_text runs in an
// immediate transaction, so it waits for and excludes the write queue's batches. Every
// function may be called from any task at any time; errors of the database layer are passed
// up unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/meeting_record.h"
#include "glimmerbox/db/ocr_engine.h"
#include "glimmerbox/db/text_position.h"

namespace glimmerbox::db {

class DatabaseManager;

// Where and when a frame was captured: what the data limits of a pipe run are checked against.
struct FrameOrigin {
  std::string app_name;     // "" when NULL
  std::string window_name;  // "" when NULL
  std::string timestamp;    // as stored (RFC 3339)
  friend bool operator==(const FrameOrigin&, const FrameOrigin&) = default;
};

// Where the image of one frame is stored. Paths are returned as stored, `cloud://` ones
// included: whether such a path can be read locally is the caller's decision.
struct FrameLocation {
  std::string file_path;    // the snapshot image, or the video chunk file
  std::int64_t offset = 0;  // the frame's offset_index inside the video chunk; 0 for a snapshot
  bool is_snapshot = false;  // true when file_path is the frame's own snapshot image
  double chunk_fps = 0;      // the video chunk's recorded frames per second; 0 for a snapshot
  friend bool operator==(const FrameLocation&, const FrameLocation&) = default;
};

// A frame's accessibility columns, each absent when NULL or when the frame does not exist.
struct FrameAccessibility {
  std::optional<std::string> text;       // frames.accessibility_text
  std::optional<std::string> tree_json;  // frames.accessibility_tree_json
  friend bool operator==(const FrameAccessibility&, const FrameAccessibility&) = default;
};

// The frame's snapshot (offset 0) when it has a snapshot path, even an empty one; otherwise
// its video chunk file and offset. Absent when the frame does not exist or has neither.
[[nodiscard]] base::Task<base::Result<std::optional<FrameLocation>>> get_frame_location(DatabaseManager& db,
                                                                                      std::int64_t frame_id);

// A frame of a video chunk and its position in the chunk.
struct ChunkFrame {
  std::int64_t id = 0;
  std::int64_t offset = 0;  // offset_index
  friend bool operator==(const ChunkFrame&, const ChunkFrame&) = default;
};

// The frames stored in the same video chunk as `frame_id` (itself included) whose offset lies
// in [first_offset, last_offset], by offset; empty when the frame is a snapshot or does not
// exist.
[[nodiscard]] base::Task<base::Result<std::vector<ChunkFrame>>> get_chunk_frames(DatabaseManager& db,
                                                                               std::int64_t frame_id,
                                                                               std::int64_t first_offset,
                                                                               std::int64_t last_offset);

// The origins of those of `ids` that name an existing frame, by id. The ids travel as one
// JSON array, so any number fits in one statement.
[[nodiscard]] base::Task<base::Result<std::map<std::int64_t, FrameOrigin>>> get_frame_origins(
    DatabaseManager& db, std::vector<std::int64_t> ids);

// The `text_json` of the frame's first OCR row that has a word list (rows stored later come
// after, rows without words last); absent without a row or when no row has one.
[[nodiscard]] base::Task<base::Result<std::optional<std::string>>> get_frame_ocr_text_json(DatabaseManager& db,
                                                                                          std::int64_t frame_id);

// The positions of the frame's OCR words, in document order, from the first of its OCR rows
// whose word list gives any (see get_frame_ocr_text_json for the order). A frame without an
// OCR word list, or whose stored lists do not read, has no positions; only a failing
// statement is an error.
[[nodiscard]] base::Task<base::Result<std::vector<TextPosition>>> get_text_positions(DatabaseManager& db,
                                                                                    std::int64_t frame_id);

// The frame's accessibility text and tree JSON; both absent for a frame that does not exist.
[[nodiscard]] base::Task<base::Result<FrameAccessibility>> get_frame_accessibility(DatabaseManager& db,
                                                                                  std::int64_t frame_id);

// Stores an OCR row for the frame (text_length = UTF-8 bytes of `text`, engine by its name; a
// custom engine's address and key are not stored) and, when `text` is not empty, makes it the
// frame's full text unless the frame has a non-empty one already. Both or neither are written.
[[nodiscard]] base::Task<base::Result<void>> insert_ocr_text(DatabaseManager& db, std::int64_t frame_id,
                                                             std::string text, std::string text_json,
                                                             OcrEngine engine);

// Stores text recognised for a frame after the fact, as insert_ocr_text does, unless the frame
// has word positions already or a row with this very text and word list: whoever asks again,
// or at the same time, finds what one request stored instead of a row more. True when stored.
[[nodiscard]] base::Task<base::Result<bool>> store_recognised_ocr_text(DatabaseManager& db, std::int64_t frame_id,
                                                                       std::string text, std::string text_json,
                                                                       OcrEngine engine);

// The meeting of that id; kNotFound ("no rows returned by a query that expected to return at
// least one row") when there is none.
[[nodiscard]] base::Task<base::Result<MeetingRecord>> get_meeting(DatabaseManager& db, std::int64_t meeting_id);

}  // namespace glimmerbox::db
