#pragma once
// Log mel filter-bank features of 16 kHz speech, as the speaker-embedding model was trained on:
// 25 ms frames every 10 ms (only whole frames: 1 + (n - 400) / 160 of them), no dither, the
// frame's mean removed, pre-emphasis 0.97, Povey window, a 512-point FFT of the power spectrum,
// 80 triangular mel bins from 20 Hz to 8000 Hz, natural log floored at the float epsilon, no
// energy column, samples taken as they are (not scaled to 16-bit range). Pure; thread-safe.

#include <cstddef>
#include <span>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {

struct Fbank {
  static constexpr std::size_t kBins = 80;
  std::size_t frames = 0;
  std::vector<float> values;  // frames x kBins, row by row
};

// "compute_fbank failed" when there is not one whole frame (fewer than 400 samples).
[[nodiscard]] base::Result<Fbank> compute_fbank(std::span<const float> samples);

// Subtracts from each bin its mean over all frames.
void subtract_bin_means(Fbank& features);

}  // namespace glimmerbox::audio
