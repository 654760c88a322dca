#include "glimmerbox/db/search_types.h"

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/json_f32.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace glimmerbox::db {
namespace {

using nlohmann::ordered_json;

base::Timestamp ts(std::string_view text) {
  const auto t = base::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(base::Timestamp{});
}

std::string json_text(const auto& value) { return base::dump_json(base::write_json(value)); }

OCRResult sample_ocr() {
  OCRResult r;
  r.frame_id = 12;
  r.frame_name = "frame-12";
  r.ocr_text = "Quarterly report";
  r.text_json = R"([{"text":"Quarterly"}])";
  r.timestamp = ts("2025-01-31T12:00:00Z");
  r.file_path = "/data/video.mp4";
  r.offset_index = 4;
  r.app_name = "Writer";
  r.ocr_engine = "Tesseract";
  r.window_name = "report.odt";
  r.tags = {"work", "q1"};
  r.device_name = "monitor_1";
  return r;
}

TEST(SearchResultJson, OcrItemWritesAllFourteenKeysWithNullForAbsentOptionals) {
  EXPECT_EQ(json_text(SearchResult{sample_ocr()}),
            R"({"OCR":{"frame_id":12,"frame_name":"frame-12","ocr_text":"Quarterly report",)"
            R"("text_json":"[{\"text\":\"Quarterly\"}]","timestamp":"2025-01-31T12:00:00+00:00",)"
            R"("file_path":"/data/video.mp4","offset_index":4,"app_name":"Writer","ocr_engine":"Tesseract",)"
            R"("window_name":"report.odt","tags":["work","q1"],"browser_url":null,"focused":null,)"
            R"("device_name":"monitor_1"}})");
}

TEST(SearchResultJson, EachKindIsASingleKeyObject) {
  AudioResult audio;
  audio.audio_chunk_id = 3;
  audio.transcription = "hello there";
  audio.timestamp = ts("2025-01-31T12:00:01.5Z");
  audio.file_path = "/data/a.mp4";
  audio.transcription_engine = "whisper-large";
  audio.device_name = "Built-in Mic";
  audio.device_type = device_type_from_is_input(false);
  audio.speaker = Speaker{5, "", ""};
  audio.start_time = 1.25;

  UiContent ui;
  ui.id = 4;
  ui.text = "Inbox";
  ui.timestamp = ts("2025-01-31T12:00:02Z");
  ui.app_name = "Mail";
  ui.window_name = "Inbox";
  ui.initial_traversal_at = ts("2025-01-31T11:59:59.000001Z");
  ui.frame_name = "f";

  UiEventRecord input;
  input.id = 9;
  input.timestamp = ts("2025-01-31T12:00:03Z");
  input.event_type = UiEventType::kAppSwitch;

  MemoryRecord memory;
  memory.id = 1;
  memory.content = "Prefers dark mode";
  memory.source = "user";
  memory.tags = R"(["ui"])";
  memory.importance = 0.5;
  memory.created_at = "2025-01-31T12:00:00.000Z";
  memory.updated_at = "2025-01-31T12:30:00.000Z";

  EXPECT_EQ(json_text(SearchResult{audio}),
            R"({"Audio":{"audio_chunk_id":3,"transcription":"hello there",)"
            R"("timestamp":"2025-01-31T12:00:01.500+00:00","file_path":"/data/a.mp4","offset_index":0,)"
            R"("transcription_engine":"whisper-large","tags":[],"device_name":"Built-in Mic",)"
            R"("device_type":"Output","speaker":{"id":5,"name":"","metadata":""},"start_time":1.25,)"
            R"("end_time":null}})");
  EXPECT_EQ(json_text(SearchResult{ui}),
            R"({"UI":{"id":4,"text":"Inbox","timestamp":"2025-01-31T12:00:02+00:00","app_name":"Mail",)"
            R"("window_name":"Inbox","initial_traversal_at":"2025-01-31T11:59:59.000001+00:00","file_path":"",)"
            R"("offset_index":0,"frame_name":"f","browser_url":null}})");
  const ordered_json input_json = base::write_json(SearchResult{input});
  ASSERT_EQ(input_json.size(), 1U);
  EXPECT_EQ(input_json.at("Input"), base::write_json(input));
  EXPECT_EQ(json_text(SearchResult{memory}),
            R"({"Memory":{"id":1,"content":"Prefers dark mode","source":"user","source_context":null,)"
            R"("tags":"[\"ui\"]","importance":0.5,"frame_id":null,"created_at":"2025-01-31T12:00:00.000Z",)"
            R"("updated_at":"2025-01-31T12:30:00.000Z"}})");

  EXPECT_EQ(search_result_kind(SearchResult{sample_ocr()}), "OCR");
  EXPECT_EQ(search_result_kind(SearchResult{input}), "Input");
}

TEST(DeviceType, FollowsTheStoredBoolean) {
  EXPECT_EQ(base::write_json(device_type_from_is_input(true)), "Input");
  EXPECT_EQ(base::write_json(device_type_from_is_input(false)), "Output");
}

TEST(SplitTags, SplitsAtEveryCommaKeepingEachPiece) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"work", {"work"}},
      {"work,q1", {"work", "q1"}},
      {" spaced , tag", {" spaced ", " tag"}},
      {"a,,b,", {"a", "", "b", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_tags(c.stored), c.tags) << c.stored.value_or("<null>");
}

TEST(SearchSelectors, WriteTheirSpellings) {
  EXPECT_EQ(base::write_json(ContentType::kAll), "all");
  EXPECT_EQ(base::write_json(ContentType::kAccessibility), "accessibility");
  EXPECT_EQ(base::write_json(Order::kDescending), "descending");
  EXPECT_EQ(base::write_json(TagContentType::kVision), "vision");
  EXPECT_EQ(base::write_json(TagContentType::kAudio), "audio");
  EXPECT_EQ(base::write_json(ContentSource::kScreen), "Screen");
  EXPECT_EQ(base::write_json(ContentSource::kAudio), "Audio");
}

TEST(SearchSelectors, ContentTypeReadsAllInEitherCaseAndRejectsOtherSpellings) {
  const std::vector<std::pair<const char*, ContentType>> accepted = {
      {"All", ContentType::kAll},     {"all", ContentType::kAll},
      {"ocr", ContentType::kOcr},     {"audio", ContentType::kAudio},
      {"input", ContentType::kInput}, {"accessibility", ContentType::kAccessibility},
      {"memory", ContentType::kMemory},
  };
  for (const auto& [text, type] : accepted) {
    const auto parsed = parse_enum<ContentType>(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, type);
    const auto from_json = base::parse_json_as<ContentType>("\"" + std::string(text) + "\"");
    ASSERT_TRUE(from_json) << text;
    EXPECT_EQ(*from_json, type);
  }
  EXPECT_EQ(base::write_json(*parse_enum<ContentType>("All")), "all");

  for (const char* text : {"Audio", "OCR", "", "vision"}) {
    const auto parsed = parse_enum<ContentType>(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().code, base::ErrorCode::kInvalidInput);
    EXPECT_EQ(parsed.error().message, "unknown variant `" + std::string(text) +
                                          "`, expected one of `All`, `all`, `ocr`, `audio`, `input`, "
                                          "`accessibility`, `memory`");
  }
  const auto not_text = base::parse_json_as<ContentType>("5");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message, "invalid type: integer `5`, expected enum ContentType at line 1 column 1");
}

TEST(SearchSelectors, OrderReadsExactlyItsTwoSpellings) {
  ASSERT_TRUE(parse_enum<Order>("ascending"));
  EXPECT_EQ(*parse_enum<Order>("ascending"), Order::kAscending);
  ASSERT_TRUE(parse_enum<Order>("descending"));
  EXPECT_EQ(*parse_enum<Order>("descending"), Order::kDescending);
  for (const char* text : {"Ascending", "asc", "desc", ""}) {
    const auto parsed = parse_enum<Order>(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message,
              "unknown variant `" + std::string(text) + "`, expected `ascending` or `descending`");
  }
}

SearchMatch sample_match() {
  SearchMatch m;
  m.frame_id = 77;
  m.timestamp = ts("2025-02-01T08:00:00.123Z");
  m.text_positions = {TextPosition{"report", 0.9F, {0.1F, 20, 30.5F, 3.3F}}};
  m.app_name = "Writer";
  m.window_name = "report.odt";
  m.confidence = 0.9F;
  m.text = "Quarterly report";
  m.url = "";
  return m;
}

TEST(KeywordSearchJson, MatchWritesShortFloatsAndTheWidenedFormOnRequest) {
  const SearchMatch match = sample_match();
  EXPECT_EQ(json_text(match),
            R"({"frame_id":77,"timestamp":"2025-02-01T08:00:00.123+00:00","text_positions":[{"text":"report",)"
            R"("confidence":0.9,"bounds":{"left":0.1,"top":20.0,"width":30.5,"height":3.3}}],"app_name":"Writer",)"
            R"("window_name":"report.odt","confidence":0.9,"text":"Quarterly report","url":""})");
  EXPECT_EQ(base::dump_json(widen_f32_numbers(base::write_json(match))),
            R"({"frame_id":77,"timestamp":"2025-02-01T08:00:00.123+00:00","text_positions":[{"text":"report",)"
            R"("confidence":0.8999999761581421,"bounds":{"left":0.10000000149011612,"top":20.0,"width":30.5,)"
            R"("height":3.299999952316284}}],"app_name":"Writer","window_name":"report.odt",)"
            R"("confidence":0.8999999761581421,"text":"Quarterly report","url":""})");
}

TEST(KeywordSearchJson, GroupNestsItsRepresentativeWithShortFloats) {
  SearchMatchGroup group;
  group.representative = sample_match();
  group.representative.text_positions.clear();
  group.group_size = 3;
  group.start_time = "2025-02-01T08:00:00.123+00:00";
  group.end_time = "2025-02-01T08:00:10+00:00";
  group.frame_ids = {77, 78, 79};
  EXPECT_EQ(json_text(group),
            R"({"representative":{"frame_id":77,"timestamp":"2025-02-01T08:00:00.123+00:00","text_positions":[],)"
            R"("app_name":"Writer","window_name":"report.odt","confidence":0.9,"text":"Quarterly report",)"
            R"("url":""},"group_size":3,"start_time":"2025-02-01T08:00:00.123+00:00",)"
            R"("end_time":"2025-02-01T08:00:10+00:00","frame_ids":[77,78,79]})");
}

}  // namespace
}  // namespace glimmerbox::db
