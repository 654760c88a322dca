// POST /audio/retranscribe over a migrated database with real chunk files (ffmpeg) and a
// scripted transcriber: which chunks are chosen, which engine and words the transcriber is
// asked for, what is written back, and which chunks are skipped without failing the request.
#include "glimmerbox/engine/routes/retranscribe_routes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/route_fixture.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine {
namespace {

using audio_devices::TranscriberRequest;
using audio_devices::VocabularyWord;
using nlohmann::json;

class RetranscribeTest : public test::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    if (HasFatalFailure()) return;
    serve(routes::register_retranscribe_routes);
    auto service = std::make_shared<routes::RetranscribeService>();
    service->configured.engine = "WhisperLargeV3Turbo";
    service->configured.deepgram_api_key = "dg-key";
    service->configured.languages = {"en"};
    service->transcribers = [this](TranscriberRequest request) -> base::Task<base::Result<audio::TranscribeSamples>> {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (fail_build_) co_return base::fail(base::ErrorCode::kIo, "failed to download whisper model: offline");
      co_return audio::TranscribeSamples(
          [this](std::vector<float> samples, std::uint32_t rate, std::string device) -> base::Task<base::Result<std::string>> {
            if (device == "broken") co_return base::fail(base::ErrorCode::kIo, "engine hiccup");
            std::lock_guard lock(mutex_);
            heard_.push_back({static_cast<double>(samples.size()) / rate, device});
            co_return "new text " + std::to_string(heard_.size());
          });
    };
    service_ = service;
    state_->retranscribe = service;
  }

  // A 2-second tone written as a chunk file inside the data folder.
  std::string chunk_file(const std::string& name) {
    std::vector<float> tone(32000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.1f);
    const auto path = data_dir() / name;
    auto written = audio::encode_audio_chunk(tone, 16000, path);
    EXPECT_TRUE(written) << written.error().message;
    return path.string();
  }
  std::int64_t add_chunk(const std::string& path, const std::string& timestamp) {
    exec("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('" + path + "', '" + timestamp + "')");
    return std::stoll(scalar("SELECT MAX(id) FROM audio_chunks"));
  }
  void add_transcription(std::int64_t chunk, const std::string& text, const std::string& device, int speaker) {
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
         "is_input_device, speaker_id) VALUES (" +
         std::to_string(chunk) + ", 0, '2026-03-01T10:00:00+00:00', '" + text + "', '" + device + "', 0, " +
         std::to_string(speaker) + ")");
  }

  std::mutex mutex_;
  std::vector<TranscriberRequest> requests_;
  std::vector<std::pair<double, std::string>> heard_;  // seconds, device
  bool fail_build_ = false;
  std::shared_ptr<routes::RetranscribeService> service_;
};

TEST_F(RetranscribeTest, RewritesChosenChunksAndSkipsTheOnesThatCannotBeRead) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
  test::TempDir outside("gb-outside");
  const auto a = add_chunk(chunk_file("a.mp4"), "2026-03-01T10:00:00+00:00");
  add_transcription(a, "old words", "Desk Mic", 7);
  add_transcription(a, "more old words", "Desk Mic", 7);  // a second row of the same chunk
  const auto missing = add_chunk((data_dir() / "gone.mp4").string(), "2026-03-01T10:00:30+00:00");
  // A row naming a file outside the data folder is never opened.
  std::vector<float> tone(16000, 0.2f);
  ASSERT_TRUE(audio::encode_audio_chunk(tone, 16000, outside.path() / "x.mp4"));
  const auto foreign = add_chunk((outside.path() / "x.mp4").string(), "2026-03-01T10:01:00+00:00");
  const auto cloud = add_chunk("cloud://other-machine/c.mp4", "2026-03-01T10:01:30+00:00");
  const auto failing = add_chunk(chunk_file("b.mp4"), "2026-03-01T10:02:00+00:00");
  add_transcription(failing, "stays", "broken", 1);
  const auto fresh = add_chunk(chunk_file("c.mp4"), "2026-03-01T10:03:00+00:00");

  const json body = {{"audio_chunk_ids", {fresh, a, missing, foreign, cloud, failing}},
                     {"engine", "whisper-tiny"},
                     {"vocabulary", {{{"word", "Glimmer"}, {"replacement", "glimmer"}}}},
                     {"prompt", "Meet (Ada), at Zürich!"}};
  auto r = call("POST", "/audio/retranscribe", body.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  // Oldest chunk first; sorted keys; only chunks really rewritten are listed.
  EXPECT_EQ(r.body, R"({"chunks_processed":2,"transcriptions":[{"audio_chunk_id":)" + std::to_string(a) +
                        R"(,"new_text":"new text 1","old_text":"old words"},{"audio_chunk_id":)" +
                        std::to_string(fresh) + R"(,"new_text":"new text 2","old_text":null}]})");

  ASSERT_EQ(requests_.size(), 1u);  // one engine for the whole request
  EXPECT_EQ(requests_[0].engine, "WhisperTiny");
  EXPECT_EQ(requests_[0].deepgram_api_key, "dg-key");
  EXPECT_EQ(requests_[0].languages, std::vector<std::string>{"en"});
  EXPECT_EQ(requests_[0].vocabulary,
            (std::vector<VocabularyWord>{{"Glimmer", "glimmer"}, {"Meet", {}}, {"Ada", {}}, {"Zürich", {}}}));
  ASSERT_EQ(heard_.size(), 2u);
  EXPECT_NEAR(heard_[0].first, 2.0, 0.1);
  EXPECT_EQ(heard_[0].second, "Desk Mic");
  EXPECT_EQ(heard_[1].second, "unknown");  // no transcription row: no device

  // Chunk a: one row, the new text, the chosen engine, no speaker, ending at the audio's length.
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || transcription || '|' || transcription_engine || '|' || "
                   "IFNULL(speaker_id, 'none') || '|' || device FROM audio_transcriptions WHERE audio_chunk_id = " +
                   std::to_string(a)),
            "1|new text 1|WhisperTiny|none|Desk Mic");
  EXPECT_EQ(scalar("SELECT printf('%.1f', end_time) FROM audio_transcriptions WHERE audio_chunk_id = " +
                   std::to_string(a)),
            "2.0");
  EXPECT_EQ(scalar("SELECT transcription FROM audio_transcriptions WHERE audio_chunk_id = " + std::to_string(failing)),
            "stays");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id IN (" + std::to_string(missing) +
                   ", " + std::to_string(foreign) + ", " + std::to_string(cloud) + ")"),
            "0");
}

