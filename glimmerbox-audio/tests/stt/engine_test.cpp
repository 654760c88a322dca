// Building engines and transcribing through sessions: engine ids, vocabulary replacements, the
// Whisper decisions, and a real whisper.cpp load and decode of a small random model that the
// test writes with NumPy and serves from a loopback model hub.
#include "glimmerbox/audio/stt/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "glimmerbox/audio/stt/engine_loader.h"
#include "glimmerbox/audio/stt/whisper_model.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/base/timeout.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "stt_test_helpers.h"

namespace glimmerbox::audio::stt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Language = core::Language;
using test::LoopbackHttpServer;

TEST(EngineChoice, ParsesExactIdsOnly) {
  const std::pair<const char*, EngineChoice> known[] = {
      {"deepgram", EngineChoice::kDeepgram},
      {"glimmerbox-cloud", EngineChoice::kDeepgram},
      {"whisper-tiny", EngineChoice::kWhisperTiny},
      {"whisper-tiny-quantized", EngineChoice::kWhisperTinyQuantized},
      {"whisper-large-v3-turbo", EngineChoice::kWhisperLargeV3Turbo},
      {"whisper-large-v3-turbo-quantized", EngineChoice::kWhisperLargeV3TurboQuantized},
      {"whisper-large", EngineChoice::kWhisperLargeV3},
      {"whisper-large-quantized", EngineChoice::kWhisperLargeV3Quantized},
      {"openai-compatible", EngineChoice::kOpenAICompatible},
      {"qwen3-asr", EngineChoice::kQwen3Asr},
      {"disabled", EngineChoice::kDisabled},
  };
  for (auto [id, choice] : known) {
    auto parsed = parse_engine_choice(id);
    ASSERT_TRUE(parsed) << id;
    EXPECT_EQ(*parsed, choice) << id;
  }
  for (const char* id : {"Whisper-Tiny", "whisper-tiny ", "", "cloud"}) {
    auto parsed = parse_engine_choice(id);
    ASSERT_FALSE(parsed) << id;
    EXPECT_EQ(parsed.error().message, fmt::format("unknown audio engine: {}", id));
  }
  EXPECT_EQ(whisper_model_file(EngineChoice::kWhisperLargeV3), "ggml-large-v3.bin");
  EXPECT_EQ(whisper_model_file(EngineChoice::kWhisperLargeV3Quantized), "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(whisper_model_file(EngineChoice::kDeepgram), "ggml-large-v3-turbo-q8_0.bin");
}

TEST(Vocabulary, ReplacementsChainInListOrder) {
  struct Case {
    std::string text;
    std::vector<VocabularyEntry> vocabulary;
    std::string expected;
  };
  const Case cases[] = {
      {"use gpt and gpt", {{"gpt", "GPT"}, {"GPT", "G.P.T."}}, "use G.P.T. and G.P.T."},
      {"gpt", {{"gpt", std::nullopt}}, "gpt"},
      {"aaa", {{"aa", "b"}}, "ba"},
      {"Case case", {{"case", "X"}}, "Case X"},
      {"abc", {{"", "-"}}, "abc"},  // an empty word matches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(apply_vocabulary(c.text, c.vocabulary), c.expected) << c.text;
}

TEST(WhisperDecisions, PromptAndSilenceGate) {
  EXPECT_EQ(whisper_initial_prompt({}), std::nullopt);
  const std::vector<VocabularyEntry> two{{"teh", "the"}, {"acme", std::nullopt}};
  EXPECT_EQ(whisper_initial_prompt(two), "the, acme");
  // 799 ASCII bytes then a two-byte character that would end at byte 801.
  const std::vector<VocabularyEntry> long_one{{std::string(799, 'a') + "\xC3\xA9", std::nullopt}};
  EXPECT_EQ(whisper_initial_prompt(long_one), std::string(799, 'a'));

  EXPECT_EQ(whisper_rms(std::vector<float>(100, 0.0f)), 0.0f);
  EXPECT_FALSE(whisper_rms(std::vector<float>(100, 0.015f)) < kWhisperSilenceRms) << "exactly the gate is decoded";
  EXPECT_TRUE(std::isnan(whisper_rms({})));
}

TEST(WhisperDecisions, DetectLanguagePrefersConfiguredLanguagesByProbability) {
  // whisper.cpp's ids: 0 en, 1 zh, 2 de, 3 es, 4 ru, 5 ko, 6 fr. Id 99 is Cantonese ("yue"),
  // which is not among our 76 languages.
  std::vector<float> probabilities(100, 0.0f);
  probabilities[0] = 0.5f;  // english
  probabilities[6] = 0.3f;  // french
  probabilities[2] = 0.1f;  // german
  EXPECT_EQ(detect_language(probabilities, {}), "en");
  EXPECT_EQ(detect_language(probabilities, std::vector<Language>{Language::kGerman, Language::kFrench}), "fr");
  EXPECT_EQ(detect_language(probabilities, std::vector<Language>{Language::kGerman}), "de");
  probabilities[99] = 0.4f;
  EXPECT_EQ(detect_language(probabilities, std::vector<Language>{Language::kGerman, Language::kFrench}), std::nullopt)
      << "an unknown language ahead of the configured ones leaves the choice to whisper.cpp";
}

// ---- engines end to end ----

std::vector<float> tone(double seconds, float amplitude) { return testing::tone(seconds, amplitude); }

using testing::numpy_available;
using testing::wait_for;

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!numpy_available()) return;
    model_dir_ = new test::TempDir("gb-whisper-model");
    base::ProcessOptions options;
    options.program = "/usr/bin/python3";
    options.args = {GLIMMERBOX_MAKE_WHISPER_MODEL, (model_dir_->path() / "model.bin").string(),
                    "--state", "64", "--heads", "2", "--layers", "1"};
    auto out = base::run_process(options, std::chrono::seconds(120));
    if (out && out->status.success()) model_bytes_ = new std::string(test::read_file(model_dir_->path() / "model.bin"));
  }
  static void TearDownTestSuite() {
    delete model_bytes_;
    delete model_dir_;
    model_bytes_ = nullptr;
    model_dir_ = nullptr;
  }
  void require_model() {
    GLIMMERBOX_REQUIRE_PRESENT(numpy_available(), "python3 with numpy (/usr/bin/python3)");
    ASSERT_NE(model_bytes_, nullptr) << "the model generator failed";
  }

  // The hub serves the model under every Whisper file name; `served_` counts the downloads.
  LoopbackHttpServer hub_{[this](const test::ReceivedRequest& request, LoopbackHttpServer::Connection& conn) {
    if (hub_down_) {
      conn.respond(503, "maintenance");
    } else if (request.method == "HEAD" && request.target.starts_with("/ggerganov/whisper.cpp/resolve/main/")) {
      conn.write(
          "HTTP/1.1 200 OK\r\nX-Repo-Commit: 89abcdef0123456789abcdef0123456789abcdef\r\n"
          "ETag: \"small-file-id\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (request.method == "GET" && model_bytes_ != nullptr) {
      ++served_;
      conn.respond(200, hub_body_.empty() ? *model_bytes_ : hub_body_);
    } else {
      conn.respond(404, "");
    }
  }};
  std::atomic<int> served_{0};
  std::atomic<bool> hub_down_{false};
  std::string hub_body_;
  test::TempDir cache_;
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};

  EngineSettings whisper_settings() {
    EngineSettings settings;
    settings.choice = EngineChoice::kWhisperTiny;
    settings.hub.endpoint = hub_.url("");
    settings.hub.cache_dir = cache_.path();
    return settings;
  }
  base::Result<std::shared_ptr<TranscriptionEngine>> build(EngineSettings settings) {
    return runtime_.block_on(TranscriptionEngine::create(std::move(settings), nullptr));
  }
  base::Result<std::string> transcribe(TranscriptionSession& session, std::span<const float> samples) {
    return runtime_.block_on(session.transcribe(samples, 16000, "mic (input)"));
  }

  static inline test::TempDir* model_dir_ = nullptr;
  static inline std::string* model_bytes_ = nullptr;
};

