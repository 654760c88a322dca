#include "kernels.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "thread_pool.h"
#include "verbosity.h"

namespace glimmerbox::sonaduct {
namespace {

// Widened copies of BF16 matrices, keyed by source address and length. Entries stay until
// bf16_cache_forget drops them (when the model owning the source is freed).
struct Bf16Cache {
  bool limit_read = false;
  std::size_t limit = 0;
  std::size_t used = 0;
  struct Entry {
    const uint16_t* src;
    std::size_t n;
    std::vector<float> copy;
  };
  std::vector<Entry> entries;
  std::vector<float> scratch;
};

Bf16Cache& cache() {
  static Bf16Cache c;
  return c;
}

void read_cache_limit(Bf16Cache& c) {
  if (c.limit_read) return;
  c.limit_read = true;
  const char* text = std::getenv("QWEN_BF16_CACHE_MB");
  if (text != nullptr && *text >= '0' && *text <= '9') {
    const unsigned long long mb = std::strtoull(text, nullptr, 10);
    c.limit = mb > (SIZE_MAX >> 20) ? SIZE_MAX : static_cast<std::size_t>(mb) << 20;
  }
  if (verbosity() >= 2) std::fprintf(stderr, "BF16 cache: limit=%llu MB\n", static_cast<unsigned long long>(c.limit >> 20));
}

struct MatvecJob {
  float* y;
  const uint16_t* w;
  const float* x;
  const float* bias;
  std::size_t n, k;
};

}  // namespace

void bf16_matvec(float* y, const uint16_t* w, const float* x, const float* bias, std::size_t n, std::size_t k) {
  if (pool_threads() <= 1) {
    bf16_matvec_rows(y, w, x, bias, k, 0, n);
    return;
  }
  pool_for(n, [&](std::size_t b, std::size_t e) { bf16_matvec_rows(y, w, x, bias, k, b, e); });
}

void qkv_bf16(float* q, float* k, float* v, const uint16_t* wq, const uint16_t* wk, const uint16_t* wv,
              const float* x, std::size_t nq, std::size_t nkv, std::size_t width) {
  if (pool_threads() <= 1) {
    bf16_matvec_rows(q, wq, x, nullptr, width, 0, nq);
    bf16_matvec_rows(k, wk, x, nullptr, width, 0, nkv);
    bf16_matvec_rows(v, wv, x, nullptr, width, 0, nkv);
    return;
  }
  // One range over the concatenated rows q | k | v, each thread taking a contiguous piece.
  pool_for(nq + 2 * nkv, [&](std::size_t b, std::size_t e) {
    auto part = [&](float* y, const uint16_t* w, std::size_t lo, std::size_t hi) {
      const std::size_t s = std::max(b, lo), t = std::min(e, hi);
      if (s < t) bf16_matvec_rows(y - lo, w - lo * width, x, nullptr, width, s, t);
    };
    part(q, wq, 0, nq);
    part(k, wk, nq, nq + nkv);
    part(v, wv, nq + nkv, nq + 2 * nkv);
  });
}

void gate_up_swiglu_bf16(float* out, float* gate_up, const uint16_t* w, const float* x, std::size_t half,
                         std::size_t k) {
  auto run = [&](std::size_t b, std::size_t e) {
    bf16_matvec_rows(gate_up, w, x, nullptr, k, 2 * b, 2 * e);
    swiglu(out + b, gate_up + 2 * b, 1, e - b);
  };
  if (pool_threads() <= 1)
    run(0, half);
  else
    pool_for(half, run);
}

std::size_t argmax_bf16(const uint16_t* w, const float* x, std::size_t n, std::size_t k) {
  const int threads = pool_threads();
  if (threads <= 1) return bf16_row_argmax(w, x, k, 0, n).index;
  const int chunks = threads * kChunksPerThread;
  struct Arg {
    const uint16_t* w;
    const float* x;
    std::size_t n, k;
    ArgmaxResult best[kMaxPoolChunks];
  } arg{w, x, n, k, {}};
  pool_run(
      [](int c, int count, void* p) {
        auto* a = static_cast<Arg*>(p);
        const ItemRange r = split_items(a->n, c, count);
        a->best[c] = r.begin < r.end ? bf16_row_argmax(a->w, a->x, a->k, r.begin, r.end) : ArgmaxResult{0, -1e30f};
      },
      &arg, chunks);
  // Chunks hold ascending row ranges: a later one wins only when strictly better.
  ArgmaxResult best = arg.best[0];
  for (int c = 1; c < chunks; ++c)
    if (arg.best[c].score > best.score) best = arg.best[c];
  return best.index;
}

const float* bf16_widen_weights(const uint16_t* w, std::size_t n) {
  Bf16Cache& c = cache();
  read_cache_limit(c);
  for (const auto& e : c.entries)
    if (e.src == w && e.n == n) return e.copy.data();
  try {
    if (c.limit > 0 && n <= c.limit / 4 && c.used + n * 4 <= c.limit) {
      std::vector<float> copy(n);
      bf16_to_f32_array(w, copy.data(), n);
      c.entries.push_back({w, n, std::move(copy)});
      c.used += n * 4;
      return c.entries.back().copy.data();
    }
    if (c.scratch.size() < n) {
      c.scratch.clear();
      c.scratch.shrink_to_fit();
      c.scratch.resize(n);
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  bf16_to_f32_array(w, c.scratch.data(), n);
  return c.scratch.data();
}

void bf16_cache_forget(const void* begin, const void* end) {
  Bf16Cache& c = cache();
  std::erase_if(c.entries, [&](const Bf16Cache::Entry& e) {
    const void* p = e.src;
    const bool inside = std::less_equal<const void*>()(begin, p) && std::less<const void*>()(p, end);
    if (inside) c.used -= e.n * 4;
    return inside;
  });
}

std::size_t bf16_cache_limit_bytes() {
  read_cache_limit(cache());
  return cache().limit;
}
std::size_t bf16_cache_used_bytes() { return cache().used; }

void bf16_cache_set_limit(std::size_t bytes) {
  Bf16Cache& c = cache();
  c.limit_read = true;
  c.limit = bytes;
  c.entries.clear();
  c.used = 0;
}

void linear(float* y, const float* x, const float* w, const float* bias, std::size_t m, std::size_t k,
            std::size_t n) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
              static_cast<int>(k), 1.0f, x, static_cast<int>(k), w, static_cast<int>(k), 0.0f, y,
              static_cast<int>(n));
  if (bias != nullptr)
    for (std::size_t r = 0; r < m; ++r) add_inplace(y + r * n, bias, n);
}

bool linear_bf16(float* y, const float* x, const uint16_t* w, std::size_t m, std::size_t k, std::size_t n) {
  if (m == 1) {
    bf16_matvec(y, w, x, nullptr, n, k);
    return true;
  }
  const float* wf = bf16_widen_weights(w, n * k);
  if (wf == nullptr) return false;
  linear(y, x, wf, nullptr, m, k, n);
  return true;
}

bool conv2d(float* out, const float* in, const float* weight, const float* bias, int cin, int h, int w,
            int cout, int kh, int kw, int stride, int pad) {
  const int h_out = (h + 2 * pad - kh) / stride + 1;
  const int w_out = (w + 2 * pad - kw) / stride + 1;
  const std::size_t cols = static_cast<std::size_t>(h_out) * static_cast<std::size_t>(w_out);
  const std::size_t rows = static_cast<std::size_t>(cin) * kh * kw;
  std::vector<float> im2col;
  try {
    im2col.resize(rows * cols);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int c = 0; c < cin; ++c)
    for (int i = 0; i < kh; ++i)
      for (int j = 0; j < kw; ++j) {
        float* row = im2col.data() + ((static_cast<std::size_t>(c) * kh + i) * kw + j) * cols;
        for (int y = 0; y < h_out; ++y) {
          const int iy = stride * y + i - pad;
          for (int x = 0; x < w_out; ++x) {
            const int ix = stride * x + j - pad;
            row[static_cast<std::size_t>(y) * w_out + x] =
                (iy >= 0 && iy < h && ix >= 0 && ix < w)
                    ? in[(static_cast<std::size_t>(c) * h + iy) * w + ix]
                    : 0.0f;
          }
        }
      }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, cout, static_cast<int>(cols), static_cast<int>(rows),
              1.0f, weight, static_cast<int>(rows), im2col.data(), static_cast<int>(cols), 0.0f, out,
              static_cast<int>(cols));
  if (bias != nullptr)
    for (int c = 0; c < cout; ++c) {
      float* o = out + static_cast<std::size_t>(c) * cols;
      for (std::size_t i = 0; i < cols; ++i) o[i] += bias[c];
    }
  return true;
}

