#include "glimmerbox/db/frame_queries.h"

#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/immediate_tx.h"
#include "glimmerbox/db/ocr_words.h"
#include "frame_rows.h"

namespace glimmerbox::db {
namespace {

using base::Result;

// Every OCR row's text_json of the frame, word lists first (detail::kOcrRowsWordListsFirst),
// NULL as absent.
Result<std::vector<std::optional<std::string>>> read_word_lists(Connection& connection, std::int64_t frame_id) {
  const std::string sql = "SELECT text_json FROM ocr_text WHERE frame_id = ?1 ORDER BY " +
                          std::string(detail::kOcrRowsWordListsFirst);
  auto statement = connection.query(sql, frame_id);
  if (!statement) return base::fail(std::move(statement.error()));
  return statement->fetch_all([](const Row& r) { return r.get<std::optional<std::string>>("text_json"); });
}

// The positions of one stored word list; none for a list that does not read (the endpoints
// show no boxes rather than failing the whole frame).
std::vector<TextPosition> positions_of(const std::optional<std::string>& text_json) {
  std::vector<TextPosition> positions;
  if (!text_json) return positions;
  auto words = parse_ocr_words_json(*text_json);
  if (!words) return positions;
  for (const OcrTextBlock& word : *words) {
    if (auto position = text_position_from_ocr_word(word)) positions.push_back(std::move(*position));
  }
  return positions;
}

// The positions of the first row that has any.
std::vector<TextPosition> first_positions(const std::vector<std::optional<std::string>>& lists) {
  for (const auto& list : lists) {
    std::vector<TextPosition> positions = positions_of(list);
    if (!positions.empty()) return positions;
  }
  return {};
}

}  // namespace

base::Task<Result<std::vector<ChunkFrame>>> get_chunk_frames(DatabaseManager& db, std::int64_t frame_id,
                                                            std::int64_t first_offset, std::int64_t last_offset) {
  auto task = db.read_pool->run([=](Connection& c) -> Result<std::vector<ChunkFrame>> {
    auto statement = c.query(
        "SELECT f.id, f.offset_index FROM frames f "
        "JOIN frames own ON own.id = ?1 AND own.snapshot_path IS NULL AND f.video_chunk_id = own.video_chunk_id "
        "WHERE f.snapshot_path IS NULL AND f.offset_index BETWEEN ?2 AND ?3 ORDER BY f.offset_index, f.id",
        frame_id, first_offset, last_offset);
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_all([](const Row& r) -> Result<ChunkFrame> {
      auto id = r.get<std::int64_t>("id");
      if (!id) return base::fail(std::move(id.error()));
      auto offset = r.get<std::int64_t>("offset_index");
      if (!offset) return base::fail(std::move(offset.error()));
      return ChunkFrame{*id, *offset};
    });
  });
  co_return co_await std::move(task);
}

base::Task<Result<std::optional<FrameLocation>>> get_frame_location(DatabaseManager& db, std::int64_t frame_id) {
  auto task = db.read_pool->run([frame_id](Connection& c) -> Result<std::optional<FrameLocation>> {
    auto snapshot = c.query("SELECT snapshot_path FROM frames WHERE id = ?1", frame_id);
    if (!snapshot) return base::fail(std::move(snapshot.error()));
    auto row = snapshot->fetch_optional(
        [](const Row& r) { return r.get<std::optional<std::string>>("snapshot_path"); });
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return std::optional<FrameLocation>();
    // An empty path is still the frame's own snapshot: only NULL sends us to the video chunk.
    if (**row) return FrameLocation{std::move(***row), 0, true};

    auto chunk = c.query(
        "SELECT video_chunks.file_path, frames.offset_index, video_chunks.fps FROM frames "
        "JOIN video_chunks ON frames.video_chunk_id = video_chunks.id WHERE frames.id = ?1",
        frame_id);
    if (!chunk) return base::fail(std::move(chunk.error()));
    return chunk->fetch_optional([](const Row& r) -> Result<FrameLocation> {
      auto path = r.get<std::string>("file_path");
      if (!path) return base::fail(std::move(path.error()));
      auto offset = r.get<std::int64_t>("offset_index");
      if (!offset) return base::fail(std::move(offset.error()));
      auto fps = r.get<double>("fps");
      if (!fps) return base::fail(std::move(fps.error()));
      return FrameLocation{std::move(*path), *offset, false, *fps};
    });
  });
  co_return co_await std::move(task);
}

base::Task<Result<std::optional<std::string>>> get_frame_ocr_text_json(DatabaseManager& db, std::int64_t frame_id) {
  auto task = db.read_pool->run([frame_id](Connection& c) -> Result<std::optional<std::string>> {
    auto lists = read_word_lists(c, frame_id);
    if (!lists) return base::fail(std::move(lists.error()));
    if (lists->empty()) return std::optional<std::string>();
    return std::move(lists->front());
  });
  co_return co_await std::move(task);
}

base::Task<Result<std::vector<TextPosition>>> get_text_positions(DatabaseManager& db, std::int64_t frame_id) {
  auto task = db.read_pool->run([frame_id](Connection& c) { return read_word_lists(c, frame_id); });
  auto lists = co_await std::move(task);
  if (!lists) co_return base::fail(std::move(lists.error()));
  co_return first_positions(*lists);
}

base::Task<Result<std::map<std::int64_t, FrameOrigin>>> get_frame_origins(DatabaseManager& db,
                                                                         std::vector<std::int64_t> ids) {
  std::map<std::int64_t, FrameOrigin> origins;
  if (ids.empty()) co_return origins;
  std::string list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) list += (i == 0 ? "" : ",") + std::to_string(ids[i]);
  list += "]";
  auto task = db.read_pool->run([&list, &origins](Connection& c) -> Result<void> {
    auto statement = c.query(
        "SELECT id, COALESCE(app_name, ''), COALESCE(window_name, ''), timestamp FROM frames "
        "WHERE id IN (SELECT value FROM json_each(?1))",
        list);
    if (!statement) return base::fail(std::move(statement.error()));
    auto rows = statement->fetch_all([](const Row& r) -> Result<std::pair<std::int64_t, FrameOrigin>> {
      auto id = r.get<std::int64_t>(0);
      auto app = r.get<std::string>(1);
      auto window = r.get<std::string>(2);
      auto timestamp = r.get<std::string>(3);
      if (!id || !app || !window || !timestamp) return base::fail(base::ErrorCode::kInternal, "unreadable frame row");
      return std::pair{*id, FrameOrigin{std::move(*app), std::move(*window), std::move(*timestamp)}};
    });
    if (!rows) return base::fail(std::move(rows.error()));
    for (auto& [id, origin] : *rows) origins.emplace(id, std::move(origin));
    return {};
  });
  auto done = co_await std::move(task);
  if (!done) co_return base::fail(std::move(done.error()));
  co_return origins;
}

