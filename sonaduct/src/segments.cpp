#include "segments.h"

#include <algorithm>
#include <cctype>

namespace glimmerbox::sonaduct {
namespace {
constexpr std::size_t kWindow = 1600;
constexpr std::size_t kStep = 800;
}  // namespace

std::vector<std::size_t> segment_cuts(const float* samples, std::size_t n, std::size_t segment, std::size_t search) {
  std::vector<std::size_t> cuts{0};
  if (segment == 0) {
    cuts.push_back(n);
    return cuts;
  }
  while (cuts.size() < kMaxSegments && cuts.back() + segment + search < n) {
    const std::size_t prev = cuts.back();
    const std::size_t nominal = prev + segment;
    const std::size_t limit = std::min(n, prev + segment + search);
    std::size_t cut = nominal;
    double best = 0.0;
    bool found = false;
    for (std::size_t start = nominal > search ? nominal - search : 0; start + kWindow <= limit; start += kStep) {
      double energy = 0.0;
      for (std::size_t i = start; i < start + kWindow; ++i) energy += static_cast<double>(samples[i]) * samples[i];
      energy /= kWindow;
      if (!found || energy < best) {
        best = energy;
        cut = start + kStep;
        found = true;
      }
    }
    // A cut must move forward, or the loop would never end.
    if (cut <= prev) cut = nominal;
    cuts.push_back(cut);
  }
  cuts.push_back(n);
  return cuts;
}

void join_segment_text(std::string& joined, std::string_view text) {
  if (text.empty()) return;
  const auto first = static_cast<unsigned char>(text.front());
  if (!joined.empty() && !std::isspace(static_cast<unsigned char>(joined.back())) && !std::isspace(first) &&
      !std::ispunct(first))
    joined.push_back(' ');
  joined.append(text);
}

}  // namespace glimmerbox::sonaduct