TEST_F(EngineTest, WhisperModelIsFetchedLoadedAndDecodes) {
  require_model();
  auto engine = build(whisper_settings());
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ((*engine)->choice(), EngineChoice::kWhisperTiny);
  EXPECT_EQ(served_, 1);

  auto session = (*engine)->create_session();
  ASSERT_TRUE(session) << session.error().message;
  {
    test::LogCapture logs("glimmerbox_audio::transcription::whisper::batch");
    auto quiet = transcribe(**session, std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(*quiet, "");
    EXPECT_TRUE(logs.contains("debug: audio RMS 0.000000 below threshold 0.015000, skipping whisper"));
  }
  // Half a second is padded to one. The model is random, so what it says is noise (and, after
  // the temperature fallback, not even the same noise twice), but it is made of the model's own
  // vocabulary: single printable characters and the made-up words " w<n>".
  const auto speech = tone(0.5, 0.3f);
  const auto from_vocabulary = [](const std::string& text) {
    static const std::regex words(R"(( w[0-9]+|[ -~])*)");
    return std::regex_match(text, words);
  };
  auto first = transcribe(**session, speech);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(from_vocabulary(*first)) << *first;

  // Two sessions of one engine decode at the same time, each on its own state.
  auto other = (*engine)->create_session();
  ASSERT_TRUE(other);
  auto both = runtime_.block_on(base::when_all((*session)->transcribe(speech, 16000, "a"),
                                               (*other)->transcribe(speech, 16000, "b")));
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_TRUE(from_vocabulary(std::get<0>(*both)) && from_vocabulary(std::get<1>(*both)));

  // A second build finds the model in the cache.
  auto again = build(whisper_settings());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(served_, 1);
}

TEST_F(EngineTest, WhisperDetectsTheLanguageOnlyWhenOneIsNotGiven) {
  require_model();
  struct Case {
    std::vector<Language> languages;
    bool detects;
  };
  for (const auto& c : {Case{{Language::kGerman, Language::kFrench}, true}, Case{{Language::kGerman}, false},
                        Case{{}, true}}) {
    SCOPED_TRACE(c.languages.size());
    auto settings = whisper_settings();
    settings.languages = c.languages;
    settings.vocabulary = {{"w100", "HUNDRED"}};
    auto engine = build(settings);
    ASSERT_TRUE(engine) << engine.error().message;
    auto session = (*engine)->create_session();
    ASSERT_TRUE(session);
    test::LogCapture batch("glimmerbox_audio::transcription::whisper::batch");
    test::LogCapture detect("glimmerbox_audio::transcription::whisper::detect_language");
    auto text = transcribe(**session, tone(1.5, 0.3f));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(detect.count_starting("debug: Detected language ") > 0, c.detects);
    EXPECT_TRUE(batch.contains("debug: whisper initial_prompt: HUNDRED"));
  }
}

TEST_F(EngineTest, LoadFailuresNameTheirCause) {
  // A hub that answers nothing usable.
  auto unreachable = whisper_settings();
  unreachable.hub.endpoint = "http://127.0.0.1:1";
  auto engine = build(unreachable);
  ASSERT_FALSE(engine);
  EXPECT_THAT(engine.error().message, StartsWith("failed to download whisper model: "));

  // A damaged file downloads but does not load.
  hub_body_ = "not a ggml model";
  engine = build(whisper_settings());
  ASSERT_FALSE(engine);
  EXPECT_THAT(engine.error().message, StartsWith("failed to load whisper model: "));

  EngineSettings qwen;
  qwen.choice = EngineChoice::kQwen3Asr;
  qwen.hub = unreachable.hub;
  engine = build(qwen);
  ASSERT_FALSE(engine);
  EXPECT_THAT(engine.error().message, StartsWith("failed to load qwen3-asr model: download failed: config.json: "));
}

TEST_F(EngineTest, LoaderRetriesInTheBackgroundUntilTheModelArrives) {
  require_model();
  hub_down_ = true;
  EngineLoader loader(EngineLoader::builder_for(whisper_settings(), nullptr),
                      BackoffPolicy{std::chrono::milliseconds(20), std::chrono::milliseconds(80), 2.0});
  auto handle = runtime_.spawn(loader.run(), "engine-loader");
  ASSERT_TRUE(wait_for([&] { return loader.status().attempts >= 3; }));
  auto status = loader.status();
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(loader.engine(), nullptr);
  ASSERT_TRUE(status.last_error);
  EXPECT_THAT(*status.last_error, StartsWith("failed to download whisper model: "));
  EXPECT_THAT(*status.last_error, HasSubstr("ggml-tiny.bin"));

  hub_down_ = false;
  ASSERT_TRUE(wait_for([&] { return loader.status().ready; }));
  EXPECT_FALSE(loader.status().last_error);
  ASSERT_NE(loader.engine(), nullptr);
  auto session = loader.engine()->create_session();
  ASSERT_TRUE(session) << session.error().message;
  handle.join_blocking();
}

// An engine shutting down must not wait on a model: a stop ends the back-off wait and a
// download under way promptly, and no build is tried after it.
TEST_F(EngineTest, AStoppedLoaderEndsPromptlyAndTriesNoMore) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool stall;  // the hub takes the request and never answers
    std::chrono::milliseconds backoff;
  };
  const Case cases[] = {
      {"failing again and again", false, 20ms},
      {"waiting out a long back-off", false, std::chrono::hours(1)},
      {"stalled in the download", true, std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    LoopbackHttpServer hub([&](const test::ReceivedRequest&, LoopbackHttpServer::Connection& conn) {
      ++requests;
      if (c.stall) {
        conn.hold();
      } else {
        conn.respond(503, "maintenance");
      }
    });
    EngineSettings settings = whisper_settings();
    settings.hub.endpoint = hub.url("");
    EngineLoader loader(EngineLoader::builder_for(settings, nullptr), BackoffPolicy{c.backoff, c.backoff, 1.0});
    loader.start(runtime_, "engine-loader");
    ASSERT_TRUE(wait_for([&] { return requests.load() >= (c.backoff < 1s ? 3 : 1); }));
    if (!c.stall) {
      ASSERT_TRUE(wait_for([&] { return loader.status().attempts >= 1; }));
    }

    const auto asked = std::chrono::steady_clock::now();
    loader.stop();
    auto joined = runtime_.block_on(base::with_timeout(10s, loader.join()));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(joined) << "the loader kept going after its stop";
    EXPECT_LT(took, 3s);
    const auto status = loader.status();
    EXPECT_FALSE(status.ready);
    ASSERT_TRUE(status.last_error);
    if (c.stall) {
      EXPECT_THAT(*status.last_error, HasSubstr("cancelled"));
    }
    const int seen = requests.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(requests.load(), seen) << "a build was tried after the stop";
    EXPECT_EQ(loader.status().attempts, status.attempts);
  }
}