base::Task<Result<FrameAccessibility>> get_frame_accessibility(DatabaseManager& db, std::int64_t frame_id) {
  auto task = db.read_pool->run([frame_id](Connection& c) -> Result<FrameAccessibility> {
    auto statement =
        c.query("SELECT accessibility_text, accessibility_tree_json FROM frames WHERE id = ?1", frame_id);
    if (!statement) return base::fail(std::move(statement.error()));
    auto row = statement->fetch_optional([](const Row& r) -> Result<FrameAccessibility> {
      auto text = r.get<std::optional<std::string>>(0);
      if (!text) return base::fail(std::move(text.error()));
      auto tree = r.get<std::optional<std::string>>(1);
      if (!tree) return base::fail(std::move(tree.error()));
      return FrameAccessibility{std::move(*text), std::move(*tree)};
    });
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return FrameAccessibility{};
    return std::move(**row);
  });
  co_return co_await std::move(task);
}

Result<void> detail::store_ocr_text(Connection& c, std::int64_t frame_id, const std::string& text,
                                    const std::string& text_json, const OcrEngine& engine) {
  auto insert = c.query(
      "INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine, text_length) VALUES (?1, ?2, ?3, ?4, ?5)",
      frame_id, text, text_json, engine.name(), static_cast<std::int64_t>(text.size()));
  if (!insert) return base::fail(std::move(insert.error()));
  if (auto done = insert->execute(); !done) return base::fail(std::move(done.error()));
  if (text.empty()) return {};
  // A frame that already has full text (from accessibility, say) keeps it.
  auto update = c.query("UPDATE frames SET full_text = ?1 WHERE id = ?2 AND (full_text IS NULL OR full_text = '')",
                        text, frame_id);
  if (!update) return base::fail(std::move(update.error()));
  if (auto done = update->execute(); !done) return base::fail(std::move(done.error()));
  return {};
}

