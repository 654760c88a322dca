// Vector kernels of the decoder's single-token path, at three instruction levels: AVX-512,
// AVX2 with FMA, and plain C++. The library is built for generic x86-64, so each level's code
// carries its own target attribute and the level is chosen at run time from what the processor
// (and the kernel's saving of its registers) supports; tests switch levels to check each one.
//
// A decoding step reads every weight once and does two flops per value read, so these kernels
// only have to keep the loads streaming: BF16 values are widened in registers (shifted into the
// upper half of a 32-bit lane) and each row is read front to back, one row after the other, so
// a thread's rows form one sequential stream. Measured on the benchmark's weights, that and a
// software prefetch a little ahead (the hardware prefetcher stops at each 4 KiB boundary) read
// twice as fast as four rows side by side, whose four short streams the prefetcher never caught
// up with. Every row's sum is formed in the same order wherever it
// falls, so a row's score does not depend on which thread or block computed it (ties in the
// greedy choice rely on that).
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "bf16.h"
#include "kernels.h"

namespace glimmerbox::sonaduct {
namespace {

// Rows scored per block by the greedy choice: small enough for the stack, large enough that
// the scan over the scores costs nothing beside the row products.
constexpr std::size_t kArgmaxBlock = 64;

// How far ahead of the loads the row kernels prefetch: on the benchmark's weights in huge pages
// 1 KiB beat 4 KiB (the best while they were read from 4 KiB file pages) and no prefetch.
constexpr std::size_t kPrefetchBytes = 1024;

// The cache rows of the decoding attention are read in short runs (a block of positions for K,
// then for V): prefetching two 4 KiB positions ahead took the attention of a step from about 4.9
// to 4.0 ms (2 threads, 470 positions, 28 layers), where 1 KiB, the row kernels' distance, did
// worse than none.
constexpr std::size_t kAttentionPrefetchBytes = 8192;

// The address is formed as an integer: it may lie past the end of the matrix, where a prefetch
// is harmless but pointer arithmetic would not be.
inline void prefetch_ahead(const void* p, std::size_t bytes = kPrefetchBytes) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + bytes));
}

// ---- plain C++ ------------------------------------------------------------------------------
// Eight partial sums, so the compiler may keep them in one vector register and the order of
// additions is fixed by the code, not by the optimiser.
float portable_dot_f32(const float* a, const float* b, std::size_t n) {
  float s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float portable_dot_bf16(const uint16_t* w, const float* x, std::size_t n) {
  float s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (std::size_t j = 0; j < 8; ++j) s[j] += bf16_to_f32(w[i + j]) * x[i + j];
  float sum = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) sum += bf16_to_f32(w[i]) * x[i];
  return sum;
}

void portable_scale_add(float* y, float a, const float* x, float b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = a * y[i] + b * x[i];
}

void portable_matvec_rows(float* y, const uint16_t* w, const float* x, const float* bias, std::size_t k,
                          std::size_t row_begin, std::size_t row_end) {
  for (std::size_t r = row_begin; r < row_end; ++r) y[r] = portable_dot_bf16(w + r * k, x, k) + (bias ? bias[r] : 0.0f);
}

void portable_widen(const uint16_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(src[i]);
}

// Attention over a block of consecutive cache positions (rows of kv_heads x head_dim floats);
// query head h reads key head h / group. Scores land as [head][key of the block].
void portable_attention_scores(float* scores, const float* q, const float* k, std::size_t keys, std::size_t heads,
                               std::size_t group, std::size_t head_dim, float scale) {
  const std::size_t stride = heads / group * head_dim;
  for (std::size_t j = 0; j < keys; ++j)
    for (std::size_t h = 0; h < heads; ++h)
      scores[h * keys + j] = portable_dot_f32(q + h * head_dim, k + j * stride + h / group * head_dim, head_dim) * scale;
}

// acc[h] = the sum over the block's keys j of weight[h][j] x value row j of h's key head.
void portable_attention_values(float* acc, const float* weight, const float* v, std::size_t keys, std::size_t heads,
                               std::size_t group, std::size_t head_dim) {
  const std::size_t stride = heads / group * head_dim;
  for (std::size_t h = 0; h < heads; ++h) {
    float* a = acc + h * head_dim;
    for (std::size_t d = 0; d < head_dim; ++d) a[d] = 0.0f;
    for (std::size_t j = 0; j < keys; ++j) {
      const float* vj = v + j * stride + h / group * head_dim;
      const float w = weight[h * keys + j];
      for (std::size_t d = 0; d < head_dim; ++d) a[d] += w * vj[d];
    }
  }
}

