// JSON forms of the plain records: audio, timeline, meetings, video metadata and the OCR
// engine choice. Each literal fixes the key names and their order.
#include <gtest/gtest.h>

#include <optional>
#include <string>

// Record headers name the JSON library through its forward declarations only, so that a unit
// that merely holds records does not parse it (tests are built without a precompiled header,
// so the check sees what the headers really include).
#include "glimmerbox/db/accessibility_tree.h"
#include "glimmerbox/db/audio_rows.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/deletion.h"
#include "glimmerbox/db/element_types.h"
#include "glimmerbox/db/enum_text.h"
#include "glimmerbox/db/meeting_record.h"
#include "glimmerbox/db/ocr_engine.h"
#include "glimmerbox/db/ocr_words.h"
#include "glimmerbox/db/raw_sql.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/db/speakers.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/db/timeline_types.h"
#include "glimmerbox/db/ui_event_types.h"
#include "glimmerbox/db/video_metadata.h"
#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "a record header includes nlohmann/json.hpp; include glimmerbox/base/json_fields.h instead"
#endif

#include "glimmerbox/base/json.h"

namespace glimmerbox::db {
namespace {

base::Timestamp ts(std::string_view text) {
  const auto t = base::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(base::Timestamp{});
}

std::string json_text(const auto& value) { return base::dump_json(base::write_json(value)); }

TEST(AudioRecordsJson, WriteTheirFieldsInOrder) {
  EXPECT_EQ(json_text(AudioChunk{5, "/data/a.mp4", ts("2025-01-31T12:00:00.000000001Z")}),
            R"({"id":5,"file_path":"/data/a.mp4","timestamp":"2025-01-31T12:00:00.000000001+00:00"})");
  EXPECT_EQ(json_text(AudioChunksResponse{5, 0.5, std::nullopt, "/data/a.mp4", ts("2025-01-31T12:00:00Z")}),
            R"({"audio_chunk_id":5,"start_time":0.5,"end_time":null,"file_path":"/data/a.mp4",)"
            R"("timestamp":"2025-01-31T12:00:00+00:00"})");
  EXPECT_EQ(json_text(AudioDevice{"Speakers", DeviceType::kOutput}), R"({"name":"Speakers","device_type":"Output"})");
  EXPECT_EQ(json_text(AudioDevice{"Mic", DeviceType::kInput}), R"({"name":"Mic","device_type":"Input"})");
  EXPECT_EQ(json_text(Speaker{2, "Ann", R"({"team":"a"})"}), R"({"id":2,"name":"Ann","metadata":"{\"team\":\"a\"}"})");
}

TEST(TimelineJson, NestsFramesWithTheirEntries) {
  FrameData frame;
  frame.frame_id = 10;
  frame.timestamp = ts("2025-01-31T12:00:00.5Z");
  frame.offset_index = 2;
  frame.fps = 0.5;
  frame.ocr_entries = {OCREntry{"text", "Writer", "doc", "monitor_1", "/v.mp4", std::nullopt}};
  frame.audio_entries = {AudioEntry{"hi", "Mic", true, "/a.mp4", 30, 4, 7, "Ann", std::nullopt, 2.5}};
  const TimeSeriesChunk chunk{{frame}, ts("2025-01-31T11:00:00Z"), ts("2025-01-31T13:00:00Z")};
  EXPECT_EQ(json_text(chunk),
            R"({"frames":[{"frame_id":10,"timestamp":"2025-01-31T12:00:00.500+00:00","offset_index":2,"fps":0.5,)"
            R"("machine_id":null,"ocr_entries":[{"text":"text","app_name":"Writer","window_name":"doc",)"
            R"("device_name":"monitor_1","video_file_path":"/v.mp4","browser_url":null}],)"
            R"("audio_entries":[{"transcription":"hi","device_name":"Mic","is_input":true,)"
            R"("audio_file_path":"/a.mp4","duration_secs":30.0,"audio_chunk_id":4,"speaker_id":7,)"
            R"("speaker_name":"Ann","start_time":null,"end_time":2.5}]}],)"
            R"("start_time":"2025-01-31T11:00:00+00:00","end_time":"2025-01-31T13:00:00+00:00"})");
}

TEST(MeetingRecordJson, KeepsStoredTimeTextAndWritesNullForAbsentValues) {
  const MeetingRecord meeting{3,        "2025-01-31T12:00:00.000Z", std::nullopt, "Video Call", "Standup",
                              std::nullopt, "manual",                 "2025-01-31T12:00:00.125Z"};
  EXPECT_EQ(json_text(meeting),
            R"({"id":3,"meeting_start":"2025-01-31T12:00:00.000Z","meeting_end":null,"meeting_app":"Video Call",)"
            R"("title":"Standup","attendees":null,"detection_source":"manual",)"
            R"("created_at":"2025-01-31T12:00:00.125Z"})");
}

TEST(VideoMetadataJson, WritesItsFieldsInOrder) {
  EXPECT_EQ(json_text(VideoMetadata{ts("2025-01-31T12:00:00Z"), 1.0, 59.5, "monitor_1", std::nullopt}),
            R"({"creation_time":"2025-01-31T12:00:00+00:00","fps":1.0,"duration":59.5,"device_name":"monitor_1",)"
            R"("name":null})");
}

TEST(OcrEngineJson, BuiltInEnginesAreStringsAndCustomIsASingleKeyObject) {
  EXPECT_EQ(json_text(OcrEngine::unstructured()), R"("Unstructured")");
  EXPECT_EQ(json_text(OcrEngine::tesseract()), R"("Tesseract")");
  EXPECT_EQ(json_text(OcrEngine::windows_native()), R"("WindowsNative")");
  EXPECT_EQ(json_text(OcrEngine::apple_native()), R"("AppleNative")");
  const OcrEngine custom = OcrEngine::custom(CustomOcrConfig{"http://127.0.0.1:9000/ocr", "k", 5000});
  EXPECT_EQ(json_text(custom),
            R"({"Custom":{"api_url":"http://127.0.0.1:9000/ocr","api_key":"k","timeout_ms":5000}})");
  // The stored engine name never carries the service's settings.
  EXPECT_EQ(custom.name(), "Custom");
  EXPECT_EQ(OcrEngine::windows_native().name(), "WindowsNative");
}

}  // namespace
}  // namespace glimmerbox::db