TEST_F(EngineTest, CloudSessionsUseTheirSettingsAndTheVocabulary) {
  std::string answer = R"({"text":"ask gpt"})";
  int status = 200;
  LoopbackHttpServer server([&](const test::ReceivedRequest&, LoopbackHttpServer::Connection& conn) {
    conn.respond(status, answer, {{"Content-Type", "application/json"}});
  });
  EngineSettings settings;
  settings.choice = EngineChoice::kOpenAICompatible;
  settings.openai_compatible = OpenAICompatibleConfig{server.url(""), "whisper-1", std::nullopt};
  settings.vocabulary = {{"gpt", "GPT"}};
  auto engine = build(settings);
  ASSERT_TRUE(engine);
  auto session = (*engine)->create_session();
  ASSERT_TRUE(session);
  const auto audio = tone(1.0, 0.3f);
  auto text = transcribe(**session, audio);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "ask GPT");

  test::LogCapture logs("glimmerbox_audio::transcription::engine");
  status = 500;
  answer = "down";
  text = transcribe(**session, audio);
  ASSERT_FALSE(text);
  EXPECT_TRUE(logs.contains(
      "error: device: mic (input), openai compatible transcription failed: API error (status 500 Internal Server "
      "Error): down"));

  // Deepgram gets its endpoint and token in process.
  answer = R"({"results":{"channels":[{"alternatives":[{"transcript":"gpt"}]}]}})";
  status = 200;
  settings.choice = EngineChoice::kDeepgram;
  settings.deepgram.api_url = server.url("/v1/listen");
  settings.deepgram.custom_token = "tok";
  engine = build(settings);
  ASSERT_TRUE(engine);
  session = (*engine)->create_session();
  ASSERT_TRUE(session);
  text = transcribe(**session, audio);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "GPT");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer tok");

  settings.choice = EngineChoice::kDisabled;
  engine = build(settings);
  ASSERT_TRUE(engine);
  session = (*engine)->create_session();
  ASSERT_TRUE(session);
  text = transcribe(**session, audio);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
}