void layer_norm(float* y, const float* x, const float* weight, const float* bias, std::size_t rows,
                std::size_t width, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * width;
    float* yr = y + r * width;
    float mean = 0.0f;
    for (std::size_t i = 0; i < width; ++i) mean += xr[i];
    mean /= static_cast<float>(width);
    float var = 0.0f;
    for (std::size_t i = 0; i < width; ++i) var += (xr[i] - mean) * (xr[i] - mean);
    var /= static_cast<float>(width);
    const float inv = 1.0f / std::sqrt(var + eps);
    for (std::size_t i = 0; i < width; ++i) yr[i] = (xr[i] - mean) * inv * weight[i] + (bias ? bias[i] : 0.0f);
  }
}

void rms_norm(float* y, const float* x, const float* weight, std::size_t rows, std::size_t width, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * width;
    float* yr = y + r * width;
    const float ms = dot_f32(xr, xr, width) / static_cast<float>(width);
    const float inv = 1.0f / std::sqrt(ms + eps);
    for (std::size_t i = 0; i < width; ++i) yr[i] = xr[i] * inv * weight[i];
  }
}

void rms_norm_per_head(float* x, const float* weight, std::size_t rows, std::size_t heads, std::size_t head_dim,
                       float eps) {
  rms_norm(x, x, weight, rows * heads, head_dim, eps);
}

