// Answers: the search envelope and its items in their exact JSON, keyword hits, frame and
// element answers, and the small answer records.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <string>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/keyword_types.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/pipe_types.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/server/local_time.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::engine::api {
namespace {

using glimmerbox::test::at;

TEST(ApiResponse, TimesHaveTheShortestExactFraction) {
  EXPECT_EQ(format_api_time(at("2024-05-01T10:00:00Z")), "2024-05-01T10:00:00Z");
  EXPECT_EQ(format_api_time(at("2024-05-01T10:00:00.12Z")), "2024-05-01T10:00:00.120Z");
  EXPECT_EQ(format_api_time(at("2024-05-01T10:00:00.000001Z")), "2024-05-01T10:00:00.000001Z");
  EXPECT_EQ(format_api_time(at("2024-05-01T10:00:00.000000001Z")), "2024-05-01T10:00:00.000000001Z");
}

SearchResponse every_kind_of_item() {
  SearchResponse r;
  OCRContent ocr;
  ocr.frame_id = 1;
  ocr.text = "say \"hi\"\\\n";
  ocr.timestamp = at("2024-05-01T10:00:00Z");
  ocr.file_path = "/f.mp4";
  ocr.device_name = "monitor_1";
  r.data.push_back(ocr);
  AudioContent audio;
  audio.chunk_id = 2;
  audio.transcription = "héllo";
  audio.timestamp = at("2024-05-01T10:00:00.12Z");
  audio.tags = {"a"};
  audio.device_type = db::DeviceType::kOutput;
  audio.speaker = db::Speaker{3, "Ann", "{\"x\":1}"};
  audio.start_time = 1.5;
  r.data.push_back(audio);
  db::UiContent ui;
  ui.id = 4;
  ui.timestamp = at("2024-05-01T10:00:00Z");
  r.data.push_back(ui);
  InputContent input;
  input.id = 5;
  input.timestamp = at("2024-05-01T10:00:00Z");
  input.event_type = "key";
  input.x = -3;
  input.key_code = 65535;
  input.modifiers = 255;
  r.data.push_back(input);
  MemoryContent memory;
  memory.id = 6;
  memory.source_context = nlohmann::ordered_json::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  memory.importance = std::numeric_limits<double>::quiet_NaN();
  memory.created_at = "2025-03-04 05:06:07";
  r.data.push_back(memory);
  r.pagination = {20, 0, 5};
  return r;
}

TEST(ApiResponse, SearchEnvelopeWithEveryKindOfItem) {
  const SearchResponse r = every_kind_of_item();
  const std::string expected =
      R"({"data":[)"
      R"({"type":"OCR","content":{"frame_id":1,"text":"say \"hi\"\\\n","timestamp":"2024-05-01T10:00:00Z",)"
      R"("file_path":"/f.mp4","offset_index":0,"app_name":"","window_name":"","tags":[],"frame":null,)"
      R"("frame_name":null,"browser_url":null,"focused":null,"device_name":"monitor_1"}},)"
      R"({"type":"Audio","content":{"chunk_id":2,"transcription":"héllo","timestamp":"2024-05-01T10:00:00.120Z",)"
      R"("file_path":"","offset_index":0,"tags":["a"],"device_name":"","device_type":"Output",)"
      R"("speaker":{"id":3,"name":"Ann","metadata":"{\"x\":1}"},"start_time":1.5,"end_time":null}},)"
      R"({"type":"UI","content":{"id":4,"text":"","timestamp":"2024-05-01T10:00:00Z","app_name":"",)"
      R"("window_name":"","initial_traversal_at":null,"file_path":"","offset_index":0,"frame_name":null,)"
      R"("browser_url":null}},)"
      R"({"type":"Input","content":{"id":5,"timestamp":"2024-05-01T10:00:00Z","event_type":"key","app_name":null,)"
      R"("window_title":null,"browser_url":null,"text_content":null,"x":-3,"y":null,"key_code":65535,)"
      R"("modifiers":255,"element_role":null,"element_name":null}},)"
      R"({"type":"Memory","content":{"id":6,"content":"","source":"","source_context":{"a":{"c":3,"d":2},"b":1},)"
      R"("tags":[],"importance":null,"created_at":"2025-03-04 05:06:07","updated_at":""}})"
      R"(],"pagination":{"limit":20,"offset":0,"total":5}})";
  EXPECT_EQ(*write_search_response(r), expected);
  // The answer parses as JSON.
  EXPECT_TRUE(base::parse_json_strict(expected).has_value());
}

