#pragma once
// Resampling of one mono segment to the 16 kHz that speech models and chunk files use.
//
// The segment is converted in one call of libsamplerate's medium band-limited sinc converter
// (flat to about 7 kHz at 16 kHz out, a third of the best converter's cost). The output keeps
// a fixed length and delay that the rest of the pipeline relies on: output k (k = 1..M) is
// the input at position -128 + k * t, t = rate / 16000, and M = ceil((N - 129 - ceil(t)) / t)
// for N input samples (none when N <= 129 + ceil(t)). So 30 s at 48 kHz give 44 samples fewer
// than 30 s at 16 kHz. Thread-safe: no state survives a call.

#include <cstdint>
#include <span>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {

inline constexpr std::uint32_t kTargetSampleRate = 16000;

// The number of samples resample() returns for `n` input samples at `source_rate`.
[[nodiscard]] std::size_t resampled_length(std::size_t n, std::uint32_t source_rate);

// kInvalidInput for a rate of 0 or a ratio libsamplerate refuses; its own error otherwise.
// Digital silence comes out as exact zeros without the converter; `known_silent` says the
// caller already knows the samples are all zero, so they are not looked at again.
[[nodiscard]] base::Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t source_rate,
                                                        bool known_silent = false);

}  // namespace glimmerbox::audio
