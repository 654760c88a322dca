#pragma once
// Storing content that an outside tool adds as if it had been captured: one video chunk with a
// frame row per image, their OCR texts and tags, all in one immediate transaction, so that an
// import leaves either all its rows or none (a failure of one frame's texts or tags still
// keeps what that frame stored before it, and the other frames, as captured rows would be).
// The video file is written by the caller before and removed by it when this fails. Callable
// from any task.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::db {

class DatabaseManager;

struct ImportedFrame {
  std::optional<base::Timestamp> timestamp;  // none: the moment the frame is stored
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::vector<std::pair<std::string, std::string>> ocr_texts;  // text, text_json; engine "Tesseract"
  std::vector<std::string> tags;
};

struct ImportedVideo {
  std::string file_path;    // the video file, already written; the frames' `name`
  std::string device_name;  // of the chunk and of every frame
  double fps = 0.5;
  std::vector<ImportedFrame> frames;  // in file order: frame i gets offset index i
};

struct ImportOutcome {
  std::int64_t video_chunk_id = 0;
  // The frames whose rows stopped part way, by index, with the failure.
  std::vector<std::pair<std::size_t, base::Error>> frame_failures;
};

// Fails, with nothing stored, when the transaction cannot begin or commit or the chunk row
// cannot be written.
[[nodiscard]] base::Task<base::Result<ImportOutcome>> import_video(DatabaseManager& db, ImportedVideo video);

}  // namespace glimmerbox::db
