// Voice activity: the smoothing window, the Silero detector around a scripted model and around
// the real model, our fvad layer, and the WebRTC detector fed the pipeline's 512-sample frames.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <numbers>

#include "glimmerbox/audio/convert.h"
#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/audio/speaker/speech_pass.h"
#include "glimmerbox/audio/vad/fvad.h"
#include "glimmerbox/audio/vad/voice_detector.h"
#include "speech_fixtures.h"

// ONNX Runtime keeps one small allocation for the life of the process, which LeakSanitizer
// would report at the exit of every sanitized run of these tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace glimmerbox::audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SpeechWindow, VerdictOfTheLastTenProbabilities) {
  struct Case {
    const char* what;
    std::vector<float> probabilities;
    float threshold;
    VadVerdict verdict;  // after the last push
  };
  const std::vector<Case> cases = {
      {"one low value is more than half of one", {0.2f}, 0.3f, VadVerdict::kSilence},
      {"one high value is not yet speech", {0.9f}, 0.3f, VadVerdict::kUnknown},
      {"two high values are not yet speech", {0.9f, 0.9f}, 0.3f, VadVerdict::kUnknown},
      {"three above the threshold", {0.9f, 0.9f, 0.9f}, 0.3f, VadVerdict::kSpeech},
      {"five low of ten is not more than half", {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f}, 0.5f, VadVerdict::kUnknown},
      {"six low of ten", {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.4f, 0.4f, 0.4f, 0.4f}, 0.5f, VadVerdict::kSilence},
      {"old values fall out after ten", {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, 0.3f, VadVerdict::kSilence},
      {"at a low threshold 0.2 is above it and below 0.35", {0.2f, 0.2f, 0.2f}, 0.15f, VadVerdict::kSpeech},
      {"NaN is neither above nor low", {kNaN, kNaN, 0.1f}, 0.3f, VadVerdict::kUnknown},
      {"exactly the threshold is not above", {0.3f, 0.3f, 0.3f}, 0.3f, VadVerdict::kSilence},
  };
  for (const auto& c : cases) {
    SpeechWindow window;
    VadVerdict last = VadVerdict::kUnknown;
    for (float p : c.probabilities) last = window.push(p, c.threshold);
    EXPECT_EQ(last, c.verdict) << c.what;
  }
}

// Answers scripted probabilities (a negative one is a model failure) and records each frame.
class ScriptedModel final : public SpeechProbabilityModel {
 public:
  ScriptedModel(std::deque<float> script, std::vector<std::vector<float>>* frames)
      : script_(std::move(script)), frames_(frames) {}
  base::Result<float> compute(std::span<const float, 512> frame) override {
    frames_->emplace_back(frame.begin(), frame.end());
    const float p = script_.front();
    script_.pop_front();
    if (p < 0) return base::fail(base::ErrorCode::kInternal, "Missing output");
    return p;
  }

 private:
  std::deque<float> script_;
  std::vector<std::vector<float>>* frames_;
};

TEST(SileroVad, FrameVerdictNeedsTheFrameAndItsWindow) {
  std::vector<std::vector<float>> frames;
  SileroVad vad(std::make_unique<ScriptedModel>(std::deque<float>{0.9f, 0.9f, 0.5f, 0.25f, 0.9f, -1.0f, 0.9f}, &frames));
  const std::vector<float> frame(512, 0.1f);
  EXPECT_EQ(vad.classify(frame), VadVerdict::kUnknown);  // first two frames are never speech
  EXPECT_EQ(vad.is_speech(frame), false);
  EXPECT_EQ(vad.classify(frame), VadVerdict::kSpeech);
  // A speech window but this frame below the threshold.
  EXPECT_EQ(vad.classify(frame), VadVerdict::kSilence);
  EXPECT_EQ(vad.is_speech(frame), true);
  // A failed frame is an error and leaves the window as it was: the next one still sees four
  // values above 0.3 out of five.
  auto failed = vad.classify(frame);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Vad compute error: Missing output");
  EXPECT_EQ(vad.classify(frame), VadVerdict::kSpeech);
}

TEST(SileroVad, ThresholdAndFrameLength) {
  std::vector<std::vector<float>> frames;
  SileroVad vad(std::make_unique<ScriptedModel>(std::deque<float>{0.2f, 0.2f, 0.2f, 0.2f, 0.2f}, &frames));
  vad.set_threshold(0.15f);
  ASSERT_TRUE(vad.classify(std::vector<float>(488, 1.0f)));
  ASSERT_TRUE(vad.classify(std::vector<float>(1000, 2.0f)));
  EXPECT_EQ(vad.classify(std::vector<float>(512, 1.0f)), VadVerdict::kSpeech);
  vad.set_threshold(std::nullopt);  // back to 0.3: 0.2 is no longer above
  EXPECT_EQ(vad.classify(std::vector<float>(512, 1.0f)), VadVerdict::kSilence);

  ASSERT_EQ(frames[0].size(), 512u);
  EXPECT_EQ(frames[0][487], 1.0f);
  EXPECT_EQ(frames[0][488], 0.0f);  // padded with zeros
  EXPECT_EQ(frames[0][511], 0.0f);
  ASSERT_EQ(frames[1].size(), 512u);  // cut to the first 512
  EXPECT_EQ(frames[1][511], 2.0f);
}