// ---- AVX2 and FMA ---------------------------------------------------------------------------
[[gnu::target("avx2,fma")]] inline float avx2_hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 shuf = _mm_movehdup_ps(lo);
  __m128 sums = _mm_add_ps(lo, shuf);
  shuf = _mm_movehl_ps(shuf, sums);
  sums = _mm_add_ss(sums, shuf);
  return _mm_cvtss_f32(sums);
}

[[gnu::target("avx2,fma")]] inline __m256 avx2_load_bf16x8(const uint16_t* p) {
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16));
}

[[gnu::target("avx2,fma")]] float avx2_dot_f32(const float* a, const float* b, std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  float sum = avx2_hsum(_mm256_add_ps(acc0, acc1));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Four accumulators over blocks of 32 values (one cache line) keep four loads in flight.
[[gnu::target("avx2,fma")]] float avx2_dot_bf16(const uint16_t* w, const float* x, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    prefetch_ahead(w + i);
    a0 = _mm256_fmadd_ps(avx2_load_bf16x8(w + i), _mm256_loadu_ps(x + i), a0);
    a1 = _mm256_fmadd_ps(avx2_load_bf16x8(w + i + 8), _mm256_loadu_ps(x + i + 8), a1);
    a2 = _mm256_fmadd_ps(avx2_load_bf16x8(w + i + 16), _mm256_loadu_ps(x + i + 16), a2);
    a3 = _mm256_fmadd_ps(avx2_load_bf16x8(w + i + 24), _mm256_loadu_ps(x + i + 24), a3);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(avx2_load_bf16x8(w + i), _mm256_loadu_ps(x + i), a0);
  float sum = avx2_hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  for (; i < n; ++i) sum += bf16_to_f32(w[i]) * x[i];
  return sum;
}

[[gnu::target("avx2,fma")]] void avx2_scale_add(float* y, float a, const float* x, float b, std::size_t n) {
  const __m256 va = _mm256_set1_ps(a), vb = _mm256_set1_ps(b);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vb, _mm256_mul_ps(_mm256_loadu_ps(y + i), va)));
  for (; i < n; ++i) y[i] = a * y[i] + b * x[i];
}

[[gnu::target("avx2,fma")]] void avx2_matvec_rows(float* y, const uint16_t* w, const float* x, const float* bias,
                                                  std::size_t k, std::size_t row_begin, std::size_t row_end) {
  for (std::size_t r = row_begin; r < row_end; ++r) y[r] = avx2_dot_bf16(w + r * k, x, k) + (bias ? bias[r] : 0.0f);
}

[[gnu::target("avx2,fma")]] void avx2_widen(const uint16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, avx2_load_bf16x8(src + i));
  for (; i < n; ++i) dst[i] = bf16_to_f32(src[i]);
}

// `R` key rows (1 or 2) against `G` query heads (1 or 2) that share their key head: each load of
// a key or query serves two products. Every score sums in the order of avx2_dot_f32, so how keys
// and heads are paired does not change it.
template <int R, int G>
[[gnu::target("avx2,fma")]] inline void avx2_scores_tile(float* out, std::size_t keys, const float* q, const float* k,
                                                         std::size_t stride, std::size_t head_dim, float scale) {
  __m256 a[R][G][2];
#pragma GCC unroll 2
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) a[r][g][0] = a[r][g][1] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= head_dim; i += 16) {
    __m256 q0[G], q1[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      q0[g] = _mm256_loadu_ps(q + g * head_dim + i);
      q1[g] = _mm256_loadu_ps(q + g * head_dim + i + 8);
    }
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      prefetch_ahead(k + r * stride + i, kAttentionPrefetchBytes);
      const __m256 k0 = _mm256_loadu_ps(k + r * stride + i), k1 = _mm256_loadu_ps(k + r * stride + i + 8);
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) {
        a[r][g][0] = _mm256_fmadd_ps(q0[g], k0, a[r][g][0]);
        a[r][g][1] = _mm256_fmadd_ps(q1[g], k1, a[r][g][1]);
      }
    }
  }
  for (; i + 8 <= head_dim; i += 8)
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const __m256 k0 = _mm256_loadu_ps(k + r * stride + i);
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) a[r][g][0] = _mm256_fmadd_ps(_mm256_loadu_ps(q + g * head_dim + i), k0, a[r][g][0]);
    }
#pragma GCC unroll 2
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
      float sum = avx2_hsum(_mm256_add_ps(a[r][g][0], a[r][g][1]));
      for (std::size_t t = i; t < head_dim; ++t) sum += q[g * head_dim + t] * k[r * stride + t];
      out[g * keys + r] = sum * scale;
    }
}

