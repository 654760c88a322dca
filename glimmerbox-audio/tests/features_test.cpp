// Filter-bank features against a NumPy reference computed here, and music detection on tones,
// noise and the smoothing rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

#include "glimmerbox/audio/music_detection.h"
#include "glimmerbox/audio/speaker/fbank.h"
#include "speech_fixtures.h"

namespace glimmerbox::audio {
namespace {

// The same features in float64 with NumPy's FFT: an independent reading of the recipe.
constexpr const char* kFbankReference = R"PY(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
n_frames = 1 + (len(x) - 400) // 160
mel = lambda f: 1127.0 * np.log(1.0 + f / 700.0)
low, high = mel(20.0), mel(8000.0)
delta = (high - low) / 81
freqs = mel(np.arange(256) * 16000.0 / 512)
banks = np.zeros((80, 256))
for b in range(80):
    left, center, right = low + b * delta, low + (b + 1) * delta, low + (b + 2) * delta
    up = (freqs > left) & (freqs <= center)
    down = (freqs > center) & (freqs < right)
    banks[b, up] = (freqs[up] - left) / (center - left)
    banks[b, down] = (right - freqs[down]) / (right - center)
window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)) ** 0.85
out = np.zeros((n_frames, 80))
for f in range(n_frames):
    fr = x[f * 160: f * 160 + 400].copy()
    fr -= fr.mean()
    fr[1:] = fr[1:] - 0.97 * fr[:-1]
    fr[0] -= 0.97 * fr[0]
    power = np.abs(np.fft.rfft(fr * window, 512)) ** 2
    out[f] = np.log(np.maximum(banks @ power[:256], np.finfo(np.float32).eps))
out.astype(np.float32).tofile(sys.argv[2])
)PY";

std::vector<float> tone_and_noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 310.0 * t) *
                              (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3.0 * t))) + noise(rng);
  }
  return x;
}

TEST(Fbank, MatchesTheNumPyReference) {
  GLIMMERBOX_REQUIRE_PYTHON_MODULES("numpy");
  test::TempDir dir;
  const auto samples = tone_and_noise(16000 + 123, 7);
  {
    std::ofstream out(dir.path() / "in.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  ASSERT_TRUE(testing::run_python(kFbankReference, {(dir.path() / "in.f32").string(), (dir.path() / "ref.f32").string()}));
  const auto reference = testing::read_f32_file(dir.path() / "ref.f32");

  auto features = compute_fbank(samples);
  ASSERT_TRUE(features) << features.error().message;
  ASSERT_EQ(features->frames, 99u);  // 1 + (16123 - 400) / 160
  ASSERT_EQ(features->values.size(), reference.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::abs(features->values[i] - reference[i]));
  EXPECT_LT(worst, 2e-3f);
}

TEST(Fbank, FrameCountAndMeanRemoval) {
  struct Case {
    std::size_t samples;
    std::size_t frames;  // 0: "compute_fbank failed"
  };
  for (const Case& c : {Case{0, 0}, Case{399, 0}, Case{400, 1}, Case{559, 1}, Case{560, 2}, Case{1600, 8}}) {
    auto features = compute_fbank(tone_and_noise(c.samples, 1));
    if (c.frames == 0) {
      ASSERT_FALSE(features) << c.samples;
      EXPECT_EQ(features.error().message, "compute_fbank failed");
      continue;
    }
    ASSERT_TRUE(features) << c.samples;
    EXPECT_EQ(features->frames, c.frames) << c.samples;
  }
  auto features = compute_fbank(tone_and_noise(8000, 2));
  ASSERT_TRUE(features);
  subtract_bin_means(*features);
  for (std::size_t b = 0; b < Fbank::kBins; ++b) {
    float sum = 0.0f;
    for (std::size_t f = 0; f < features->frames; ++f) sum += features->values[f * Fbank::kBins + b];
    EXPECT_NEAR(sum / static_cast<float>(features->frames), 0.0f, 1e-4f) << "bin " << b;
  }
}

std::vector<float> sine(std::size_t n, float amplitude) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
  }
  return x;
}

TEST(MusicDetection, RawVerdicts) {
  std::mt19937 rng(3);
  std::normal_distribution<float> gauss(0.0f, 0.3f);
  std::vector<float> noise(24000);
  for (auto& x : noise) x = gauss(rng);
  EXPECT_THAT(music_windows(sine(24000, 0.5f)), ::testing::ElementsAre(true, true, true));
  EXPECT_THAT(music_windows(noise), ::testing::ElementsAre(false, false, false));  // flat spectrum
  EXPECT_THAT(music_windows(sine(16000, 0.005f)), ::testing::ElementsAre(false, false));  // under the gate
  EXPECT_THAT(music_windows(sine(7999, 0.5f)), ::testing::IsEmpty());
}

TEST(MusicDetection, SmoothingNeedsThreeVotesAmongFiveNeighbours) {
  struct Case {
    std::vector<bool> raw, smoothed;
  };
  const std::vector<Case> cases = {
      {{true, true}, {false, false}},
      {{false, true, false}, {false, false, false}},
      {{true, true, true}, {true, true, true}},
      {{false, true, true, true, false, false, false}, {false, true, true, true, false, false, false}},
      {{true, true, false, true, true}, {false, true, true, true, false}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(smooth_music_windows(c.raw), c.smoothed) << ::testing::PrintToString(c.raw);
}

TEST(MusicDetection, FilterSilencesOnlySmoothedWindows) {
  // Four tone windows and a 7999-sample tail that is never examined.
  const auto original = sine(4 * 8000 + 7999, 0.5f);
  auto tone = original;
  filter_music(tone);
  EXPECT_TRUE(std::all_of(tone.begin(), tone.begin() + 32000, [](float x) { return x == 0.0f; }));
  EXPECT_TRUE(std::equal(tone.begin() + 32000, tone.end(), original.begin() + 32000));
  // Two tone windows alone never reach three votes.
  auto pair = sine(16000, 0.5f);
  filter_music(pair);
  EXPECT_EQ(pair, sine(16000, 0.5f));
}

}  // namespace
}  // namespace glimmerbox::audio