// The local-time form is written from the record: the bytes the local-time layer's parse of the
// UTC answer gives (members sorted at every depth, times local, numbers in the JSON library's
// form, replaced bytes where the text was not UTF-8).
TEST(ApiResponse, SearchLocalTimeFormIsWhatTheParseOfTheAnswerGives) {
  ::setenv("TZ", "UTC-1", 1);
  ::tzset();
  SearchResponse r = every_kind_of_item();
  auto& memory = std::get<MemoryContent>(r.data.back());
  memory.importance = 1000000.0;  // "1e+06" as written, "1000000.0" once parsed and dumped
  memory.source_context = nlohmann::ordered_json::parse(R"({"z":"2024-05-01T10:00:00Z","a":[{"y":0.5,"b":null}]})");
  OCRContent odd;
  odd.text = std::string("2024-05-01 10:00:00");  // a time in a text field is converted too
  odd.app_name = std::string("bad \xFF byte", 10);
  r.data.push_back(odd);
  r.cloud = CloudSearchMetadata{true, false, "hint", CloudStatus::kNotInitialized};

  const server::HttpResponse answer = search_response_answer(r);
  ASSERT_NE(answer.json_source, nullptr);
  const auto local = answer.json_source->local_time_text();
  const std::string parsed_form = server::localize_json_text(answer.body);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, parsed_form);
  EXPECT_NE(local->find(R"("text":"2024-05-01T11:00:00+01:00")"), std::string::npos) << *local;
  EXPECT_NE(local->find(R"("importance":1000000.0)"), std::string::npos) << *local;
}

TEST(ApiResponse, CloudBlockOnlyWhenPresent) {
  SearchResponse r;
  r.pagination = {20, 0, 0};
  EXPECT_EQ(*write_search_response(r), R"({"data":[],"pagination":{"limit":20,"offset":0,"total":0}})");
  r.cloud = CloudSearchMetadata{true, false, std::nullopt, CloudStatus::kNotInitialized};
  EXPECT_EQ(*write_search_response(r),
            R"({"data":[],"pagination":{"limit":20,"offset":0,"total":0},"cloud":{"cloudSearchAvailable":true,)"
            R"("cloudHasRelevantData":false,"cloudQueryHint":null,"status":"not_initialized"}})");
  const server::HttpResponse answer = search_response_answer(r);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/json");

  std::string memories = "{\"data\":[]";
  json_entry_pagination(memories, false, {10, 5, 7});
  EXPECT_EQ(memories, R"({"data":[],"pagination":{"limit":10,"offset":5,"total":7})");
}

TEST(ApiResponse, ControlCharactersAndBadUtf8AreNeverRaw) {
  SearchResponse r;
  OCRContent ocr;
  ocr.text = std::string("a\x01\tb\xFF", 5);
  r.data.push_back(ocr);
  const std::string body = *write_search_response(r);
  EXPECT_NE(body.find(R"("text":"a\u0001\tb)" "\xEF\xBF\xBD\""), std::string::npos) << body;
}