template <int R>
[[gnu::target("avx2,fma")]] inline void avx2_scores_of_rows(float* scores, const float* q, const float* kj,
                                                            std::size_t keys, std::size_t heads, std::size_t group,
                                                            std::size_t head_dim, std::size_t stride, float scale) {
  for (std::size_t h = 0; h < heads;) {
    const float* kh = kj + h / group * head_dim;
    if (h + 1 < heads && (h + 1) / group == h / group) {
      avx2_scores_tile<R, 2>(scores + h * keys, keys, q + h * head_dim, kh, stride, head_dim, scale);
      h += 2;
    } else {
      avx2_scores_tile<R, 1>(scores + h * keys, keys, q + h * head_dim, kh, stride, head_dim, scale);
      h += 1;
    }
  }
}

[[gnu::target("avx2,fma")]] void avx2_attention_scores(float* scores, const float* q, const float* k, std::size_t keys,
                                                       std::size_t heads, std::size_t group, std::size_t head_dim,
                                                       float scale) {
  const std::size_t stride = heads / group * head_dim;
  // Key rows in memory order, two at a time, so the block is read as one forward stream.
  std::size_t j = 0;
  for (; j + 2 <= keys; j += 2)
    avx2_scores_of_rows<2>(scores + j, q, k + j * stride, keys, heads, group, head_dim, stride, scale);
  if (j < keys) avx2_scores_of_rows<1>(scores + j, q, k + j * stride, keys, heads, group, head_dim, stride, scale);
}

// `R` value rows from j0 (R at most 4) weighted into acc for `G` query heads (1 or 2) that share
// the key head whose rows start at vh, stride apart: the R x G weights stay in registers.
template <int R, int G>
[[gnu::target("avx2,fma")]] inline void avx2_values_rows(float* acc, const float* weight, std::size_t keys,
                                                         std::size_t j0, const float* vh, std::size_t stride,
                                                         std::size_t head_dim) {
  __m256 w[R][G];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) w[r][g] = _mm256_set1_ps(weight[g * keys + j0 + r]);
  std::size_t d = 0;
  for (; d + 8 <= head_dim; d += 8) {
    __m256 a[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) a[g] = _mm256_loadu_ps(acc + g * head_dim + d);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      if (d % 16 == 0) prefetch_ahead(vh + (j0 + r) * stride + d, kAttentionPrefetchBytes);
      const __m256 v = _mm256_loadu_ps(vh + (j0 + r) * stride + d);
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) a[g] = _mm256_fmadd_ps(w[r][g], v, a[g]);
    }
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(acc + g * head_dim + d, a[g]);
  }
  for (; d < head_dim; ++d)
    for (int g = 0; g < G; ++g)
      for (int r = 0; r < R; ++r) acc[g * head_dim + d] += weight[g * keys + j0 + r] * vh[(j0 + r) * stride + d];
}

template <int R>
[[gnu::target("avx2,fma")]] inline void avx2_values_of_rows(float* acc, const float* weight, const float* v,
                                                            std::size_t keys, std::size_t j0, std::size_t heads,
                                                            std::size_t group, std::size_t head_dim,
                                                            std::size_t stride) {
  for (std::size_t h = 0; h < heads;) {
    const float* vh = v + h / group * head_dim;
    if (h + 1 < heads && (h + 1) / group == h / group) {
      avx2_values_rows<R, 2>(acc + h * head_dim, weight + h * keys, keys, j0, vh, stride, head_dim);
      h += 2;
    } else {
      avx2_values_rows<R, 1>(acc + h * head_dim, weight + h * keys, keys, j0, vh, stride, head_dim);
      h += 1;
    }
  }
}

// Four rows at a time in memory order, every head of those rows before the next ones, so the
// block is read as one forward stream (a column down the block would miss every time: rows 4 KiB
// apart share one L1 set); the accumulators (heads x head_dim) stay in L1. Each value gets its
// keys added one after the other, in key order.
[[gnu::target("avx2,fma")]] void avx2_attention_values(float* acc, const float* weight, const float* v,
                                                       std::size_t keys, std::size_t heads, std::size_t group,
                                                       std::size_t head_dim) {
  const std::size_t stride = heads / group * head_dim;
  for (std::size_t i = 0; i < heads * head_dim; ++i) acc[i] = 0.0f;
  std::size_t j = 0;
  for (; j + 4 <= keys; j += 4) avx2_values_of_rows<4>(acc, weight, v, keys, j, heads, group, head_dim, stride);
  for (; j < keys; ++j) avx2_values_of_rows<1>(acc, weight, v, keys, j, heads, group, head_dim, stride);
}

