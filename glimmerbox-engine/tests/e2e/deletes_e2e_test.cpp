// Deleted means gone at once, everywhere it was shown, through the engine harness: frames of
// the last minutes (a snapshot, a frame of a video chunk, one imported from another device) and
// a speaker's words, warmed into the hot frame cache by the start, shown once by every route
// (the frame stream, frame images, search and keyword search), then each delete route in turn:
// the time range, the device, the speaker. After each, nothing it removed is served by any of
// them, and what it did not remove still is. A vault lock then leaves no cut frame behind in
// the temporary folder, and after the unlock (the harness restarts the engine on its database)
// the kept frame is served again and no deleted one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wait_until.h"
#include "../support/engine_db.h"
#include "support/ffmpeg_fixture.h"
#include "support/harness.h"

namespace glimmerbox::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeletesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
    fs::create_directories(dir_.path() / "data");
    fs::create_directories(tmp_.path());
    // The first start makes the database; the frames are then stored and the second start warms
    // its hot frame cache with them, as a restart on a day of recording does.
    { EngineHarness first(dir_.path(), {"--disable-vision", "--disable-audio"}); }
    const fs::path snapshot = dir_.path() / "data" / "snapshot.jpg";
    const fs::path chunk = dir_.path() / "data" / "monitor_1_chunk.mp4";
    make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", snapshot.string()});
    make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "3", "-c:v", "libx264", "-pix_fmt",
            "yuv420p", chunk.string()});
    const auto t = [this](std::chrono::seconds ago) { return base::format_rfc3339(now_ - ago); };
    exec_on_engine_db(
        dir_.path(),
        "INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (1, '" + chunk.string() + "', 'monitor_1', 1);"
        "INSERT INTO frames (id, snapshot_path, offset_index, timestamp, app_name, window_name, device_name, full_text) "
        "VALUES (1, '" + snapshot.string() + "', 0, '" + t(240s) + "', 'Notes', 'private', 'monitor_1', 'secret minute one');"
        "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, app_name, window_name, device_name, full_text) "
        "VALUES (2, 1, 1, '" + t(180s) + "', 'Notes', 'private', 'monitor_1', 'secret minute two');"
        "INSERT INTO frames (id, snapshot_path, offset_index, timestamp, app_name, window_name, device_name, full_text, "
        "machine_id) VALUES (3, '" + snapshot.string() + "', 0, '" + t(120s) + "', 'Notes', 'phone', 'monitor_1', "
        "'secret from the phone', 'phone');"
        "INSERT INTO frames (id, snapshot_path, offset_index, timestamp, app_name, window_name, device_name, full_text) "
        "VALUES (4, '" + snapshot.string() + "', 0, '" + t(60s) + "', 'Notes', 'kept', 'monitor_1', 'secret kept');"
        "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, app_name, window_name, device_name, full_text) "
        "VALUES (5, 1, 2, '" + t(30s) + "', 'Notes', 'kept', 'monitor_1', 'secret kept too');"
        "INSERT INTO ocr_text (frame_id, text, text_json) SELECT id, full_text, "
        "'[{\"text\":\"secret\",\"conf\":\"90\",\"left\":\"1\",\"top\":\"1\",\"width\":\"5\",\"height\":\"2\"}]' "
        "FROM frames;"
        "INSERT INTO speakers (id, name) VALUES (5, 'Ann');"
        "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '" + (dir_.path() / "data" / "mic.mp4").string() +
        "', '" + t(90s) + "');"
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device, speaker_id, start_time, end_time) VALUES (1, 0, '" + t(90s) +
        "', 'secret words of Ann', 'mic', 1, 5, 0.0, 2.0);");
    harness_.emplace(dir_.path(), std::vector<std::string>{"--disable-vision", "--disable-audio"},
                     std::vector<std::pair<std::string, std::optional<std::string>>>{{"TMPDIR", tmp_.path().string()}});
  }

  unsigned short port() const { return harness_->port(); }

  // What every route shows of the record now.
  struct Shown {
    std::set<std::int64_t> stream;       // frame ids the frame stream sends for today
    std::set<std::string> stream_audio;  // transcriptions it sends with them
    std::set<std::int64_t> images;       // frames whose image GET /frames/:id answers
    std::set<std::int64_t> search;       // frames /search finds
    std::set<std::string> search_audio;  // transcriptions /search finds
    std::set<std::int64_t> keyword;      // frames /search/keyword finds
  };
  Shown shown() {
    Shown s;
    {
      LoopbackWebSocket stream(port(), "/stream/frames");
      EXPECT_TRUE(stream.is_open()) << stream.error();
      const std::string request = R"({"start_time":")" + base::format_rfc3339(now_ - 1h) + R"(","end_time":")" +
                                  base::format_rfc3339(now_ + 1h) + R"(","order":"ascending"})";
      EXPECT_TRUE(stream.write(request));
      // The newest frame is never deleted: the batch that ends with it is the cache's answer.
      // A stream that never sends it fails the test in seconds instead of hanging it.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!s.stream.contains(5)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto message = stream.read(std::max(left, std::chrono::milliseconds(1)));
        if (!message) {
          ADD_FAILURE() << "frame stream: " << message.error().message << "; frames sent: " << s.stream.size();
          break;
        }
        Json frames = Json::parse(*message, nullptr, false);
        if (!frames.is_array()) continue;  // the keep-alive
        for (const Json& frame : frames) {
          for (const Json& device : frame["devices"]) {
            s.stream.insert(device["frame_id"].get<std::int64_t>());
            for (const Json& audio : device["audio"]) s.stream_audio.insert(audio["transcription"].get<std::string>());
          }
        }
      }
    }
    for (std::int64_t id : {1, 2, 3, 4, 5}) {
      if (http_request(port(), "GET", "/frames/" + std::to_string(id)).status == 200) s.images.insert(id);
    }
    Json found = Json::parse(http_request(port(), "GET", "/search?q=secret&limit=50").body);
    for (const Json& item : found["data"]) {
      if (item["type"] == "OCR") s.search.insert(item["content"]["frame_id"].get<std::int64_t>());
      if (item["type"] == "Audio") s.search_audio.insert(item["content"]["transcription"].get<std::string>());
    }
    for (const Json& hit : Json::parse(http_request(port(), "GET", "/search/keyword?query=secret").body)) {
      s.keyword.insert(hit["frame_id"].get<std::int64_t>());
    }
    return s;
  }

  HttpReply post(const std::string& path, const Json& body) {
    return http_request(port(), "POST", path, body.dump(), {{"content-type", "application/json"}});
  }

  // The cut frames of the engine, in its private folder under TMPDIR.
  std::size_t cut_frames() const {
    std::size_t n = 0;
    for (const auto& folder : fs::directory_iterator(tmp_.path())) {
      if (!folder.path().filename().string().starts_with("glimmerbox_frames-")) continue;
      for ([[maybe_unused]] const auto& file : fs::directory_iterator(folder.path())) ++n;
    }
    return n;
  }

  TempDir dir_{"gb-deletes-e2e"};
  TempDir tmp_{"gb-deletes-tmp"};
  base::Timestamp now_ = std::chrono::floor<std::chrono::seconds>(base::now_utc());
  std::optional<EngineHarness> harness_;
};

