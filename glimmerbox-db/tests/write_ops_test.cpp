// The queued write operations run one by one on a migrated database inside a transaction, as
// the batch runner runs them: which rows they write, with which values, and which full-text
// rows they hand back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/connection.h"
#include "glimmerbox/db/extensions.h"
#include "glimmerbox/db/migrator.h"
#include "glimmerbox/db/write_queue.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::db {
namespace {

using Ts = base::Timestamp;
using std::optional;
using std::string;

using glimmerbox::test::at;

class WriteOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registered = register_auto_extensions();
    ASSERT_TRUE(registered) << registered.error().message;
    auto options = ConnectOptions::parse("sqlite::memory:");
    ASSERT_TRUE(options);
    auto connection = Connection::open(*options);
    ASSERT_TRUE(connection) << connection.error().message;
    conn_.emplace(std::move(*connection));
    auto migrated = run_migrations(conn_->handle());
    ASSERT_TRUE(migrated) << migrated.error().message;
    ASSERT_TRUE(conn_->execute("BEGIN IMMEDIATE"));
  }

  base::Result<WriteResult> write(WriteOp op) { return WriteQueue::execute_write(*conn_, op); }

  // The Inserted form of a result that must have succeeded.
  WriteResult::Inserted inserted(WriteOp op) {
    auto result = write(std::move(op));
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return {};
    EXPECT_TRUE(std::holds_alternative<WriteResult::Inserted>(result->value));
    return std::get<WriteResult::Inserted>(std::move(result->value));
  }

  void exec(const string& sql) {
    auto done = conn_->execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  std::int64_t count(const string& sql) {
    auto statement = conn_->prepare(sql);
    EXPECT_TRUE(statement) << statement.error().message;
    auto value = statement->fetch_one([](const Row& row) { return row.get<std::int64_t>(0); });
    EXPECT_TRUE(value) << value.error().message;
    return value.value_or(-1);
  }

  std::optional<Connection> conn_;
};

WriteOp::InsertSnapshotFrame frame(string snapshot_path) {
  WriteOp::InsertSnapshotFrame op;
  op.timestamp = at("2025-03-01T10:00:00.250+00:00");
  op.snapshot_path = std::move(snapshot_path);
  op.device_name = "monitor_1";
  return op;
}

// One OCR record in object form; keys left out of `fields` are absent.
nlohmann::json ocr(std::initializer_list<std::pair<const char*, const char*>> fields) {
  nlohmann::json record = nlohmann::json::object();
  for (const auto& [key, value] : fields) record[key] = value;
  return record;
}

// ---- frames -----------------------------------------------------------------------------

