// The built-in Qwen3-ASR engine as a speech engine: transcript extraction and resampling, and
// the whole path from a loopback model hub through download, load and sessions, on a
// known-output model (its transcript of any audio is "Hello world") written with NumPy.
#include "glimmerbox/audio/stt/qwen_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "glimmerbox/audio/stt/engine.h"
#include "glimmerbox/audio/stt/engine_loader.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "qwen_fixture.h"
#include "stt_test_helpers.h"

namespace glimmerbox::audio::stt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::LoopbackHttpServer;

TEST(QwenTranscript, ExtractsTheTextAfterTheMarkerOrALeadingLanguageTag) {
  struct Case {
    const char* raw;
    const char* text;
  };
  const Case cases[] = {
      {"language English<asr_text> Hello there. ", "Hello there."},
      {"language English Hello there", "Hello there"},
      {"  language German wie geht's", "wie geht's"},
      {"language German", "language German"},
      {"language Français\u3000bonjour\u00a0", "bonjour"},
      // Speech that names a language is kept whole.
      {"I speak English and Chinese at home", "I speak English and Chinese at home"},
      {"we said language English twice", "we said language English twice"},
      {"language English<asr_text>", ""},
      {"\u2003plain text\n", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_qwen_transcript(c.raw), c.text) << c.raw;
  }
}

TEST(QwenTranscript, OnlyALanguageCountsAsNothingSaid) {
  for (const char* text : {"", "  \n", "language none", "Language NONE", "language English", " language Deutsch "}) {
    EXPECT_TRUE(qwen_transcript_is_empty(text)) << text;
  }
  for (const char* text : {"language English yes", "language 42", "Hello", "language "}) {
    EXPECT_FALSE(qwen_transcript_is_empty(text)) << text;
  }
}

TEST(QwenResample, LinearTo16kNeverReadingPastTheEnd) {
  EXPECT_TRUE(resample_linear_16k({}, 48000).empty());

  // A ramp at 32 kHz: every output sample lands exactly on every second input sample.
  std::vector<float> ramp(100);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const auto halved = resample_linear_16k(ramp, 32000);
  ASSERT_EQ(halved.size(), 50u);
  for (std::size_t i = 0; i < halved.size(); ++i) EXPECT_FLOAT_EQ(halved[i], 2.0f * static_cast<float>(i));

  // Upsampling interpolates between neighbours and holds the last value at the end.
  const auto doubled = resample_linear_16k(std::vector<float>{0.0f, 1.0f, 3.0f}, 8000);
  EXPECT_EQ(doubled, (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 3.0f}));

  for (auto [rate, count] : {std::pair{48000u, 48000u}, {44100u, 44100u}}) {
    std::vector<float> in(count);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / static_cast<float>(count);
    const auto out = resample_linear_16k(in, rate);
    ASSERT_EQ(out.size(), 16000u) << rate;
    EXPECT_LE(out.back(), in.back()) << rate;
    EXPECT_GE(out.back(), in[in.size() - 4]) << rate;
  }
}

TEST(QwenThreads, OneProcessorLeavesThePoolAndManyAreAskedForAndLogged) {
  struct Case {
    int processors;
    int asked;            // 0: the pool is left as it is
    const char* logged;  // nullptr: no thread line
  };
  // On 32 processors the log names 32 although the engine runs at most 16 threads.
  const Case cases[] = {{1, 0, nullptr}, {2, 2, "info: corvane-asr: using 2 threads"},
                        {32, 32, "info: corvane-asr: using 32 threads"}};
  for (const auto& c : cases) {
    test::LogCapture log("sonaduct::qwen3_asr_corvane");
    EXPECT_EQ(set_qwen_threads_for(c.processors), c.asked) << c.processors;
    if (c.logged == nullptr) {
      EXPECT_EQ(log.count_starting("info: corvane-asr: using"), 0u) << c.processors;
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged}) << c.processors;
    }
  }
}

// ---- the engine on a known-output model ----

using testing::numpy_available;
using testing::sha256_hex;
using testing::QwenHub;
using testing::wait_for;

std::vector<float> qwen_tone(double seconds, std::uint32_t rate = 16000) { return testing::tone(seconds, 0.3f, rate, 440.0); }

class QwenEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!numpy_available()) return;
    model_dir_ = new test::TempDir("gb-qwen-model");
    model_ok_ = testing::write_known_qwen_model(model_dir_->path());
  }
  static void TearDownTestSuite() {
    delete model_dir_;
    model_dir_ = nullptr;
  }
  void SetUp() override {
    GLIMMERBOX_REQUIRE_PRESENT(numpy_available(), "python3 with numpy (/usr/bin/python3)");
    ASSERT_TRUE(model_ok_) << "the model generator failed";
    hub_ = std::make_unique<QwenHub>(model_dir_->path());
  }

  HubSettings hub_settings() {
    HubSettings settings;
    settings.endpoint = hub_->server.url("");
    settings.cache_dir = cache_.path();
    return settings;
  }
  EngineSettings engine_settings() {
    EngineSettings settings;
    settings.choice = EngineChoice::kQwen3Asr;
    settings.hub = hub_settings();
    return settings;
  }
  base::Result<std::shared_ptr<TranscriptionEngine>> build(EngineSettings settings) {
    return runtime_.block_on(TranscriptionEngine::create(std::move(settings), nullptr));
  }

  static inline test::TempDir* model_dir_ = nullptr;
  static inline bool model_ok_ = false;
  std::unique_ptr<QwenHub> hub_;
  test::TempDir cache_;
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(QwenEngineTest, DownloadsLoadsAndTranscribesExactlyThroughSharedSessions) {
  hub_->missing = {"generation_config.json"};  // optional: its absence fails nothing
  test::LogCapture load_log("sonaduct::qwen3_asr_corvane");
  test::LogCapture engine_log("glimmerbox_audio::transcription::engine");
  auto settings = engine_settings();
  settings.vocabulary = {{"world", "WORLD"}};
  auto engine = build(settings);
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ((*engine)->choice(), EngineChoice::kQwen3Asr);
  EXPECT_EQ(hub_->downloads, 4);
  EXPECT_TRUE(engine_log.contains("info: qwen3-asr (OpenBLAS) model loaded successfully"));
  EXPECT_EQ(load_log.count_starting("info: downloading "), 4u);
  EXPECT_EQ(load_log.count_starting("info: corvane-asr: loaded "), 1u);

  auto first = (*engine)->create_session();
  auto second = (*engine)->create_session();
  ASSERT_TRUE(first && second);
  // Audio at any rate, also from two sessions at once: they take turns on the one model.
  const auto at_16k = qwen_tone(2.0);
  const auto at_48k = qwen_tone(2.0, 48000);
  auto both = runtime_.block_on(base::when_all((*first)->transcribe(at_16k, 16000, "mic"),
                                               (*second)->transcribe(at_48k, 48000, "speaker")));
  ASSERT_TRUE(both) << both.error().message;
  EXPECT_EQ(std::get<0>(*both), "Hello WORLD");
  EXPECT_EQ(std::get<1>(*both), "Hello WORLD");

  // A later build finds every file in the cache, and still says what it fetches.
  test::LogCapture again_log("sonaduct::qwen3_asr_corvane");
  auto again = build(engine_settings());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(hub_->downloads, 4);
  EXPECT_EQ(again_log.count_starting("info: downloading "), 4u);
}

TEST_F(QwenEngineTest, LongInputsAreSegmentedAndACutSpanIsLogged) {
  auto model = load_qwen3_asr_model(kQwenEngineId, hub_settings(), nullptr);
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ((*model)->name(), "qwen3-asr-0.6b-corvane");

  // 100 s become four spans; a live 32-s input stays one.
  auto long_input = (*model)->transcribe(qwen_tone(100.0), 16000);
  ASSERT_TRUE(long_input) << long_input.error().message;
  EXPECT_EQ(long_input->text, "Hello world Hello world Hello world Hello world");
  ASSERT_EQ(long_input->segments.size(), 1u);
  EXPECT_DOUBLE_EQ(long_input->segments[0].end, 100.0);
  auto live = (*model)->transcribe(qwen_tone(32.0, 48000), 48000);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->text, "Hello world");
  EXPECT_DOUBLE_EQ(live->segments[0].end, 32.0);

  test::LogCapture log("sonaduct::qwen3_asr_corvane");
  (*model)->set_max_decode_tokens(2);
  auto cut = (*model)->transcribe(qwen_tone(1.0), 16000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->text, "Hello");
  EXPECT_EQ(log.count_starting("warning: corvane-asr: 1 of 1 span(s) reached the decoding cap"), 1u);
}

