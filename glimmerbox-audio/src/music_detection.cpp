// Music detection. All arithmetic is single precision, sums run first to last: the thresholds
// were tuned on exactly these figures.

#include "glimmerbox/audio/music_detection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

#include "dsp/real_fft.h"

namespace glimmerbox::audio {

namespace {

constexpr std::size_t kSub = 800;
constexpr std::size_t kSubs = kMusicWindowSamples / kSub;
constexpr float kSilenceRms = 0.01f;
constexpr float kMagnitudeFloor = 1e-10f;
constexpr float kFlatnessLimit = 0.7f;
constexpr float kEnergyCvLimit = 0.3f;
constexpr float kZcrSpreadLimit = 0.04f;
constexpr std::size_t kRadius = 2;
constexpr std::size_t kQuorum = 3;

float flatness(dsp::RealFft& fft, std::span<const float> w, std::vector<std::complex<float>>& bins) {
  if (!fft.forward(w, bins)) return 1.0f;
  constexpr std::size_t kCount = kMusicWindowSamples / 2;  // bins 1..4000
  float sum = 0.0f;
  float log_sum = 0.0f;
  for (std::size_t j = 1; j <= kCount; ++j) {
    const float m = std::sqrt(bins[j].real() * bins[j].real() + bins[j].imag() * bins[j].imag());
    sum += m;
    log_sum += std::log(std::max(m, kMagnitudeFloor));
  }
  const float arithmetic = sum / static_cast<float>(kCount);
  if (!(arithmetic > 0.0f)) return 1.0f;
  const float geometric = std::exp(log_sum / static_cast<float>(kCount));
  return std::min(geometric / arithmetic, 1.0f);
}

bool steady_energy(std::span<const float> w) {
  std::array<float, kSubs> e{};
  for (std::size_t s = 0; s < kSubs; ++s) {
    float sq = 0.0f;
    for (std::size_t k = 0; k < kSub; ++k) sq += w[s * kSub + k] * w[s * kSub + k];
    e[s] = std::sqrt(sq / static_cast<float>(kSub));
  }
  float mean = 0.0f;
  for (float v : e) mean += v;
  mean /= static_cast<float>(kSubs);
  if (!(mean > 0.0f)) return false;
  float var = 0.0f;
  for (float v : e) var += (v - mean) * (v - mean);
  return std::sqrt(var / static_cast<float>(kSubs)) / mean < kEnergyCvLimit;
}

float zero_crossing_spread(std::span<const float> w) {
  std::array<float, kSubs> z{};
  for (std::size_t s = 0; s < kSubs; ++s) {
    std::size_t crossings = 0;
    for (std::size_t k = 1; k < kSub; ++k) {
      crossings += (w[s * kSub + k - 1] >= 0.0f) != (w[s * kSub + k] >= 0.0f) ? 1 : 0;
    }
    z[s] = static_cast<float>(crossings) / static_cast<float>(kSub - 1);
  }
  float mean = 0.0f;
  for (float v : z) mean += v;
  mean /= static_cast<float>(kSubs);
  float var = 0.0f;
  for (float v : z) var += (v - mean) * (v - mean);
  return std::sqrt(var / static_cast<float>(kSubs));
}

}  // namespace

std::vector<bool> music_windows(std::span<const float> samples) {
  const std::size_t n = samples.size() / kMusicWindowSamples;
  std::vector<bool> raw(n, false);
  dsp::RealFft fft(kMusicWindowSamples);
  std::vector<std::complex<float>> bins;
  for (std::size_t i = 0; i < n; ++i) {
    const auto w = samples.subspan(i * kMusicWindowSamples, kMusicWindowSamples);
    float sq = 0.0f;
    for (float x : w) sq += x * x;
    if (std::sqrt(sq / static_cast<float>(kMusicWindowSamples)) < kSilenceRms) continue;
    // Cheapest tests first; the transform runs only for windows that could still be music.
    if (!steady_energy(w) || !(zero_crossing_spread(w) < kZcrSpreadLimit)) continue;
    raw[i] = flatness(fft, w, bins) < kFlatnessLimit;
  }
  return raw;
}

std::vector<bool> smooth_music_windows(const std::vector<bool>& raw) {
  std::vector<bool> smoothed(raw.size(), false);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::size_t lo = i >= kRadius ? i - kRadius : 0;
    const std::size_t hi = std::min(raw.size() - 1, i + kRadius);
    std::size_t votes = 0;
    for (std::size_t j = lo; j <= hi; ++j) votes += raw[j] ? 1 : 0;
    smoothed[i] = votes >= kQuorum;
  }
  return smoothed;
}

void filter_music(std::span<float> samples) {
  const auto smoothed = smooth_music_windows(music_windows(samples));
  for (std::size_t i = 0; i < smoothed.size(); ++i) {
    if (!smoothed[i]) continue;
    std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(i * kMusicWindowSamples), kMusicWindowSamples, 0.0f);
  }
}

}  // namespace glimmerbox::audio