TEST_F(WriteOpsTest, FrameRowStoresEveryFieldInItsColumn) {
  auto op = frame("/data/snap/1.jpg");
  op.app_name = "Editor";
  op.window_name = "notes.txt";
  op.browser_url = "https://example.org/";
  op.focused = true;
  op.capture_trigger = "click";
  op.accessibility_text = "ax text";
  op.text_source = "hybrid";
  op.accessibility_tree_json = "[]";
  op.content_hash = -42;
  op.simhash = 1234567890123;
  op.full_text = "hello world";
  const auto result = inserted(op);
  ASSERT_GT(result.id, 0);

  auto statement = conn_->query("SELECT * FROM frames WHERE id = ?1", result.id);
  ASSERT_TRUE(statement);
  auto checked = statement->fetch_one([&](const Row& row) -> base::Result<bool> {
    EXPECT_EQ(*row.get<optional<std::int64_t>>("video_chunk_id"), std::nullopt);
    EXPECT_EQ(*row.get<std::int64_t>("offset_index"), 0);
    EXPECT_EQ(*row.get<string>("timestamp"), "2025-03-01T10:00:00.250+00:00");
    EXPECT_EQ(*row.get<string>("name"), "/data/snap/1.jpg");
    EXPECT_EQ(*row.get<string>("snapshot_path"), "/data/snap/1.jpg");
    EXPECT_EQ(*row.get<string>("app_name"), "Editor");
    EXPECT_EQ(*row.get<string>("window_name"), "notes.txt");
    EXPECT_EQ(*row.get<string>("browser_url"), "https://example.org/");
    EXPECT_EQ(*row.get<std::int64_t>("focused"), 1);
    EXPECT_EQ(*row.get<string>("device_name"), "monitor_1");
    EXPECT_EQ(*row.get<string>("capture_trigger"), "click");
    EXPECT_EQ(*row.get<string>("accessibility_text"), "ax text");
    EXPECT_EQ(*row.get<string>("text_source"), "hybrid");
    EXPECT_EQ(*row.get<string>("accessibility_tree_json"), "[]");
    EXPECT_EQ(*row.get<std::int64_t>("content_hash"), -42);
    EXPECT_EQ(*row.get<std::int64_t>("simhash"), 1234567890123);
    EXPECT_EQ(*row.get<string>("full_text"), "hello world");
    EXPECT_EQ(*row.get<optional<string>>("synced_at"), std::nullopt);
    return true;
  });
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_TRUE(result.fts_frame);
  EXPECT_EQ(*result.fts_frame, (FrameFtsRow{result.id, "hello world", "Editor", "notes.txt", "https://example.org/"}));
}

TEST_F(WriteOpsTest, FrameFullTextRowOnlyForNonEmptyText) {
  struct Case {
    optional<string> full_text;
    optional<FrameFtsRow> expected;  // frame_id filled in below
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      // Not trimmed; absent names become empty texts.
      {"  ", FrameFtsRow{0, "  ", "", "", ""}},
  };
  for (const Case& c : cases) {
    auto op = frame("/snap.jpg");
    op.full_text = c.full_text;
    const auto result = inserted(op);
    auto expected = c.expected;
    if (expected) expected->frame_id = result.id;
    EXPECT_EQ(result.fts_frame, expected) << c.full_text.value_or("(absent)");
  }
}

TEST_F(WriteOpsTest, OcrRowNeedsTextJsonAndEngineWhileAccessibilityElementsAlwaysCome) {
  const string words = nlohmann::json::array({ocr({{"level", "5"}, {"text", "word"}})}).dump();
  const string tree = R"([{"role":"AXButton","text":"OK","depth":0}])";
  struct Case {
    const char* name;
    optional<string> ocr_text, ocr_text_json, ocr_engine;
    std::int64_t ocr_rows, ocr_elements;
  };
  const Case cases[] = {
      {"all present", "word", words, "tesseract", 1, 1},
      {"no ocr_text", std::nullopt, words, "tesseract", 0, 0},
      {"no engine", "word", words, std::nullopt, 0, 0},
      {"no json", "word", std::nullopt, "tesseract", 0, 0},
  };
  for (const Case& c : cases) {
    auto op = frame("/snap.jpg");
    op.ocr_text = c.ocr_text;
    op.ocr_text_json = c.ocr_text_json;
    op.ocr_engine = c.ocr_engine;
    op.accessibility_tree_json = tree;
    const auto result = inserted(op);
    const string id = std::to_string(result.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_text WHERE frame_id = " + id), c.ocr_rows) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM elements WHERE source = 'ocr' AND frame_id = " + id), c.ocr_elements)
        << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM elements WHERE source = 'accessibility' AND frame_id = " + id), 1)
        << c.name;
  }
  // text_length counts bytes.
  auto op = frame("/snap.jpg");
  op.ocr_text = "日本語";
  op.ocr_text_json = "[]";
  op.ocr_engine = "tesseract";
  const auto result = inserted(op);
  EXPECT_EQ(count("SELECT text_length FROM ocr_text WHERE frame_id = " + std::to_string(result.id)), 9);
}

