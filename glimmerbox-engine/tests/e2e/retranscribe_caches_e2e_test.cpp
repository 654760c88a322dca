// A chunk transcribed again is shown with its new text everywhere, and its old text nowhere,
// through the engine harness: a chunk of today whose words the hot frame cache warmed with the
// frame beside it; a frame stream that stays connected and /search both show the old words
// first; then POST /audio/retranscribe (the configured OpenAI-compatible engine, a loopback
// stand-in) answers. The connected stream is sent the new words as an audio update, a new
// stream sends them with the frame, /search finds them, and none of them shows the old words.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/loopback_client.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "../support/engine_db.h"
#include "support/ffmpeg_fixture.h"
#include "support/harness.h"

namespace glimmerbox::test {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kOldWords = "harbour lanterns were dim";
constexpr std::string_view kNewWords = "harbour lanterns were bright";

class RetranscribeCachesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
    fs::create_directories(dir_.path() / "data");
    { EngineHarness first(dir_.path(), {"--disable-vision", "--disable-audio"}); }  // makes the database
    const fs::path snapshot = dir_.path() / "data" / "snapshot.jpg";
    const fs::path chunk = dir_.path() / "data" / "mic.mp4";
    make_with_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120", "-frames:v", "1", snapshot.string()});
    make_with_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "1", "-ar", "16000", chunk.string()});
    const auto t = [this](std::chrono::seconds ago) { return "'" + base::format_rfc3339(now_ - ago) + "'"; };
    exec_on_engine_db(
        dir_.path(),
        "INSERT INTO frames (id, snapshot_path, offset_index, timestamp, app_name, window_name, device_name, full_text) "
        "VALUES (1, '" + snapshot.string() + "', 0, " + t(60s) + ", 'Notes', 'harbour', 'monitor_1', 'harbour notes');"
        "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '" + chunk.string() + "', " + t(70s) + ");"
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device, start_time, end_time) VALUES (1, 0, " + t(70s) + ", '" + std::string(kOldWords) +
        "', 'mic', 1, 0.0, 2.0);");
    harness_.emplace(dir_.path(), std::vector<std::string>{"--disable-vision", "--disable-audio", "--audio-engine",
                                                           "openai-compatible", "--openai-compatible-endpoint",
                                                           stt_.url("")});
  }

  unsigned short port() const { return harness_->port(); }

  std::string range_request() const {
    return R"({"start_time":")" + base::format_rfc3339(now_ - 1h) + R"(","end_time":")" +
           base::format_rfc3339(now_ + 1h) + R"(","order":"ascending"})";
  }

  // The transcriptions a stream sends with frame 1, read until that frame came.
  static std::set<std::string> frame_audio(LoopbackWebSocket& stream) {
    std::set<std::string> heard;
    for (;;) {
      auto message = stream.read(20s);
      if (!message) {
        ADD_FAILURE() << "frame stream: " << message.error().message;
        return heard;
      }
      const Json frames = Json::parse(*message, nullptr, false);
      if (!frames.is_array()) continue;  // the keep-alive
      bool seen = false;
      for (const Json& frame : frames) {
        for (const Json& device : frame["devices"]) {
          if (device["frame_id"] != 1) continue;
          seen = true;
          for (const Json& audio : device["audio"]) heard.insert(audio["transcription"].get<std::string>());
        }
      }
      if (seen) return heard;
    }
  }

  // The transcriptions /search finds for "harbour".
  std::set<std::string> searched_audio() {
    harness_->drain();
    const HttpReply reply = http_request(port(), "GET", "/search?q=harbour&content_type=audio&limit=20");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    std::set<std::string> found;
    const Json body = Json::parse(reply.body, nullptr, false);
    for (const Json& item : body.value("data", Json::array())) found.insert(item["content"]["transcription"].get<std::string>());
    return found;
  }

  TempDir dir_{"gb-retranscribe-caches"};
  base::Timestamp now_ = std::chrono::floor<std::chrono::seconds>(base::now_utc());
  LoopbackHttpServer stt_{[](const ReceivedRequest& request, LoopbackHttpServer::Connection& c) {
    if (request.target != "/v1/audio/transcriptions") return c.respond(404, "unexpected request");
    c.respond(200, R"({"text":")" + std::string(kNewWords) + R"("})", {{"Content-Type", "application/json"}});
  }};
  std::optional<EngineHarness> harness_;
};

TEST_F(RetranscribeCachesE2e, TheNewTextIsServedByTheFrameStreamAndSearchAndTheOldNever) {
  const std::set<std::string> old_words = {std::string(kOldWords)};
  const std::set<std::string> new_words = {std::string(kNewWords)};
  LoopbackWebSocket live(port(), "/stream/frames");
  ASSERT_TRUE(live.is_open()) << live.error();
  ASSERT_TRUE(live.write(range_request()));
  EXPECT_EQ(frame_audio(live), old_words);
  EXPECT_EQ(searched_audio(), old_words);

  harness_->drain();
  const HttpReply retranscribed = http_request(port(), "POST", "/audio/retranscribe", R"({"audio_chunk_ids":[1]})",
                                               {{"content-type", "application/json"}});
  ASSERT_EQ(retranscribed.status, 200u) << retranscribed.body;
  const Json answer = Json::parse(retranscribed.body);
  ASSERT_EQ(answer["chunks_processed"], 1) << retranscribed.body;
  EXPECT_EQ(answer["transcriptions"][0]["new_text"], kNewWords);
  EXPECT_EQ(answer["transcriptions"][0]["old_text"], kOldWords);

  // The connected stream is told the new words; nothing it is sent after has the old ones.
  bool updated = false;
  while (!updated) {
    auto message = live.read(20s);
    ASSERT_TRUE(message) << "no audio update after the retranscription: " << message.error().message;
    EXPECT_EQ(message->find(kOldWords), std::string::npos) << *message;
    const Json update = Json::parse(*message, nullptr, false);
    if (update.is_object() && update.value("type", "") == "audio_update") {
      EXPECT_EQ(update["audio"]["transcription"], kNewWords);
      EXPECT_EQ(update["audio"]["audio_chunk_id"], 1);
      updated = true;
    }
  }
  LoopbackWebSocket later(port(), "/stream/frames");
  ASSERT_TRUE(later.is_open()) << later.error();
  ASSERT_TRUE(later.write(range_request()));
  EXPECT_EQ(frame_audio(later), new_words);
  EXPECT_EQ(searched_audio(), new_words);
  EXPECT_TRUE(harness_->stop());
}

}  // namespace
}  // namespace glimmerbox::test
