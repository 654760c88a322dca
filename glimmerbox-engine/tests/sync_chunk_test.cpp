// The sync chunk's byte-exact writer and strict reader.

#include "glimmerbox/engine/sync/sync_chunk.h"

#include <gtest/gtest.h>

namespace glimmerbox::engine::sync {
namespace {

TEST(SyncChunkTest, WriterIsCompactOrderedAndEscapesOnlyWhatJsonNeeds) {
  SyncChunk chunk;
  chunk.machine_id = "m";
  chunk.time_start = "2025-01-01T00:00:00+00:00";
  chunk.time_end = "2025-01-01T00:00:00+00:00";
  chunk.frames.push_back(FrameRecord{"f1", "2025-01-01T00:00:00+00:00", -1, std::nullopt, "W", std::nullopt, "mon", std::nullopt});
  chunk.ocr_records.push_back(OcrRecord{"o1", "f1", std::string("q\" b\\ n\n c\x01 \u00e9\u4e2d /\x7f"), true,
                                        std::nullopt, std::nullopt});
  UiEventSyncRecord event;
  event.sync_id = "u1";
  event.timestamp = "t";
  event.event_type = "click";
  event.x = -5;
  event.frame_id = 9007199254740993;
  chunk.ui_events.push_back(event);
  const std::string expected =
      R"({"schema_version":2,"machine_id":"m","time_start":"2025-01-01T00:00:00+00:00","time_end":"2025-01-01T00:00:00+00:00",)"
      R"("frames":[{"sync_id":"f1","timestamp":"2025-01-01T00:00:00+00:00","offset_index":-1,"app_name":null,"window_name":"W","browser_url":null,"device_name":"mon","cloud_frame_path":null}],)"
      R"("ocr_records":[{"sync_id":"o1","frame_sync_id":"f1","text":"q\" b\\ n\n c\u0001 )"
      "\u00e9\u4e2d /\x7f"
      R"(","focused":true,"app_name":null,"window_name":null}],"transcriptions":[],"accessibility_records":[],)"
      R"("ui_events":[{"sync_id":"u1","timestamp":"t","event_type":"click","app_name":null,"window_title":null,"browser_url":null,"text_content":null,"x":-5,"y":null,"key_code":null,"modifiers":null,"element_role":null,"element_name":null,"session_id":null,"relative_ms":null,"delta_x":null,"delta_y":null,"button":null,"click_count":null,"text_length":null,"app_pid":null,"element_value":null,"element_description":null,"element_automation_id":null,"element_bounds":null,"frame_id":9007199254740993}]})";
  const std::string written = chunk.to_json();
  EXPECT_EQ(written, expected);
  auto back = SyncChunk::from_json(written);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->to_json(), written);  // read and written again: the same bytes
  EXPECT_EQ(back->ui_events[0].frame_id, 9007199254740993);
}

TEST(SyncChunkTest, ReaderAcceptsOnlyWhatTheFormatAllows) {
  const std::string head = R"({"schema_version":2,"machine_id":"m","time_start":"a","time_end":"b")";
  const std::string frame =
      R"({"sync_id":"s","timestamp":"t","offset_index":1,"device_name":"d"})";
  const std::string event = R"({"sync_id":"s","timestamp":"t","event_type":"key"})";
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // part of the message
  };
  const Case cases[] = {
      {head + "}", true, ""},  // every array may be left out (older versions)
      {head + R"(,"ui_events":null})", false, "ui_events"},
      {head + R"(,"extra":{"any":[1,2]}})", true, ""},
      {head + R"(,"frames":[)" + frame + "]}  \n", true, ""},
      {head + "} x", false, "trailing"},
      {head + "}{}", false, "trailing"},
      {head + R"(,"machine_id":"m"})", false, "duplicate field `machine_id`"},
      {R"({"machine_id":"m","time_start":"a","time_end":"b"})", false, "missing field `schema_version`"},
      {R"({"schema_version":-1,"machine_id":"m","time_start":"a","time_end":"b"})", false, "u32"},
      {R"({"schema_version":4294967296,"machine_id":"m","time_start":"a","time_end":"b"})", false, "u32"},
      {R"({"schema_version":2.0,"machine_id":"m","time_start":"a","time_end":"b"})", false, "u32"},
      {R"({"schema_version":3,"machine_id":"m","time_start":"a","time_end":"b"})", true, ""},  // the caller skips it
      {head + R"(,"frames":[{"sync_id":"s","timestamp":"t","offset_index":1}]})", false, "missing field `device_name`"},
      {head + R"(,"frames":[{"sync_id":"s","timestamp":"t","offset_index":1.5,"device_name":"d"}]})", false, "offset_index"},
      {head + R"(,"ocr_records":[{"sync_id":"s","frame_sync_id":"x","text":"t","focused":1}]})", false, "focused"},
      {head + R"(,"transcriptions":[{"sync_id":"s","timestamp":"t","transcription":"x","device":"d","is_input_device":true,"speaker_id":"7"}]})", false, "speaker_id"},
      {head + R"(,"accessibility_records":[{"sync_id":"s","timestamp":"t","app_name":null,"window_name":"","text_content":""}]})", false, "app_name"},
      {head + R"(,"ui_events":[)" + event + "]}", true, ""},
      {head + R"(,"ui_events":[{"sync_id":"s","timestamp":"t","event_type":"k","x":2147483648}]})", false, "i32"},
      {head + R"(,"ui_events":[{"sync_id":"s","timestamp":"t","event_type":"k","element_bounds":{"x":1}}]})", false, "element_bounds"},
      {head + R"(,"ui_events":[["s","t","k",null,null,null,null,1,2,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]]})", true, ""},
      {head + R"(,"ui_events":[["s","t","k"]]})", false, "invalid length 3, expected struct UiEventSyncRecord with 26 elements"},
      {head + R"(,"ui_events":[5]})", false, "UiEventSyncRecord"},
  };
  for (const Case& c : cases) {
    auto chunk = SyncChunk::from_json(c.text);
    EXPECT_EQ(chunk.has_value(), c.ok) << c.text;
    if (!c.ok && !chunk) {
      EXPECT_NE(chunk.error().message.find(c.error), std::string::npos) << chunk.error().message;
    }
  }
  auto array_form = SyncChunk::from_json(cases[20].text);
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->ui_events[0].x, 1);
  EXPECT_EQ(array_form->ui_events[0].y, 2);
}

}  // namespace
}  // namespace glimmerbox::engine::sync