struct ElementRow {
  string role;
  optional<string> text;
  optional<std::int64_t> parent;  // index into the expected rows, not an id
  std::int64_t depth;
  optional<double> left, top, width, height, confidence;
  std::int64_t sort_order;
  optional<string> properties;
};

class ElementTreeTest : public WriteOpsTest {
 protected:
  // The frame's elements of `source` in id order, parents given as positions in that order.
  std::vector<ElementRow> elements(std::int64_t frame_id, const char* source) {
    auto statement = conn_->query(
        "SELECT e.role, e.text, (SELECT COUNT(*) FROM elements p WHERE p.frame_id = e.frame_id AND p.source = "
        "e.source AND p.id < e.parent_id) AS parent_pos, e.parent_id, e.depth, e.left_bound, e.top_bound, "
        "e.width_bound, e.height_bound, e.confidence, e.sort_order, e.properties FROM elements e "
        "WHERE e.frame_id = ?1 AND e.source = ?2 ORDER BY e.id",
        frame_id, source);
    EXPECT_TRUE(statement);
    auto rows = statement->fetch_all([](const Row& row) -> base::Result<ElementRow> {
      ElementRow out;
      out.role = *row.get<string>("role");
      out.text = *row.get<optional<string>>("text");
      if (*row.get<optional<std::int64_t>>("parent_id")) out.parent = *row.get<std::int64_t>("parent_pos");
      out.depth = *row.get<std::int64_t>("depth");
      out.left = *row.get<optional<double>>("left_bound");
      out.top = *row.get<optional<double>>("top_bound");
      out.width = *row.get<optional<double>>("width_bound");
      out.height = *row.get<optional<double>>("height_bound");
      out.confidence = *row.get<optional<double>>("confidence");
      out.sort_order = *row.get<std::int64_t>("sort_order");
      out.properties = *row.get<optional<string>>("properties");
      return out;
    });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows.value_or(std::vector<ElementRow>{});
  }

  void expect_rows(const std::vector<ElementRow>& actual, const std::vector<ElementRow>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("element " + std::to_string(i));
      EXPECT_EQ(actual[i].role, expected[i].role);
      EXPECT_EQ(actual[i].text, expected[i].text);
      EXPECT_EQ(actual[i].parent, expected[i].parent);
      EXPECT_EQ(actual[i].depth, expected[i].depth);
      EXPECT_EQ(actual[i].left, expected[i].left);
      EXPECT_EQ(actual[i].top, expected[i].top);
      EXPECT_EQ(actual[i].width, expected[i].width);
      EXPECT_EQ(actual[i].height, expected[i].height);
      EXPECT_EQ(actual[i].confidence, expected[i].confidence);
      EXPECT_EQ(actual[i].sort_order, expected[i].sort_order);
      EXPECT_EQ(actual[i].properties, expected[i].properties);
    }
  }
};

