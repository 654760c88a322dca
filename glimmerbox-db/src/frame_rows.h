#pragma once
// The statements that store a frame's OCR text and link tags, on a connection whose write
// transaction the caller holds: the single writes (insert_ocr_text, add_tags) and the content
// import (content_import.h) run the same ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/ocr_engine.h"
#include "glimmerbox/db/search_types.h"

namespace glimmerbox::db::detail {

// The order in which a frame's OCR rows are read where one of them stands for the frame:
// rows with a word list first, each kind in the order stored. A frame may have a row without
// words (text from elsewhere) and one recognised later with them; every reader of words wants
// the second. Unqualified column names: usable in any select of ocr_text.
inline constexpr std::string_view kOcrRowsWordListsFirst = "(text_json IS NULL OR text_json IN ('', '[]')), rowid";

// One frames row of a video chunk; its id.
struct FrameRow {
  std::int64_t video_chunk_id = 0;
  std::int64_t offset_index = 0;
  std::string timestamp;  // RFC 3339
  std::string name;       // the chunk's file path
  std::optional<std::string> browser_url;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  bool focused = false;
  std::string device_name;
};
base::Result<std::int64_t> insert_frame_row(Connection& c, const FrameRow& row);

// One ocr_text row; the frame's full text becomes `text` unless it has one already.
base::Result<void> store_ocr_text(Connection& c, std::int64_t frame_id, const std::string& text,
                                  const std::string& text_json, const OcrEngine& engine);

// Each name (created when missing) linked once to the frame or audio chunk `id`.
base::Result<void> link_tags(Connection& c, std::int64_t id, TagContentType content_type,
                             const std::vector<std::string>& tags);

}  // namespace glimmerbox::db::detail
