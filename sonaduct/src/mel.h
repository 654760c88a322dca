#pragma once
// Log-mel features of 16 kHz mono audio: 25 ms periodic-Hann frames every 10 ms (the first
// centred on sample 0, borders mirrored), power spectrum, 128 Slaney mel filters up to 8 kHz,
// log10, a dynamic range of 8 below the loudest cell, then (v + 4) / 4.

#include <cstddef>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::sonaduct {

inline constexpr int kMelBins = 128;
inline constexpr int kMelHop = 160;
inline constexpr int kMelWindow = 400;
inline constexpr int kSpectrumBins = kMelWindow / 2 + 1;

struct MelMatrix {
  std::vector<float> data;  // kMelBins rows of `frames` values, bin-major
  int frames = 0;           // floor(samples / 160)
};

// Fails for fewer than 160 samples ("audio too short (N samples)") or when memory runs out.
[[nodiscard]] base::Result<MelMatrix> log_mel_spectrogram(const float* samples, std::size_t count);
// 128 x 201 filter weights, filter-major.
[[nodiscard]] std::vector<float> mel_filters();

}  // namespace glimmerbox::sonaduct
