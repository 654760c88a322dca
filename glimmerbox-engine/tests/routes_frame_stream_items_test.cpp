// The frame stream's records: database frames and cache frames as stream items (the
// application's own windows left out, audio on the first device, the audio-only device), the
// exact wire text of batches and audio updates, and the client's request reader.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimmerbox/engine/capture/hot_frame_cache.h"
#include "glimmerbox/engine/routes/frame_stream_items.h"

namespace glimmerbox::engine::routes {
namespace {

base::Timestamp at(std::string_view text) { return *base::parse_rfc3339(text); }

db::OCREntry entry(std::string app, std::string device) {
  db::OCREntry e;
  e.text = "text of " + app;
  e.app_name = std::move(app);
  e.window_name = "window";
  e.device_name = std::move(device);
  e.video_file_path = "/data/" + e.device_name + ".mp4";
  return e;
}

db::AudioEntry audio(std::int64_t chunk) {
  db::AudioEntry a;
  a.transcription = "hello";
  a.device_name = "mic";
  a.is_input = true;
  a.audio_file_path = "/data/a.mp4";
  a.duration_secs = 2.5;
  a.audio_chunk_id = chunk;
  return a;
}

db::FrameData frame(std::vector<db::OCREntry> entries, std::vector<db::AudioEntry> audio_entries) {
  db::FrameData f;
  f.frame_id = 7;
  f.timestamp = at("2026-12-17T10:00:00Z");
  f.offset_index = 3;
  f.fps = 0.5;
  f.machine_id = "m1";
  f.ocr_entries = std::move(entries);
  f.audio_entries = std::move(audio_entries);
  return f;
}

TEST(FrameStreamItems, DatabaseFramesBecomeOneDevicePerKeptEntry) {
  struct Case {
    const char* name;
    std::vector<db::OCREntry> entries;
    std::size_t audio_count;
    std::vector<std::string> devices;  // device ids in order
    std::vector<std::size_t> audio_per_device;
  };
  const std::vector<Case> cases = {
      {"own app only, with audio: one audio-only device", {entry("Glimmerbox", "monitor_1")}, 2, {"audio-only"}, {2}},
      {"own app only, no audio: nothing", {entry("GLIMMERBOX", "monitor_1")}, 0, {}, {}},
      {"no entries, no audio: nothing", {}, 0, {}, {}},
      {"three screens: audio on the first",
       {entry("Editor", "monitor_1"), entry("Browser", "monitor_2"), entry("Mail", "monitor_3")},
       1,
       {"monitor_1", "monitor_2", "monitor_3"},
       {1, 0, 0}},
      {"first entry dropped: audio moves to the next",
       {entry("glimmerbox-app", "monitor_1"), entry("Browser", "monitor_2")},
       1,
       {"monitor_2"},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<db::AudioEntry> audio_entries;
    for (std::size_t i = 0; i < c.audio_count; ++i) audio_entries.push_back(audio(static_cast<std::int64_t>(i + 1)));
    FrameStreamItem item = frame_data_to_stream_item(frame(c.entries, audio_entries));
    ASSERT_EQ(item.devices.size(), c.devices.size());
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      EXPECT_EQ(item.devices[i].device_id, c.devices[i]);
      EXPECT_EQ(item.devices[i].audio.size(), c.audio_per_device[i]);
      EXPECT_EQ(item.devices[i].frame_id, 7);
      EXPECT_EQ(item.devices[i].machine_id, "m1");
    }
    EXPECT_EQ(item.offset_index, 3);
    EXPECT_EQ(item.timestamp, at("2026-12-17T10:00:00Z"));
  }
  FrameStreamItem audio_only = frame_data_to_stream_item(frame({entry("Glimmerbox", "monitor_1")}, {audio(1)}));
  EXPECT_EQ(audio_only.devices[0].app_name, "Audio Recording");
  EXPECT_EQ(audio_only.devices[0].file_path, "");
  EXPECT_EQ(audio_only.devices[0].browser_url, std::nullopt);
}

TEST(FrameStreamItems, BatchTextHasTheWireShape) {
  db::OCREntry e = entry("Browser", "monitor_1");
  e.browser_url = "https://example.org";
  db::FrameData f = frame({e, entry("Editor", "monitor_2")}, {audio(9)});
  f.timestamp = at("2026-12-17T10:00:00.120Z");
  f.fps = 30;
  f.machine_id.reset();
  std::vector<FrameStreamItem> batch{frame_data_to_stream_item(f)};
  batch[0].devices[0].audio[0].speaker_id = 4;
  batch[0].devices[0].audio[0].start_time = 1.25;
  EXPECT_EQ(stream_batch_text(batch),
            R"([{"timestamp":"2026-12-17T10:00:00.120Z","devices":[)"
            R"({"device_id":"monitor_1","frame_id":7,"offset_index":3,"fps":30.0,"metadata":{"file_path":"/data/monitor_1.mp4",)"
            R"("app_name":"Browser","window_name":"window","ocr_text":"text of Browser","browser_url":"https://example.org"},)"
            R"("audio":[{"device_name":"mic","is_input":true,"transcription":"hello","audio_file_path":"/data/a.mp4",)"
            R"("duration_secs":2.5,"start_offset":1.25,"audio_chunk_id":9,"speaker_id":4,"speaker_name":null}],"machine_id":null},)"
            R"({"device_id":"monitor_2","frame_id":7,"offset_index":3,"fps":30.0,"metadata":{"file_path":"/data/monitor_2.mp4",)"
            R"("app_name":"Editor","window_name":"window","ocr_text":"text of Editor","browser_url":null},)"
            R"("audio":[],"machine_id":null}]}])");
}

TEST(FrameStreamItems, AudioUpdateKeysAreInByteOrderAndMissingValuesAreNull) {
  capture::HotAudioEntry entry{at("2026-12-17T10:00:05Z"), audio(3)};
  entry.audio.duration_secs = std::numeric_limits<double>::infinity();
  EXPECT_EQ(audio_update_text(entry),
            R"({"audio":{"audio_chunk_id":3,"audio_file_path":"/data/a.mp4","device_name":"mic","duration_secs":null,)"
            R"("is_input":true,"speaker_id":null,"speaker_name":null,"start_offset":0.0,"transcription":"hello"},)"
            R"("timestamp":"2026-12-17T10:00:05Z","type":"audio_update"})");
  EXPECT_EQ(kKeepAliveText.size(), 17u);
}

TEST(FrameStreamItems, CacheFramesCarryTheirAudio) {
  capture::HotFrame hot;
  hot.frame_id = 11;
  hot.timestamp = at("2026-12-17T10:00:00Z");
  hot.fps = 0.033;
  hot.text = "cached";
  hot.app_name = "Editor";
  hot.device_name = "monitor_2";
  hot.video_path = "/data/snap.jpg";
  FrameStreamItem item = hot_frame_to_stream_item(hot, {audio(1), audio(2)});
  ASSERT_EQ(item.devices.size(), 1u);
  EXPECT_EQ(item.devices[0].device_id, "monitor_2");
  EXPECT_EQ(item.devices[0].file_path, "/data/snap.jpg");
  EXPECT_EQ(item.devices[0].ocr_text, "cached");
  EXPECT_EQ(item.devices[0].audio.size(), 2u);
  EXPECT_EQ(item.fps, 0.033);
}

TEST(FrameStreamItems, RequestsNeedBothTimesAndDefaultToNewestFirst) {
  auto ok = parse_stream_frames_request(R"({"start_time":"2026-12-17T09:00:00Z","end_time":"2026-12-17T10:00:00Z"})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->order, db::Order::kDescending);
  EXPECT_EQ(ok->end_time, at("2026-12-17T10:00:00Z"));
  auto ascending = parse_stream_frames_request(
      R"({"start_time":"2026-12-17T09:00:00Z","end_time":"2026-12-17T10:00:00Z","order":"ascending"})");
  ASSERT_TRUE(ascending.has_value());
  EXPECT_EQ(ascending->order, db::Order::kAscending);

  auto missing = parse_stream_frames_request(R"({"start_time":"2026-12-17T09:00:00Z"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing field `end_time`"), std::string::npos) << missing.error().message;
  EXPECT_FALSE(parse_stream_frames_request("not json").has_value());
}

TEST(FrameStreamItems, OwnAppNamesInAnyCase) {
  EXPECT_TRUE(is_own_app("Glimmerbox"));
  EXPECT_TRUE(is_own_app("my GLIMMERBOX window"));
  EXPECT_FALSE(is_own_app("Glimmer"));
  EXPECT_FALSE(is_own_app(""));
}

}  // namespace
}  // namespace glimmerbox::engine::routes
