#pragma once
// Small conversions of samples and lists shared by capture, speech-to-text and the speaker
// store. Pure functions; thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace glimmerbox::audio {

// One mono sample per frame of `channels` (at least 1) interleaved samples: the frame's
// single-precision sum divided by `channels`. A final incomplete frame is summed and divided
// by `channels` too, so the result holds ceil(n / channels) samples.
[[nodiscard]] std::vector<float> mix_to_mono(std::span<const float> interleaved, std::size_t channels);

// Integer samples to floats: x / 2^7, x / 2^15 (single precision), x / 2^31 (computed in
// double precision, then rounded).
[[nodiscard]] float sample_to_float(std::int8_t x);
[[nodiscard]] float sample_to_float(std::int16_t x);
[[nodiscard]] float sample_to_float(std::int32_t x);

// A float sample to 16-bit PCM: x * 32767 limited to -32768..32767, fraction dropped (toward
// zero). Not-a-number becomes 0.
[[nodiscard]] std::int16_t float_to_pcm16(float x);

// Root mean square of the samples in double precision; 0 for none.
[[nodiscard]] double rms(std::span<const float> samples);

// True when every sample is exactly zero (or there are none): what an idle output's monitor and
// a muted source deliver. Work on such a block can often be skipped exactly: any filter, the
// resampler included, turns it into zeros, and voice activity finds no speech in it.
[[nodiscard]] bool is_digital_silence(std::span<const float> samples);

// Element i: (centroid[i] * n + added[i]) / (n + 1), over the common length.
[[nodiscard]] std::vector<float> running_mean_embedding(std::span<const float> centroid,
                                                        std::span<const float> added, float n);

// Every complete group of 4 bytes as a little-endian float; a shorter tail is ignored.
[[nodiscard]] std::vector<float> f32_vec_from_le_bytes(std::span<const std::uint8_t> bytes);

}  // namespace glimmerbox::audio
