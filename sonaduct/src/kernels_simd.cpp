// Vector kernels of the decoder's single-token path, compiled with -mavx2 -mfma. BF16 values are
// widened in registers (shift into the upper half) so the weights are read once, at half the
// bytes of F32.
#include <immintrin.h>

#include <cstring>

#include "bf16.h"
#include "kernels.h"

namespace glimmerbox::sonaduct {
namespace {

inline float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 shuf = _mm_movehdup_ps(lo);
  __m128 sums = _mm_add_ps(lo, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  sums = _mm_add_ss(sums, shuf);
  return _mm_cvtss_f32(sums);
}

inline __m256 load_bf16x8(const uint16_t* p) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

}  // namespace

float dot_f32(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  float sum = hsum(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float dot_bf16(const uint16_t* w, const float* x, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(load_bf16x8(w + i), _mm256_loadu_ps(x + i), acc0);
    acc1 = _mm256_fmadd_ps(load_bf16x8(w + i + 8), _mm256_loadu_ps(x + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(load_bf16x8(w + i), _mm256_loadu_ps(x + i), acc0);
  float sum = hsum(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) sum += bf16_to_f32(w[i]) * x[i];
  return sum;
}

void bf16_matvec_rows(float* y, const uint16_t* w, const float* x, const float* bias, std::size_t k,
                      std::size_t row_begin, std::size_t row_end) {
  std::size_t r = row_begin;
  // Four rows at a time share each load of x.
  for (; r + 4 <= row_end; r += 4) {
    const uint16_t* w0 = w + r * k;
    const uint16_t* w1 = w0 + k;
    const uint16_t* w2 = w1 + k;
    const uint16_t* w3 = w2 + k;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
           a3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= k; i += 8) {
      const __m256 xv = _mm256_loadu_ps(x + i);
      a0 = _mm256_fmadd_ps(load_bf16x8(w0 + i), xv, a0);
      a1 = _mm256_fmadd_ps(load_bf16x8(w1 + i), xv, a1);
      a2 = _mm256_fmadd_ps(load_bf16x8(w2 + i), xv, a2);
      a3 = _mm256_fmadd_ps(load_bf16x8(w3 + i), xv, a3);
    }
    float s0 = hsum(a0), s1 = hsum(a1), s2 = hsum(a2), s3 = hsum(a3);
    for (; i < k; ++i) {
      s0 += bf16_to_f32(w0[i]) * x[i];
      s1 += bf16_to_f32(w1[i]) * x[i];
      s2 += bf16_to_f32(w2[i]) * x[i];
      s3 += bf16_to_f32(w3[i]) * x[i];
    }
    y[r] = s0 + (bias ? bias[r] : 0.0f);
    y[r + 1] = s1 + (bias ? bias[r + 1] : 0.0f);
    y[r + 2] = s2 + (bias ? bias[r + 2] : 0.0f);
    y[r + 3] = s3 + (bias ? bias[r + 3] : 0.0f);
  }
  for (; r < row_end; ++r) y[r] = dot_bf16(w + r * k, x, k) + (bias ? bias[r] : 0.0f);
}

ArgmaxResult bf16_row_argmax(const uint16_t* w, const float* x, std::size_t k, std::size_t row_begin,
                             std::size_t row_end) {
  ArgmaxResult best{row_begin, -1e30f};
  for (std::size_t r = row_begin; r < row_end; ++r) {
    const float s = dot_bf16(w + r * k, x, k);
    if (s > best.score) best = {r, s};
  }
  return best;
}

void bf16_to_f32_array(const uint16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, load_bf16x8(src + i));
  for (; i < n; ++i) dst[i] = bf16_to_f32(src[i]);
}

}  // namespace glimmerbox::sonaduct
