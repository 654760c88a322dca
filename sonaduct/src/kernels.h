#pragma once
// The numeric layer of the engine. Matrices are row-major F32 unless named BF16; weights of a
// linear layer are laid out [outputs][inputs]. Products of several rows go through OpenBLAS's
// sgemm; single rows (one decoded token) stay in BF16 and run on the worker pool, since that
// path is bound by memory bandwidth. Not thread-safe: the engine's process-wide lock keeps one
// caller at a time (the widening scratch buffer and the cache are shared).

#include <cstddef>
#include <cstdint>

namespace glimmerbox::sonaduct {

// ---- instruction sets ----------------------------------------------------------------------
// The vector kernels below exist for AVX-512, for AVX2 with FMA and in plain C++
// (kernels_simd.cpp); the best level the processor supports is used unless set.
enum class SimdLevel : int { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };
SimdLevel simd_supported();
SimdLevel simd_level();
// False (level unchanged) for a level the processor lacks. Not while a pool job runs.
bool set_simd_level(SimdLevel level);
const char* simd_level_name(SimdLevel level);

// ---- vector kernels (kernels_simd.cpp) -----------------------------------------------------
float dot_f32(const float* a, const float* b, std::size_t n);
float dot_bf16(const uint16_t* w, const float* x, std::size_t n);
// y[i] = a * y[i] + b * x[i].
void scale_add_f32(float* y, float a, const float* x, float b, std::size_t n);
// y[i] = (bias ? bias[i] : 0) + W[i] . x for rows [row_begin, row_end) of a BF16 matrix of k
// columns; y is indexed by row.
void bf16_matvec_rows(float* y, const uint16_t* w, const float* x, const float* bias, std::size_t k,
                      std::size_t row_begin, std::size_t row_end);
// The row of [row_begin, row_end) with the largest dot product with x; ties go to the lowest
// row. An empty range gives {row_begin, -1e30}.
struct ArgmaxResult {
  std::size_t index;
  float score;
};
ArgmaxResult bf16_row_argmax(const uint16_t* w, const float* x, std::size_t k, std::size_t row_begin,
                             std::size_t row_end);
void bf16_to_f32_array(const uint16_t* src, float* dst, std::size_t n);
// One query row of `heads` heads against `keys` consecutive cache rows of (heads / group) x
// head_dim floats; query head h reads key head h / group. scores[h * keys + j] = scale x q_h . k_j.
void attention_scores(float* scores, const float* q, const float* k, std::size_t keys, std::size_t heads,
                      std::size_t group, std::size_t head_dim, float scale);
// acc[h * head_dim + d] = the sum over j of weight[h * keys + j] x v_j[h / group][d].
void attention_values(float* acc, const float* weight, const float* v, std::size_t keys, std::size_t heads,
                      std::size_t group, std::size_t head_dim);

// ---- pool-parallel BF16 products -----------------------------------------------------------
// y = W x for one row, output rows split across the pool.
void bf16_matvec(float* y, const uint16_t* w, const float* x, const float* bias, std::size_t n, std::size_t k);
// The three products of one token's queries, keys and values as one job over their rows.
void qkv_bf16(float* q, float* k, float* v, const uint16_t* wq, const uint16_t* wk, const uint16_t* wv,
              const float* x, std::size_t nq, std::size_t nkv, std::size_t width);
// The feed-forward input of one row: gate_up (2 x half values) = W x over the fused gate/up
// matrix (gate row j at 2j, up row j at 2j + 1), and out[j] = silu(gate_up[2j]) x gate_up[2j + 1],
// each thread finishing the units whose rows it computed, so no second pass waits on the first.
void gate_up_swiglu_bf16(float* out, float* gate_up, const uint16_t* w, const float* x, std::size_t half,
                         std::size_t k);
// Greedy choice over all n rows of a BF16 matrix; the lowest index wins ties whatever the
// thread count.
std::size_t argmax_bf16(const uint16_t* w, const float* x, std::size_t n, std::size_t k);

// ---- widened weights -----------------------------------------------------------------------
// An F32 view of a BF16 matrix of n values: a cached copy (QWEN_BF16_CACHE_MB, read once) or
// the shared scratch buffer, valid until the next call. Null when memory runs out.
const float* bf16_widen_weights(const uint16_t* w, std::size_t n);
// Drops cached copies whose source lies in [begin, end): a model being freed must not leave
// copies a later model at the same address would be handed.
void bf16_cache_forget(const void* begin, const void* end);
// Cache limit and bytes in use. Tests set the limit instead of QWEN_BF16_CACHE_MB, which is read
// once per process; setting it drops every cached copy.
std::size_t bf16_cache_limit_bytes();
std::size_t bf16_cache_used_bytes();
void bf16_cache_set_limit(std::size_t bytes);

// ---- matrix products -----------------------------------------------------------------------
// y[m][n] = x[m][k] W[n][k]^T (+ bias[n]).
void linear(float* y, const float* x, const float* w, const float* bias, std::size_t m, std::size_t k,
            std::size_t n);
// The same with BF16 weights; false when no F32 view could be made (y untouched).
bool linear_bf16(float* y, const float* x, const uint16_t* w, std::size_t m, std::size_t k, std::size_t n);
// 2-D convolution of cin channels of h x w with cout kernels of kh x kw, stride s, zero border
// p; out is cout x h_out x w_out. Returns false when the im2col buffer cannot be allocated.
bool conv2d(float* out, const float* in, const float* weight, const float* bias, int cin, int h, int w,
            int cout, int kh, int kw, int stride, int pad);

// ---- row kernels ---------------------------------------------------------------------------
void layer_norm(float* y, const float* x, const float* weight, const float* bias, std::size_t rows,
                std::size_t width, float eps);
void rms_norm(float* y, const float* x, const float* weight, std::size_t rows, std::size_t width, float eps);
// RMS norm of each head slice of each row, in place, with one head-sized weight.
void rms_norm_per_head(float* x, const float* weight, std::size_t rows, std::size_t heads, std::size_t head_dim,
                       float eps);
void gelu(float* x, std::size_t n);
// out[r][j] = silu(in[r][2j]) * in[r][2j + 1], j < half.
void swiglu(float* out, const float* in, std::size_t rows, std::size_t half);
// Rotate-half rotary positions on rows x heads x head_dim, in place; cos/sin hold one row of
// head_dim values per input row.
void apply_rope(float* x, const float* cos, const float* sin, std::size_t rows, std::size_t heads,
                std::size_t head_dim);
// positions x d sinusoids: sines in the first half, cosines in the second, base 10000.
void sinusoidal_positions(float* out, std::size_t positions, std::size_t d);
void add_inplace(float* y, const float* x, std::size_t n);

// ---- attention (online softmax) ------------------------------------------------------------
// q, k, v, out: tokens x heads x head_dim; each query sees every key of its window
// [w * window, min(tokens, (w + 1) * window)).
void windowed_attention(float* out, const float* q, const float* k, const float* v, std::size_t tokens,
                        std::size_t heads, std::size_t head_dim, std::size_t window, float scale);
// q, out: n_q x heads x head_dim; caches: positions x kv_heads x head_dim. Query i sits at
// position offset + i and sees keys 0 .. min(n_keys, offset + i + 1) - 1.
void causal_attention(float* out, const float* q, const float* k_cache, const float* v_cache, std::size_t n_q,
                      std::size_t n_keys, std::size_t heads, std::size_t kv_heads, std::size_t head_dim,
                      std::size_t offset, float scale);

}  // namespace glimmerbox::sonaduct