void gelu(float* x, std::size_t n) {
  auto run = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float v = x[i];
      x[i] = 0.5f * v * (1.0f + std::tanh(0.7978846f * (v + 0.044715f * v * v * v)));
    }
  };
  // The encoder's activations run to millions of values, each a tanh: worth the pool.
  if (pool_threads() >= 2 && n >= 65536)
    pool_for(n, run);
  else
    run(0, n);
}

void swiglu(float* out, const float* in, std::size_t rows, std::size_t half) {
  auto run = [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      const float* g = in + r * 2 * half;
      float* o = out + r * half;
      for (std::size_t j = 0; j < half; ++j) {
        const float z = g[2 * j];
        o[j] = z / (1.0f + std::exp(-z)) * g[2 * j + 1];
      }
    }
  };
  if (pool_threads() >= 2 && rows >= 2 && half >= 256)
    pool_for(rows, run);
  else
    run(0, rows);
}

void apply_rope(float* x, const float* cos, const float* sin, std::size_t rows, std::size_t heads,
                std::size_t head_dim) {
  const std::size_t half = head_dim / 2;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* c = cos + r * head_dim;
    const float* s = sin + r * head_dim;
    for (std::size_t h = 0; h < heads; ++h) {
      float* v = x + (r * heads + h) * head_dim;
      for (std::size_t l = 0; l < half; ++l) {
        const float a = v[l], b = v[l + half];
        v[l] = a * c[l] - b * s[l];
        v[l + half] = b * c[l + half] + a * s[l + half];
      }
    }
  }
}

void sinusoidal_positions(float* out, std::size_t positions, std::size_t d) {
  const std::size_t half = d / 2;
  const double step = std::log(10000.0) / static_cast<double>(half - 1);
  for (std::size_t p = 0; p < positions; ++p)
    for (std::size_t j = 0; j < half; ++j) {
      const double angle = static_cast<double>(p) * std::exp(-static_cast<double>(j) * step);
      out[p * d + j] = static_cast<float>(std::sin(angle));
      out[p * d + half + j] = static_cast<float>(std::cos(angle));
    }
}

void add_inplace(float* y, const float* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
}

namespace {

// Keys ahead of the one being scored whose rows are prefetched: consecutive keys of a head lie
// a whole position (all heads) apart, a stride the hardware prefetcher does not follow.
constexpr std::size_t kAttendPrefetchKeys = 4;

void prefetch_row(const float* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) __builtin_prefetch(p + i);
}

// `group` queries (one after the other, head_dim apart) against the same keys [0, n_keys)
// spaced `stride` floats apart, online softmax. Each key and value row is read once for the
// whole group (the query heads that share a key head); every query's arithmetic is that of it
// alone, in the same order.
constexpr std::size_t kMaxGroup = 16;

