#pragma once
// BF16 is the upper half of an IEEE single: widening puts its 16 bits on top of 16 zero bits.

#include <bit>
#include <cstdint>

namespace glimmerbox::sonaduct {

inline float bf16_to_f32(uint16_t v) { return std::bit_cast<float>(static_cast<uint32_t>(v) << 16); }

// Round to nearest even; used by tests and benchmarks to make BF16 weights.
inline uint16_t f32_to_bf16(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}

}  // namespace glimmerbox::sonaduct