// ---- AVX-512 --------------------------------------------------------------------------------
// Tails use masked loads (masked-off lanes read nothing, so no fault past the end).
[[gnu::target("avx512f,avx512bw,avx512vl")]] inline __m512 avx512_load_bf16x16(const uint16_t* p) {
  const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] inline __m512 avx512_load_bf16_tail(const uint16_t* p, std::size_t n) {
  const __mmask16 m = static_cast<__mmask16>((1u << n) - 1);
  const __m256i raw = _mm256_maskz_loadu_epi16(m, p);
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16));
}

// The sum of the 16 lanes, added in the same order as _mm512_reduce_add_ps (halves, then
// quarters, ...), whose g++ 12 form, like every intrinsic that narrows a 512-bit register,
// trips -Wuninitialized inside the compiler's own header. Once a row, so the store costs nothing.
[[gnu::target("avx512f,avx512bw,avx512vl")]] inline float avx512_sum(__m512 v) {
  alignas(64) float lane[16];
  _mm512_store_ps(lane, v);
  for (int width = 8; width >= 1; width /= 2) {
    for (int i = 0; i < width; ++i) lane[i] += lane[i + width];
  }
  return lane[0];
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] float avx512_dot_f32(const float* a, const float* b, std::size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
  }
  for (; i + 16 <= n; i += 16) acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), acc1);
  }
  return avx512_sum(_mm512_add_ps(acc0, acc1));
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] float avx512_dot_bf16(const uint16_t* w, const float* x, std::size_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    prefetch_ahead(w + i);
    prefetch_ahead(w + i + 32);
    a0 = _mm512_fmadd_ps(avx512_load_bf16x16(w + i), _mm512_loadu_ps(x + i), a0);
    a1 = _mm512_fmadd_ps(avx512_load_bf16x16(w + i + 16), _mm512_loadu_ps(x + i + 16), a1);
    a2 = _mm512_fmadd_ps(avx512_load_bf16x16(w + i + 32), _mm512_loadu_ps(x + i + 32), a2);
    a3 = _mm512_fmadd_ps(avx512_load_bf16x16(w + i + 48), _mm512_loadu_ps(x + i + 48), a3);
  }
  for (; i + 16 <= n; i += 16) a0 = _mm512_fmadd_ps(avx512_load_bf16x16(w + i), _mm512_loadu_ps(x + i), a0);
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    a1 = _mm512_fmadd_ps(avx512_load_bf16_tail(w + i, n - i), _mm512_maskz_loadu_ps(m, x + i), a1);
  }
  return avx512_sum(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] void avx512_scale_add(float* y, float a, const float* x, float b,
                                                                   std::size_t n) {
  const __m512 va = _mm512_set1_ps(a), vb = _mm512_set1_ps(b);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(y + i, _mm512_fmadd_ps(_mm512_loadu_ps(x + i), vb, _mm512_mul_ps(_mm512_loadu_ps(y + i), va)));
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(y + i, m,
                          _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, x + i), vb,
                                          _mm512_mul_ps(_mm512_maskz_loadu_ps(m, y + i), va)));
  }
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] void avx512_matvec_rows(float* y, const uint16_t* w, const float* x,
                                                                     const float* bias, std::size_t k,
                                                                     std::size_t row_begin, std::size_t row_end) {
  for (std::size_t r = row_begin; r < row_end; ++r) y[r] = avx512_dot_bf16(w + r * k, x, k) + (bias ? bias[r] : 0.0f);
}

[[gnu::target("avx512f,avx512bw,avx512vl")]] void avx512_widen(const uint16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, avx512_load_bf16x16(src + i));
  if (i < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(dst + i, m, avx512_load_bf16_tail(src + i, n - i));
  }
}

// ---- dispatch -------------------------------------------------------------------------------
struct VectorKernels {
  float (*dot_f32)(const float*, const float*, std::size_t);
  float (*dot_bf16)(const uint16_t*, const float*, std::size_t);
  void (*scale_add)(float*, float, const float*, float, std::size_t);
  void (*matvec_rows)(float*, const uint16_t*, const float*, const float*, std::size_t, std::size_t, std::size_t);
  void (*widen)(const uint16_t*, float*, std::size_t);
  void (*attention_scores)(float*, const float*, const float*, std::size_t, std::size_t, std::size_t, std::size_t, float);
  void (*attention_values)(float*, const float*, const float*, std::size_t, std::size_t, std::size_t, std::size_t);
};

