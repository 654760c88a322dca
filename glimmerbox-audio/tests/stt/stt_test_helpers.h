#pragma once
// Small helpers shared by the speech-to-text engine tests.

#include <sodium.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "glimmerbox/base/process.h"

namespace glimmerbox::audio::stt::testing {

// Whether /usr/bin/python3 can import NumPy (the model generators need it).
inline bool numpy_available() {
  base::ProcessOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", "import numpy"};
  auto out = base::run_process(options, std::chrono::seconds(30));
  return out && out->status.success();
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A sine of `hz` at `rate` samples per second.
inline std::vector<float> tone(double seconds, float amplitude, std::uint32_t rate = 16000, double hz = 300.0) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return samples;
}

// Polls `predicate` every 10 ms for up to 30 s; its last answer.
template <typename Predicate>
bool wait_for(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!predicate() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

}  // namespace glimmerbox::audio::stt::testing