TEST(DeepgramEndpoints, ReadFromTheEnvironmentAtEachBuild) {
  {
    test::ScopedEnv url("DEEPGRAM_API_URL", std::nullopt);
    test::ScopedEnv ws("DEEPGRAM_WEBSOCKET_URL", std::nullopt);
    test::ScopedEnv token("CUSTOM_DEEPGRAM_API_TOKEN", std::nullopt);
    const auto e = DeepgramEndpoints::from_environment();
    EXPECT_EQ(e.api_url, DeepgramEndpoints::kDefaultApiUrl);
    EXPECT_EQ(e.websocket_url, "");
    EXPECT_EQ(e.custom_token, "");
  }
  test::ScopedEnv url("DEEPGRAM_API_URL", "");
  test::ScopedEnv token("CUSTOM_DEEPGRAM_API_TOKEN", "t1");
  EXPECT_EQ(DeepgramEndpoints::from_environment().api_url, "") << "an empty value is taken as it is";
  EXPECT_EQ(DeepgramEndpoints::from_environment().custom_token, "t1");
  test::ScopedEnv changed("CUSTOM_DEEPGRAM_API_TOKEN", "t2");
  EXPECT_EQ(DeepgramEndpoints::from_environment().custom_token, "t2") << "a new build sees the new value";
}

}  // namespace
}  // namespace glimmerbox::audio::stt