// The driver on a model whose answer depends on what it hears: each of two inputs gets the
// text that the generator's own NumPy pass found for it, not the other's.
TEST(QwenTwoAnswers, EachInputGetsTheTranscriptTheReferenceFound) {
  GLIMMERBOX_REQUIRE_PRESENT(numpy_available(), "python3 with numpy (/usr/bin/python3)");
  test::TempDir model_dir("gb-qwen-branching");
  test::TempDir cache;
  ASSERT_TRUE(testing::write_qwen_model(model_dir.path(), "branching")) << "the model generator failed";
  std::ifstream expected_file(model_dir.path() / "expected.txt");
  std::vector<std::string> expected(2);
  ASSERT_TRUE(std::getline(expected_file, expected[0]) && std::getline(expected_file, expected[1]));
  ASSERT_NE(expected[0], expected[1]);

  QwenHub hub(model_dir.path());
  HubSettings settings;
  settings.endpoint = hub.server.url("");
  settings.cache_dir = cache.path();
  auto model = load_qwen3_asr_model(kQwenEngineId, settings, nullptr);
  ASSERT_TRUE(model) << model.error().message;
  for (int i = 0; i < 2; ++i) {
    const std::string audio = test::read_file(model_dir.path() / fmt::format("audio{}.f32", i + 1));
    std::vector<float> samples(audio.size() / sizeof(float));
    std::memcpy(samples.data(), audio.data(), samples.size() * sizeof(float));
    auto text = (*model)->transcribe(samples, 16000);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(text->text, expected[i]) << "input " << i + 1;
  }
}

TEST_F(QwenEngineTest, LoadFailuresNameTheirCause) {
  auto unknown = load_qwen3_asr_model("qwen3-asr-0.6b", hub_settings(), nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "model not found: unknown model 'qwen3-asr-0.6b'. available: parakeet-tdt-0.6b-v2, parakeet-tdt-0.6b-v3, "
            "qwen3-asr-0.6b, whisper-*");
  EXPECT_TRUE(hub_->server.requests().empty());

  hub_->missing = {"vocab.json"};
  auto engine = build(engine_settings());
  ASSERT_FALSE(engine);
  EXPECT_THAT(engine.error().message, StartsWith("failed to load qwen3-asr model: download failed: vocab.json: "));
  EXPECT_THAT(engine.error().message, HasSubstr("HTTP 404"));

  // Files that download but are no model: the engine refuses the folder.
  test::TempDir broken;
  for (const char* file : {"config.json", "vocab.json", "merges.txt"}) {
    fs::copy_file(model_dir_->path() / file, broken.path() / file);
  }
  std::ofstream(broken.path() / "model.safetensors") << "not a safetensors file";
  QwenHub broken_hub(broken.path());
  test::TempDir broken_cache;
  auto settings = engine_settings();
  settings.hub.endpoint = broken_hub.server.url("");
  settings.hub.cache_dir = broken_cache.path();
  engine = build(settings);
  ASSERT_FALSE(engine);
  EXPECT_THAT(engine.error().message, StartsWith("failed to load qwen3-asr model: qwen_load failed for "));
  EXPECT_THAT(engine.error().message, HasSubstr(broken_cache.path().string()));
}

TEST_F(QwenEngineTest, TheLoaderRetriesUntilTheHubIsBack) {
  hub_->down = true;
  EngineLoader loader(EngineLoader::builder_for(engine_settings(), nullptr),
                      BackoffPolicy{std::chrono::milliseconds(20), std::chrono::milliseconds(80), 2.0});
  auto handle = runtime_.spawn(loader.run(), "engine-loader");
  ASSERT_TRUE(wait_for([&] { return loader.status().attempts >= 2; }));
  ASSERT_TRUE(loader.status().last_error);
  EXPECT_THAT(*loader.status().last_error, StartsWith("failed to load qwen3-asr model: download failed: config.json"));
  EXPECT_EQ(loader.engine(), nullptr);

  hub_->down = false;
  ASSERT_TRUE(wait_for([&] { return loader.status().ready; }));
  auto session = loader.engine()->create_session();
  ASSERT_TRUE(session);
  auto text = runtime_.block_on((*session)->transcribe(qwen_tone(1.0), 16000, "mic"));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Hello world");
  handle.join_blocking();
}

}  // namespace
}  // namespace glimmerbox::audio::stt