constexpr VectorKernels kPortableKernels{portable_dot_f32,           portable_dot_bf16,   portable_scale_add,
                                         portable_matvec_rows,       portable_widen,      portable_attention_scores,
                                         portable_attention_values};
constexpr VectorKernels kAvx2Kernels{avx2_dot_f32,     avx2_dot_bf16,          avx2_scale_add,        avx2_matvec_rows,
                                     avx2_widen,       avx2_attention_scores,  avx2_attention_values};
// Attention's blocks are short loops over L1-resident rows: the AVX2 forms serve here too (every
// AVX-512 processor has AVX2 and FMA).
constexpr VectorKernels kAvx512Kernels{avx512_dot_f32,   avx512_dot_bf16,        avx512_scale_add,      avx512_matvec_rows,
                                       avx512_widen,     avx2_attention_scores,  avx2_attention_values};

const VectorKernels* kernels_for(SimdLevel level) {
  switch (level) {
    case SimdLevel::kAvx512:
      return &kAvx512Kernels;
    case SimdLevel::kAvx2:
      return &kAvx2Kernels;
    case SimdLevel::kPortable:
      break;
  }
  return &kPortableKernels;
}

// Set before any job is posted (first use, or set_simd_level between jobs), read by every pool
// thread; relaxed loads suffice because posting a job orders the store before the workers run.
std::atomic<const VectorKernels*>& active_slot() {
  static std::atomic<const VectorKernels*> slot{kernels_for(simd_supported())};
  return slot;
}

const VectorKernels& active_kernels() { return *active_slot().load(std::memory_order_relaxed); }

}  // namespace

SimdLevel simd_supported() {
  // __builtin_cpu_supports also checks that the operating system saves the wider registers.
  static const SimdLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
      return SimdLevel::kAvx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::kAvx2;
    return SimdLevel::kPortable;
  }();
  return level;
}

SimdLevel simd_level() {
  const VectorKernels* k = active_slot().load(std::memory_order_relaxed);
  if (k == &kAvx512Kernels) return SimdLevel::kAvx512;
  if (k == &kAvx2Kernels) return SimdLevel::kAvx2;
  return SimdLevel::kPortable;
}

bool set_simd_level(SimdLevel level) {
  if (static_cast<int>(level) > static_cast<int>(simd_supported())) return false;
  active_slot().store(kernels_for(level), std::memory_order_relaxed);
  return true;
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::kAvx512:
      return "avx512";
    case SimdLevel::kAvx2:
      return "avx2";
    case SimdLevel::kPortable:
      break;
  }
  return "portable";
}

float dot_f32(const float* a, const float* b, std::size_t n) { return active_kernels().dot_f32(a, b, n); }

float dot_bf16(const uint16_t* w, const float* x, std::size_t n) { return active_kernels().dot_bf16(w, x, n); }

void scale_add_f32(float* y, float a, const float* x, float b, std::size_t n) {
  active_kernels().scale_add(y, a, x, b, n);
}

void bf16_matvec_rows(float* y, const uint16_t* w, const float* x, const float* bias, std::size_t k,
                      std::size_t row_begin, std::size_t row_end) {
  active_kernels().matvec_rows(y, w, x, bias, k, row_begin, row_end);
}

ArgmaxResult bf16_row_argmax(const uint16_t* w, const float* x, std::size_t k, std::size_t row_begin,
                             std::size_t row_end) {
  const VectorKernels& kern = active_kernels();
  ArgmaxResult best{row_begin, -1e30f};
  float scores[kArgmaxBlock];
  for (std::size_t b = row_begin; b < row_end; b += kArgmaxBlock) {
    const std::size_t e = std::min(row_end, b + kArgmaxBlock);
    kern.matvec_rows(scores, w + b * k, x, nullptr, k, 0, e - b);
    for (std::size_t r = b; r < e; ++r)
      if (scores[r - b] > best.score) best = {r, scores[r - b]};
  }
  return best;
}

void bf16_to_f32_array(const uint16_t* src, float* dst, std::size_t n) { active_kernels().widen(src, dst, n); }

void attention_scores(float* scores, const float* q, const float* k, std::size_t keys, std::size_t heads,
                      std::size_t group, std::size_t head_dim, float scale) {
  active_kernels().attention_scores(scores, q, k, keys, heads, group, head_dim, scale);
}

void attention_values(float* acc, const float* weight, const float* v, std::size_t keys, std::size_t heads,
                      std::size_t group, std::size_t head_dim) {
  active_kernels().attention_values(acc, weight, v, keys, heads, group, head_dim);
}

}  // namespace glimmerbox::sonaduct