void attend(float* out, const float* q, const float* k, const float* v, std::size_t n_keys, std::size_t stride,
            std::size_t head_dim, float scale, std::size_t group = 1) {
  float max[kMaxGroup], sum[kMaxGroup];
  for (std::size_t g = 0; g < group; ++g) max[g] = -1e30f, sum[g] = 0.0f;
  std::fill(out, out + group * head_dim, 0.0f);
  for (std::size_t j = 0; j < n_keys; ++j) {
    if (j + kAttendPrefetchKeys < n_keys) {
      prefetch_row(k + (j + kAttendPrefetchKeys) * stride, head_dim);
      prefetch_row(v + (j + kAttendPrefetchKeys) * stride, head_dim);
    }
    const float* kj = k + j * stride;
    const float* vj = v + j * stride;
    for (std::size_t g = 0; g < group; ++g) {
      float* o = out + g * head_dim;
      const float score = dot_f32(q + g * head_dim, kj, head_dim) * scale;
      if (score > max[g]) {
        const float c = std::exp(max[g] - score);
        scale_add_f32(o, c, vj, 1.0f, head_dim);
        sum[g] = sum[g] * c + 1.0f;
        max[g] = score;
      } else {
        const float c = std::exp(score - max[g]);
        scale_add_f32(o, 1.0f, vj, c, head_dim);
        sum[g] += c;
      }
    }
  }
  for (std::size_t g = 0; g < group; ++g)
    if (sum[g] > 0.0f)
      for (std::size_t i = 0; i < head_dim; ++i) out[g * head_dim + i] /= sum[g];
}

}  // namespace

void windowed_attention(float* out, const float* q, const float* k, const float* v, std::size_t tokens,
                        std::size_t heads, std::size_t head_dim, std::size_t window, float scale) {
  const std::size_t stride = heads * head_dim;
  auto run = [&](std::size_t h_begin, std::size_t h_end) {
    for (std::size_t start = 0; start < tokens; start += window) {
      const std::size_t end = std::min(tokens, start + window);
      for (std::size_t h = h_begin; h < h_end; ++h)
        for (std::size_t i = start; i < end; ++i)
          attend(out + i * stride + h * head_dim, q + i * stride + h * head_dim, k + start * stride + h * head_dim,
                 v + start * stride + h * head_dim, end - start, stride, head_dim, scale);
    }
  };
  // Heads are independent: each thread takes a contiguous group of them.
  if (pool_threads() >= 2 && heads >= 2 && tokens >= 2)
    pool_for(heads, run);
  else
    run(0, heads);
}

namespace {

// One query row (a decoding step) against every cached position, for all heads at once. The
// positions are cut into blocks of consecutive keys; each block is one chunk of a pool job and
// leaves, per query head, its own softmax state: the block's largest score, the sum of the
// exponentials relative to it and the weighted sum of its values. The caller folds the blocks
// together in order, rescaling each state to the common maximum (the online softmax, taken a
// block at a time instead of a key at a time).
//
// Why blocks of positions rather than heads: a position holds every key head side by side
// (kv_heads x head_dim floats, 4 KiB in the real model), so a block is one forward stream through
// the cache for each of K and V, which the hardware prefetcher follows, where one head per
// thread reads a short piece of every position. The block size depends on the key count alone,
// never on the thread count, so the result is the same whatever the pool's size.
constexpr std::size_t kDecodeBlockKeys = 64;

struct DecodeAttention {
  float* out;
  const float* q;
  const float* k;
  const float* v;
  std::size_t n_keys, heads, group, head_dim, block;
  float scale;
  // Per block: each query head's max, then each one's sum, then heads x head_dim accumulated
  // values, then the block's scores (heads x block).
  float* state;
  std::size_t state_stride;  // floats per block