TEST_F(ElementTreeTest, OcrRecordsBecomeATreeOfElements) {
  const auto no = std::nullopt;
  const nlohmann::json records = nlohmann::json::array({
      ocr({{"level", "1"}, {"page_num", "1"}, {"left", "0"}, {"top", "0"}, {"width", "800"}, {"height", "600"}}),
      ocr({{"level", "2"}, {"page_num", "1"}, {"block_num", "1"}}),
      ocr({{"level", "2"}, {"page_num", "1"}, {"block_num", "1"}}),  // same block again: skipped
      ocr({{"level", "3"}, {"page_num", "1"}, {"block_num", "1"}, {"par_num", "1"}}),
      ocr({{"level", "4"}, {"page_num", "1"}, {"block_num", "1"}, {"par_num", "1"}, {"line_num", "1"}}),
      ocr({{"level", "5"}, {"page_num", "1"}, {"block_num", "1"}, {"par_num", "1"}, {"line_num", "1"},
           {"text", "hello "}, {"conf", "96.5"}, {"left", "10"}, {"top", "20"}, {"width", "30"}, {"height", "8"}}),
      // Blank word: no row, and the counter does not move.
      ocr({{"level", "5"}, {"page_num", "1"}, {"block_num", "1"}, {"par_num", "1"}, {"line_num", "1"},
           {"text", " \t\u3000"}}),
      // Its line was never inserted; a confidence made of letters is no confidence.
      ocr({{"level", "5"}, {"page_num", "1"}, {"block_num", "1"}, {"par_num", "1"}, {"line_num", "2"},
           {"text", "orphan"}, {"conf", "abc"}, {"left", "1e1"}, {"top", "+2"}, {"width", "x"}, {"height", ""}}),
      // A page number made of letters is page 0, so a second page 0 is a duplicate.
      ocr({{"level", "1"}, {"page_num", "abc"}}),
      ocr({{"level", "1"}, {"page_num", "0"}}),
      // No level at all: a plain block with text and confidence.
      ocr({{"text", "plain block"}, {"conf", "80"}}),
      ocr({{"level", "7"}, {"text", "unknown level"}}),
      ocr({{"level", "+5"}, {"page_num", "1"}, {"block_num", "1"}, {"par_num", "1"}, {"line_num", "1"},
           {"text", "signed"}}),
  });
  auto op = frame("/snap.jpg");
  op.ocr_text = "hello orphan plain block signed";
  op.ocr_text_json = records.dump();
  op.ocr_engine = "tesseract";
  const auto result = inserted(op);

  expect_rows(elements(result.id, "ocr"),
              {
                  {"page", no, no, 0, 0.0, 0.0, 800.0, 600.0, no, 0, no},
                  {"block", no, 0, 1, no, no, no, no, no, 1, no},
                  {"paragraph", no, 1, 2, no, no, no, no, no, 2, no},
                  {"line", no, 2, 3, no, no, no, no, no, 3, no},
                  {"word", "hello ", 3, 4, 10.0, 20.0, 30.0, 8.0, 96.5, 4, no},
                  {"word", "orphan", no, 4, 10.0, 2.0, no, no, no, 5, no},
                  {"page", no, no, 0, no, no, no, no, no, 6, no},
                  {"block", "plain block", no, 0, no, no, no, no, 80.0, 7, no},
                  {"word", "signed", 3, 4, no, no, no, no, no, 8, no},
              });

  // Texts as stored (untrimmed), in insertion order.
  std::vector<std::pair<string, string>> fts;
  for (const ElementFtsRow& row : result.fts_elements) {
    EXPECT_EQ(row.frame_id, result.id);
    fts.emplace_back(row.text, row.role);
  }
  EXPECT_EQ(fts, (std::vector<std::pair<string, string>>{
                     {"hello ", "word"}, {"orphan", "word"}, {"plain block", "block"}, {"signed", "word"}}));
  for (const ElementFtsRow& row : result.fts_elements) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM elements WHERE id = " + std::to_string(row.element_id) +
                    " AND text IS NOT NULL"),
              1);
  }
}