TEST(ApiResponse, KeywordHitsAreSortedMapsWithWidenedFloats) {
  db::SearchMatch match;
  match.frame_id = 9;
  match.timestamp = at("2024-05-01T10:00:00.5Z");
  match.confidence = 0.9f;
  match.text_positions = {db::TextPosition{"w", 0.9f, db::TextBounds{0.1f, 2, 3, 4}}};
  EXPECT_EQ(base::dump_json(search_match_value(match)),
            R"({"app_name":"","confidence":0.8999999761581421,"frame_id":9,"text":"",)"
            R"("text_positions":[{"bounds":{"height":4.0,"left":0.10000000149011612,"top":2.0,"width":3.0},)"
            R"("confidence":0.8999999761581421,"text":"w"}],"timestamp":"2024-05-01T10:00:00.500Z","url":"",)"
            R"("window_name":""})");
  db::SearchMatchGroup group;
  group.representative = match;
  group.group_size = 1;
  group.start_time = "2024-05-01T10:00:00.500+00:00";
  group.end_time = group.start_time;
  group.frame_ids = {9};
  const nlohmann::ordered_json value = search_match_group_value(group);
  EXPECT_EQ(value.begin().key(), "end_time");
  EXPECT_EQ(value["representative"]["timestamp"], "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(value["start_time"], "2024-05-01T10:00:00.500+00:00");
}

TEST(ApiResponse, FrameAndElementAnswers) {
  FrameTextResponse text{12, {db::TextPosition{"w", std::nanf(""), db::TextBounds{0.1f, 0, 1, 1}}}};
  const server::HttpResponse ok = frame_text_json_response(text);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body,
            R"({"frame_id":12,"text_positions":[{"text":"w","confidence":null,"bounds":{"left":0.1,"top":0.0,"width":1.0,"height":1.0}}]})");
  const server::HttpResponse missing = frame_text_json_response(
      std::unexpected(HandlerError{404, nlohmann::ordered_json{{"error", "Frame not found"}, {"frame_id", 12}}}));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Frame not found","frame_id":12})");

  ElementsListResponse list;
  db::Element element;
  element.id = 1;
  element.frame_id = 2;
  element.role = "word";
  list.data.push_back(element);
  list.pagination = {50, 0, 1};
  EXPECT_EQ(elements_list_json_response(list).body,
            R"({"data":[{"id":1,"frame_id":2,"source":"ocr","role":"word","text":null,"parent_id":null,"depth":0,)"
            R"("bounds":null,"confidence":null,"sort_order":0}],"pagination":{"limit":50,"offset":0,"total":1}})");

  FrameContextResponse context;
  context.frame_id = 3;
  context.nodes = {AccessibilityNode{"button", "OK", 2, std::nullopt, std::nullopt},
                   AccessibilityNode{"text", "", 1, db::TextBounds{0.5f, 0, 1, 1}, nlohmann::ordered_json{{"k", 1}}}};
  EXPECT_EQ(base::dump_json(base::write_json(context)),
            R"({"frame_id":3,"text":null,"nodes":[{"role":"button","text":"OK","depth":2},)"
            R"({"role":"text","text":"","depth":1,"bounds":{"left":0.5,"top":0.0,"width":1.0,"height":1.0},)"
            R"("properties":{"k":1}}],"urls":[],"text_source":""})");
}

TEST(ApiResponse, SmallAnswerRecords) {
  EXPECT_EQ(json_answer(DeleteDataResponse{}).body,
            R"({"frames_deleted":0,"ocr_deleted":0,"audio_transcriptions_deleted":0,"audio_chunks_deleted":0,)"
            R"("video_chunks_deleted":0,"accessibility_deleted":0,"ui_events_deleted":0,"video_files_deleted":0,)"
            R"("audio_files_deleted":0})");
  EXPECT_EQ(json_answer(AudioDeviceControlResponse{false, "no such device"}).body,
            R"({"success":false,"message":"no such device"})");
  EXPECT_EQ(pipe_sync_answer(PipeSyncResponse{true, {}, {}}).body, R"({"success":true,"actions":[]})");
  EXPECT_EQ(pipe_sync_answer(PipeSyncResponse{false, {"imported: a"}, {"b: failed"}}).body,
            R"({"success":false,"actions":["imported: a"],"errors":["b: failed"]})");
  const server::HttpResponse refused =
      pipe_sync_answer(std::unexpected(HandlerError{400, nlohmann::ordered_json{{"error", "sync not initialized"}}}));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"sync not initialized"})");
}

TEST(ApiResponse, MemoryRowsBecomeAnswers) {
  db::MemoryRecord row;
  row.id = 1;
  row.tags = R"(["a","b"])";
  row.source_context = R"({"k":[1]})";
  MemoryResponse m = memory_response(row);
  EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.source_context->dump(), R"({"k":[1]})");
  row.tags = R"(["a",1])";
  row.source_context = "not json";
  m = memory_response(row);
  EXPECT_TRUE(m.tags.empty());
  EXPECT_FALSE(m.source_context.has_value());
  row.tags.reset();
  EXPECT_TRUE(memory_response(row).tags.empty());
}

}  // namespace
}  // namespace glimmerbox::engine::api