  float* block_max(std::size_t b) const { return state + b * state_stride; }
  float* block_sum(std::size_t b) const { return block_max(b) + heads; }
  float* block_acc(std::size_t b) const { return block_sum(b) + heads; }
  float* block_scores(std::size_t b) const { return block_acc(b) + heads * head_dim; }
};

void decode_attention_block(const DecodeAttention& a, std::size_t b) {
  const std::size_t begin = b * a.block, keys = std::min(a.n_keys, begin + a.block) - begin;
  const std::size_t kv_stride = a.heads / a.group * a.head_dim;
  float* scores = a.block_scores(b);
  attention_scores(scores, a.q, a.k + begin * kv_stride, keys, a.heads, a.group, a.head_dim, a.scale);
  for (std::size_t h = 0; h < a.heads; ++h) {
    float* s = scores + h * keys;
    float max = s[0];
    for (std::size_t j = 1; j < keys; ++j) max = std::max(max, s[j]);
    float sum = 0.0f;
    for (std::size_t j = 0; j < keys; ++j) sum += (s[j] = std::exp(s[j] - max));
    a.block_max(b)[h] = max;
    a.block_sum(b)[h] = sum;
  }
  attention_values(a.block_acc(b), scores, a.v + begin * kv_stride, keys, a.heads, a.group, a.head_dim);
}

// Block states of the decoding attention; grown as spans get longer, kept for the process.
std::vector<float>& decode_attention_scratch() {
  static std::vector<float> scratch;
  return scratch;
}

// False when the scratch cannot be had (the caller then takes the key-by-key path).
bool decode_attention(float* out, const float* q, const float* k_cache, const float* v_cache, std::size_t n_keys,
                      std::size_t heads, std::size_t kv_heads, std::size_t head_dim, float scale) {
  const std::size_t block = std::max(kDecodeBlockKeys, (n_keys + kMaxPoolChunks - 1) / kMaxPoolChunks);
  const std::size_t blocks = (n_keys + block - 1) / block;
  const std::size_t stride = heads * (2 + head_dim + block);
  std::vector<float>& scratch = decode_attention_scratch();
  try {
    if (scratch.size() < blocks * stride) scratch.resize(blocks * stride);
  } catch (const std::bad_alloc&) {
    return false;
  }
  DecodeAttention a{out, q, k_cache, v_cache, n_keys, heads, heads / kv_heads, head_dim, block, scale, scratch.data(),
                    stride};
  // Below 128 keys the hand-off to the pool costs more than the work.
  if (pool_threads() >= 2 && blocks >= 2 && n_keys >= 128) {
    pool_run([](int c, int, void* p) { decode_attention_block(*static_cast<DecodeAttention*>(p), static_cast<std::size_t>(c)); },
             &a, static_cast<int>(blocks));
  } else {
    for (std::size_t b = 0; b < blocks; ++b) decode_attention_block(a, b);
  }
  for (std::size_t h = 0; h < heads; ++h) {
    float* o = out + h * head_dim;
    std::fill(o, o + head_dim, 0.0f);
    float max = -1e30f;
    for (std::size_t b = 0; b < blocks; ++b) max = std::max(max, a.block_max(b)[h]);
    float sum = 0.0f;
    for (std::size_t b = 0; b < blocks; ++b) {
      const float c = std::exp(a.block_max(b)[h] - max);
      sum += c * a.block_sum(b)[h];
      scale_add_f32(o, 1.0f, a.block_acc(b) + h * head_dim, c, head_dim);
    }
    if (sum > 0.0f) scale_add_f32(o, 1.0f / sum, o, 0.0f, head_dim);
  }
  return true;
}

}  // namespace

void causal_attention(float* out, const float* q, const float* k_cache, const float* v_cache, std::size_t n_q,
                      std::size_t n_keys, std::size_t heads, std::size_t kv_heads, std::size_t head_dim,
                      std::size_t offset, float scale) {
  if (n_q == 1 && n_keys > 0 && decode_attention(out, q, k_cache, v_cache, std::min(n_keys, offset + 1), heads,
                                                 kv_heads, head_dim, scale))
    return;
  const std::size_t group = heads / kv_heads;
  const std::size_t q_stride = heads * head_dim;
  const std::size_t kv_stride = kv_heads * head_dim;
  // Query heads h of one key head (h / group) lie side by side: they go through the keys
  // together, a piece of at most kMaxGroup heads at a time.
  auto run_heads = [&](std::size_t h_begin, std::size_t h_end) {
    for (std::size_t h = h_begin; h < h_end;) {
      const std::size_t kvh = h / group;
      const std::size_t end = std::min({h_end, (kvh + 1) * group, h + kMaxGroup});
      for (std::size_t i = 0; i < n_q; ++i) {
        const std::size_t keys = std::min(n_keys, offset + i + 1);
        attend(out + i * q_stride + h * head_dim, q + i * q_stride + h * head_dim, k_cache + kvh * head_dim,
               v_cache + kvh * head_dim, keys, kv_stride, head_dim, scale, end - h);
      }
      h = end;
    }
  };
  if (pool_threads() >= 2 && kv_heads >= 2 && (n_q >= 2 || n_keys >= 128))
    pool_for(kv_heads, [&](std::size_t b, std::size_t e) { run_heads(b * group, e * group); });
  else if (pool_threads() >= 2 && heads >= 2 && (n_q >= 2 || n_keys >= 128))
    pool_for(heads, run_heads);
  else
    run_heads(0, heads);
}

}  // namespace glimmerbox::sonaduct
