// Collecting, marking and importing sync chunks over a migrated database.

#include "glimmerbox/engine/sync/sync_provider.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/database_manager.h"
#include "glimmerbox/db/search.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::engine::sync {
namespace {

using core::sync::BlobType;

class SyncProviderTest : public test::MigratedDatabaseTest {
 protected:
  std::vector<core::sync::PendingBlob> pending(BlobType type, std::uint64_t limit = 10) {
    auto got = runtime_.block_on(provider().get_pending_data(type, limit));
    EXPECT_TRUE(got) << got.error().display();
    return got ? *got : std::vector<core::sync::PendingBlob>{};
  }
  EngineSyncProvider provider(std::string machine = "this-machine") { return EngineSyncProvider(machine, db_); }
};

TEST_F(SyncProviderTest, TranscriptsAreCollectedOldestFirstAndMarkedByTheirOwnIds) {
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, 'a.mp4')");
  for (int i = 1; i <= 25; ++i) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2025-01-01T10:00:%02d+00:00", i);
    exec("INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, "
         "is_input_device, speaker_id) VALUES (" + std::to_string(i) + ", 1, 0, '" + ts + "', 'words " +
         std::to_string(i) + "', 'mic', 1, " + (i == 1 ? std::string("NULL") : "3") + ")");
  }
  // A row with the tenth row's timestamp, left out by the limit.
  exec("INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device) "
       "VALUES (26, 1, 0, '2025-01-01T10:00:10+00:00', 'same time', 'mic')");
  auto blobs = pending(BlobType::kTranscripts);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs[0].time_start, "2025-01-01T10:00:01+00:00");
  EXPECT_EQ(blobs[0].time_end, "2025-01-01T10:00:10+00:00");
  EXPECT_EQ(blobs[0].row_ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto chunk = SyncChunk::from_json(blobs[0].data);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->machine_id, "this-machine");
  ASSERT_EQ(chunk->transcriptions.size(), 10u);
  EXPECT_FALSE(chunk->transcriptions[0].speaker_id);
  EXPECT_EQ(chunk->transcriptions[1].speaker_id, 3);
  EXPECT_TRUE(chunk->transcriptions[0].is_input_device);
  EXPECT_EQ(chunk->transcriptions[0].sync_id.size(), 36u);
  EXPECT_EQ(blobs[0].search_text, "words 1 words 2 words 3 words 4 words 5 words 6 words 7 words 8 words 9 words 10");

  ASSERT_TRUE(runtime_.block_on(provider().mark_synced(BlobType::kTranscripts, blobs[0], "blob-1")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions WHERE synced_at IS NOT NULL"), "10");
  EXPECT_EQ(scalar("SELECT synced_at IS NULL FROM audio_transcriptions WHERE id = 26"), "1");  // still pending
  auto next = pending(BlobType::kTranscripts);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].row_ids.front(), 26);  // it goes with the next chunk
  auto again = SyncChunk::from_json(next[0].data);
  EXPECT_NE(again->transcriptions[0].sync_id, chunk->transcriptions[0].sync_id);  // fresh ids each time

  EXPECT_TRUE(pending(BlobType::kTranscripts, 0).empty());
  for (BlobType none : {BlobType::kFrames, BlobType::kAudio, BlobType::kPipeConfig}) {
    EXPECT_TRUE(pending(none).empty());
    EXPECT_TRUE(runtime_.block_on(provider().mark_synced(none, next[0], "x")));
  }
}

