#include "dsp/real_fft.h"

#include <kissfft/kiss_fftr.h>

#include <cassert>
#include <cstring>

namespace glimmerbox::audio::dsp {

static_assert(sizeof(kiss_fft_scalar) == sizeof(float), "the float build of kissfft is expected");
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "kiss_fft_cpx must match std::complex<float>");

struct RealFft::Plan {
  kiss_fftr_cfg cfg = nullptr;
  ~Plan() { kiss_fftr_free(cfg); }
};

RealFft::RealFft(std::size_t n) : n_(n), plan_(std::make_unique<Plan>()) {
  assert(n >= 2 && n % 2 == 0);  // kissfft's real transform needs an even size
  plan_->cfg = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
}

RealFft::~RealFft() = default;

bool RealFft::forward(std::span<const float> in, std::vector<std::complex<float>>& out) {
  if (plan_->cfg == nullptr || in.size() != n_) return false;
  out.resize(n_ / 2 + 1);
  // std::complex<float> is laid out as two floats, exactly as kiss_fft_cpx.
  kiss_fftr(plan_->cfg, in.data(), reinterpret_cast<kiss_fft_cpx*>(out.data()));
  return true;
}

}  // namespace glimmerbox::audio::dsp