TEST_F(RetranscribeTest, RangeUsesTheConfiguredEngineForAnUnknownName) {
  GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
  add_chunk(chunk_file("early.mp4"), "2026-03-01T09:00:00+00:00");
  const auto inside = add_chunk(chunk_file("inside.mp4"), "2026-03-01T10:00:00+00:00");
  const json body = {{"start", "2026-03-01T09:30:00Z"}, {"end", "2026-03-01T10:00:00Z"}, {"engine", "Whisper-Tiny"}};
  auto r = call("POST", "/audio/retranscribe", body.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["transcriptions"][0]["audio_chunk_id"], inside);
  EXPECT_EQ(json::parse(r.body)["chunks_processed"], 1);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].engine, "WhisperLargeV3Turbo");
  EXPECT_EQ(scalar("SELECT transcription_engine FROM audio_transcriptions"), "WhisperLargeV3Turbo");
}

TEST_F(RetranscribeTest, RefusalsAndFailuresAnswerWithTheirText) {
  struct Case {
    std::string body;
    bool fail_build = false;
    bool no_engines = false;
    unsigned status;
    std::string answer;
  };
  const auto chunk = add_chunk((data_dir() / "z.mp4").string(), "2026-03-01T10:00:00+00:00");
  const std::string ids = R"({"audio_chunk_ids":[)" + std::to_string(chunk) + "]}";
  const Case cases[] = {
      {R"({"start":"2026-03-01T10:00:00Z"})", false, false, 400,
       R"({"error":"must provide audio_chunk_ids or start+end time range"})"},
      {R"({"audio_chunk_ids":[],"start":"2026-03-01T09:00:00Z","end":"2026-03-01T11:00:00Z"})", false, false, 200,
       R"({"chunks_processed":0,"transcriptions":[]})"},
      {R"({"audio_chunk_ids":[424242]})", true, false, 200, R"({"chunks_processed":0,"transcriptions":[]})"},
      {ids, true, false, 500, R"({"error":"failed to initialize transcription engine: failed to download whisper model: offline"})"},
      {ids, false, true, 500,
       R"({"error":"failed to initialize transcription engine: no speech-to-text engine is built into this program"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fail_build_ = c.fail_build;
    auto service = std::make_shared<routes::RetranscribeService>(*service_);
    if (c.no_engines) service->transcribers = nullptr;
    state_->retranscribe = service;
    auto r = call("POST", "/audio/retranscribe", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // A body that is not JSON never reaches the handler.
  EXPECT_EQ(call("POST", "/audio/retranscribe", "{", "application/json").status, 400u);
  EXPECT_EQ(call("POST", "/audio/retranscribe", ids, "text/plain").status, 415u);
}

TEST(RetranscribeVocabulary, PromptWordsAreTrimmedAndShortOnesDropped) {
  struct Case {
    std::optional<std::string> prompt;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"  hi (hello),   wörld!!\u00a0東京 ab --- x1y ", {"hello", "wörld", "東京", "x1y"}},
      {"\"¿Qué?\" ...", {"Qué"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt.value_or("(none)"));
    const auto vocabulary = routes::retranscribe_vocabulary({{"keep", "Keep"}}, c.prompt);
    ASSERT_EQ(vocabulary.size(), c.words.size() + 1);
    EXPECT_EQ(vocabulary[0], (VocabularyWord{"keep", "Keep"}));
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(vocabulary[i + 1], (VocabularyWord{c.words[i], std::nullopt}));
    }
  }
}

}  // namespace
}  // namespace glimmerbox::engine