TEST_F(ElementTreeTest, AccessibilityNodesFindTheirParentsByDepth) {
  const auto no = std::nullopt;
  const string tree = R"([
    {"role":"AXWindow","text":"Main","depth":0,"bounds":{"left":0.25,"top":0.5,"width":0.5,"height":0.125}},
    {"role":"AXGroup","text":"","depth":1,"is_enabled":false},
    {"role":"AXButton","text":"OK","depth":2,"is_focused":true,"class_name":"Btn","automation_id":"ok","x":1},
    {"role":"AXStaticText","text":"Label","depth":1},
    {"role":"AXCell","text":"Deep","depth":3,"url":"https://a.example/\"q\"","is_password":false}
  ])";
  auto op = frame("/snap.jpg");
  op.accessibility_tree_json = tree;
  const auto result = inserted(op);

  expect_rows(elements(result.id, "accessibility"),
              {
                  {"AXWindow", "Main", no, 0, 0.25, 0.5, 0.5, 0.125, no, 0, no},
                  {"AXGroup", no, 0, 1, no, no, no, no, no, 1, R"({"is_enabled":false})"},
                  {"AXButton", "OK", 1, 2, no, no, no, no, no, 2,
                   R"({"automation_id":"ok","class_name":"Btn","is_focused":true})"},
                  {"AXStaticText", "Label", 0, 1, no, no, no, no, no, 3, no},
                  // After a node at depth 1 nothing sits at depth 2.
                  {"AXCell", "Deep", no, 3, no, no, no, no, no, 4,
                   R"({"is_password":false,"url":"https://a.example/\"q\""})"},
              });
  std::vector<string> texts;
  for (const ElementFtsRow& row : result.fts_elements) texts.push_back(row.text + "/" + row.role);
  EXPECT_EQ(texts, (std::vector<string>{"Main/AXWindow", "OK/AXButton", "Label/AXStaticText", "Deep/AXCell"}));
}

// Elements are written many rows to a statement with ids chosen ahead: the ids must be the ones
// AUTOINCREMENT would give (never one of a deleted row), and a tree longer than one statement
// must still find every parent.
TEST_F(ElementTreeTest, ElementIdsContinuePastDeletedRowsAndParentsSpanStatements) {
  auto first = frame("/a.jpg");
  first.accessibility_tree_json = R"([{"role":"AXWindow","text":"A","depth":0},{"role":"AXButton","text":"B","depth":1}])";
  (void)inserted(first);
  auto max_id = [&] { return *conn_->query("SELECT MAX(id) FROM elements")->fetch_one([](const Row& r) { return r.get<std::int64_t>(0); }); };
  const std::int64_t highest = max_id();
  ASSERT_TRUE(conn_->execute("DELETE FROM elements"));

  // 150 nodes: a window with a chain of 149 nested groups, so children sit in a later statement
  // than their parents.
  string tree = "[";
  for (int depth = 0; depth < 150; ++depth) {
    if (depth > 0) tree += ",";
    tree += fmt::format(R"({{"role":"AXGroup","text":"n{}","depth":{}}})", depth, depth);
  }
  tree += "]";
  auto second = frame("/b.jpg");
  second.accessibility_tree_json = tree;
  const auto b = inserted(second);
  const auto rows = elements(b.id, "accessibility");
  ASSERT_EQ(rows.size(), 150u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].parent, static_cast<std::int64_t>(i - 1)) << i;
  ASSERT_EQ(b.fts_elements.size(), 150u);
  EXPECT_GT(b.fts_elements.front().element_id, highest);  // the deleted rows' ids are not handed out again
  EXPECT_EQ(b.fts_elements.back().element_id, max_id());
}

