// The migration runner: upgrades from every earlier version end in the schema of a new
// database and keep their rows; the bookkeeping refuses what it must and repairs checksums.

#include "glimmerbox/db/migrator.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/db/tokenizer.h"
#include "glimmerbox/test/temp_dir.h"
#include "support/raw_db.h"

namespace glimmerbox::db {
namespace {

using test::Db;
using test::exec;
using test::normalise_blanks;
using test::open_database;


// Runs a script and returns the rows of its last statement that returned any, columns joined by
// '|' and rows by ',' (NULL written as "NULL"); "error: ..." when a statement fails.
std::string query(sqlite3* db, const std::string& sql) {
  std::string result;
  const char* next = sql.c_str();
  while (*next != '\0') {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, next, -1, &statement, &next) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db);
    }
    if (statement == nullptr) continue;
    std::string rows;
    bool any = false;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (any) rows += ',';
      any = true;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) rows += '|';
        const auto* text = sqlite3_column_text(statement, i);
        rows += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
    }
    const bool returns_rows = sqlite3_column_count(statement) > 0;
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return std::string("error: ") + sqlite3_errmsg(db);
    if (returns_rows) result = rows;
  }
  return result;
}


// Everything that makes up a schema: every object of sqlite_master with its SQL text, and every
// column of every table as SQLite reports it (an ALTER TABLE shows up in both).
std::string schema_of(sqlite3* db) {
  std::string out;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", -1,
                               &statement, nullptr),
            SQLITE_OK);
  std::vector<std::string> tables;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto column = [&](int i) {
      const auto* text = sqlite3_column_text(statement, i);
      return std::string(text ? reinterpret_cast<const char*>(text) : "");
    };
    out += column(0) + " " + column(1) + " on " + column(2) + ": " + normalise_blanks(column(3)) + "\n";
    if (column(0) == "table") tables.push_back(column(1));
  }
  sqlite3_finalize(statement);
  for (const auto& table : tables) {
    out += table + " columns: " +
           query(db, "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo('" + table +
                         "')") +
           "\n";
  }
  return out;
}

// The embedded migrations up to and including `version`.
std::span<const Migration> up_to(std::int64_t version) {
  const auto all = embedded_migrations();
  const auto found = std::find_if(all.begin(), all.end(), [&](const Migration& m) { return m.version == version; });
  EXPECT_NE(found, all.end()) << version;
  return all.first(static_cast<std::size_t>(found - all.begin()) + 1);
}

Db migrated(std::span<const Migration> migrations = embedded_migrations(), const std::string& path = ":memory:") {
  Db db = open_database(path);
  auto done = run_migrations(db.get(), migrations);
  EXPECT_TRUE(done.has_value()) << done.error().message;
  return db;
}

// A new in-memory database with the pages of `source`.
Db copy_of(sqlite3* source) {
  Db copy = open_database();
  sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source, "main");
  EXPECT_NE(backup, nullptr) << sqlite3_errmsg(copy.get());
  if (backup != nullptr) {
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
  }
  return copy;
}

const std::string& fresh_schema() {
  static const std::string schema = [] {
    Db db = migrated();
    return schema_of(db.get());
  }();
  return schema;
}