std::vector<VadVerdict> classify_all(VoiceDetector& vad, const std::vector<float>& samples) {
  std::vector<VadVerdict> verdicts;
  for (std::size_t i = 0; i < samples.size(); i += 512) {
    const std::span<const float> frame(samples.data() + i, std::min<std::size_t>(512, samples.size() - i));
    auto v = vad.classify(frame);
    EXPECT_TRUE(v) << v.error().message;
    verdicts.push_back(v.value_or(VadVerdict::kUnknown));
  }
  return verdicts;
}

double share_of(const std::vector<VadVerdict>& verdicts, VadVerdict wanted) {
  return static_cast<double>(std::count(verdicts.begin(), verdicts.end(), wanted)) / static_cast<double>(verdicts.size());
}

TEST(SileroVad, RealModelTellsSpeechFromSilence) {
  GLIMMERBOX_REQUIRE_TOOL("espeak-ng", "sox");
  test::TempDir dir;
  auto settings = default_model_cache_settings();
  ASSERT_TRUE(settings);
  auto detector = make_voice_detector(VadEngine::kSilero, settings->bundled_silero);
  ASSERT_TRUE(detector) << detector.error().message;
  const auto speech = testing::espeak_16k("The quick brown fox jumps over the lazy dog, twice in a row.", "en", dir.path());
  ASSERT_GT(speech.size(), 16000u);

  EXPECT_EQ(share_of(classify_all(**detector, std::vector<float>(16000, 0.0f)), VadVerdict::kSpeech), 0.0);
  EXPECT_GT(share_of(classify_all(**detector, speech), VadVerdict::kSpeech), 0.3);
  // Digital silence is rejected without the model on the strength of this: none of it is
  // speech at the output devices' lower threshold either, right after speech.
  (*detector)->set_threshold(kOutputDeviceThreshold);
  EXPECT_EQ(share_of(classify_all(**detector, std::vector<float>(16000 * 5, 0.0f)), VadVerdict::kSpeech), 0.0);
}

TEST(SileroVad, UnloadableModelIsACreationError) {
  test::TempDir dir;
  std::ofstream(dir.path() / "bad.onnx") << "<html>not a model</html>";
  auto detector = make_voice_detector(VadEngine::kSilero, dir.path() / "bad.onnx");
  ASSERT_FALSE(detector);
  EXPECT_THAT(detector.error().message, ::testing::StartsWith("Vad creation error: "));
}

TEST(Fvad, SettingsAndFrameLengths) {
  Fvad* vad = fvad_new();
  ASSERT_NE(vad, nullptr);
  EXPECT_EQ(fvad_set_mode(vad, 4), -1);
  EXPECT_EQ(fvad_set_mode(vad, -1), -1);
  EXPECT_EQ(fvad_set_mode(vad, 3), 0);
  EXPECT_EQ(fvad_set_sample_rate(vad, 22050), -1);
  const std::vector<std::int16_t> silence(960, 0);
  struct Case {
    int rate;
    std::size_t length;
    int result;
  };
  for (const Case& c : {Case{8000, 80, 0}, Case{8000, 160, 0}, Case{8000, 240, 0}, Case{8000, 512, -1},
                        Case{8000, 0, -1}, Case{8000, 100, -1}, Case{16000, 160, 0}, Case{16000, 80, -1},
                        Case{48000, 480, 0}, Case{48000, 960, 0}}) {
    ASSERT_EQ(fvad_set_sample_rate(vad, c.rate), 0);
    EXPECT_EQ(fvad_process(vad, silence.data(), c.length), c.result) << c.rate << " Hz, " << c.length;
  }
  fvad_free(vad);
  fvad_free(nullptr);
}

TEST(WebRtcVad, SamplesBecomePcm16) {
  struct Case {
    float x;
    std::int16_t pcm;
  };
  for (const Case& c : {Case{1.5f, 32767}, Case{-2.0f, -32768}, Case{0.00001f, 0}, Case{-0.00002f, 0},
                        Case{0.5f, 16383}, Case{-1.0f, -32767}, Case{kNaN, 0}}) {
    EXPECT_EQ(float_to_pcm16(c.x), c.pcm) << c.x;
  }
}

TEST(WebRtcVad, TakesThePipelinesFramesAndHearsSpeech) {
  GLIMMERBOX_REQUIRE_TOOL("espeak-ng", "sox");
  test::TempDir dir;
  const auto speech = testing::espeak_16k("The quick brown fox jumps over the lazy dog, twice in a row.", "en", dir.path());
  ASSERT_GT(speech.size(), 16000u);
  WebRtcVad vad;
  // Empty and short frames complete no 10 ms piece: silence, not an error.
  EXPECT_EQ(vad.classify({}), VadVerdict::kSilence);
  EXPECT_EQ(vad.classify(std::vector<float>(100, 0.0f)), VadVerdict::kSilence);
  // 512-sample frames at 16 kHz are accepted (the detector itself takes only 10/20/30 ms).
  EXPECT_EQ(share_of(classify_all(vad, std::vector<float>(16000, 0.0f)), VadVerdict::kSpeech), 0.0);
  EXPECT_GT(share_of(classify_all(vad, speech), VadVerdict::kSpeech), 0.3);
  vad.set_threshold(0.99f);  // no effect
  EXPECT_GT(share_of(classify_all(vad, speech), VadVerdict::kSpeech), 0.3);
}

}  // namespace
}  // namespace glimmerbox::audio
