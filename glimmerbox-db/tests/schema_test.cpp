// The schema that the embedded migrations build on an empty database, checked against the
// design written out here as data (not read from our own SQL), and the behaviour of its
// constraints and full-text triggers.

#include "glimmerbox/db/schema.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/db/migrator.h"
#include "support/raw_db.h"
#include "glimmerbox/db/tokenizer.h"

namespace glimmerbox::db {
namespace {

using test::Db;
using test::exec;
using test::normalise_blanks;
using test::open_database;
using test::rows;
using test::value;

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto migrated = run_migrations(db_.get());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  }
  sqlite3* db() { return db_.get(); }

  Db db_ = open_database();
};

// ---------------------------------------------------------------------------------------------
// The design, as data.

struct Column {
  const char* name;
  const char* type;
  bool not_null;
  const char* default_value;  // as SQLite reports it; nullptr for no DEFAULT clause
  int primary_key;            // position in the primary key, 0 when not part of it
};

const std::map<std::string, std::vector<Column>>& expected_tables() {
  static const std::map<std::string, std::vector<Column>> tables = {
      {"video_chunks",
       {{"id", "INTEGER", true, nullptr, 1},
        {"file_path", "TEXT", true, nullptr, 0},
        {"device_name", "TEXT", true, "''", 0},
        {"sync_id", "TEXT", false, nullptr, 0},
        {"machine_id", "TEXT", false, nullptr, 0},
        {"synced_at", "DATETIME", false, nullptr, 0},
        {"fps", "REAL", true, "0.5", 0},
        {"cloud_blob_id", "TEXT", false, "NULL", 0}}},
      {"frames",
       {{"id", "INTEGER", true, nullptr, 1},
        {"video_chunk_id", "INTEGER", false, "NULL", 0},
        {"offset_index", "INTEGER", true, "0", 0},
        {"timestamp", "TIMESTAMP", true, nullptr, 0},
        {"name", "TEXT", false, nullptr, 0},
        {"app_name", "TEXT", false, "NULL", 0},
        {"window_name", "TEXT", false, "NULL", 0},
        {"focused", "BOOLEAN", false, "NULL", 0},
        {"browser_url", "TEXT", false, "NULL", 0},
        {"device_name", "TEXT", true, "''", 0},
        {"sync_id", "TEXT", false, nullptr, 0},
        {"machine_id", "TEXT", false, nullptr, 0},
        {"synced_at", "DATETIME", false, nullptr, 0},
        {"snapshot_path", "TEXT", false, "NULL", 0},
        {"accessibility_text", "TEXT", false, "NULL", 0},
        {"accessibility_tree_json", "TEXT", false, "NULL", 0},
        {"content_hash", "INTEGER", false, "NULL", 0},
        {"simhash", "INTEGER", false, "NULL", 0},
        {"capture_trigger", "TEXT", false, "NULL", 0},
        {"text_source", "TEXT", false, "NULL", 0},
        {"cloud_blob_id", "TEXT", false, "NULL", 0},
        {"full_text", "TEXT", false, "NULL", 0}}},
      {"ocr_text",
       {{"frame_id", "INTEGER", true, nullptr, 0},
        {"text", "TEXT", true, nullptr, 0},
        {"text_json", "TEXT", false, nullptr, 0},
        {"app_name", "TEXT", true, "''", 0},
        {"ocr_engine", "TEXT", true, "'unknown'", 0},
        {"window_name", "TEXT", false, nullptr, 0},
        {"focused", "BOOLEAN", false, "FALSE", 0},
        {"text_length", "INTEGER", false, nullptr, 0},
        {"sync_id", "TEXT", false, nullptr, 0},
        {"synced_at", "DATETIME", false, nullptr, 0}}},
      {"audio_chunks",
       {{"id", "INTEGER", true, nullptr, 1},
        {"file_path", "TEXT", true, nullptr, 0},
        {"timestamp", "TIMESTAMP", false, nullptr, 0},
        {"sync_id", "TEXT", false, nullptr, 0},
        {"machine_id", "TEXT", false, nullptr, 0},
        {"synced_at", "DATETIME", false, nullptr, 0}}},
      {"audio_transcriptions",
       {{"id", "INTEGER", true, nullptr, 1},
        {"audio_chunk_id", "INTEGER", true, nullptr, 0},
        {"offset_index", "INTEGER", true, nullptr, 0},
        {"timestamp", "TIMESTAMP", true, nullptr, 0},
        {"transcription", "TEXT", true, nullptr, 0},
        {"device", "TEXT", true, "''", 0},
        {"is_input_device", "BOOLEAN", true, "TRUE", 0},
        {"speaker_id", "INTEGER", false, nullptr, 0},
        {"transcription_engine", "TEXT", true, "'Whisper'", 0},
        {"start_time", "REAL", false, nullptr, 0},
        {"end_time", "REAL", false, nullptr, 0},
        {"text_length", "INTEGER", false, nullptr, 0},
        {"sync_id", "TEXT", false, nullptr, 0},
        {"synced_at", "DATETIME", false, nullptr, 0}}},
      {"speakers",
       {{"id", "INTEGER", true, nullptr, 1},
        {"name", "TEXT", false, nullptr, 0},
        {"metadata", "JSON", false, nullptr, 0},
        {"hallucination", "BOOLEAN", false, "FALSE", 0},
        {"centroid", "FLOAT[512]", false, nullptr, 0},
        {"embedding_count", "INTEGER", false, "0", 0}}},
      {"speaker_embeddings",
       {{"id", "INTEGER", true, nullptr, 1},
        {"embedding", "FLOAT[512]", true, nullptr, 0},
        {"speaker_id", "INTEGER", false, nullptr, 0}}},
      {"tags",
       {{"id", "INTEGER", true, nullptr, 1},
        {"name", "TEXT", true, nullptr, 0},
        {"created_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0}}},
      {"vision_tags", {{"vision_id", "INTEGER", true, nullptr, 1}, {"tag_id", "INTEGER", true, nullptr, 2}}},
      {"audio_tags", {{"audio_chunk_id", "INTEGER", true, nullptr, 1}, {"tag_id", "INTEGER", true, nullptr, 2}}},
      {"audio_chunks_settled",
       {{"audio_chunk_id", "INTEGER", true, nullptr, 1},
        {"reason", "TEXT", true, nullptr, 0},
        {"settled_at", "TEXT", true, nullptr, 0}}},
      {"sync_deleted_records", {{"sync_id", "TEXT", true, nullptr, 1}}},
      {"ui_events",
       {{"id", "INTEGER", true, nullptr, 1},
        {"timestamp", "DATETIME", true, "CURRENT_TIMESTAMP", 0},
        {"session_id", "TEXT", false, nullptr, 0},
        {"relative_ms", "INTEGER", true, "0", 0},
        {"event_type", "TEXT", true, nullptr, 0},
        {"x", "INTEGER", false, nullptr, 0},
        {"y", "INTEGER", false, nullptr, 0},
        {"delta_x", "INTEGER", false, nullptr, 0},
        {"delta_y", "INTEGER", false, nullptr, 0},
        {"button", "INTEGER", false, nullptr, 0},
        {"click_count", "INTEGER", false, nullptr, 0},
        {"key_code", "INTEGER", false, nullptr, 0},
        {"modifiers", "INTEGER", false, nullptr, 0},
        {"text_content", "TEXT", false, nullptr, 0},
        {"text_length", "INTEGER", false, nullptr, 0},
        {"app_name", "TEXT", false, nullptr, 0},
        {"app_pid", "INTEGER", false, nullptr, 0},
        {"window_title", "TEXT", false, nullptr, 0},
        {"browser_url", "TEXT", false, nullptr, 0},
        {"element_role", "TEXT", false, nullptr, 0},
        {"element_name", "TEXT", false, nullptr, 0},
        {"element_value", "TEXT", false, nullptr, 0},
        {"element_description", "TEXT", false, nullptr, 0},
        {"element_automation_id", "TEXT", false, nullptr, 0},
        {"element_bounds", "TEXT", false, nullptr, 0},
        {"frame_id", "INTEGER", false, nullptr, 0},
        {"sync_id", "TEXT", false, nullptr, 0},
        {"machine_id", "TEXT", false, nullptr, 0},
        {"synced_at", "DATETIME", false, nullptr, 0}}},
      {"elements",
       {{"id", "INTEGER", true, nullptr, 1},
        {"frame_id", "INTEGER", true, nullptr, 0},
        {"source", "TEXT", true, nullptr, 0},
        {"role", "TEXT", true, nullptr, 0},
        {"text", "TEXT", false, nullptr, 0},
        {"parent_id", "INTEGER", false, nullptr, 0},
        {"depth", "INTEGER", true, "0", 0},
        {"left_bound", "REAL", false, nullptr, 0},
        {"top_bound", "REAL", false, nullptr, 0},
        {"width_bound", "REAL", false, nullptr, 0},
        {"height_bound", "REAL", false, nullptr, 0},
        {"confidence", "REAL", false, nullptr, 0},
        {"sort_order", "INTEGER", true, "0", 0},
        {"properties", "TEXT", false, nullptr, 0}}},
      {"meetings",
       {{"id", "INTEGER", true, nullptr, 1},
        {"meeting_start", "TEXT", true, nullptr, 0},
        {"meeting_end", "TEXT", false, nullptr, 0},
        {"meeting_app", "TEXT", true, nullptr, 0},
        {"title", "TEXT", false, nullptr, 0},
        {"attendees", "TEXT", false, nullptr, 0},
        {"detection_source", "TEXT", true, "'app'", 0},
        {"created_at", "TEXT", true, "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')", 0}}},
      {"memories",
       {{"id", "INTEGER", true, nullptr, 1},
        {"content", "TEXT", true, nullptr, 0},
        {"source", "TEXT", true, "'user'", 0},
        {"source_context", "TEXT", false, nullptr, 0},
        {"tags", "TEXT", false, "'[]'", 0},
        {"importance", "REAL", false, "0.5", 0},
        {"created_at", "TEXT", true, "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')", 0},
        {"updated_at", "TEXT", true, "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')", 0},
        {"frame_id", "INTEGER", false, nullptr, 0}}},
      {"pipe_executions",
       {{"id", "INTEGER", true, nullptr, 1},
        {"pipe_name", "TEXT", true, nullptr, 0},
        {"status", "TEXT", true, "'queued'", 0},
        {"trigger_type", "TEXT", true, "'manual'", 0},
        {"pid", "INTEGER", false, nullptr, 0},
        {"model", "TEXT", false, nullptr, 0},
        {"provider", "TEXT", false, nullptr, 0},
        {"started_at", "TEXT", false, nullptr, 0},
        {"finished_at", "TEXT", false, nullptr, 0},
        {"stdout", "TEXT", false, "''", 0},
        {"stderr", "TEXT", false, "''", 0},
        {"exit_code", "INTEGER", false, nullptr, 0},
        {"error_type", "TEXT", false, nullptr, 0},
        {"error_message", "TEXT", false, nullptr, 0},
        {"duration_ms", "INTEGER", false, nullptr, 0}}},
      {"pipe_scheduler_state",
       {{"pipe_name", "TEXT", false, nullptr, 1},
        {"last_run_at", "TEXT", false, nullptr, 0},
        {"last_success_at", "TEXT", false, nullptr, 0},
        {"consecutive_failures", "INTEGER", false, "0", 0}}},
      {"frames_out_of_time_order", {{"id", "INTEGER", true, nullptr, 1}, {"timestamp", "TIMESTAMP", true, nullptr, 0}}},
      {"audio_transcriptions_out_of_time_order",
       {{"id", "INTEGER", true, nullptr, 1}, {"timestamp", "TIMESTAMP", true, nullptr, 0}}},
      {"schema_migrations",
       {{"version", "BIGINT", true, nullptr, 1},
        {"description", "TEXT", true, nullptr, 0},
        {"installed_on", "TIMESTAMP", true, "CURRENT_TIMESTAMP", 0},
        {"success", "BOOLEAN", true, nullptr, 0},
        {"checksum", "BLOB", true, nullptr, 0},
        {"execution_time", "BIGINT", true, nullptr, 0}}},
  };
  return tables;
}

struct FullTextTable {
  const char* name;
  std::vector<std::string> arguments;  // of fts5(...), in order
  bool own_copy;                       // keeps a _content shadow table
  bool row_sizes = true;               // keeps a _docsize shadow table (columnsize=1)
};

const std::vector<FullTextTable>& expected_full_text_tables() {
  static const std::vector<FullTextTable> tables = {
      {"frames_fts",
       {"full_text", "app_name", "window_name", "browser_url", "id UNINDEXED", "tokenize='simple'"},
       true},
      {"audio_transcriptions_fts", {"transcription", "device", "audio_chunk_id UNINDEXED", "tokenize='simple'"}, true},
      {"elements_fts",
       {"text", "role", "frame_id UNINDEXED", "content='elements'", "content_rowid='id'", "tokenize='simple'",
        "columnsize=0"},
       false,
       false},
      {"memories_fts", {"content", "tags", "content='memories'", "content_rowid='id'", "tokenize='simple'"}, false},
      {"ui_events_fts",
       {"text_content", "app_name", "window_title", "element_name", "content='ui_events'", "content_rowid='id'",
        "tokenize='unicode61'"},
       false},
  };
  return tables;
}

// ---------------------------------------------------------------------------------------------
// The design against what the migrations built.

TEST_F(SchemaTest, HasExactlyTheDesignedTablesWithTheirColumns) {
  std::set<std::string> expected = {"sqlite_sequence"};
  for (const auto& [name, columns] : expected_tables()) {
    expected.insert(name);
    std::vector<std::string> want;
    for (const Column& column : columns) {
      want.push_back(std::string(column.name) + "|" + column.type + "|" + (column.not_null ? "1" : "0") + "|" +
                     (column.default_value ? column.default_value : "NULL") + "|" +
                     std::to_string(column.primary_key));
    }
    // An INTEGER PRIMARY KEY is the rowid and cannot hold NULL, though SQLite does not flag it.
    const auto got = rows(db(),
                          "SELECT name, type, \"notnull\" OR (pk = 1 AND type = 'INTEGER'), "
                          "COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                              name + "') ORDER BY cid");
    EXPECT_EQ(got, want) << "table " << name;
  }
  for (const auto& table : expected_full_text_tables()) {
    expected.insert(table.name);
    for (const char* shadow : {"_data", "_idx", "_config"}) expected.insert(table.name + std::string(shadow));
    if (table.row_sizes) expected.insert(table.name + std::string("_docsize"));
    if (table.own_copy) expected.insert(table.name + std::string("_content"));
  }
  const auto got = rows(db(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
  EXPECT_EQ(value(db(), "SELECT count(*) FROM sqlite_master WHERE type = 'view'"), "0");
}

TEST_F(SchemaTest, ForeignKeysAndTheirDeleteRules) {
  // table.column -> parent(column) ON DELETE rule
  const std::set<std::string> expected = {
      "frames.video_chunk_id|video_chunks|id|NO ACTION",
      "audio_transcriptions.audio_chunk_id|audio_chunks|id|NO ACTION",
      "speaker_embeddings.speaker_id|speakers|id|NO ACTION",
      "vision_tags.vision_id|frames|id|CASCADE",
      "vision_tags.tag_id|tags|id|CASCADE",
      "audio_tags.audio_chunk_id|audio_chunks|id|CASCADE",
      "audio_tags.tag_id|tags|id|CASCADE",
      "elements.frame_id|frames|id|NO ACTION",
      "elements.parent_id|elements|id|NO ACTION",
      "memories.frame_id|frames|id|SET NULL",
  };
  const auto got = rows(db(),
                        "SELECT m.name || '.' || f.\"from\", f.\"table\", f.\"to\", f.on_delete "
                        "FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f WHERE m.type = 'table'");
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
}

TEST_F(SchemaTest, HasExactlyTheDesignedIndexes) {
  // name|table|unique|key columns|partial condition
  const std::set<std::string> expected = {
      "idx_video_chunks_device_name_id|video_chunks|0|device_name,id DESC|",
      "idx_video_chunks_cloud_blob_id|video_chunks|0|cloud_blob_id|cloud_blob_id IS NULL",
      "idx_frames_timestamp|frames|0|timestamp|",
      "idx_frames_out_of_time_order_timestamp|frames_out_of_time_order|0|timestamp|",
      "idx_audio_transcriptions_out_of_time_order_timestamp|audio_transcriptions_out_of_time_order|0|timestamp|",
      "idx_frames_video_chunk_id|frames|0|video_chunk_id|",
      "idx_frames_timestamp_device|frames|0|timestamp,device_name|",
      "idx_frames_snapshot_path|frames|0|snapshot_path|snapshot_path IS NOT NULL",
      "idx_frames_snapshot_compaction|frames|0|device_name,timestamp,snapshot_path|snapshot_path IS NOT NULL AND "
      "snapshot_path NOT LIKE 'cloud://%'",
      "idx_frames_cloud_blob_id|frames|0|cloud_blob_id|cloud_blob_id IS NULL AND snapshot_path IS NOT NULL",
      "idx_frames_imported_sync_id|frames|0|sync_id|sync_id IS NOT NULL",
      "idx_frames_own_windows|frames|0|id|app_name LIKE '%glimmerbox%'",
      "idx_ocr_text_imported_sync_id|ocr_text|0|sync_id|sync_id IS NOT NULL",
      "idx_audio_transcriptions_imported_sync_id|audio_transcriptions|0|sync_id|sync_id IS NOT NULL",
      "idx_ocr_text_frame_app_window|ocr_text|0|frame_id,app_name,window_name|",
      "idx_ocr_text_length|ocr_text|0|text_length|",
      "idx_audio_chunks_timestamp|audio_chunks|0|timestamp|",
      "idx_audio_chunks_file_path|audio_chunks|0|file_path|",
      "idx_audio_transcription_chunk_text|audio_transcriptions|1|audio_chunk_id,transcription|",
      "idx_audio_transcriptions_audio_chunk_id_timestamp|audio_transcriptions|0|audio_chunk_id,timestamp|",
      "idx_audio_transcriptions_id_timestamp_chunk|audio_transcriptions|0|id,timestamp,audio_chunk_id|",
      "idx_audio_transcriptions_timestamp|audio_transcriptions|0|timestamp|",
      "idx_audio_transcriptions_transcription|audio_transcriptions|0|transcription|",
      "idx_audio_transcriptions_length|audio_transcriptions|0|text_length|",
      "idx_vision_tags_vision_id|vision_tags|0|vision_id|",
      "idx_vision_tags_tag_id|vision_tags|0|tag_id|",
      "idx_audio_tags_audio_chunk_id|audio_tags|0|audio_chunk_id|",
      "idx_audio_tags_tag_id|audio_tags|0|tag_id|",
      "idx_ui_events_timestamp|ui_events|0|timestamp|",
      "idx_ui_events_session_id|ui_events|0|session_id|",
      "idx_ui_events_event_type|ui_events|0|event_type|",
      "idx_ui_events_app_name|ui_events|0|app_name|",
      "idx_ui_events_frame_id|ui_events|0|frame_id|",
      "idx_ui_events_sync_id|ui_events|0|sync_id|",
      "idx_ui_events_synced_at|ui_events|0|synced_at|",
      "idx_ui_events_unsynced|ui_events|0|timestamp|synced_at IS NULL",
      "idx_ui_events_own_windows|ui_events|0|id|app_name LIKE '%glimmerbox%'",
      "idx_frames_unsynced|frames|0|timestamp|synced_at IS NULL",
      "idx_audio_transcriptions_unsynced|audio_transcriptions|0|timestamp|synced_at IS NULL",
      "idx_elements_frame_source|elements|0|frame_id,source|",
      "idx_elements_parent_id|elements|0|parent_id|",
      "idx_meetings_start|meetings|0|meeting_start|",
      "idx_meetings_end|meetings|0|meeting_end|",
      "idx_memories_created_at|memories|0|created_at|",
      "idx_memories_source|memories|0|source|",
      "idx_memories_importance|memories|0|importance DESC|",
      "idx_memories_frame_id|memories|0|frame_id|",
      "idx_pipe_exec_name_time|pipe_executions|0|pipe_name,id DESC|",
      "idx_pipe_exec_name_status|pipe_executions|0|pipe_name,status|",
      "idx_pipe_exec_running|pipe_executions|0|status|status = 'running'",
  };
  std::set<std::string> got;
  for (const auto& row : rows(db(),
                              "SELECT name, tbl_name, sql FROM sqlite_master "
                              "WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'")) {
    const auto first = row.find('|');
    const auto second = row.find('|', first + 1);
    const std::string name = row.substr(0, first);
    const std::string table = row.substr(first + 1, second - first - 1);
    const std::string sql = normalise_blanks(row.substr(second + 1));
    const auto where = sql.find(" WHERE ");
    const std::string condition = where == std::string::npos ? "" : sql.substr(where + 7);
    const std::string unique = value(db(), "SELECT \"unique\" FROM pragma_index_list('" + table + "') WHERE name = '" +
                                               name + "'");
    const std::string keys =
        value(db(), "SELECT name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END FROM pragma_index_xinfo('" + name +
                        "') WHERE key ORDER BY seqno");
    got.insert(name + "|" + table + "|" + unique + "|" + keys + "|" + condition);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(SchemaTest, FullTextTablesAreDeclaredAsDesigned) {
  for (const auto& table : expected_full_text_tables()) {
    const std::string sql =
        normalise_blanks(value(db(), std::string("SELECT sql FROM sqlite_master WHERE name = '") + table.name + "'"));
    const auto open = sql.find("USING fts5(");
    ASSERT_NE(open, std::string::npos) << sql;
    const std::string inside = sql.substr(open + 11, sql.rfind(')') - open - 11);
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start <= inside.size()) {
      const auto comma = std::min(inside.find(',', start), inside.size());
      arguments.push_back(normalise_blanks(inside.substr(start, comma - start)));
      start = comma + 1;
    }
    EXPECT_EQ(arguments, table.arguments) << table.name;
  }
}

// The fifteen that keep the full-text indexes, the one that drops a deleted chunk's settled
// mark, and the six that list the rows written out of time order.
TEST_F(SchemaTest, HasExactlyTheFullTextTriggersAndTheSettledMarksOwn) {
  const std::vector<std::string> expected = {
      "audio_chunks_settled_on_delete|audio_chunks",  "audio_transcriptions_ad|audio_transcriptions", "audio_transcriptions_ai|audio_transcriptions",
      "audio_transcriptions_au|audio_transcriptions", "audio_transcriptions_time_order_ad|audio_transcriptions",
      "audio_transcriptions_time_order_ai|audio_transcriptions", "audio_transcriptions_time_order_au|audio_transcriptions",
      "elements_ad|elements",
      "elements_ai|elements",                         "elements_au|elements",
      "frames_ad|frames",                             "frames_ai|frames",
      "frames_au|frames",                             "frames_time_order_ad|frames",
      "frames_time_order_ai|frames",                  "frames_time_order_au|frames",
      "memories_ad|memories",
      "memories_ai|memories",                         "memories_au|memories",
      "ui_events_ad|ui_events",                       "ui_events_ai|ui_events",
      "ui_events_au|ui_events"};
  EXPECT_EQ(rows(db(), "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"), expected);
}

// The write batch recreates frames_ai and elements_ai from schema.h after dropping them; a
// different text would index a batch's rows differently from single writes.
TEST_F(SchemaTest, BatchTriggerStatementsAreTheMigrationsOwn) {
  constexpr std::string_view kPrefix = "CREATE TRIGGER IF NOT EXISTS ";
  for (std::string_view statement : {kCreateFramesInsertTrigger, kCreateElementsInsertTrigger}) {
    ASSERT_TRUE(statement.starts_with(kPrefix));
    const std::string name(statement.substr(kPrefix.size(), statement.find(' ', kPrefix.size()) - kPrefix.size()));
    std::string stored = value(db(), "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = '" + name + "'");
    ASSERT_FALSE(stored.empty()) << name;
    std::string recreated(statement);
    recreated.erase(recreated.find(" IF NOT EXISTS"), 14);
    EXPECT_EQ(normalise_blanks(stored), normalise_blanks(recreated));

    // And dropping then recreating it the batch's way works on the migrated schema.
    EXPECT_EQ(exec(db(), "DROP TRIGGER " + name), "ok");
    EXPECT_EQ(exec(db(), std::string(statement)), "ok");
    EXPECT_EQ(exec(db(), std::string(statement)), "ok");  // IF NOT EXISTS: a second call is harmless
  }
}

// Every database records this list of migrations, character for character.
TEST_F(SchemaTest, RecordsEveryMigrationWithItsVersionDescriptionAndChecksum) {
  const std::vector<std::pair<std::int64_t, std::string>> expected = {
      {20240703111257, "glimmerbox"},
      {20240715121444, "indexes"},
      {20240716120000, "add fields to ocr text"},
      {20240716120001, "update ocr text table"},
      {20240716120002, "snake case"},
      {20240716120003, "add timestampt to audio chunks"},
      {20240716120004, "app name"},
      {20240805120005, "V2 create inverted index table"},
      {20240808120006, "V2 add transcription engine"},
      {20240808120007, "V2 add friends request table"},
      {20240808120008, "V2 remove fields"},
      {20240808120009, "remove columns from ocr text"},
      {20240808120010, "create unique index on chunked text index"},
      {20240811010614, "add fields to friend wearable requests"},
      {20240812202755, "add is successful to friend wearable requests"},
      {20240812205501, "add fts index"},
      {20240815201445, "add window name to ocr text"},
      {20240815214646, "remove app name from frames"},
      {20240815215557, "add focused to ocr text"},
      {20240821074222, "create tags"},
      {20240917213422, "add device info to audio transcriptions"},
      {20241024181218, "add device name to chunks"},
      {20241103222151, "timeline indexes"},
      {20241106031800, "create ui monitoring"},
      {20241108202826, "create speaker table"},
      {20241127172038, "create speaker id col final"},
      {20241127220428, "add hallucination column"},
      {20241204191424, "fts"},
      {20241207202831, "add speaker id to fts"},
      {20241210111055, "add fts update delete triggers"},
      {20241210205142, "fix audio transcriptions"},
      {20241213220649, "create segment start time and end time columns"},
      {20250117134500, "create ocr text embeddings"},
      {20250117180530, "add frame names"},
      {20250130101751, "add text length columns"},
      {20250131000000, "add cloud sync columns"},
      {20250131232938, "add device name to frame"},
      {20250202000000, "add accessibility and input tables"},
      {20250219212616, "add-browser url-column"},
      {20250223204844, "browser url fts and move window app to frames"},
      {20260126200000, "dedupe audio transcriptions"},
      {20260206200000, "add fps to video chunks"},
      {20260207000000, "index video chunks device name"},
      {20260207100000, "backfill fps defaults"},
      {20260209000000, "drop unused sync indexes"},
      {20260209000001, "deferred fts indexing"},
      {20260210000000, "speaker centroid"},
      {20260210100000, "fix orphaned speaker transcriptions"},
      {20260210200000, "reset fts progress for backfill"},
      {20260213000000, "create pipe executions"},
      {20260218000000, "add accessibility fts progress"},
      {20260220000000, "event driven capture"},
      {20260221000000, "fix missing frame columns"},
      {20260224000000, "restore fts triggers"},
      {20260225000000, "create meetings"},
      {20260301000000, "create elements table"},
      {20260301100000, "fts external content"},
      {20260301200000, "drop ui monitoring"},
      {20260306000000, "delete empty transcriptions"},
      {20260309000000, "add cloud blob id"},
      {20260310000000, "create memories"},
      {20260311000000, "drop unused tables"},
      {20260312000000, "consolidate search to frames full text"},
      {20260312000001, "drop dead fts tables"},
      {20260312000002, "drop accessibility tags"},
      {20260315000000, "add frame id to memories"},
      {20260316000000, "add elements activity summary index"},
      {20260317000000, "add elements automation props"},
      {20260327000000, "simple tokenizer"},
      {20260401000000, "drop redundant indexes"},
      {20260401000001, "index audio search candidates"},
      {20260402000000, "slim element indexes"},
      {20260409123800, "audio chunks settled"},
      {20260415000000, "index imported sync ids"},
      {20260420000000, "index unsynced rows"},
      {20260501000000, "index snapshot compaction"},
      {20260501000001, "index audio chunk paths"},
      {20260502120000, "sync deleted records"},
      {20260510000000, "index own windows"},
      {20260601000000, "rows out of time order"},
  };
  const auto migrations = embedded_migrations();
  ASSERT_EQ(migrations.size(), expected.size());

  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db(),
                               "SELECT version, description, success, checksum, execution_time, installed_on "
                               "FROM schema_migrations ORDER BY version",
                               -1, &statement, nullptr),
            SQLITE_OK);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(migrations[i].version, expected[i].first);
    EXPECT_EQ(migrations[i].description, expected[i].second);
    // Stored with CRLF line ends, whatever the checkout did to the files.
    const std::string_view sql = migrations[i].sql;
    for (std::size_t at = sql.find('\n'); at != std::string_view::npos; at = sql.find('\n', at + 1)) {
      ASSERT_TRUE(at > 0 && sql[at - 1] == '\r') << "bare LF at byte " << at;
    }

    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(statement, 0), expected[i].first);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)), expected[i].second);
    EXPECT_EQ(sqlite3_column_int(statement, 2), 1);
    const auto checksum = migration_checksum(sql);
    ASSERT_EQ(sqlite3_column_bytes(statement, 3), 48);
    EXPECT_TRUE(std::equal(checksum.begin(), checksum.end(),
                           static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 3))));
    EXPECT_GE(sqlite3_column_int64(statement, 4), 0) << "execution time left at -1";
    EXPECT_EQ(sqlite3_column_type(statement, 5), SQLITE_TEXT);
  }
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
}

