#include "mel.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <string>

namespace glimmerbox::sonaduct {
namespace {

double hz_to_mel(double f) {
  return f < 1000.0 ? 3.0 * f / 200.0 : 15.0 + 27.0 * std::log(f / 1000.0) / std::log(6.4);
}
double mel_to_hz(double m) {
  return m >= 15.0 ? 1000.0 * std::exp((m - 15.0) * std::log(6.4) / 27.0) : 200.0 * m / 3.0;
}

}  // namespace

std::vector<float> mel_filters() {
  std::vector<float> filters(static_cast<std::size_t>(kMelBins) * kSpectrumBins, 0.0f);
  const double top = hz_to_mel(8000.0);
  double points[kMelBins + 2];
  for (int i = 0; i < kMelBins + 2; ++i) points[i] = mel_to_hz(i * top / (kMelBins + 1));
  for (int m = 0; m < kMelBins; ++m) {
    double lower_width = points[m + 1] - points[m];
    double upper_width = points[m + 2] - points[m + 1];
    if (lower_width == 0.0) lower_width = 1e-6;
    if (upper_width == 0.0) upper_width = 1e-6;
    const double norm = 2.0 / (points[m + 2] - points[m]);
    for (int k = 0; k < kSpectrumBins; ++k) {
      const double f = k * 8000.0 / (kSpectrumBins - 1);
      const double w = std::max(0.0, std::min((f - points[m]) / lower_width, (points[m + 2] - f) / upper_width));
      filters[static_cast<std::size_t>(m) * kSpectrumBins + k] = static_cast<float>(w * norm);
    }
  }
  return filters;
}

base::Result<MelMatrix> log_mel_spectrogram(const float* samples, std::size_t count) {
  if (count < static_cast<std::size_t>(kMelHop))
    return base::fail(base::ErrorCode::kInvalidInput, "audio too short (" + std::to_string(count) + " samples)");
  const std::size_t frames = count / kMelHop;
  const long n = static_cast<long>(count);
  MelMatrix mel;
  mel.frames = static_cast<int>(frames);
  try {
    // Padded input: 200 mirrored samples on each side, the edge sample itself not repeated.
    std::vector<float> padded(count + kMelWindow);
    for (long i = 0; i < n + kMelWindow; ++i) {
      long src;
      if (i < 200) src = 200 - i;
      else if (i < 200 + n) src = i - 200;
      else src = n - 2 - (i - 200 - n);
      padded[static_cast<std::size_t>(i)] = (src >= 0 && src < n) ? samples[src] : 0.0f;
    }
    // Windowed frames, then the DFT as one matrix product with [cos | sin] tables: the same sums
    // as the direct transform, in a fraction of the time.
    std::vector<float> windowed(frames * kMelWindow);
    double hann[kMelWindow];
    for (int i = 0; i < kMelWindow; ++i) hann[i] = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / kMelWindow));
    for (std::size_t j = 0; j < frames; ++j)
      for (int i = 0; i < kMelWindow; ++i)
        windowed[j * kMelWindow + i] = static_cast<float>(padded[j * kMelHop + i] * hann[i]);
    std::vector<float> basis(static_cast<std::size_t>(2 * kSpectrumBins) * kMelWindow);
    for (int k = 0; k < kSpectrumBins; ++k)
      for (int i = 0; i < kMelWindow; ++i) {
        // k * i mod 400 keeps the argument small and exact.
        const double angle = 2.0 * std::numbers::pi * ((k * i) % kMelWindow) / kMelWindow;
        basis[static_cast<std::size_t>(k) * kMelWindow + i] = static_cast<float>(std::cos(angle));
        basis[static_cast<std::size_t>(kSpectrumBins + k) * kMelWindow + i] = static_cast<float>(std::sin(angle));
      }
    std::vector<float> spectrum(frames * 2 * kSpectrumBins);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(frames), 2 * kSpectrumBins, kMelWindow,
                1.0f, windowed.data(), kMelWindow, basis.data(), kMelWindow, 0.0f, spectrum.data(),
                2 * kSpectrumBins);
    std::vector<float> power(frames * kSpectrumBins);
    for (std::size_t j = 0; j < frames; ++j)
      for (int k = 0; k < kSpectrumBins; ++k) {
        const float re = spectrum[j * 2 * kSpectrumBins + k];
        const float im = spectrum[j * 2 * kSpectrumBins + kSpectrumBins + k];
        power[j * kSpectrumBins + k] = re * re + im * im;
      }
    const std::vector<float> filters = mel_filters();
    std::vector<float> energy(static_cast<std::size_t>(kMelBins) * frames);
    // energy[m][j] = sum_k filters[m][k] power[j][k]
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kMelBins, static_cast<int>(frames), kSpectrumBins, 1.0f,
                filters.data(), kSpectrumBins, power.data(), kSpectrumBins, 0.0f, energy.data(),
                static_cast<int>(frames));
    float max = -1e30f;
    for (float& e : energy) {
      e = std::log10(std::max(e, 1e-10f));
      max = std::max(max, e);
    }
    for (float& e : energy) e = (std::max(e, max - 8.0f) + 4.0f) / 4.0f;
    mel.data = std::move(energy);
  } catch (const std::bad_alloc&) {
    return base::fail(base::ErrorCode::kInternal, "out of memory");
  }
  return mel;
}

}  // namespace glimmerbox::sonaduct