// What must hold in any migrated database, whatever rows it carries: SQLite's own checks, and
// each full-text index holding exactly the rows its triggers would have written.
void expect_consistent(sqlite3* db) {
  EXPECT_EQ(query(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query(db, "PRAGMA foreign_key_check"), "");
  for (const char* table : {"frames_fts", "audio_transcriptions_fts", "elements_fts", "memories_fts", "ui_events_fts"}) {
    EXPECT_EQ(exec(db, std::string("INSERT INTO ") + table + " (" + table + ") VALUES ('integrity-check')"), "ok")
        << table;
  }
  // These index every row of their source, so the check against the source applies too.
  for (const char* table : {"frames_fts", "audio_transcriptions_fts", "ui_events_fts"}) {
    EXPECT_EQ(exec(db, std::string("INSERT INTO ") + table + " (" + table + ", rank) VALUES ('integrity-check', 1)"),
              "ok")
        << table;
  }
  EXPECT_EQ(query(db, "SELECT rowid FROM frames_fts ORDER BY rowid"),
            query(db, "SELECT id FROM frames WHERE full_text != '' ORDER BY id"));
  EXPECT_EQ(query(db, "SELECT count(*) FROM frames_fts JOIN frames ON frames.id = frames_fts.rowid "
                      "WHERE frames_fts.id != frames.id OR frames_fts.full_text != frames.full_text"),
            "0");
  EXPECT_EQ(query(db, "SELECT rowid FROM audio_transcriptions_fts ORDER BY rowid"),
            query(db, "SELECT id FROM audio_transcriptions WHERE transcription != '' ORDER BY id"));
  EXPECT_EQ(query(db, "SELECT count(*) FROM audio_transcriptions_fts AS f JOIN audio_transcriptions AS a "
                      "ON a.id = f.rowid WHERE f.audio_chunk_id != a.audio_chunk_id OR "
                      "f.transcription != a.transcription"),
            "0");
  EXPECT_EQ(test::indexed_element_ids(db),
            query(db, "SELECT id FROM elements WHERE text != '' ORDER BY id"));
  EXPECT_EQ(query(db, "SELECT id FROM memories_fts_docsize ORDER BY id"),
            query(db, "SELECT id FROM memories WHERE content != '' ORDER BY id"));
}

// The database stopped after each version is grown one migration at a time, and each upgrade
// runs on a copy of it: the same pages as a database migrated from nothing to that version.
TEST(MigratorTest, EveryEarlierVersionUpgradesToTheSchemaOfANewDatabase) {
  const auto all = embedded_migrations();
  Db stopped = open_database();
  for (std::size_t applied = 0; applied < all.size(); ++applied) {
    SCOPED_TRACE(applied == 0 ? std::string("empty database")
                              : "stopped after " + std::to_string(all[applied - 1].version));
    auto grown = run_migrations(stopped.get(), all.first(applied));
    ASSERT_TRUE(grown.has_value()) << grown.error().message;
    Db db = copy_of(stopped.get());
    auto done = run_migrations(db.get());
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(schema_of(db.get()), fresh_schema());
    EXPECT_EQ(query(db.get(), "SELECT count(*) FROM schema_migrations WHERE success"), std::to_string(all.size()));
  }
}

// One database stopped after an earlier migration, the rows its build could have written, and
// what the current schema must show of them.
struct Check {
  const char* query;
  const char* expected;
};
struct UpgradeCase {
  const char* name;
  std::int64_t stopped_after;
  const char* rows;
  std::vector<Check> checks;
};

void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

// On a database file in WAL mode, as the program keeps it.
TEST_P(UpgradeTest, KeepsRowsAndEndsInTheNewSchema) {
  const UpgradeCase& c = GetParam();
  test::TempDir folder("gb-migrator");
  Db db = migrated(up_to(c.stopped_after), (folder.path() / "db.sqlite").string());
  ASSERT_EQ(exec(db.get(), c.rows), "ok");

  auto done = run_migrations(db.get());
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(schema_of(db.get()), fresh_schema());
  expect_consistent(db.get());
  for (const Check& check : c.checks) EXPECT_EQ(query(db.get(), check.query), check.expected) << check.query;
  expect_consistent(db.get());
}

INSTANTIATE_TEST_SUITE_P(
    StoppedVersions, UpgradeTest,
    ::testing::Values(
        UpgradeCase{
            "FirstSchema",
            20240703111257,
            "INSERT INTO video_chunks (id, file_path) VALUES (1, '/data/v1.mp4');"
            "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp) VALUES "
            "  (1, 1, 0, '2024-07-03T10:00:00Z'), (2, 1, 1, '2024-07-03T10:00:02Z'), (3, 1, 2, '2024-07-03T10:00:04Z');"
            "DELETE FROM frames WHERE id = 3;"
            "INSERT INTO ocr_text (frame_id, text) VALUES (1, 'quarterly report draft'), (2, '');"
            "INSERT INTO audio_chunks (id, file_path) VALUES (1, '/data/a1.mp4');"
            "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription) VALUES "
            "  (5, 1, 0, '2024-07-03T10:00:00Z', 'hello team'), (6, 1, 1, '2024-07-03T10:00:05Z', 'hello team'),"
            "  (7, 1, 2, '2024-07-03T10:00:09Z', '   '), (8, 1, 3, '2024-07-03T10:00:12Z', 'budget review');",
            {
                {"SELECT id, video_chunk_id, offset_index, timestamp, full_text FROM frames ORDER BY id",
                 "1|1|0|2024-07-03T10:00:00Z|quarterly report draft,2|1|1|2024-07-03T10:00:02Z|"},
                {"SELECT frame_id, text, app_name, ocr_engine, text_length FROM ocr_text ORDER BY rowid",
                 "1|quarterly report draft||unknown|22,2|||unknown|0"},
                {"SELECT id FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query('quarterly'))", "1"},
                // The duplicate and the blank transcription are gone; ids were renumbered once, in order.
                {"SELECT transcription, device, is_input_device, transcription_engine, text_length "
                 "FROM audio_transcriptions ORDER BY id",
                 "hello team||1|Whisper|10,budget review||1|Whisper|13"},
                {"SELECT f.audio_chunk_id || ':' || a.transcription FROM audio_transcriptions_fts AS f "
                 "JOIN audio_transcriptions AS a ON a.id = f.rowid "
                 "WHERE audio_transcriptions_fts MATCH (SELECT simple_query('budget'))",
                 "1:budget review"},
                {"SELECT device_name, fps, cloud_blob_id FROM video_chunks", "|0.5|NULL"},
                // The ids of deleted frames stay used.
                {"INSERT INTO frames (timestamp) VALUES ('2026-04-01T00:00:00Z'); SELECT max(id) FROM frames", "4"},
            }},
        UpgradeCase{
            "FrameNames",
            20250117180530,
            "INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/data/v1.mp4', 'monitor_1');"
            "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, name) VALUES "
            "  (1, 1, 0, '2025-01-17T18:00:00Z', 'frame one');"
            "INSERT INTO ocr_text (frame_id, text, app_name, window_name, focused) VALUES "
            "  (1, 'invoice total', 'Mail', 'Inbox', 1);"
            "INSERT INTO tags (id, name) VALUES (1, 'work');"
            "INSERT INTO vision_tags (vision_id, tag_id) VALUES (1, 1);"
            "INSERT INTO speakers (id, name) VALUES (1, 'Ada'), (2, 'Gone');"
            "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/data/a1.mp4', '2025-01-17T18:00:00Z');"
            "INSERT INTO audio_tags (audio_chunk_id, tag_id) VALUES (1, 1);"
            "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device,"
            "  is_input_device, speaker_id, start_time, end_time) VALUES"
            "  (1, 0, '2025-01-17T18:00:01Z', 'first words', 'mic', 1, 1, 0.0, 1.5),"
            "  (1, 1, '2025-01-17T18:00:03Z', 'second words', 'speaker', 0, 2, 1.5, 3.0);"
            "DELETE FROM speakers WHERE id = 2;"
            "INSERT INTO ui_monitoring (text_output, app_name, window_name) VALUES ('old ui text', 'Editor', 'main');"
            "INSERT INTO chunked_text_index (text) VALUES ('chunk');"
            "INSERT INTO friend_wearable_requests (request_id, memory_source, chunk_id_range, timestamp_range,"
            "  friend_user_id) VALUES ('r1', 'frames', '1-2', 't1-t2', 'u1');",
            {
                // Application, window and focus moved from the OCR row to the frame, and the tag
                // survived the rebuild of frames.
                {"SELECT name, app_name, window_name, focused, device_name, full_text FROM frames",
                 "frame one|Mail|Inbox|1||invoice total"},
                {"SELECT vision_id || ':' || tag_id FROM vision_tags", "1:1"},
                {"SELECT audio_chunk_id || ':' || tag_id FROM audio_tags", "1:1"},
                // The transcription of the deleted speaker no longer points at it.
                {"SELECT transcription, device, is_input_device, speaker_id, start_time, end_time "
                 "FROM audio_transcriptions ORDER BY id",
                 "first words|mic|1|1|0.0|1.5,second words|speaker|0|NULL|1.5|3.0"},
                {"SELECT name, hallucination, centroid, embedding_count FROM speakers", "Ada|0|NULL|0"},
                {"SELECT count(*) FROM sqlite_master WHERE name IN ('ui_monitoring', 'chunked_text_index',"
                 " 'friend_wearable_requests', 'ocr_text_embeddings', 'accessibility', 'ocr_text_fts')",
                 "0"},
            }},
        UpgradeCase{
            "DeferredIndexing",
            20260218000000,
            "INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/data/v1.mp4', 'monitor_1');"
            "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, browser_url, app_name, window_name,"
            "  focused, device_name, sync_id, machine_id, synced_at) VALUES"
            "  (1, 1, 0, '2026-02-18T09:00:00Z', 'https://example.com', 'Browser', 'Docs', 1, 'monitor_1',"
            "   'sync-1', 'machine-a', '2026-02-18T10:00:00Z'),"
            "  (2, 1, 1, '2026-02-18T09:00:02Z', NULL, 'Terminal', 'shell', 0, 'monitor_1', NULL, NULL, NULL),"
            "  (3, 1, 2, '2026-02-18T09:00:04Z', NULL, NULL, NULL, NULL, 'monitor_1', NULL, NULL, NULL);"
            "DELETE FROM frames WHERE id = 3;"
            "INSERT INTO tags (id, name) VALUES (1, 'work');"
            "INSERT INTO vision_tags (vision_id, tag_id) VALUES (1, 1), (2, 1);"
            "INSERT INTO ocr_text (frame_id, text, app_name) VALUES (2, 'make build', 'Terminal');"
            "INSERT INTO accessibility (app_name, window_name, text_content) VALUES ('Browser', 'Docs', 'ax words');"
            "INSERT INTO ui_events (event_type, text_content, app_name, window_title, element_name) VALUES"
            "  ('text', 'typed phrase', 'Editor', 'notes.txt', 'body'), ('click', NULL, 'Browser', NULL, 'Submit');"
            "INSERT INTO pipe_executions (pipe_name) VALUES ('daily');"
            "INSERT INTO speakers (name, embedding_count) VALUES ('Bo', 3);",
            {
                {"SELECT id, video_chunk_id, offset_index, browser_url, app_name, window_name, focused, device_name,"
                 " sync_id, machine_id, synced_at, snapshot_path, full_text FROM frames ORDER BY id",
                 "1|1|0|https://example.com|Browser|Docs|1|monitor_1|sync-1|machine-a|2026-02-18T10:00:00Z|NULL|NULL,"
                 "2|1|1|NULL|Terminal|shell|0|monitor_1|NULL|NULL|NULL|NULL|make build"},
                {"SELECT count(*) FROM vision_tags", "2"},
                // Rows written while indexing was deferred are in the index.
                {"SELECT rowid FROM ui_events_fts WHERE ui_events_fts MATCH 'typed'", "1"},
                {"SELECT rowid FROM ui_events_fts WHERE ui_events_fts MATCH 'submit'", "2"},
                {"SELECT pipe_name, status, trigger_type, stdout FROM pipe_executions", "daily|queued|manual|"},
                {"INSERT INTO frames (timestamp) VALUES ('2026-04-01T00:00:00Z'); SELECT max(id) FROM frames", "4"},
                // The index follows later edits of rows carried over.
                {"UPDATE ui_events SET text_content = 'changed phrase' WHERE id = 1;"
                 "SELECT rowid FROM ui_events_fts WHERE ui_events_fts MATCH 'changed'",
                 "1"},
            }},
        UpgradeCase{
            "BeforeFullText",
            20260311000000,
            "INSERT INTO frames (id, timestamp, accessibility_text, text_source, app_name, snapshot_path) VALUES"
            "  (1, '2026-03-11T08:00:00Z', 'Inbox subject line', 'accessibility', 'Mail', '/snap/1.jpg'),"
            "  (2, '2026-03-11T08:00:02Z', 'Accessible part', 'hybrid', 'Viewer', '/snap/2.jpg'),"
            "  (3, '2026-03-11T08:00:04Z', NULL, 'ocr', 'Scanner', '/snap/3.jpg'),"
            "  (4, '2026-03-11T08:00:06Z', '', 'ocr', NULL, NULL);"
            "INSERT INTO ocr_text (frame_id, text) VALUES (2, ''), (2, 'scanned tail'), (3, 'plain ocr words');"
            "INSERT INTO elements (id, frame_id, source, role, text, parent_id, depth) VALUES"
            "  (1, 1, 'accessibility', 'window', NULL, NULL, 0), (2, 1, 'accessibility', 'button', 'Send', 1, 1);"
            "INSERT INTO memories (id, content, tags) VALUES (1, 'remember the launch', '[\"work\"]'),"
            "  (2, 'untagged note', NULL);"
            "INSERT INTO meetings (meeting_start, meeting_app) VALUES ('2026-03-11T08:00:00.000Z', 'Zoom');",
            {
                {"SELECT id || ':' || COALESCE(full_text, 'NULL') FROM frames ORDER BY id",
                 "1:Inbox subject line,2:Accessible part\nscanned tail,3:plain ocr words,4:NULL"},
                {"SELECT id FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query('scanned')) ORDER BY id", "2"},
                {"SELECT e.id FROM elements AS e JOIN elements_fts AS fts ON fts.rowid = e.id "
                 "WHERE fts.text MATCH (SELECT simple_query('send'))",
                 "2"},
                {"SELECT m.id FROM memories_fts AS fts JOIN memories AS m ON m.id = fts.rowid "
                 "WHERE fts.memories_fts MATCH (SELECT simple_query('untagged'))",
                 "2"},
                {"SELECT frame_id FROM memories ORDER BY id", "NULL,NULL"},
                {"SELECT properties FROM elements ORDER BY id", "NULL,NULL"},
                {"SELECT meeting_app, detection_source FROM meetings", "Zoom|app"},
                // Deleting a carried element or memory removes what was indexed for it.
                {"DELETE FROM elements WHERE id = 2; DELETE FROM memories WHERE id = 1;"
                 "SELECT count(*) FROM elements_fts WHERE elements_fts MATCH 'send OR button'", "0"},
            }},
        UpgradeCase{
            "BeforeSimpleTokenizer",
            20260317000000,
            "INSERT INTO frames (id, timestamp, full_text, app_name, window_name) VALUES"
            "  (1, '2026-03-17T08:00:00Z', 'release checklist', 'Editor', 'plan.md'),"
            "  (2, '2026-03-17T08:00:02Z', NULL, 'Editor', 'plan.md');"
            "INSERT INTO audio_chunks (id, file_path) VALUES (1, '/data/a1.mp4');"
            "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device)"
            "  VALUES (1, 1, 0, '2026-03-17T08:00:00Z', 'standup notes', 'mic'),"
            "         (2, 1, 1, '2026-03-17T08:00:04Z', 'action items', 'mic');"
            "INSERT INTO elements (id, frame_id, source, role, text, properties) VALUES"
            "  (1, 1, 'ocr', 'line', 'release checklist', NULL),"
            "  (2, 1, 'accessibility', 'group', NULL, '{\"AutomationId\":\"x\"}');"
            "INSERT INTO memories (id, content, frame_id) VALUES (1, 'ship on friday', 1);",
            {
                {"SELECT id FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query('checklist'))", "1"},
                // Transcriptions, elements and memories written before the tokenizer change are
                // still found.
                {"SELECT rowid || ':' || audio_chunk_id FROM audio_transcriptions_fts "
                 "WHERE audio_transcriptions_fts MATCH (SELECT simple_query('action'))",
                 "2:1"},
                {"SELECT rowid FROM elements_fts WHERE elements_fts MATCH (SELECT simple_query('checklist'))", "1"},
                {"SELECT rowid FROM memories_fts WHERE memories_fts MATCH (SELECT simple_query('friday'))", "1"},
                {"SELECT properties FROM elements WHERE id = 2", "{\"AutomationId\":\"x\"}"},
                {"UPDATE audio_transcriptions SET transcription = 'standup summary' WHERE id = 1;"
                 "SELECT rowid FROM audio_transcriptions_fts WHERE audio_transcriptions_fts MATCH "
                 "(SELECT simple_query('action'))",
                 "2"},
            }},
        UpgradeCase{
            "BeforeSlimElementIndexes",
            20260401000001,
            "INSERT INTO frames (id, timestamp, app_name) VALUES (1, '2026-04-01T08:00:00Z', 'Reader'),"
            "  (2, '2026-04-01T08:00:02Z', 'Reader');"
            "INSERT INTO elements (id, frame_id, source, role, text, parent_id, depth, sort_order) VALUES"
            "  (1, 1, 'ocr', 'line', NULL, NULL, 0, 0), (2, 1, 'ocr', 'word', '经济发展', 1, 1, 1),"
            "  (3, 1, 'ocr', 'word', 'quarterly budget', 1, 1, 2), (4, 2, 'accessibility', 'paragraph',"
            "  'budget quarterly', NULL, 0, 0), (5, 2, 'accessibility', 'button', '', NULL, 0, 1);",
            {
                // Phrases, Chinese words and pinyin still need the positions the index kept.
                {"SELECT e.id FROM elements AS e JOIN elements_fts AS fts ON fts.rowid = e.id "
                 "WHERE fts.text MATCH (SELECT simple_query('quarterly budget')) ORDER BY e.id",
                 "3,4"},
                {"SELECT rowid FROM elements_fts WHERE elements_fts MATCH '\"quarterly budget\"'", "3"},
                {"SELECT rowid FROM elements_fts WHERE text MATCH (SELECT simple_query('经济')) ORDER BY rowid", "2"},
                {"SELECT rowid FROM elements_fts WHERE text MATCH (SELECT simple_query('jingji')) ORDER BY rowid", "2"},
                {"SELECT rowid FROM elements_fts WHERE elements_fts MATCH 'role : paragraph'", "4"},
                // Ranking still works without stored row sizes.
                {"SELECT rowid FROM elements_fts WHERE elements_fts MATCH 'budget' ORDER BY rank, rowid", "3,4"},
                {"SELECT name FROM sqlite_master WHERE tbl_name = 'elements' AND type = 'index' ORDER BY name",
                 "idx_elements_frame_source,idx_elements_parent_id"},
                // The triggers keep the new index: an edit moves the row, a delete removes it.
                {"UPDATE elements SET text = 'annual budget' WHERE id = 3; DELETE FROM elements WHERE id = 4;"
                 "SELECT rowid FROM elements_fts WHERE text MATCH (SELECT simple_query('budget'))",
                 "3"},
            }}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

TEST(MigratorTest, RunningAgainChangesNothing) {
  Db db = migrated();
  const std::string recorded = query(db.get(), "SELECT * FROM schema_migrations ORDER BY version");
  const auto changes = sqlite3_total_changes64(db.get());

  auto again = run_migrations(db.get());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(sqlite3_total_changes64(db.get()), changes);
  EXPECT_EQ(query(db.get(), "SELECT * FROM schema_migrations ORDER BY version"), recorded);
  EXPECT_EQ(schema_of(db.get()), fresh_schema());
}

// A database whose recorded checksum differs (an older text of the same migration) stops the run
// at that migration; repair_checksums rewrites only the checksums, after which the run goes on.
TEST(MigratorTest, ChecksumMismatchStopsTheRunUntilRepaired) {
  const auto all = embedded_migrations();
  Db db = migrated(all.first(10));
  ASSERT_EQ(exec(db.get(), "UPDATE schema_migrations SET checksum = x'00' WHERE version = 20240716120002"), "ok");
  const std::string installed = query(db.get(), "SELECT version, installed_on FROM schema_migrations ORDER BY version");

  auto stopped = run_migrations(db.get());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(is_checksum_mismatch(stopped.error())) << stopped.error().message;
  EXPECT_EQ(stopped.error().message,
            "checksum mismatch of migration 20240716120002 (snake case): it was applied from a different SQL text "
            "than this build's");
  EXPECT_EQ(query(db.get(), "SELECT count(*) FROM schema_migrations"), "10");

  auto repaired = repair_checksums(db.get());
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message;
  EXPECT_EQ(query(db.get(), "SELECT version, installed_on FROM schema_migrations ORDER BY version"), installed);
  for (std::size_t i = 0; i < 10; ++i) {
    const auto checksum = migration_checksum(all[i].sql);
    std::string hex;
    for (auto byte : checksum) {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    EXPECT_EQ(query(db.get(), "SELECT hex(checksum) FROM schema_migrations WHERE version = " +
                                  std::to_string(all[i].version)),
              hex);
  }

  auto resumed = run_migrations(db.get());
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
  EXPECT_EQ(schema_of(db.get()), fresh_schema());
  EXPECT_FALSE(is_checksum_mismatch(base::Error(base::ErrorCode::kInvalidInput, "some other refusal")));
}

TEST(MigratorTest, AcceptsVersionsOfANewerBuild) {
  Db db = migrated(up_to(20241210205142));
  ASSERT_EQ(exec(db.get(), "INSERT INTO schema_migrations (version, description, success, checksum, execution_time) "
                           "VALUES (20991231000000, 'from the future', TRUE, x'0102', 5)"),
            "ok");
  auto done = run_migrations(db.get());
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(schema_of(db.get()), fresh_schema());
  EXPECT_EQ(query(db.get(), "SELECT count(*) FROM schema_migrations"),
            std::to_string(embedded_migrations().size() + 1));
}

TEST(MigratorTest, RefusesADatabaseWithAnUnfinishedMigration) {
  struct Case {
    const char* unfinished_rows;
    const char* message;
  };
  const Case cases[] = {
      {"(20240716120004, 'app name', FALSE, x'00', -1)",
       "migration 20240716120004 is partly applied: repair the database, then delete its row from "
       "schema_migrations"},
      {"(20991231000000, 'from the future', FALSE, x'00', -1), (20990101000000, 'also', FALSE, x'00', -1)",
       "migration 20990101000000 is partly applied: repair the database, then delete its row from "
       "schema_migrations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unfinished_rows);
    Db db = migrated(embedded_migrations().first(4));
    ASSERT_EQ(exec(db.get(), std::string("INSERT INTO schema_migrations (version, description, success, checksum, "
                                         "execution_time) VALUES ") +
                                 c.unfinished_rows),
              "ok");
    const std::string schema = schema_of(db.get());
    auto refused = run_migrations(db.get());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_FALSE(is_checksum_mismatch(refused.error()));
    EXPECT_EQ(schema_of(db.get()), schema);
  }
}

// A failing migration leaves nothing behind, neither its first statements nor its row, and the
// migrations before it stay applied; once fixed, the run carries on from it.
TEST(MigratorTest, FailedMigrationIsRolledBackAndNamed) {
  const Migration broken[] = {
      {1, "first", "CREATE TABLE first_table (x INTEGER);\r\n"},
      {2, "second", "CREATE TABLE second_table (x INTEGER);\r\nINSERT INTO missing_table VALUES (1);\r\n"},
  };
  Db db = open_database();
  auto failed = run_migrations(db.get(), broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "migration 2 (second) failed: error returned from database: (code: 1) no such table: missing_table");
  EXPECT_EQ(query(db.get(), "SELECT version || ':' || success FROM schema_migrations"), "1:1");
  EXPECT_EQ(query(db.get(), "SELECT name FROM sqlite_master WHERE name LIKE '%_table' ORDER BY name"), "first_table");
  EXPECT_NE(sqlite3_get_autocommit(db.get()), 0) << "transaction left open";

  const Migration fixed[] = {
      broken[0],
      {2, "second", "CREATE TABLE second_table (x INTEGER);\r\n"},
  };
  auto done = run_migrations(db.get(), fixed);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(query(db.get(), "SELECT name FROM sqlite_master WHERE name LIKE '%_table' ORDER BY name"),
            "first_table,second_table");
}

TEST(MigratorTest, RefusesAListOutOfVersionOrder) {
  const Migration unordered[] = {
      {2, "second", "CREATE TABLE second_table (x INTEGER);"},
      {1, "first", "CREATE TABLE first_table (x INTEGER);"},
  };
  Db db = open_database();
  auto refused = run_migrations(db.get(), unordered);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "migration 1 (first) is listed after migration 2 (second): the list is not in version order");
  EXPECT_EQ(query(db.get(), "SELECT count(*) FROM sqlite_master WHERE name LIKE '%_table'"), "0");
}

}  // namespace
}  // namespace glimmerbox::db
