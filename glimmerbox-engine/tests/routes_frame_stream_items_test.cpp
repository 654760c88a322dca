// The frame stream's records: database frames and cache frames as stream items (the
// application's own windows left out, audio on the first device, the audio-only device), the
// exact wire text of batches and audio updates, and the client's request reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"
#include "glimmerbox/engine/routes/frame_stream_items.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::engine::routes {
namespace {

using glimmerbox::test::at;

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

// The batch text as the JSON library writes the wire shape from a document: the form clients
// have always read, which the direct writer must keep byte for byte.
std::string library_batch_text(const std::vector<FrameStreamItem>& batch) {
  using Json = nlohmann::ordered_json;
  const auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(); };
  Json out = Json::array();
  for (const FrameStreamItem& item : batch) {
    Json devices = Json::array();
    for (const FrameStreamDevice& device : item.devices) {
      Json audio = Json::array();
      for (const db::AudioEntry& a : device.audio) {
        audio.push_back(Json{{"device_name", a.device_name},
                             {"is_input", a.is_input},
                             {"transcription", a.transcription},
                             {"audio_file_path", a.audio_file_path},
                             {"duration_secs", a.duration_secs},
                             {"start_offset", a.start_time.value_or(0.0)},
                             {"audio_chunk_id", a.audio_chunk_id},
                             {"speaker_id", a.speaker_id ? Json(*a.speaker_id) : Json()},
                             {"speaker_name", optional_text(a.speaker_name)}});
      }
      devices.push_back(Json{{"device_id", device.device_id},
                             {"frame_id", device.frame_id},
                             {"offset_index", item.offset_index},
                             {"fps", item.fps},
                             {"metadata",
                              Json{{"file_path", device.file_path},
                                   {"app_name", device.app_name},
                                   {"window_name", device.window_name},
                                   {"ocr_text", device.ocr_text},
                                   {"browser_url", optional_text(device.browser_url)}}},
                             {"audio", std::move(audio)},
                             {"machine_id", optional_text(device.machine_id)}});
    }
    out.push_back(Json{{"timestamp", api::format_api_time(item.timestamp)}, {"devices", std::move(devices)}});
  }
  return base::dump_json(out);
}

TEST(FrameStreamItems, BatchTextIsWhatTheJsonLibraryWrites) {
  // Texts that need escapes, multi-byte UTF-8, and bytes that are not UTF-8 (a stray byte, a
  // cut sequence, an overlong form, a surrogate): the library's replacement must be kept.
  const std::vector<std::string> texts = {
      "",          "plain",          "quote \" and \\ backslash", "tab\tnew\nline\rcr\b\f", std::string("nul\0x", 5),
      "\x01\x1f\x7f", "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "stray \xFF byte", "cut \xE4\xB8",
      "overlong \xC0\xAF", "surrogate \xED\xA0\x80", "</script>",
  };
  const std::vector<double> numbers = {
      0.0, -0.0, 30.0, 0.033, 0.5, 1.0 / 3.0, 0.1 + 0.2, 1e-4, 1e-5, 123456789.125, 1e14, 1e15, 1e16, 1e300, 5e-324,
      -2.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
  };
  const std::vector<std::string_view> times = {"2026-12-17T10:00:00Z", "2026-12-17T10:00:00.120Z",
                                               "2026-12-17T10:00:00.000123Z", "1970-01-01T00:00:00.000000001Z"};
  std::vector<FrameStreamItem> batch;
  for (std::size_t i = 0; i < std::max(texts.size(), numbers.size()); ++i) {
    const std::string& text = texts[i % texts.size()];
    const double number = numbers[i % numbers.size()];
    FrameStreamItem item;
    item.timestamp = at(times[i % times.size()]);
    item.offset_index = i % 2 == 0 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(i);
    item.fps = number;
    for (std::size_t d = 0; d < i % 3; ++d) {
      FrameStreamDevice device;
      device.device_id = text;
      device.file_path = texts[(i + 1) % texts.size()];
      device.app_name = texts[(i + 2) % texts.size()];
      device.window_name = texts[(i + 3) % texts.size()];
      device.ocr_text = text + text;
      if (d == 0) device.browser_url = text;
      if (i % 4 == 1) device.machine_id = text;
      device.frame_id = std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(i);
      for (std::size_t k = 0; k < d + 1; ++k) {
        db::AudioEntry a = audio(static_cast<std::int64_t>(i * 10 + k));
        a.transcription = text;
        a.device_name = texts[(i + k) % texts.size()];
        a.is_input = k % 2 == 0;
        a.duration_secs = numbers[(i + k + 1) % numbers.size()];
        if (k % 2 == 1) a.start_time = numbers[(i + k) % numbers.size()];
        if (i % 3 == 1) a.speaker_id = -static_cast<std::int64_t>(i);
        if (i % 5 == 1) a.speaker_name = text;
        device.audio.push_back(std::move(a));
      }
      item.devices.push_back(std::move(device));
    }
    batch.push_back(std::move(item));
  }
  EXPECT_EQ(stream_batch_text(batch), library_batch_text(batch));
  for (const FrameStreamItem& item : batch) {
    SCOPED_TRACE(stream_frame_text(item));
    EXPECT_EQ("[" + stream_frame_text(item) + "]", library_batch_text({item}));
  }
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
