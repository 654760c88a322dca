#include "glimmerbox/db/frame_queries.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "glimmerbox/test/migrated_db.h"

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/database_manager.h"

namespace glimmerbox::db {
namespace {

using base::Result;

using FrameQueriesTest = test::MigratedDatabaseTest;

TEST_F(FrameQueriesTest, LocationPrefersAnySnapshotPathAndFallsBackToTheVideoChunk) {
  exec(
      "INSERT INTO video_chunks (id, file_path, fps) VALUES (7, '/data/chunk.mp4', 1.25);"
      "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, snapshot_path) VALUES"
      " (1, 7, 12, '2024-01-01T00:00:00+00:00', '/data/snap.jpg'),"
      " (2, 7, 12, '2024-01-01T00:00:01+00:00', NULL),"
      " (3, NULL, 4, '2024-01-01T00:00:02+00:00', NULL),"
      " (4, 7, 9, '2024-01-01T00:00:03+00:00', ''),"
      " (5, 7, 3, '2024-01-01T00:00:04+00:00', 'cloud://blob/abc')");
  struct Case {
    std::int64_t frame_id;
    std::optional<FrameLocation> expected;
  };
  const Case cases[] = {
      {1, FrameLocation{"/data/snap.jpg", 0, true}},   // snapshot wins over the chunk
      {2, FrameLocation{"/data/chunk.mp4", 12, false, 1.25}},  // with the chunk's recorded rate
      {3, std::nullopt},                               // neither snapshot nor chunk
      {4, FrameLocation{"", 0, true}},                 // an empty path is still a snapshot
      {5, FrameLocation{"cloud://blob/abc", 0, true}},  // archived paths are returned as stored
      {99, std::nullopt},                              // no such frame
  };
  for (const Case& c : cases) {
    auto location = runtime_.block_on(get_frame_location(*db_, c.frame_id));
    ASSERT_TRUE(location.has_value()) << location.error().message;
    EXPECT_EQ(*location, c.expected) << "frame " << c.frame_id;
  }
}

TEST_F(FrameQueriesTest, TextPositionsComeFromReadableWordListsOnly) {
  const std::string good_word =
      R"({"level":"5","page_num":"1","block_num":"1","par_num":"1","line_num":"1","word_num":"1",)"
      R"("left":"10","top":"20","width":"30","height":"40","conf":"96.5","text":"hello"})";
  struct Case {
    const char* name;
    std::optional<std::string> text_json;  // absent: the frame has no OCR row
    std::vector<TextPosition> expected;
  };
  const Case cases[] = {
      {"one word", "[" + good_word + "]", {{"hello", 96.5f, {10, 20, 30, 40}}}},
      {"object instead of array", good_word, {}},
      {"conf as a JSON number",
       R"([{"left":"1","top":"2","width":"3","height":"4","conf":96.5,"text":"x"}])", {}},
      // The word without width reads it as "", which parses as 0: no position for it alone.
      {"word without width",
       "[" + good_word + R"(,{"left":"1","top":"2","height":"4","conf":"50","text":"gone"}])",
       {{"hello", 96.5f, {10, 20, 30, 40}}}},
      // Positional form: block_num, conf, page_num, left, height, level, text, par_num, top,
      // word_num, width, line_num.
      {"array entry", R"([["3","80","1","5","6","5","word","1","7","1","8","1"]])", {{"word", 80.f, {5, 7, 8, 6}}}},
      {"no OCR row", std::nullopt, {}},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    exec("INSERT INTO frames (id, timestamp) VALUES (" + std::to_string(id) + ", '2024-01-01T00:00:00+00:00')");
    if (c.text_json) {
      auto r = runtime_.block_on(db_->write_pool->run([&](Connection& conn) -> Result<std::uint64_t> {
        auto s = conn.query("INSERT INTO ocr_text (frame_id, text, text_json) VALUES (?1, 'x', ?2)", id, *c.text_json);
        if (!s) return base::fail(s.error());
        return s->execute();
      }));
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    auto positions = runtime_.block_on(get_text_positions(*db_, id));
    ASSERT_TRUE(positions.has_value()) << c.name << ": " << positions.error().message;
    EXPECT_EQ(*positions, c.expected) << c.name;
    auto json = runtime_.block_on(get_frame_ocr_text_json(*db_, id));
    ASSERT_TRUE(json.has_value()) << json.error().message;
    EXPECT_EQ(*json, c.text_json) << c.name;
  }
}

TEST_F(FrameQueriesTest, OcrTextJsonOfNullIsAbsent) {
  exec(
      "INSERT INTO frames (id, timestamp) VALUES (1, '2024-01-01T00:00:00+00:00');"
      "INSERT INTO ocr_text (frame_id, text, text_json) VALUES (1, 'x', NULL)");
  auto json = runtime_.block_on(get_frame_ocr_text_json(*db_, 1));
  ASSERT_TRUE(json.has_value()) << json.error().message;
  EXPECT_FALSE(json->has_value());
  auto positions = runtime_.block_on(get_text_positions(*db_, 1));
  ASSERT_TRUE(positions.has_value()) << positions.error().message;
  EXPECT_TRUE(positions->empty());
}

TEST_F(FrameQueriesTest, AccessibilityColumnsAreOptionalAndAMissingFrameHasNeither) {
  exec(
      "INSERT INTO frames (id, timestamp, accessibility_text, accessibility_tree_json) VALUES"
      " (1, '2024-01-01T00:00:00+00:00', 'Save', '[{\"role\":\"button\"}]'),"
      " (2, '2024-01-01T00:00:01+00:00', NULL, '[]')");
  struct Case {
    std::int64_t frame_id;
    FrameAccessibility expected;
  };
  const Case cases[] = {
      {1, {"Save", R"([{"role":"button"}])"}},
      {2, {std::nullopt, "[]"}},
      {3, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto got = runtime_.block_on(get_frame_accessibility(*db_, c.frame_id));
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.expected) << "frame " << c.frame_id;
  }
  // A value that is not text (a blob in the text column) fails rather than being misread.
  exec("INSERT INTO frames (id, timestamp, accessibility_text) VALUES (4, '2024-01-01T00:00:02+00:00', x'0102')");
  auto bad = runtime_.block_on(get_frame_accessibility(*db_, 4));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("mismatched types"), std::string::npos) << bad.error().message;
}

TEST_F(FrameQueriesTest, InsertOcrTextFillsOnlyAnEmptyFullText) {
  exec(
      "INSERT INTO frames (id, timestamp, full_text) VALUES"
      " (1, '2024-01-01T00:00:00+00:00', NULL),"
      " (2, '2024-01-01T00:00:01+00:00', ''),"
      " (3, '2024-01-01T00:00:02+00:00', 'from accessibility'),"
      " (4, '2024-01-01T00:00:03+00:00', NULL)");
  struct Case {
    std::int64_t frame_id;
    std::string text;
    std::string full_text_after;
  };
  const Case cases[] = {
      {1, "a\xC3\xB1" "b", "a\xC3\xB1" "b"},  // "añb": 3 characters, 4 bytes
      {2, "ocr words", "ocr words"},
      {3, "ocr words", "from accessibility"},
      {4, "", "NULL"},  // an empty text leaves full_text as it was
  };
  for (const Case& c : cases) {
    auto r = runtime_.block_on(insert_ocr_text(*db_, c.frame_id, c.text, "[]", OcrEngine::tesseract()));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    const std::string id = std::to_string(c.frame_id);
    EXPECT_EQ(scalar("SELECT full_text FROM frames WHERE id = " + id), c.full_text_after) << "frame " << id;
    EXPECT_EQ(scalar("SELECT text_length FROM ocr_text WHERE frame_id = " + id), std::to_string(c.text.size()));
    EXPECT_EQ(scalar("SELECT text || '|' || text_json || '|' || ocr_engine FROM ocr_text WHERE frame_id = " + id),
              c.text + "|[]|Tesseract");
  }
  EXPECT_EQ(scalar("SELECT text_length FROM ocr_text WHERE frame_id = 1"), "4");

  // A custom engine is stored by kind only: its address and key stay out of the database.
  auto custom = runtime_.block_on(insert_ocr_text(*db_, 4, "t", "[]",
                                                  OcrEngine::custom({"http://127.0.0.1:1/ocr", "secret-key", 5})));
  ASSERT_TRUE(custom.has_value()) << custom.error().message;
  EXPECT_EQ(scalar("SELECT group_concat(ocr_engine) FROM ocr_text WHERE frame_id = 4"), "Tesseract,Custom");
  EXPECT_EQ(scalar("SELECT count(*) FROM ocr_text WHERE ocr_engine LIKE '%secret%' OR text_json LIKE '%secret%'"), "0");
}

TEST_F(FrameQueriesTest, InsertOcrTextWritesBothRowsOrNeither) {
  exec(
      "INSERT INTO frames (id, timestamp) VALUES (1, '2024-01-01T00:00:00+00:00');"
      "CREATE TRIGGER refuse_full_text BEFORE UPDATE OF full_text ON frames BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = runtime_.block_on(insert_ocr_text(*db_, 1, "words", "[]", OcrEngine::tesseract()));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("refused"), std::string::npos) << r.error().message;
  // The OCR row inserted before the failing update was rolled back with it.
  EXPECT_EQ(scalar("SELECT count(*) FROM ocr_text"), "0");
}

TEST_F(FrameQueriesTest, MeetingIsReadWithItsOptionalColumnsOrNotFound) {
  exec(
      "INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app, title, attendees, detection_source, "
      "created_at) VALUES (3, '2024-05-01T10:00:00.000Z', NULL, 'Zoom', 'Standup', NULL, 'manual', "
      "'2024-05-01T10:00:01.000Z')");
  auto meeting = runtime_.block_on(get_meeting(*db_, 3));
  ASSERT_TRUE(meeting.has_value()) << meeting.error().message;
  EXPECT_EQ(*meeting, (MeetingRecord{3, "2024-05-01T10:00:00.000Z", std::nullopt, "Zoom", "Standup", std::nullopt,
                                     "manual", "2024-05-01T10:00:01.000Z"}));
  EXPECT_EQ(base::write_json(*meeting).dump(),
            R"({"id":3,"meeting_start":"2024-05-01T10:00:00.000Z","meeting_end":null,"meeting_app":"Zoom",)"
            R"("title":"Standup","attendees":null,"detection_source":"manual","created_at":"2024-05-01T10:00:01.000Z"})");

  auto missing = runtime_.block_on(get_meeting(*db_, 4));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, base::ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message, "no rows returned by a query that expected to return at least one row");
}

}  // namespace
}  // namespace glimmerbox::db