TEST_F(SyncProviderTest, FramesTravelWithTheirOcrAndAccessibilityTextWithItsFrame) {
  exec(R"(
    INSERT INTO frames (id, timestamp, offset_index, app_name, window_name, device_name, text_source, full_text) VALUES
      (12, '2025-01-01T10:00:00+00:00', 0, 'Editor', 'a.txt', 'monitor_1', 'ocr', 'hello'),
      (13, '2025-01-01T10:00:01+00:00', 1, NULL, NULL, 'monitor_1', 'accessibility', NULL),
      (15, '2025-01-01T10:00:02+00:00', 2, 'Term', NULL, 'monitor_1', 'accessibility', 'tree text');
    INSERT INTO ocr_text (frame_id, text, app_name, window_name, focused) VALUES
      (12, 'hello world', 'Editor', 'a.txt', 1), (12, 'second', 'Editor', NULL, 0);
  )");
  auto ocr = pending(BlobType::kOcr);
  ASSERT_EQ(ocr.size(), 1u);
  auto chunk = SyncChunk::from_json(ocr[0].data);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->frames.size(), 3u);  // frames of every text source, with or without OCR
  ASSERT_EQ(chunk->ocr_records.size(), 2u);
  for (const OcrRecord& r : chunk->ocr_records) EXPECT_EQ(r.frame_sync_id, chunk->frames[0].sync_id);
  EXPECT_EQ(ocr[0].search_text, "hello world second");

  auto accessibility = pending(BlobType::kAccessibility);
  ASSERT_EQ(accessibility.size(), 1u);
  auto a11y = SyncChunk::from_json(accessibility[0].data);
  ASSERT_EQ(a11y->accessibility_records.size(), 2u);
  EXPECT_EQ(a11y->accessibility_records[0].app_name, "");  // NULL columns travel as empty text
  EXPECT_EQ(a11y->accessibility_records[0].text_content, "");
  EXPECT_EQ(accessibility[0].search_text, " tree text");
  ASSERT_TRUE(runtime_.block_on(provider().mark_synced(BlobType::kAccessibility, accessibility[0], "b")));
  // Marked once, the frames are collected by neither kind again.
  auto rest = pending(BlobType::kOcr);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].row_ids, (std::vector<std::int64_t>{12}));
}

TEST_F(SyncProviderTest, ImportAddsEachRecordOnceWithCloudPlaceholders) {
  SyncChunk chunk;
  chunk.machine_id = "other-machine";
  chunk.time_start = chunk.time_end = "2025-01-01T10:00:00+00:00";
  chunk.frames = {FrameRecord{"f-1", "2025-01-01T10:00:00+00:00", 4, "Editor", "a.txt", std::nullopt, "monitor_1", std::nullopt},
                  FrameRecord{"f-1", "2025-01-01T10:00:00+00:00", 4, "Editor", "a.txt", std::nullopt, "monitor_1", std::nullopt}};
  chunk.ocr_records = {OcrRecord{"o-1", "f-1", "zebra crossing", true, std::nullopt, std::nullopt},
                       OcrRecord{"o-2", "f-unknown", "lost", false, std::nullopt, std::nullopt}};
  chunk.transcriptions = {TranscriptionRecord{"t-1", "2025-01-01T10:00:01+00:00", "spoken words", "mic", true, 7}};
  chunk.accessibility_records = {AccessibilityRecord{"a-1", "2025-01-01T10:00:02+00:00", "Term", "", "tree words", std::nullopt}};
  UiEventSyncRecord event;
  event.sync_id = "u-1";
  event.timestamp = "2025-01-01T10:00:03+00:00";
  event.event_type = "text";
  event.text_content = "typed";
  chunk.ui_events = {event};

  auto first = runtime_.block_on(provider().import_sync_chunk(chunk));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->frames_imported, 1u);
  EXPECT_EQ(first->ocr_imported, 1u);
  EXPECT_EQ(first->transcriptions_imported, 1u);
  EXPECT_EQ(first->accessibility_imported, 1u);
  EXPECT_EQ(first->ui_events_imported, 1u);
  EXPECT_EQ(first->records_skipped, 2u);  // the repeated frame and the OCR of an unknown frame

  EXPECT_EQ(scalar("SELECT v.file_path FROM frames f JOIN video_chunks v ON v.id = f.video_chunk_id WHERE f.sync_id = 'f-1'"),
            "cloud://f-1");
  EXPECT_EQ(scalar("SELECT machine_id FROM frames WHERE sync_id = 'f-1'"), "other-machine");
  EXPECT_EQ(scalar("SELECT offset_index FROM frames WHERE sync_id = 'f-1'"), "4");
  // The OCR row takes its frame's names; the frame is searchable by its OCR text.
  EXPECT_EQ(scalar("SELECT app_name || '/' || window_name FROM ocr_text WHERE sync_id = 'o-1'"), "Editor/a.txt");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH 'zebra'"), "1");
  EXPECT_EQ(scalar("SELECT a.file_path || ' ' || t.offset_index || ' ' || t.speaker_id FROM audio_transcriptions t "
                   "JOIN audio_chunks a ON a.id = t.audio_chunk_id WHERE t.sync_id = 't-1'"),
            "cloud://t-1 0 7");
  EXPECT_EQ(scalar("SELECT text_source || ' ' || full_text FROM frames WHERE sync_id = 'a-1'"), "accessibility tree words");
  EXPECT_EQ(scalar("SELECT relative_ms FROM ui_events WHERE sync_id = 'u-1'"), "0");
  for (const char* table : {"frames", "ocr_text", "audio_transcriptions", "ui_events"}) {
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE sync_id IS NOT NULL AND synced_at IS NULL"), "0")
        << table;
  }
  // Imported rows are never collected for upload.
  EXPECT_TRUE(pending(BlobType::kOcr).empty());
  EXPECT_TRUE(pending(BlobType::kInput).empty());

  auto second = runtime_.block_on(provider().import_sync_chunk(chunk));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->imported(), 0u);
  EXPECT_EQ(second->records_skipped, chunk.record_count());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM video_chunks"), "1");

  // This machine's own chunk: nothing read or written.
  auto own = runtime_.block_on(provider("other-machine").import_sync_chunk(chunk));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->records_skipped, chunk.record_count());
}

