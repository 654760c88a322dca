#include "glimmerbox/db/content_import.h"

#include <utility>

#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/ocr_engine.h"
#include "frame_rows.h"
#include "immediate_write.h"

namespace glimmerbox::db {
namespace {

// A frame's rows in order: the frame, its texts, its tags; the first failure ends the frame.
base::Result<void> store_imported_frame(Connection& c, const ImportedVideo& video, std::int64_t chunk_id,
                                        std::size_t index) {
  const ImportedFrame& frame = video.frames[index];
  detail::FrameRow row;
  row.video_chunk_id = chunk_id;
  row.offset_index = static_cast<std::int64_t>(index);
  row.timestamp = base::format_rfc3339(frame.timestamp.value_or(base::now_utc()));
  row.name = video.file_path;
  row.app_name = frame.app_name;
  row.window_name = frame.window_name;
  row.device_name = video.device_name;
  auto frame_id = detail::insert_frame_row(c, row);
  if (!frame_id) return base::fail(std::move(frame_id.error()));
  for (const auto& [text, text_json] : frame.ocr_texts) {
    if (auto stored = detail::store_ocr_text(c, *frame_id, text, text_json, OcrEngine::tesseract()); !stored) {
      return stored;
    }
  }
  if (!frame.tags.empty()) return detail::link_tags(c, *frame_id, TagContentType::kVision, frame.tags);
  return {};
}

}  // namespace

base::Task<base::Result<ImportOutcome>> import_video(DatabaseManager& db, ImportedVideo video) {
  auto task = detail::write_in_immediate_tx(db, [&video](Connection& c) -> base::Result<ImportOutcome> {
    auto chunk = c.query("INSERT INTO video_chunks (file_path, device_name, fps) VALUES (?1, ?2, ?3)", video.file_path,
                         video.device_name, video.fps);
    if (!chunk) return base::fail(std::move(chunk.error()));
    if (auto done = chunk->execute(); !done) return base::fail(std::move(done.error()));
    ImportOutcome outcome;
    outcome.video_chunk_id = c.last_insert_rowid();
    // A statement that fails on a constraint undoes only itself, so the transaction goes on
    // with the next frame; one that made SQLite roll the whole transaction back (a full disk,
    // say) ends the import.
    for (std::size_t i = 0; i < video.frames.size(); ++i) {
      if (auto stored = store_imported_frame(c, video, outcome.video_chunk_id, i); !stored) {
        if (!c.in_transaction()) return base::fail(std::move(stored.error()));
        outcome.frame_failures.emplace_back(i, std::move(stored.error()));
      }
    }
    return outcome;
  });
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