TEST_F(DeletesE2e, NothingDeletedIsServedByAnyRouteOnceTheDeleteAnswered) {
  const std::set<std::int64_t> all = {1, 2, 3, 4, 5};
  Shown before = shown();  // and so every cache holds it: images cut and cached, answers kept
  EXPECT_EQ(before.stream, all);
  EXPECT_EQ(before.images, all);
  EXPECT_EQ(before.search, all);
  EXPECT_EQ(before.keyword, all);
  EXPECT_TRUE(before.stream_audio.contains("secret words of Ann"));
  EXPECT_TRUE(before.search_audio.contains("secret words of Ann"));
  EXPECT_EQ(cut_frames(), 2u);  // frames 2 and 5, cut from their chunk

  struct Step {
    const char* path;
    Json body;
    std::set<std::int64_t> frames_left;
    bool words_left;
  };
  const std::vector<Step> steps = {
      {"/data/delete-range",
       {{"start", base::format_rfc3339(now_ - 241s)}, {"end", base::format_rfc3339(now_ - 239s)}},
       {2, 3, 4, 5},
       true},
      {"/data/delete-device", {{"machine_id", "phone"}}, {2, 4, 5}, true},
      {"/speakers/delete", {{"id", 5}}, {2, 4, 5}, false},
      {"/data/delete-range",
       {{"start", base::format_rfc3339(now_ - 181s)}, {"end", base::format_rfc3339(now_ - 179s)}},
       {4, 5},
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.path) + " " + step.body.dump());
    const HttpReply deleted = post(step.path, step.body);
    ASSERT_EQ(deleted.status, 200u) << deleted.body;
    const Shown after = shown();
    EXPECT_EQ(after.stream, step.frames_left);
    EXPECT_EQ(after.images, step.frames_left);
    EXPECT_EQ(after.search, step.frames_left);
    EXPECT_EQ(after.keyword, step.frames_left);
    EXPECT_EQ(after.stream_audio.contains("secret words of Ann"), step.words_left);
    EXPECT_EQ(after.search_audio.contains("secret words of Ann"), step.words_left);
  }
  EXPECT_EQ(cut_frames(), 1u);  // frame 2's cut went with it, frame 5's stays

  // A vault lock leaves no picture of the recording outside the encrypted data folder; the
  // unlock brings the database back (the harness restarts the engine) with only what was kept.
  ASSERT_EQ(post("/vault/setup", {{"password", "pw"}}).status, 200u);
  ASSERT_EQ(post("/vault/lock", Json::object()).status, 200u);
  const auto vault_state = [this] {
    return Json::parse(http_request(port(), "GET", "/vault/status").body, nullptr, false).value("state", Json()).dump();
  };
  ASSERT_TRUE(wait_until([&] { return vault_state() == "\"locked\""; }, 60s)) << vault_state();
  EXPECT_EQ(http_request(port(), "GET", "/search?q=secret").status, 423u);
  EXPECT_EQ(http_request(port(), "GET", "/frames/5").status, 423u);
  EXPECT_EQ(cut_frames(), 0u);
  ASSERT_EQ(post("/vault/unlock", {{"password", "pw"}}).status, 200u);
  // The engine is down for a moment while the harness starts it again.
  const auto answers = [this] {
    try {
      return http_request(port(), "GET", "/search?q=secret").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(wait_until(answers, 60s));
  const Shown unlocked = shown();
  const std::set<std::int64_t> kept = {4, 5};
  EXPECT_EQ(unlocked.stream, kept);
  EXPECT_EQ(unlocked.search, kept);
  EXPECT_EQ(unlocked.images, kept);

  // A stopped engine leaves no folder of cut pictures behind.
  ASSERT_GT(cut_frames(), 0u) << "the kept frames' pictures were cut";
  EXPECT_TRUE(harness_->stop());
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("glimmerbox_frames-")) << entry.path();
  }
}

}  // namespace
}  // namespace glimmerbox::test