// Rows imported from another device arrive with ids that do not follow their times: a chunk of
// older records imported after a newer one gets higher ids. The search finds its page by id and
// must still list frames and transcriptions newest first by time, over the whole road: rows
// written by the import, the page read by the search.
TEST_F(SyncProviderTest, ImportedRowsStillComeNewestFirstByTime) {
  const auto chunk_at = [](std::vector<int> seconds) {
    SyncChunk chunk;
    chunk.machine_id = "other-machine";
    for (int second : seconds) {
      const std::string at = fmt::format("2025-01-01T10:00:{:02}+00:00", second);
      const std::string id = std::to_string(second);
      chunk.frames.push_back(FrameRecord{"f-" + id, at, 0, "Editor", "notes", std::nullopt, "monitor_1", std::nullopt});
      chunk.ocr_records.push_back(OcrRecord{"o-" + id, "f-" + id, "zebra frame " + id, true, std::nullopt, std::nullopt});
      chunk.transcriptions.push_back(TranscriptionRecord{"t-" + id, fmt::format("2025-01-01T10:00:{:02}+00:00", second + 1),
                                                         "zebra spoken " + id, "mic", true, std::nullopt});
    }
    chunk.time_start = fmt::format("2025-01-01T10:00:{:02}+00:00", seconds.front());
    chunk.time_end = fmt::format("2025-01-01T10:00:{:02}+00:00", seconds.back() + 1);
    return chunk;
  };
  for (const SyncChunk& chunk : {chunk_at({10, 30, 50}), chunk_at({0, 20, 40})}) {
    auto imported = runtime_.block_on(provider().import_sync_chunk(chunk));
    ASSERT_TRUE(imported) << imported.error().display();
    ASSERT_EQ(imported->frames_imported, 3u);
  }
  // The second chunk's frames have the higher ids and the older times.
  EXPECT_EQ(scalar("SELECT group_concat(sync_id, ' ') FROM (SELECT sync_id FROM frames ORDER BY id)"),
            "f-10 f-30 f-50 f-0 f-20 f-40");

  for (std::uint32_t limit : {3u, 20u}) {
    db::SearchParams params;
    params.query = "zebra";
    params.limit = limit;
    auto found = runtime_.block_on(db::search(*db_, params));
    ASSERT_TRUE(found) << found.error().message;
    std::vector<std::string> order;
    for (const db::SearchResult& item : *found) {
      if (const auto* ocr = std::get_if<db::OCRResult>(&item)) order.push_back("f" + base::format_rfc3339(ocr->timestamp).substr(17, 2));
      if (const auto* audio = std::get_if<db::AudioResult>(&item)) order.push_back("t" + base::format_rfc3339(audio->timestamp).substr(17, 2));
    }
    const std::vector<std::string> all = {"t51", "f50", "t41", "f40", "t31", "f30", "t21", "f20", "t11", "f10", "t01", "f00"};
    EXPECT_EQ(order, std::vector<std::string>(all.begin(), all.begin() + std::min<std::size_t>(limit, all.size())))
        << "limit " << limit;
  }
}