TEST_F(ElementTreeTest, UnreadableDocumentsAddNoElementsButTheFrameIsWritten) {
  struct Case {
    const char* name;
    optional<string> ocr_json, tree;
  };
  const Case cases[] = {
      {"OCR not JSON", "[{", std::nullopt},
      {"OCR number instead of text", R"([{"level":5,"text":"x"}])", std::nullopt},
      {"tree node without depth", std::nullopt, R"([{"role":"AXButton","text":"OK"}])"},
      {"tree depth out of range", std::nullopt, R"([{"role":"AXButton","text":"OK","depth":256}])"},
      {"empty tree text", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto op = frame("/snap.jpg");
    op.ocr_text_json = c.ocr_json;
    if (c.ocr_json) {
      op.ocr_text = "x";
      op.ocr_engine = "tesseract";
    }
    op.accessibility_tree_json = c.tree;
    const auto result = inserted(op);
    EXPECT_GT(result.id, 0) << c.name;
    EXPECT_TRUE(result.fts_elements.empty()) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM elements WHERE frame_id = " + std::to_string(result.id)), 0) << c.name;
  }
}

// A failed element insert ends its step but not the frame. The elements inserted before it stay
// and are handed back for indexing: an element row with text but no index row would make the
// index's delete command for it corrupt the index later.
TEST_F(ElementTreeTest, FailedElementInsertKeepsAndIndexesWhatWasInserted) {
  exec("CREATE TEMP TRIGGER refuse_fifth BEFORE INSERT ON main.elements WHEN NEW.text = 'fifth' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  nlohmann::json records = nlohmann::json::array();
  for (const char* text : {"one", "two", "three", "four", "fifth", "six"}) {
    records.push_back(ocr({{"level", "5"}, {"text", text}}));
  }
  auto op = frame("/snap.jpg");
  op.ocr_text = "one two three four fifth six";
  op.ocr_text_json = records.dump();
  op.ocr_engine = "tesseract";
  op.accessibility_tree_json = R"([{"role":"AXButton","text":"still here","depth":0}])";
  const auto result = inserted(op);

  std::vector<string> texts;
  for (const ElementFtsRow& row : result.fts_elements) texts.push_back(row.text);
  EXPECT_EQ(texts, (std::vector<string>{"one", "two", "three", "four", "still here"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM elements WHERE frame_id = " + std::to_string(result.id)), 5);
}

TEST_F(WriteOpsTest, FrameErrorsAreTheStatementsOwn) {
  exec("CREATE TEMP TRIGGER refuse_ocr BEFORE INSERT ON main.ocr_text BEGIN SELECT RAISE(ABORT, 'no ocr'); END");
  auto op = frame("/snap.jpg");
  op.ocr_text = "x";
  op.ocr_text_json = "[]";
  op.ocr_engine = "tesseract";
  auto result = write(op);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "error returned from database: (code: 1811) no ocr");
}

// ---- audio, video, sync marks --------------------------------------------------------------

TEST_F(WriteOpsTest, AudioChunkWithoutTimestampStoresTheExecutionTime) {
  const WriteOp op = WriteOp::InsertAudioChunk{"/audio/a.mp4", std::nullopt};
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Ts before = base::now_utc();
  const auto result = inserted(op);
  const Ts after = base::now_utc();

  auto statement = conn_->query("SELECT file_path, timestamp FROM audio_chunks WHERE id = ?1", result.id);
  ASSERT_TRUE(statement);
  auto stored = statement->fetch_one([](const Row& row) -> base::Result<std::pair<string, string>> {
    return std::pair{*row.get<string>("file_path"), *row.get<string>("timestamp")};
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, "/audio/a.mp4");
  auto time = base::parse_rfc3339(stored->second);
  ASSERT_TRUE(time) << stored->second;
  EXPECT_GE(*time, before);
  EXPECT_LE(*time, after);

  const auto given = inserted(WriteOp::InsertAudioChunk{"/audio/b.mp4", at("2025-01-31T12:00:00+00:00")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks WHERE timestamp = '2025-01-31T12:00:00+00:00' AND id = " +
                  std::to_string(given.id)),
            1);
}

WriteOp::InsertAudioTranscription transcription(std::int64_t chunk_id, string text) {
  WriteOp::InsertAudioTranscription op;
  op.audio_chunk_id = chunk_id;
  op.transcription = std::move(text);
  op.offset_index = 3;
  op.timestamp = at("2025-01-31T12:00:01.5+00:00");
  op.transcription_engine = "whisper-large";
  op.device = "Mic (USB)";
  op.is_input_device = true;
  op.speaker_id = 7;
  op.start_time = 1.25;
  op.end_time = 2.5;
  return op;
}

TEST_F(WriteOpsTest, SameTranscriptionTwiceForOneChunkIsIgnored) {
  const auto chunk = inserted(WriteOp::InsertAudioChunk{"/a.mp4", std::nullopt});
  const auto first = inserted(transcription(chunk.id, "hello there"));
  EXPECT_GT(first.id, 0);
  const auto second = inserted(transcription(chunk.id, "hello there"));
  EXPECT_EQ(second.id, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_transcriptions"), 1);

  auto statement = conn_->query("SELECT * FROM audio_transcriptions WHERE id = ?1", first.id);
  ASSERT_TRUE(statement);
  auto checked = statement->fetch_one([&](const Row& row) -> base::Result<bool> {
    EXPECT_EQ(*row.get<std::int64_t>("audio_chunk_id"), chunk.id);
    EXPECT_EQ(*row.get<std::int64_t>("offset_index"), 3);
    EXPECT_EQ(*row.get<string>("timestamp"), "2025-01-31T12:00:01.500+00:00");
    EXPECT_EQ(*row.get<string>("transcription_engine"), "whisper-large");
    EXPECT_EQ(*row.get<string>("device"), "Mic (USB)");
    EXPECT_EQ(*row.get<std::int64_t>("is_input_device"), 1);
    EXPECT_EQ(*row.get<std::int64_t>("speaker_id"), 7);
    EXPECT_EQ(*row.get<double>("start_time"), 1.25);
    EXPECT_EQ(*row.get<double>("end_time"), 2.5);
    EXPECT_EQ(*row.get<std::int64_t>("text_length"), 11);
    return true;
  });
  ASSERT_TRUE(checked) << checked.error().message;

  // A transcription of a chunk that does not exist is the foreign key's error.
  auto missing = write(transcription(999, "x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

TEST_F(WriteOpsTest, ChunkWithTranscription) {
  const auto existing = inserted(WriteOp::InsertAudioChunk{"/existing.mp4", std::nullopt});
  struct Case {
    const char* name;
    bool use_existing;  // audio_chunk_id = the existing chunk, else 0
    string text;
    bool chunk_only;
    std::int64_t new_chunks, new_transcriptions;
  };
  const Case cases[] = {
      {"new chunk, blank text", false, " \n ", false, 1, 0},
      {"given chunk, blank text", true, "   ", false, 0, 0},
      {"given chunk, chunk only", true, "real words", true, 0, 0},
      {"new chunk, chunk only", false, "real words", true, 1, 0},
      {"new chunk with text", false, " 你好吗 ", false, 1, 1},
      {"given chunk with text", true, "more words", false, 0, 1},
  };
  for (const Case& c : cases) {
    const std::int64_t chunks = count("SELECT COUNT(*) FROM audio_chunks");
    const std::int64_t texts = count("SELECT COUNT(*) FROM audio_transcriptions");
    WriteOp::InsertAudioChunkWithTranscription op;
    op.audio_chunk_id = c.use_existing ? existing.id : 0;
    op.file_path = "/new.mp4";
    op.transcription = c.text;
    op.chunk_only = c.chunk_only;
    op.transcription_engine = "engine";
    op.device = "Speakers";
    op.timestamp = at("2025-02-02T08:00:00+00:00");
    const auto result = inserted(op);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks"), chunks + c.new_chunks) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM audio_transcriptions"), texts + c.new_transcriptions) << c.name;
    if (c.use_existing) {
      EXPECT_EQ(result.id, existing.id) << c.name;
    } else {
      EXPECT_EQ(result.id, count("SELECT MAX(id) FROM audio_chunks")) << c.name;
    }
  }
  // Stored untrimmed with its byte length, and both rows share the one timestamp.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_transcriptions t JOIN audio_chunks c ON c.id = t.audio_chunk_id "
                  "WHERE t.transcription = ' 你好吗 ' AND t.text_length = 11 AND t.is_input_device = 0 "
                  "AND t.timestamp = c.timestamp AND c.timestamp = '2025-02-02T08:00:00+00:00'"),
            1);
}

TEST_F(WriteOpsTest, VideoChunk) {
  const auto result = inserted(WriteOp::InsertVideoChunk{"/video/1.mp4", "monitor_2", 0.5});
  EXPECT_EQ(count("SELECT COUNT(*) FROM video_chunks WHERE file_path = '/video/1.mp4' AND device_name = 'monitor_2' "
                  "AND fps = 0.5 AND id = " +
                  std::to_string(result.id)),
            1);
}

// Rows are marked by their own ids: a row that shares its timestamp with a marked one (frame 6
// beside frame 2) was not uploaded and stays pending.
TEST_F(WriteOpsTest, MarkSyncedTouchesOnlyTheGivenUnsyncedRowsOfItsTable) {
  exec(R"(
    INSERT INTO frames (id, timestamp, device_name, text_source, synced_at) VALUES
      (1, '2025-01-01T10:00:00+00:00', 'm', 'accessibility', NULL),
      (2, '2025-01-01T10:00:01+00:00', 'm', 'ocr', NULL),
      (3, '2025-01-01T10:00:02+00:00', 'm', NULL, NULL),
      (4, '2025-01-01T10:00:03+00:00', 'm', 'accessibility', 'earlier'),
      (5, '2025-01-01T11:00:00+00:00', 'm', 'accessibility', NULL),
      (6, '2025-01-01T10:00:01+00:00', 'm', 'ocr', NULL);
    INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a', '2025-01-01T10:00:00+00:00');
    INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription) VALUES
      (1, 1, 0, '2025-01-01T10:00:00+00:00', 'a'),
      (2, 1, 1, '2025-01-01T12:00:00+00:00', 'b');
    INSERT INTO ui_events (id, timestamp, event_type) VALUES
      (1, '2025-01-01T10:00:03+00:00', 'click'),
      (2, '2025-01-01T10:00:03+00:00', 'click');
  )");
  struct Case {
    SyncMarkTable table;
    const char* synced_ids_sql;
    std::vector<std::int64_t> synced;  // ids carrying 'now' afterwards
  };
  const Case cases[] = {
      {SyncMarkTable::Frames, "SELECT id FROM frames WHERE synced_at = 'now' ORDER BY id", {1, 2, 3}},
      {SyncMarkTable::AccessibilityFrames, "SELECT id FROM frames WHERE synced_at = 'now' ORDER BY id", {1}},
      {SyncMarkTable::AudioTranscriptions, "SELECT id FROM audio_transcriptions WHERE synced_at = 'now' ORDER BY id", {1, 2}},
      {SyncMarkTable::UiEvents, "SELECT id FROM ui_events WHERE synced_at = 'now' ORDER BY id", {1, 2}},
  };
  for (const Case& c : cases) {
    exec("SAVEPOINT mark_case");
    auto result = write(WriteOp::MarkSynced{"now", {1, 2, 3, 4, 5000}, c.table});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(std::holds_alternative<WriteResult::Updated>(result->value));
    auto statement = conn_->prepare(c.synced_ids_sql);
    ASSERT_TRUE(statement);
    auto ids = statement->fetch_all([](const Row& row) { return row.get<std::int64_t>("id"); });
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.synced) << static_cast<int>(c.table);
    EXPECT_EQ(count("SELECT COUNT(*) FROM frames WHERE id = 4 AND synced_at = 'earlier'"), 1);
    exec("ROLLBACK TO mark_case; RELEASE mark_case");
  }
  // Ids whose rows are all synced already, or none at all, change nothing and still succeed.
  auto again = write(WriteOp::MarkSynced{"now", {4}, SyncMarkTable::Frames});
  ASSERT_TRUE(again);
  auto none = write(WriteOp::MarkSynced{"now", {}, SyncMarkTable::Frames});
  ASSERT_TRUE(none);
  ASSERT_TRUE(again);
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames WHERE synced_at = 'now'"), 0);
}

}  // namespace
}  // namespace glimmerbox::db
