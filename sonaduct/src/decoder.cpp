// The text decoder: pre-norm layers with grouped-query attention (per-head RMS norm of queries
// and keys, rotate-half rotary positions), a SwiGLU feed-forward block through one fused
// gate/up matrix, and an output layer tied to the token embeddings. A block of rows (the prompt)
// goes through sgemm with the weights widened; each later token through BF16 matrix-vector
// products over the weights copied at load into one huge-page block (weight_arena.h).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "bf16.h"
#include "context.h"
#include "kernels.h"
#include "weight_loader.h"

namespace glimmerbox::sonaduct {
namespace {

std::string layer_name(int layer, const char* rest) {
  return "thinker.model.layers." + std::to_string(layer) + "." + rest;
}

// Resizes every buffer to hold `rows` rows; false when memory runs out.
bool ensure_rows(RowBuffers& b, const QwenConfig& c, std::size_t rows) {
  if (b.rows >= rows) return true;
  std::size_t cap = b.rows == 0 ? 64 : b.rows;
  while (cap < rows) cap *= 2;
  const std::size_t hidden = static_cast<std::size_t>(c.hidden);
  const std::size_t q = static_cast<std::size_t>(c.q_heads * c.head_dim);
  const std::size_t kv = static_cast<std::size_t>(c.kv_heads * c.head_dim);
  const std::size_t inter = static_cast<std::size_t>(c.intermediate);
  try {
    b.x.resize(cap * hidden);
    b.h.resize(cap * hidden);
    b.q.resize(cap * q);
    b.k.resize(cap * kv);
    b.v.resize(cap * kv);
    b.attn.resize(cap * q);
    b.proj.resize(cap * hidden);
    b.gate_up.resize(cap * 2 * inter);
    b.act.resize(cap * inter);
    b.ffn.resize(cap * hidden);
  } catch (const std::bad_alloc&) {
    return false;
  }
  b.rows = cap;
  return true;
}

bool rope_ensure(DecoderState& s, const QwenConfig& c, std::size_t positions) {
  const std::size_t hd = static_cast<std::size_t>(c.head_dim);
  const std::size_t half = hd / 2;
  if (s.rope_inv.size() != half) {
    s.rope_inv.resize(half);
    for (std::size_t j = 0; j < half; ++j)
      s.rope_inv[j] = static_cast<float>(1.0 / std::pow(static_cast<double>(c.rope_theta),
                                                        2.0 * static_cast<double>(j) / static_cast<double>(hd)));
    s.rope_capacity = 0;
    s.rope_cos.clear();
    s.rope_sin.clear();
  }
  if (s.rope_capacity >= positions) return true;
  std::size_t cap = s.rope_capacity == 0 ? 1024 : s.rope_capacity;
  while (cap < positions) cap *= 2;
  try {
    s.rope_cos.resize(cap * hd);
    s.rope_sin.resize(cap * hd);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t p = s.rope_capacity; p < cap; ++p)
    for (std::size_t j = 0; j < half; ++j) {
      const double angle = static_cast<double>(p) * static_cast<double>(s.rope_inv[j]);
      s.rope_cos[p * hd + j] = s.rope_cos[p * hd + j + half] = static_cast<float>(std::cos(angle));
      s.rope_sin[p * hd + j] = s.rope_sin[p * hd + j + half] = static_cast<float>(std::sin(angle));
    }
  s.rope_capacity = cap;
  return true;
}

// Runs every layer on n rows in b.x at positions kv_len .. kv_len + n - 1, writing their keys
// and values into the cache (which must hold them). False when a weight view could not be made.
bool run_layers(qwen_context& ctx, RowBuffers& b, std::size_t n) {
  const QwenConfig& c = ctx.config;
  DecoderState& s = ctx.state;
  const std::size_t hidden = static_cast<std::size_t>(c.hidden);
  const std::size_t hd = static_cast<std::size_t>(c.head_dim);
  const std::size_t qw = static_cast<std::size_t>(c.q_heads) * hd;
  const std::size_t kvw = static_cast<std::size_t>(c.kv_heads) * hd;
  const std::size_t inter = static_cast<std::size_t>(c.intermediate);
  const std::size_t p0 = s.kv_len;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (std::size_t li = 0; li < ctx.decoder.layers.size(); ++li) {
    const DecoderLayer& l = ctx.decoder.layers[li];
    rms_norm(b.h.data(), b.x.data(), l.input_ln.data(), n, hidden, c.rms_eps);
    if (n == 1) {
      qkv_bf16(b.q.data(), b.k.data(), b.v.data(), l.wq, l.wk, l.wv, b.h.data(), qw, kvw, hidden);
    } else if (!linear_bf16(b.q.data(), b.h.data(), l.wq, n, hidden, qw) ||
               !linear_bf16(b.k.data(), b.h.data(), l.wk, n, hidden, kvw) ||
               !linear_bf16(b.v.data(), b.h.data(), l.wv, n, hidden, kvw)) {
      return false;
    }
    rms_norm_per_head(b.q.data(), l.q_norm.data(), n, static_cast<std::size_t>(c.q_heads), hd, c.rms_eps);
    rms_norm_per_head(b.k.data(), l.k_norm.data(), n, static_cast<std::size_t>(c.kv_heads), hd, c.rms_eps);
    apply_rope(b.q.data(), s.rope_cos.data() + p0 * hd, s.rope_sin.data() + p0 * hd, n,
               static_cast<std::size_t>(c.q_heads), hd);
    apply_rope(b.k.data(), s.rope_cos.data() + p0 * hd, s.rope_sin.data() + p0 * hd, n,
               static_cast<std::size_t>(c.kv_heads), hd);
    float* kc = s.k_cache.data() + li * s.kv_capacity * kvw;
    float* vc = s.v_cache.data() + li * s.kv_capacity * kvw;
    std::memcpy(kc + p0 * kvw, b.k.data(), n * kvw * sizeof(float));
    std::memcpy(vc + p0 * kvw, b.v.data(), n * kvw * sizeof(float));
    causal_attention(b.attn.data(), b.q.data(), kc, vc, n, p0 + n, static_cast<std::size_t>(c.q_heads),
                     static_cast<std::size_t>(c.kv_heads), hd, p0, scale);
    if (!linear_bf16(b.proj.data(), b.attn.data(), l.wo, n, qw, hidden)) return false;
    add_inplace(b.x.data(), b.proj.data(), n * hidden);
    rms_norm(b.h.data(), b.x.data(), l.post_ln.data(), n, hidden, c.rms_eps);
    if (n == 1) {
      gate_up_swiglu_bf16(b.act.data(), b.gate_up.data(), l.gate_up, b.h.data(), inter, hidden);
    } else {
      if (!linear_bf16(b.gate_up.data(), b.h.data(), l.gate_up, n, hidden, 2 * inter)) return false;
      swiglu(b.act.data(), b.gate_up.data(), n, inter);
    }
    if (!linear_bf16(b.ffn.data(), b.act.data(), l.down, n, inter, hidden)) return false;
    add_inplace(b.x.data(), b.ffn.data(), n * hidden);
  }
  return true;
}

}  // namespace

bool load_decoder(qwen_context& ctx) {
  WeightLoader w(ctx.files, "decoder");
  QwenConfig& c = ctx.config;
  const TensorInfo* embed = w.find("thinker.model.embed_tokens.weight", nullptr);
  const TensorInfo* q_norm = w.find(layer_name(0, "self_attn.q_norm.weight"), nullptr);
  const TensorInfo* q = w.find(layer_name(0, "self_attn.q_proj.weight"), nullptr);
  const TensorInfo* k = w.find(layer_name(0, "self_attn.k_proj.weight"), nullptr);
  const TensorInfo* gate = w.find(layer_name(0, "mlp.gate_proj.weight"), nullptr);
  if (!embed || !q_norm || !q || !k || !gate) return false;
  if (embed->ndim != 2 || q_norm->ndim != 1 || q->ndim != 2 || k->ndim != 2 || gate->ndim != 2) {
    std::fprintf(stderr, "decoder: unexpected tensor ranks\n");
    return false;
  }
  c.vocab = static_cast<int>(embed->shape[0]);
  c.hidden = static_cast<int>(embed->shape[1]);
  c.head_dim = static_cast<int>(q_norm->shape[0]);
  c.intermediate = static_cast<int>(gate->shape[0]);
  if (c.head_dim <= 0 || c.head_dim % 2 != 0 || q->shape[0] % c.head_dim != 0 || k->shape[0] % c.head_dim != 0) {
    std::fprintf(stderr, "decoder: head size %d does not divide the projections\n", c.head_dim);
    return false;
  }
  c.q_heads = static_cast<int>(q->shape[0] / c.head_dim);
  c.kv_heads = static_cast<int>(k->shape[0] / c.head_dim);
  c.dec_layers = 0;
  while (w.probe(layer_name(c.dec_layers, "self_attn.q_proj.weight")) != nullptr) ++c.dec_layers;
  // The prompt uses fixed ids up to kAsrText, so the vocabulary must reach it.
  if (c.vocab <= kAsrText || c.hidden <= 0 || c.kv_heads <= 0 || c.q_heads % c.kv_heads != 0 ||
      c.intermediate <= 0) {
    std::fprintf(stderr, "decoder: unusable dimensions (vocab %d, width %d, heads %d/%d)\n", c.vocab, c.hidden,
                 c.q_heads, c.kv_heads);
    return false;
  }
  const int64_t h = c.hidden, hd = c.head_dim, qw = int64_t{c.q_heads} * hd, kvw = int64_t{c.kv_heads} * hd,
                inter = c.intermediate;
  DecoderWeights& d = ctx.decoder;
  // The BF16 matrices as they lie in the mapped files; copied into the arena below.
  struct Sources {
    const uint16_t *wq, *wk, *wv, *wo, *gate, *up, *down;
  };
  const uint16_t* embed_src = w.bf16("thinker.model.embed_tokens.weight", {c.vocab, h});
  if (embed_src == nullptr) return false;
  std::vector<Sources> src(static_cast<std::size_t>(c.dec_layers));
  d.layers.resize(static_cast<std::size_t>(c.dec_layers));
  for (int i = 0; i < c.dec_layers; ++i) {
    DecoderLayer& l = d.layers[static_cast<std::size_t>(i)];
    Sources& m = src[static_cast<std::size_t>(i)];
    m.wq = w.bf16(layer_name(i, "self_attn.q_proj.weight"), {qw, h});
    m.wk = w.bf16(layer_name(i, "self_attn.k_proj.weight"), {kvw, h});
    m.wv = w.bf16(layer_name(i, "self_attn.v_proj.weight"), {kvw, h});
    m.wo = w.bf16(layer_name(i, "self_attn.o_proj.weight"), {h, qw});
    bool ok = m.wq && m.wk && m.wv && m.wo && w.f32(l.q_norm, layer_name(i, "self_attn.q_norm.weight"), {hd}) &&
              w.f32(l.k_norm, layer_name(i, "self_attn.k_norm.weight"), {hd}) &&
              w.f32(l.input_ln, layer_name(i, "input_layernorm.weight"), {h}) &&
              w.f32(l.post_ln, layer_name(i, "post_attention_layernorm.weight"), {h});
    if (ok) {
      m.gate = w.bf16(layer_name(i, "mlp.gate_proj.weight"), {inter, h});
      m.up = w.bf16(layer_name(i, "mlp.up_proj.weight"), {inter, h});
      m.down = w.bf16(layer_name(i, "mlp.down_proj.weight"), {h, inter});
      ok = m.gate && m.up && m.down;
    }
    if (!ok) {
      std::fprintf(stderr, "decoder: failed to load layer %d\n", i);
      return false;
    }
  }

  // One block in the order a step reads it: per layer q | k | v, o, the fused gate/up, down;
  // then the embedding (the output layer). Every size is a whole number of BF16 rows.
  const std::size_t per_layer = static_cast<std::size_t>((qw + 2 * kvw) * h + h * qw + 2 * inter * h + h * inter);
  const std::size_t embed_values = static_cast<std::size_t>(c.vocab) * static_cast<std::size_t>(h);
  const std::size_t total = per_layer * d.layers.size() + embed_values;
  if (!d.arena.allocate(total * sizeof(uint16_t))) {
    std::fprintf(stderr, "decoder: out of memory for the weights (%zu MB)\n", (total * sizeof(uint16_t)) >> 20);
    return false;
  }
  uint16_t* out = reinterpret_cast<uint16_t*>(d.arena.data());
  // Copies `values` BF16 values to the next place in the arena and lets the file's pages go.
  auto take = [&](const uint16_t* from, std::size_t values) {
    uint16_t* to = out;
    std::memcpy(to, from, values * sizeof(uint16_t));
    release_mapped_pages(from, values * sizeof(uint16_t));
    out += values;
    return to;
  };
  const std::size_t row = static_cast<std::size_t>(h);
  for (std::size_t i = 0; i < d.layers.size(); ++i) {
    DecoderLayer& l = d.layers[i];
    const Sources& m = src[i];
    l.wq = take(m.wq, static_cast<std::size_t>(qw) * row);
    l.wk = take(m.wk, static_cast<std::size_t>(kvw) * row);
    l.wv = take(m.wv, static_cast<std::size_t>(kvw) * row);
    l.wo = take(m.wo, row * static_cast<std::size_t>(qw));
    uint16_t* gate_up = out;
    for (int64_t j = 0; j < inter; ++j) {
      std::memcpy(gate_up + (2 * j) * h, m.gate + j * h, row * sizeof(uint16_t));
      std::memcpy(gate_up + (2 * j + 1) * h, m.up + j * h, row * sizeof(uint16_t));
    }
    release_mapped_pages(m.gate, static_cast<std::size_t>(inter) * row * sizeof(uint16_t));
    release_mapped_pages(m.up, static_cast<std::size_t>(inter) * row * sizeof(uint16_t));
    out += 2 * static_cast<std::size_t>(inter) * row;
    l.gate_up = gate_up;
    l.down = take(m.down, row * static_cast<std::size_t>(inter));
  }
  d.embed = take(embed_src, embed_values);
  return w.f32(d.norm, "thinker.model.norm.weight", {h});
}

bool kv_cache_grow(qwen_context& ctx, std::size_t positions) {
  DecoderState& s = ctx.state;
  if (s.kv_capacity >= positions) return true;
  std::size_t cap = s.kv_capacity == 0 ? positions : s.kv_capacity;
  while (cap < positions) cap *= 2;
  const std::size_t kvw = static_cast<std::size_t>(ctx.config.kv_heads * ctx.config.head_dim);
  const std::size_t layers = ctx.decoder.layers.size();
  std::vector<float> k, v;
  try {
    k.assign(layers * cap * kvw, 0.0f);
    v.assign(layers * cap * kvw, 0.0f);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (std::size_t l = 0; l < layers && s.kv_len > 0; ++l) {
    std::memcpy(k.data() + l * cap * kvw, s.k_cache.data() + l * s.kv_capacity * kvw, s.kv_len * kvw * sizeof(float));
    std::memcpy(v.data() + l * cap * kvw, s.v_cache.data() + l * s.kv_capacity * kvw, s.kv_len * kvw * sizeof(float));
  }
  s.k_cache = std::move(k);
  s.v_cache = std::move(v);
  s.kv_capacity = cap;
  return true;
}

bool decoder_prefill(qwen_context& ctx, const float* rows, std::size_t n) {
  DecoderState& s = ctx.state;
  if (n == 0) return true;
  if (s.kv_capacity < s.kv_len + n && !kv_cache_grow(ctx, s.kv_len + n + 1024)) return false;
  if (!ensure_rows(s.prefill, ctx.config, n) || !rope_ensure(s, ctx.config, s.kv_len + n)) return false;
  std::memcpy(s.prefill.x.data(), rows, n * static_cast<std::size_t>(ctx.config.hidden) * sizeof(float));
  if (!run_layers(ctx, s.prefill, n)) return false;
  s.kv_len += n;
  return true;
}

int decoder_step(qwen_context& ctx, const float* row, float* logits) {
  DecoderState& s = ctx.state;
  const QwenConfig& c = ctx.config;
  const std::size_t hidden = static_cast<std::size_t>(c.hidden);
  if (!ensure_rows(s.step, c, 1)) return kStepFailed;
  if (s.kv_len >= s.kv_capacity && !kv_cache_grow(ctx, s.kv_len + 1024)) return kStepFailed;
  if (!rope_ensure(s, c, s.kv_len + 1)) return kStepFailed;
  std::memcpy(s.step.x.data(), row, hidden * sizeof(float));
  if (!run_layers(ctx, s.step, 1)) return kStepFailed;
  s.kv_len += 1;
  rms_norm(s.step.x.data(), s.step.x.data(), ctx.decoder.norm.data(), 1, hidden, c.rms_eps);
  if (logits != nullptr) bf16_matvec(logits, ctx.decoder.embed, s.step.x.data(), nullptr, static_cast<std::size_t>(c.vocab), hidden);
  return static_cast<int>(argmax_bf16(ctx.decoder.embed, s.step.x.data(), static_cast<std::size_t>(c.vocab), hidden));
}

void embed_token(const qwen_context& ctx, int id, float* out) {
  const std::size_t hidden = static_cast<std::size_t>(ctx.config.hidden);
  bf16_to_f32_array(ctx.decoder.embed + static_cast<std::size_t>(id) * hidden, out, hidden);
}

}  // namespace glimmerbox::sonaduct
