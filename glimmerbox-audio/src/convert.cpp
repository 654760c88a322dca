#include "glimmerbox/audio/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace glimmerbox::audio {

std::vector<float> mix_to_mono(std::span<const float> interleaved, std::size_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> out;
  out.reserve((interleaved.size() + channels - 1) / channels);
  const float divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    const std::size_t end = std::min(i + channels, interleaved.size());
    float sum = 0.0f;
    for (std::size_t j = i; j < end; ++j) sum += interleaved[j];
    out.push_back(sum / divisor);
  }
  return out;
}

float sample_to_float(std::int8_t x) { return static_cast<float>(x) / 128.0f; }
float sample_to_float(std::int16_t x) { return static_cast<float>(x) / 32768.0f; }
float sample_to_float(std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }

std::int16_t float_to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(x * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

namespace {

// The OR of the bits of `n` samples (memcpy: a float's bits read without aliasing a float).
inline std::uint32_t or_of_bits(const float* p, std::size_t n) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t b;
    std::memcpy(&b, p + i, sizeof b);
    bits |= b;
  }
  return bits;
}

}  // namespace

bool is_digital_silence(std::span<const float> samples) {
  // The bits of each sample without its sign are ORed together, a few thousand at a time: no
  // branch per sample, and strides of a fixed length that the compiler turns into vector ORs.
  // +0 and -0 both count as zero, as `s == 0.0f` says, and a not-a-number never does.
  constexpr std::uint32_t kNoSign = 0x7fffffffu;
  constexpr std::size_t kStride = 4096;
  const float* p = samples.data();
  const float* const end = p + samples.size();
  for (; end - p >= static_cast<std::ptrdiff_t>(kStride); p += kStride) {
    if ((or_of_bits(p, kStride) & kNoSign) != 0) return false;
  }
  return (or_of_bits(p, static_cast<std::size_t>(end - p)) & kNoSign) == 0;
}

std::vector<float> running_mean_embedding(std::span<const float> centroid, std::span<const float> added, float n) {
  const std::size_t len = std::min(centroid.size(), added.size());
  std::vector<float> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = (centroid[i] * n + added[i]) / (n + 1.0f);
  return out;
}

std::vector<float> f32_vec_from_le_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(bytes[4 * i]) |
                               static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                               static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                               static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

}  // namespace glimmerbox::audio