base::Task<Result<void>> insert_ocr_text(DatabaseManager& db, std::int64_t frame_id, std::string text,
                                         std::string text_json, OcrEngine engine) {
  auto begin = begin_immediate_with_retry(db.write_semaphore, db.write_pool);
  auto tx = co_await std::move(begin);
  if (!tx) co_return base::fail(std::move(tx.error()));
  auto job = tx->run([frame_id, &text, &text_json, &engine](Connection& c) {
    return detail::store_ocr_text(c, frame_id, text, text_json, engine);
  });
  auto written = co_await std::move(job);
  // Returning with the guard still open rolls the transaction back.
  if (!written) co_return base::fail(std::move(written.error()));
  auto commit = tx->commit();
  auto committed = co_await std::move(commit);
  if (!committed) co_return base::fail(std::move(committed.error()));
  base::logger("glimmerbox_db::db")->debug("OCR text inserted into db successfully");
  co_return Result<void>{};
}

base::Task<Result<bool>> store_recognised_ocr_text(DatabaseManager& db, std::int64_t frame_id, std::string text,
                                                  std::string text_json, OcrEngine engine) {
  auto begin = begin_immediate_with_retry(db.write_semaphore, db.write_pool);
  auto tx = co_await std::move(begin);
  if (!tx) co_return base::fail(std::move(tx.error()));
  // Checked inside the write transaction, so two requests for one frame cannot both store.
  auto job = tx->run([frame_id, &text, &text_json, &engine](Connection& c) -> Result<bool> {
    auto lists = read_word_lists(c, frame_id);
    if (!lists) return base::fail(std::move(lists.error()));
    if (!first_positions(*lists).empty()) return false;
    auto same = c.query("SELECT 1 FROM ocr_text WHERE frame_id = ?1 AND text = ?2 AND text_json = ?3 LIMIT 1",
                        frame_id, text, text_json);
    if (!same) return base::fail(std::move(same.error()));
    auto found = same->fetch_optional([](const Row&) -> Result<int> { return 1; });
    if (!found) return base::fail(std::move(found.error()));
    if (*found) return false;
    if (auto stored = detail::store_ocr_text(c, frame_id, text, text_json, engine); !stored) {
      return base::fail(std::move(stored.error()));
    }
    return true;
  });
  auto written = co_await std::move(job);
  if (!written) co_return base::fail(std::move(written.error()));
  if (!*written) co_return false;  // the guard rolls the empty transaction back
  auto commit = tx->commit();
  auto committed = co_await std::move(commit);
  if (!committed) co_return base::fail(std::move(committed.error()));
  co_return true;
}

base::Task<Result<MeetingRecord>> get_meeting(DatabaseManager& db, std::int64_t meeting_id) {
  auto task = db.read_pool->run([meeting_id](Connection& c) -> Result<MeetingRecord> {
    auto statement = c.query(
        "SELECT id, meeting_start, meeting_end, meeting_app, title, attendees, detection_source, created_at "
        "FROM meetings WHERE id = ?1",
        meeting_id);
    if (!statement) return base::fail(std::move(statement.error()));
    return statement->fetch_one([](const Row& r) -> Result<MeetingRecord> {
      MeetingRecord m;
      auto id = r.get<std::int64_t>("id");
      if (!id) return base::fail(std::move(id.error()));
      m.id = *id;
      for (auto [column, field] : {std::pair{"meeting_start", &MeetingRecord::meeting_start},
                                   std::pair{"meeting_app", &MeetingRecord::meeting_app},
                                   std::pair{"detection_source", &MeetingRecord::detection_source},
                                   std::pair{"created_at", &MeetingRecord::created_at}}) {
        auto value = r.get<std::string>(column);
        if (!value) return base::fail(std::move(value.error()));
        m.*field = std::move(*value);
      }
      for (auto [column, field] : {std::pair{"meeting_end", &MeetingRecord::meeting_end},
                                   std::pair{"title", &MeetingRecord::title},
                                   std::pair{"attendees", &MeetingRecord::attendees}}) {
        auto value = r.get<std::optional<std::string>>(column);
        if (!value) return base::fail(std::move(value.error()));
        m.*field = std::move(*value);
      }
      return m;
    });
  });
  co_return co_await std::move(task);
}

}  // namespace glimmerbox::db