TEST(MigrationChecksumTest, IsSha384OfTheTextByteForByte) {
  auto hex = [](const MigrationChecksum& digest) {
    std::string out;
    for (auto byte : digest) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
    return out;
  };
  // FIPS 180-2 test vector.
  EXPECT_EQ(hex(migration_checksum("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_NE(migration_checksum("SELECT 1;\r\n"), migration_checksum("SELECT 1;\n"));
}

// ---------------------------------------------------------------------------------------------
// Constraints.

TEST_F(SchemaTest, DeleteRulesOfFramesAndAudioChunks) {
  ASSERT_EQ(exec(db(),
                 "INSERT INTO frames (id, timestamp) VALUES (1, 't1'), (2, 't2'), (3, 't3');"
                 "INSERT INTO tags (id, name) VALUES (1, 'work');"
                 "INSERT INTO vision_tags (vision_id, tag_id) VALUES (1, 1);"
                 "INSERT INTO memories (id, content, frame_id) VALUES (1, 'kept', 2);"
                 "INSERT INTO elements (frame_id, source, role) VALUES (3, 'ocr', 'page');"
                 "INSERT INTO audio_chunks (id, file_path) VALUES (1, 'a1'), (2, 'a2');"
                 "INSERT INTO audio_tags (audio_chunk_id, tag_id) VALUES (2, 1);"
                 "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) "
                 "VALUES (1, 0, 't', 'words');"),
            "ok");

  EXPECT_EQ(exec(db(), "DELETE FROM frames WHERE id = 1"), "ok");
  EXPECT_EQ(value(db(), "SELECT count(*) FROM vision_tags"), "0");
  EXPECT_EQ(exec(db(), "DELETE FROM frames WHERE id = 2"), "ok");
  EXPECT_EQ(value(db(), "SELECT COALESCE(frame_id, 'NULL') FROM memories"), "NULL");
  EXPECT_EQ(exec(db(), "DELETE FROM frames WHERE id = 3"), "FOREIGN KEY constraint failed");

  EXPECT_EQ(exec(db(), "DELETE FROM audio_chunks WHERE id = 1"), "FOREIGN KEY constraint failed");
  EXPECT_EQ(exec(db(), "DELETE FROM audio_chunks WHERE id = 2"), "ok");
  EXPECT_EQ(value(db(), "SELECT count(*) FROM audio_tags"), "0");
}

TEST_F(SchemaTest, UniqueAndCheckConstraints) {
  ASSERT_EQ(exec(db(),
                 "INSERT INTO audio_chunks (id, file_path) VALUES (1, 'a1');"
                 "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) "
                 "VALUES (1, 0, 't', 'same words');"
                 "INSERT INTO tags (name) VALUES ('work');"
                 "INSERT INTO speakers (id, name) VALUES (1, 'Ada');"),
            "ok");
  struct Case {
    const char* statement;
    const char* outcome;
  };
  const Case cases[] = {
      {"INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) "
       "VALUES (1, 1, 't2', 'same words')",
       "UNIQUE constraint failed: audio_transcriptions.audio_chunk_id, audio_transcriptions.transcription"},
      {"INSERT OR IGNORE INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) "
       "VALUES (1, 1, 't2', 'same words')",
       "ok"},
      {"INSERT INTO tags (name) VALUES ('work')", "UNIQUE constraint failed: tags.name"},
      {"INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (zeroblob(511 * 4), 1)",
       "CHECK constraint failed: typeof(embedding) == 'blob' AND vec_length(embedding) == 512"},
      {"INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES ('[0.5]', 1)",
       "CHECK constraint failed: typeof(embedding) == 'blob' AND vec_length(embedding) == 512"},
      {"INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (zeroblob(512 * 4), 1)", "ok"},
      {"INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (zeroblob(512 * 4), 99)",
       "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(exec(db(), c.statement), c.outcome) << c.statement;
  EXPECT_EQ(value(db(), "SELECT count(*) FROM audio_transcriptions"), "1");
}

TEST_F(SchemaTest, AutoincrementIdsAreNeverReused) {
  ASSERT_EQ(exec(db(),
                 "INSERT INTO frames (timestamp) VALUES ('t1'), ('t2');"
                 "DELETE FROM frames WHERE id = 2;"
                 "INSERT INTO frames (timestamp) VALUES ('t3');"),
            "ok");
  EXPECT_EQ(value(db(), "SELECT id FROM frames ORDER BY id"), "1,3");
}

// ---------------------------------------------------------------------------------------------
// The listing of rows written out of time order, which lets a search prove with a look-up that
// a window's ids follow its times. A row that breaks the order and is missing from it would give
// a search a wrong page, so each way of writing out of order is tried; a row in order that is
// listed would only slow the search down.

TEST_F(SchemaTest, RowsWrittenOutOfTimeOrderAreListedAndDeletesTakeTheirListingAlong) {
  struct Case {
    const char* name;
    const char* sql;     // run after frames 1-3 at 10:00:01, :02 and :03
    const char* listed;  // the listed frames afterwards, "id@time"
  };
  const Case cases[] = {
      {"in order, an equal time included",
       "INSERT INTO frames (timestamp) VALUES ('2025-01-01T10:00:03Z'), ('2025-01-01T10:00:04Z');", ""},
      {"a late frame", "INSERT INTO frames (timestamp) VALUES ('2025-01-01T10:00:02.5Z');",
       "4@2025-01-01T10:00:02.5Z"},
      {"a frame given a free lower id",
       "DELETE FROM frames WHERE id = 2; INSERT INTO frames (id, timestamp) VALUES (2, '2025-01-01T10:00:09Z');",
       "2@2025-01-01T10:00:09Z"},
      {"a time that is not text", "INSERT INTO frames (timestamp) VALUES (1735725604);", "4@1735725604"},
      {"a time changed", "UPDATE frames SET timestamp = '2025-01-01T10:00:05Z' WHERE id = 1;",
       "1@2025-01-01T10:00:05Z"},
      {"a listed frame deleted",
       "INSERT INTO frames (timestamp) VALUES ('2025-01-01T10:00:00Z'); DELETE FROM frames WHERE id = 4;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db = open_database();
    auto migrated = run_migrations(db.get());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
    ASSERT_EQ(exec(db.get(),
                   "INSERT INTO frames (timestamp) VALUES ('2025-01-01T10:00:01Z'), ('2025-01-01T10:00:02Z'), "
                   "('2025-01-01T10:00:03Z');"),
              "ok");
    ASSERT_EQ(exec(db.get(), c.sql), "ok");
    EXPECT_EQ(value(db.get(), "SELECT id || '@' || timestamp FROM frames_out_of_time_order ORDER BY id"), c.listed);
  }
}

TEST_F(SchemaTest, TranscriptionsWrittenOutOfTimeOrderAreListedUntilDeleted) {
  ASSERT_EQ(exec(db(),
                 "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a.mp4', '2025-01-01T10:00:00Z');"
                 "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) VALUES "
                 "(1, 0, '2025-01-01T10:00:01Z', 'a'), (1, 1, '2025-01-01T10:00:03Z', 'b'), "
                 "(1, 2, '2025-01-01T10:00:02Z', 'c'), (1, 3, '2025-01-01T10:00:04Z', 'd');"),
            "ok");
  EXPECT_EQ(value(db(), "SELECT id FROM audio_transcriptions_out_of_time_order"), "3");
  ASSERT_EQ(exec(db(), "DELETE FROM audio_transcriptions WHERE id = 3;"), "ok");
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM audio_transcriptions_out_of_time_order"), "0");
}

// A database recorded before the listing existed: its migration lists the rows already stored
// below the highest time before them (not only below their neighbour's).
TEST_F(SchemaTest, TheListingsMigrationListsTheRowsAlreadyOutOfOrder) {
  constexpr std::int64_t kListing = 20260601000000;
  const auto all = embedded_migrations();
  std::size_t before = 0;
  while (before < all.size() && all[before].version < kListing) ++before;
  ASSERT_LT(before, all.size());
  Db db = open_database();
  auto earlier = run_migrations(db.get(), all.first(before));
  ASSERT_TRUE(earlier.has_value()) << earlier.error().message;
  ASSERT_EQ(exec(db.get(),
                 "INSERT INTO frames (timestamp) VALUES ('2025-01-01T10:00:01Z'), ('2025-01-01T10:00:05Z'), "
                 "('2025-01-01T10:00:03Z'), ('2025-01-01T10:00:04Z'), ('2025-01-01T10:00:05Z'), (7);"
                 "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a.mp4', '2025-01-01T10:00:00Z');"
                 "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) VALUES "
                 "(1, 0, '2025-01-01T10:00:02Z', 'a'), (1, 1, '2025-01-01T10:00:01Z', 'b');"),
            "ok");
  auto rest = run_migrations(db.get());
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  EXPECT_EQ(value(db.get(), "SELECT id FROM frames_out_of_time_order ORDER BY id"), "3,4,6");
  EXPECT_EQ(value(db.get(), "SELECT id FROM audio_transcriptions_out_of_time_order"), "2");
}

// ---------------------------------------------------------------------------------------------
// Full-text triggers. Every search passes the user's text through simple_query, as here.

std::string frames_matching(sqlite3* db, const std::string& words) {
  return value(db, "SELECT id FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query('" + words +
                       "')) ORDER BY id");
}

TEST_F(SchemaTest, FrameIndexFollowsFullTextAndIsKeyedByTheFrameId) {
  ASSERT_EQ(exec(db(),
                 "INSERT INTO frames (id, timestamp, full_text, app_name) VALUES "
                 "(1, 't1', '', 'Mail'), (2, 't2', 'quarterly report', NULL), (3, 't3', 'quarterly plan', 'Docs');"),
            "ok");
  // No row for empty text; the index row of frame n has rowid n and id n.
  EXPECT_EQ(value(db(), "SELECT rowid || ':' || id || ':' || app_name FROM frames_fts ORDER BY rowid"),
            "2:2:,3:3:Docs");

  // OCR text arriving later fills full_text through the writers' update, which indexes it.
  ASSERT_EQ(exec(db(), "UPDATE frames SET full_text = 'late ocr words' WHERE id = 1 AND "
                       "(full_text IS NULL OR full_text = '')"),
            "ok");
  EXPECT_EQ(frames_matching(db(), "ocr"), "1");

  // An update of an unindexed column does not touch the index: a marker put into frame 2's
  // index row survives it.
  ASSERT_EQ(exec(db(), "UPDATE frames_fts SET browser_url = 'marker' WHERE rowid = 2"), "ok");
  ASSERT_EQ(exec(db(), "UPDATE frames SET focused = 1, name = 'renamed' WHERE id = 2"), "ok");
  EXPECT_EQ(value(db(), "SELECT browser_url FROM frames_fts WHERE rowid = 2"), "marker");

  // Updating or deleting one frame changes only its own index row.
  ASSERT_EQ(exec(db(), "UPDATE frames SET full_text = 'annual report' WHERE id = 2"), "ok");
  EXPECT_EQ(frames_matching(db(), "quarterly"), "3");
  EXPECT_EQ(frames_matching(db(), "report"), "2");
  ASSERT_EQ(exec(db(), "UPDATE frames SET full_text = '' WHERE id = 3"), "ok");
  EXPECT_EQ(frames_matching(db(), "quarterly"), "");
  ASSERT_EQ(exec(db(), "DELETE FROM frames WHERE id = 2"), "ok");
  EXPECT_EQ(value(db(), "SELECT rowid FROM frames_fts"), "1");
  EXPECT_EQ(exec(db(), "INSERT INTO frames_fts (frames_fts, rank) VALUES ('integrity-check', 1)"), "ok");
}

// Two transcriptions of one chunk are two index rows, each keyed by its own transcription id:
// changing or deleting one leaves the other's row as it was.
TEST_F(SchemaTest, TranscriptionIndexRowsBelongToOneTranscriptionEach) {
  ASSERT_EQ(exec(db(),
                 "INSERT INTO audio_chunks (id, file_path) VALUES (7, 'a7');"
                 "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device) "
                 "VALUES (1, 7, 0, 't1', 'budget meeting', 'mic'), (2, 7, 1, 't2', 'coffee break', ''),"
                 "       (3, 7, 2, 't3', '', 'mic');"),
            "ok");
  auto indexed = [&] {
    return value(db(),
                 "SELECT rowid || ':' || audio_chunk_id || ':' || transcription || ':' || device "
                 "FROM audio_transcriptions_fts ORDER BY rowid");
  };
  EXPECT_EQ(indexed(), "1:7:budget meeting:mic,2:7:coffee break:");

  ASSERT_EQ(exec(db(), "UPDATE audio_transcriptions SET transcription = 'budget review' WHERE id = 1"), "ok");
  EXPECT_EQ(indexed(), "1:7:budget review:mic,2:7:coffee break:");
  ASSERT_EQ(exec(db(), "UPDATE audio_transcriptions SET transcription = 'late words' WHERE id = 3"), "ok");
  EXPECT_EQ(indexed(), "1:7:budget review:mic,2:7:coffee break:,3:7:late words:mic");
  ASSERT_EQ(exec(db(), "UPDATE audio_transcriptions SET speaker_id = 4 WHERE id = 2"), "ok");

  ASSERT_EQ(exec(db(), "DELETE FROM audio_transcriptions WHERE id = 1"), "ok");
  EXPECT_EQ(indexed(), "2:7:coffee break:,3:7:late words:mic");
  EXPECT_EQ(value(db(),
                  "SELECT a.id FROM audio_transcriptions_fts AS f JOIN audio_transcriptions AS a ON a.id = f.rowid "
                  "WHERE audio_transcriptions_fts MATCH (SELECT simple_query('coffee'))"),
            "2");
  EXPECT_EQ(exec(db(), "INSERT INTO audio_transcriptions_fts (audio_transcriptions_fts, rank) "
                       "VALUES ('integrity-check', 1)"),
            "ok");
}

// The external-content indexes hold a row exactly for each element with text and each memory
// with content; their 'delete' commands must never name a row that was not indexed, or the
// index is corrupted. The memory index's shadow table _docsize lists the rowids really indexed;
// the element index has none, and its terms say which rows it holds.
TEST_F(SchemaTest, ElementAndMemoryIndexesHoldExactlyTheRowsWithText) {
  ASSERT_EQ(exec(db(),
                 "INSERT INTO frames (id, timestamp) VALUES (1, 't');"
                 "INSERT INTO elements (id, frame_id, source, role, text) VALUES "
                 "(1, 1, 'accessibility', 'window', NULL), (2, 1, 'accessibility', 'button', 'Send'),"
                 "(3, 1, 'ocr', 'line', 'draft text'), (4, 1, 'ocr', 'word', '');"
                 "INSERT INTO memories (id, content, tags) VALUES (1, 'launch date', NULL), "
                 "(2, 'office plants', '[\"home\"]');"),
            "ok");
  struct Step {
    const char* statement;
    const char* elements_indexed;
    const char* memories_indexed;
  };
  const Step steps[] = {
      {"SELECT 1", "2,3", "1,2"},
      {"DELETE FROM elements WHERE id = 1", "2,3", "1,2"},                      // no text: no FTS command
      {"UPDATE elements SET text = NULL WHERE id = 3", "2", "1,2"},             // text removed: row leaves
      {"UPDATE elements SET text = 'found later' WHERE id = 4", "2,4", "1,2"},  // text added: row joins
      {"UPDATE elements SET role = 'link' WHERE id = 2", "2,4", "1,2"},
      {"DELETE FROM elements WHERE id = 3", "2,4", "1,2"},
      {"UPDATE memories SET content = '' WHERE id = 2", "2,4", "1"},
      {"UPDATE memories SET content = 'office plants again' WHERE id = 2", "2,4", "1,2"},
      {"UPDATE memories SET tags = '[\"garden\"]' WHERE id = 2", "2,4", "1,2"},
      {"DELETE FROM memories WHERE id = 1", "2,4", "2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.statement);
    ASSERT_EQ(exec(db(), step.statement), "ok");
    EXPECT_EQ(test::indexed_element_ids(db()), step.elements_indexed);
    EXPECT_EQ(value(db(), "SELECT id FROM memories_fts_docsize ORDER BY id"), step.memories_indexed);
    EXPECT_EQ(exec(db(), "INSERT INTO elements_fts (elements_fts) VALUES ('integrity-check')"), "ok");
    EXPECT_EQ(exec(db(), "INSERT INTO memories_fts (memories_fts) VALUES ('integrity-check')"), "ok");
  }
  EXPECT_EQ(value(db(),
                  "SELECT e.id FROM elements AS e JOIN elements_fts AS fts ON fts.rowid = e.id "
                  "WHERE fts.text MATCH (SELECT simple_query('found'))"),
            "4");
  EXPECT_EQ(value(db(),
                  "SELECT m.id FROM memories_fts AS fts JOIN memories AS m ON m.id = fts.rowid "
                  "WHERE fts.memories_fts MATCH (SELECT simple_query('garden'))"),
            "2");
}

TEST_F(SchemaTest, UiEventIndexFollowsEveryRow) {
  ASSERT_EQ(exec(db(),
                 "INSERT INTO ui_events (id, event_type, text_content, app_name, window_title, element_name) VALUES "
                 "(1, 'text', 'typed words', 'Editor', 'notes', NULL), (2, 'click', NULL, 'Browser', NULL, 'Submit');"
                 "UPDATE ui_events SET text_content = 'retyped words' WHERE id = 1;"
                 "DELETE FROM ui_events WHERE id = 2;"),
            "ok");
  EXPECT_EQ(value(db(), "SELECT rowid FROM ui_events_fts WHERE ui_events_fts MATCH 'retyped'"), "1");
  EXPECT_EQ(value(db(), "SELECT rowid FROM ui_events_fts WHERE ui_events_fts MATCH 'submit'"), "");
  EXPECT_EQ(exec(db(), "INSERT INTO ui_events_fts (ui_events_fts, rank) VALUES ('integrity-check', 1)"), "ok");
}

}  // namespace
}  // namespace glimmerbox::db
