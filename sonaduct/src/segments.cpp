#include "segments.h"

#include <algorithm>
#include <cctype>
#include <cmath>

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

std::vector<float> trim_silence(const float* samples, std::size_t n) {
  constexpr std::size_t kTrimWindow = 160;
  constexpr std::size_t kMinBurst = 5;
  constexpr std::size_t kMargin = 3;
  constexpr std::size_t kKeptPause = 60;
  const std::size_t windows = (n + kTrimWindow - 1) / kTrimWindow;
  if (windows == 0) return {};
  std::vector<double> smooth(windows);
  for (std::size_t w = 0; w < windows; ++w) {
    const std::size_t begin = w * kTrimWindow, end = std::min(n, begin + kTrimWindow);
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / static_cast<double>(end - begin));
    smooth[w] = w == 0 ? rms : 0.2 * rms + 0.8 * smooth[w - 1];
  }
  std::vector<double> sorted = smooth;
  std::sort(sorted.begin(), sorted.end());
  const double quartile = sorted[(windows - 1) / 4];
  const double threshold = std::min(std::max(1.8 * quartile, 0.002), 0.025);

  std::vector<bool> speech(windows);
  for (std::size_t w = 0; w < windows; ++w) speech[w] = smooth[w] > threshold;
  for (std::size_t w = 0; w < windows;) {
    if (!speech[w]) {
      ++w;
      continue;
    }
    std::size_t end = w;
    while (end < windows && speech[end]) ++end;
    if (end - w < kMinBurst) std::fill(speech.begin() + static_cast<std::ptrdiff_t>(w), speech.begin() + static_cast<std::ptrdiff_t>(end), false);
    w = end;
  }
  std::vector<bool> keep(windows);
  for (std::size_t w = 0; w < windows; ++w)
    if (speech[w])
      for (std::size_t k = w > kMargin ? w - kMargin : 0; k <= std::min(windows - 1, w + kMargin); ++k) keep[k] = true;

  std::vector<float> out;
  out.reserve(n);
  std::size_t pause = 0;
  for (std::size_t w = 0; w < windows; ++w) {
    pause = keep[w] ? 0 : pause + 1;
    if (pause <= kKeptPause) {
      const std::size_t begin = w * kTrimWindow, end = std::min(n, begin + kTrimWindow);
      out.insert(out.end(), samples + begin, samples + end);
    }
  }
  return out;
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
