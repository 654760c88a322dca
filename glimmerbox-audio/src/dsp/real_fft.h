#pragma once
// Forward real-input FFT of a fixed even size on kissfft, unnormalised: n real samples give
// n / 2 + 1 complex bins. Plans are made once per size; one RealFft may be used by one thread at
// a time.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace glimmerbox::audio::dsp {

class RealFft {
 public:
  explicit RealFft(std::size_t n);  // n even and at least 2
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  [[nodiscard]] std::size_t size() const { return n_; }
  // `in` holds size() samples; `out` receives size() / 2 + 1 bins. False when the plan could
  // not be made.
  bool forward(std::span<const float> in, std::vector<std::complex<float>>& out);

 private:
  struct Plan;
  std::size_t n_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace glimmerbox::audio::dsp
