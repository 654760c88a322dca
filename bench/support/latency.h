#pragma once
// Latency figures shared by the benchmarks that time single requests or calls.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace glimmerbox::bench {

struct Figures {
  double p50 = 0;
  double p95 = 0;
};

// Nearest-rank p50 and p95 of `ms` (any unit); zeros for no samples.
inline Figures percentiles(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  };
  return {at(0.50), at(0.95)};
}

}  // namespace glimmerbox::bench