// Every cycle asks for the oldest unsynced rows. Each selection must be answered from a partial
// index of unsynced rows in timestamp order, not by walking the timestamp index past every row
// synced before (so a cycle costs the same on a database of months).
TEST_F(SyncProviderTest, UnsyncedSelectionsReadOnlyTheUnsyncedRows) {
  const std::pair<BlobType, const char*> cases[] = {
      {BlobType::kTranscripts, "USING INDEX idx_audio_transcriptions_unsynced"},
      {BlobType::kOcr, "USING INDEX idx_frames_unsynced"},
      {BlobType::kAccessibility, "USING INDEX idx_frames_unsynced"},
      {BlobType::kInput, "USING INDEX idx_ui_events_unsynced"},
  };
  for (const auto& [type, index] : cases) {
    const std::string sql = "EXPLAIN QUERY PLAN " + std::string(unsynced_select_sql(type));
    auto details = runtime_.block_on(db_->read_pool->run([&sql](db::Connection& c) -> base::Result<std::string> {
      auto statement = c.query(sql, 10);
      if (!statement) return base::fail(statement.error());
      auto rows = statement->fetch_all([](const db::Row& row) { return row.get<std::string>(3); });
      if (!rows) return base::fail(rows.error());
      std::string plan;
      for (const std::string& detail : *rows) plan += detail + "; ";
      return plan;
    }));
    ASSERT_TRUE(details) << details.error().message;
    EXPECT_NE(details->find(index), std::string::npos) << *details;
    EXPECT_EQ(details->find("TEMP B-TREE"), std::string::npos) << "the index gives the order: " << *details;
  }
}

// The archive's metadata pages by (timestamp, id): rows sharing a timestamp across a page's end
// all arrive, once; rows imported from other devices are not the archive's.
TEST_F(SyncProviderTest, ArchiveChunksPageByTimestampAndIdAndSkipImportedRows) {
  exec("INSERT INTO video_chunks (id, file_path, cloud_blob_id) VALUES (1, 'cloud://blob-1', 'blob-1')");
  for (int i = 1; i <= 7; ++i) {
    exec("INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, device_name, full_text) VALUES (" +
         std::to_string(i) + ", 1, 0, '2025-01-01T10:00:0" + std::to_string(i < 5 ? 1 : i) +
         "+00:00', 'm', 'text " + std::to_string(i) + "')");
  }
  exec("INSERT INTO frames (id, offset_index, timestamp, device_name, sync_id, machine_id) VALUES "
       "(8, 0, '2025-01-01T10:00:02+00:00', 'm', 'imported-1', 'other')");
  exec("INSERT INTO frames (id, offset_index, timestamp, device_name) VALUES (9, 0, '2025-01-01T11:00:00+00:00', 'm')");
  ArchiveCursors cursors;
  std::vector<std::string> seen;
  for (int page = 0; page < 10; ++page) {
    auto chunk = runtime_.block_on(collect_archive_chunk(*db_, "this", cursors, "2025-01-01T11:00:00+00:00", 3));
    ASSERT_TRUE(chunk) << chunk.error().message;
    if (!*chunk) break;
    for (const FrameRecord& f : (*chunk)->chunk.frames) {
      seen.push_back(f.timestamp.substr(17, 2));
      EXPECT_EQ(f.cloud_frame_path, "blob-1");
    }
    EXPECT_EQ((*chunk)->chunk.machine_id, "this");
    cursors = (*chunk)->next;
  }
  // Four frames at :01 (ids 1-4) split across pages of three, then :05 to :07; not the imported
  // frame, not the frame at the cutoff.
  EXPECT_EQ(seen, (std::vector<std::string>{"01", "01", "01", "01", "05", "06", "07"}));
}

}  // namespace
}  // namespace glimmerbox::engine::sync
