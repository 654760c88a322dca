// The audio encoder: chunks of 100 mel frames shrunk eightfold in time by three strided 3x3
// convolutions, projected to the model width with per-chunk sinusoidal positions, then
// pre-norm transformer layers whose attention stays inside windows of 104 tokens (800 frames),
// and two projections to the decoder's width.
#include <cmath>
#include <cstdio>
#include <new>

#include "context.h"
#include "kernels.h"
#include "weight_loader.h"

namespace glimmerbox::sonaduct {
namespace {

constexpr const char* kPrefix = "thinker.audio_tower.";
constexpr int kFreqRows = 16;  // 128 mel rows after three stride-2 convolutions
constexpr float kLayerNormEps = 1e-5f;

std::string layer_name(int layer, const char* rest) {
  return std::string(kPrefix) + "layers." + std::to_string(layer) + "." + rest;
}

}  // namespace

int encoder_token_count(int frames, int chunk) {
  int tokens = 0;
  for (int start = 0; start < frames; start += chunk) {
    const int c = std::min(chunk, frames - start);
    tokens += (c - 1) / 8 + 1;
  }
  return tokens;
}

bool load_encoder(qwen_context& ctx) {
  WeightLoader w(ctx.files, "encoder");
  QwenConfig& c = ctx.config;
  EncoderWeights& e = ctx.encoder;
  const std::string p = kPrefix;

  const TensorInfo* conv1 = w.find(p + "conv2d1.weight", nullptr);
  const TensorInfo* conv_out = w.find(p + "conv_out.weight", nullptr);
  const TensorInfo* fc1 = w.find(layer_name(0, "fc1.weight"), nullptr);
  const TensorInfo* proj2 = w.find(p + "proj2.weight", nullptr);
  if (!conv1 || !conv_out || !fc1 || !proj2) return false;
  if (conv1->ndim != 4 || conv_out->ndim != 2 || fc1->ndim != 2 || proj2->ndim != 2) {
    std::fprintf(stderr, "encoder: unexpected tensor ranks\n");
    return false;
  }
  c.conv_channels = static_cast<int>(conv1->shape[0]);
  c.conv_features = c.conv_channels * kFreqRows;
  c.enc_d_model = static_cast<int>(conv_out->shape[0]);
  c.enc_ffn = static_cast<int>(fc1->shape[0]);
  c.enc_output = static_cast<int>(proj2->shape[0]);
  c.enc_layers = 0;
  while (w.probe(layer_name(c.enc_layers, "self_attn.q_proj.weight")) != nullptr) ++c.enc_layers;
  if (c.enc_d_model <= 0 || c.enc_d_model % c.enc_head_dim != 0 || c.conv_channels <= 0 || c.enc_ffn <= 0 ||
      c.enc_output <= 0 || c.enc_layers == 0) {
    std::fprintf(stderr, "encoder: unusable dimensions (width %d, channels %d)\n", c.enc_d_model, c.conv_channels);
    return false;
  }
  c.enc_heads = c.enc_d_model / c.enc_head_dim;
  const int64_t ch = c.conv_channels, d = c.enc_d_model, f = c.enc_ffn, o = c.enc_output;

  if (!w.f32(e.conv1_w, p + "conv2d1.weight", {ch, 1, 3, 3}) ||
      !w.f32(e.conv1_b, p + "conv2d1.bias", {ch}, true) ||
      !w.f32(e.conv2_w, p + "conv2d2.weight", {ch, ch, 3, 3}) ||
      !w.f32(e.conv2_b, p + "conv2d2.bias", {ch}, true) ||
      !w.f32(e.conv3_w, p + "conv2d3.weight", {ch, ch, 3, 3}) ||
      !w.f32(e.conv3_b, p + "conv2d3.bias", {ch}, true) ||
      !w.bf16_as_f32(e.conv_out, p + "conv_out.weight", {d, ch * kFreqRows}))
    return false;

  e.layers.resize(static_cast<std::size_t>(c.enc_layers));
  for (int i = 0; i < c.enc_layers; ++i) {
    EncoderLayer& l = e.layers[static_cast<std::size_t>(i)];
    const bool ok = w.bf16_as_f32(l.wq, layer_name(i, "self_attn.q_proj.weight"), {d, d}) &&
                    w.f32(l.bq, layer_name(i, "self_attn.q_proj.bias"), {d}, true) &&
                    w.bf16_as_f32(l.wk, layer_name(i, "self_attn.k_proj.weight"), {d, d}) &&
                    w.f32(l.bk, layer_name(i, "self_attn.k_proj.bias"), {d}, true) &&
                    w.bf16_as_f32(l.wv, layer_name(i, "self_attn.v_proj.weight"), {d, d}) &&
                    w.f32(l.bv, layer_name(i, "self_attn.v_proj.bias"), {d}, true) &&
                    w.bf16_as_f32(l.wo, layer_name(i, "self_attn.out_proj.weight"), {d, d}) &&
                    w.f32(l.bo, layer_name(i, "self_attn.out_proj.bias"), {d}, true) &&
                    w.f32(l.attn_ln_w, layer_name(i, "self_attn_layer_norm.weight"), {d}) &&
                    w.f32(l.attn_ln_b, layer_name(i, "self_attn_layer_norm.bias"), {d}) &&
                    w.bf16_as_f32(l.fc1_w, layer_name(i, "fc1.weight"), {f, d}) &&
                    w.f32(l.fc1_b, layer_name(i, "fc1.bias"), {f}, true) &&
                    w.bf16_as_f32(l.fc2_w, layer_name(i, "fc2.weight"), {d, f}) &&
                    w.f32(l.fc2_b, layer_name(i, "fc2.bias"), {d}, true) &&
                    w.f32(l.ffn_ln_w, layer_name(i, "final_layer_norm.weight"), {d}) &&
                    w.f32(l.ffn_ln_b, layer_name(i, "final_layer_norm.bias"), {d});
    if (!ok) {
      std::fprintf(stderr, "encoder: failed to load layer %d weights\n", i);
      return false;
    }
  }
  return w.f32(e.ln_post_w, p + "ln_post.weight", {d}) && w.f32(e.ln_post_b, p + "ln_post.bias", {d}) &&
         w.bf16_as_f32(e.proj1_w, p + "proj1.weight", {d, d}) && w.f32(e.proj1_b, p + "proj1.bias", {d}, true) &&
         w.bf16_as_f32(e.proj2_w, p + "proj2.weight", {o, d}) && w.f32(e.proj2_b, p + "proj2.bias", {o}, true);
}

base::Result<std::vector<float>> encoder_forward(const qwen_context& ctx, const float* mel, int frames,
                                                 int* tokens_out) {
  const QwenConfig& c = ctx.config;
  const EncoderWeights& e = ctx.encoder;
  const std::size_t d = static_cast<std::size_t>(c.enc_d_model);
  const std::size_t ch = static_cast<std::size_t>(c.conv_channels);
  const int tokens = encoder_token_count(frames, c.enc_chunk);
  const std::size_t t_count = static_cast<std::size_t>(tokens);
  try {
    std::vector<float> x(t_count * d);
    std::size_t row = 0;
    for (int start = 0; start < frames; start += c.enc_chunk) {
      const int cols = std::min(c.enc_chunk, frames - start);
      const int w1 = (cols - 1) / 2 + 1, w2 = (cols - 1) / 4 + 1, w3 = (cols - 1) / 8 + 1;
      std::vector<float> image(128 * static_cast<std::size_t>(cols));
      for (int m = 0; m < 128; ++m)
        for (int j = 0; j < cols; ++j)
          image[static_cast<std::size_t>(m) * cols + j] = mel[static_cast<std::size_t>(m) * frames + start + j];
      std::vector<float> a1(ch * 64 * w1), a2(ch * 32 * w2), a3(ch * 16 * w3);
      if (!conv2d(a1.data(), image.data(), e.conv1_w.data(), e.conv1_b.data(), 1, 128, cols, c.conv_channels, 3, 3,
                  2, 1))
        throw std::bad_alloc();
      gelu(a1.data(), a1.size());
      if (!conv2d(a2.data(), a1.data(), e.conv2_w.data(), e.conv2_b.data(), c.conv_channels, 64, w1,
                  c.conv_channels, 3, 3, 2, 1))
        throw std::bad_alloc();
      gelu(a2.data(), a2.size());
      if (!conv2d(a3.data(), a2.data(), e.conv3_w.data(), e.conv3_b.data(), c.conv_channels, 32, w2,
                  c.conv_channels, 3, 3, 2, 1))
        throw std::bad_alloc();
      gelu(a3.data(), a3.size());
      // Features of one time step: channel-major, frequency-minor.
      const std::size_t feats = static_cast<std::size_t>(c.conv_features);
      std::vector<float> gathered(static_cast<std::size_t>(w3) * feats);
      for (int t = 0; t < w3; ++t)
        for (std::size_t k = 0; k < ch; ++k)
          for (int fr = 0; fr < 16; ++fr)
            gathered[static_cast<std::size_t>(t) * feats + k * 16 + fr] = a3[(k * 16 + fr) * w3 + t];
      linear(x.data() + row * d, gathered.data(), e.conv_out.data(), nullptr, static_cast<std::size_t>(w3), feats, d);
      std::vector<float> pos(static_cast<std::size_t>(w3) * d);
      sinusoidal_positions(pos.data(), static_cast<std::size_t>(w3), d);
      add_inplace(x.data() + row * d, pos.data(), pos.size());
      row += static_cast<std::size_t>(w3);
    }

    const std::size_t window = static_cast<std::size_t>(((c.enc_chunk - 1) / 8 + 1) * (c.enc_window / c.enc_chunk));
    const std::size_t f = static_cast<std::size_t>(c.enc_ffn);
    std::vector<float> h(t_count * d), q(t_count * d), k(t_count * d), v(t_count * d), attn(t_count * d),
        proj(t_count * d), ffn(t_count * f);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.enc_head_dim));
    for (const EncoderLayer& l : e.layers) {
      layer_norm(h.data(), x.data(), l.attn_ln_w.data(), l.attn_ln_b.data(), t_count, d, kLayerNormEps);
      linear(q.data(), h.data(), l.wq.data(), l.bq.data(), t_count, d, d);
      linear(k.data(), h.data(), l.wk.data(), l.bk.data(), t_count, d, d);
      linear(v.data(), h.data(), l.wv.data(), l.bv.data(), t_count, d, d);
      windowed_attention(attn.data(), q.data(), k.data(), v.data(), t_count, static_cast<std::size_t>(c.enc_heads),
                         static_cast<std::size_t>(c.enc_head_dim), window, scale);
      linear(proj.data(), attn.data(), l.wo.data(), l.bo.data(), t_count, d, d);
      add_inplace(x.data(), proj.data(), x.size());
      layer_norm(h.data(), x.data(), l.ffn_ln_w.data(), l.ffn_ln_b.data(), t_count, d, kLayerNormEps);
      linear(ffn.data(), h.data(), l.fc1_w.data(), l.fc1_b.data(), t_count, d, f);
      gelu(ffn.data(), ffn.size());
      linear(proj.data(), ffn.data(), l.fc2_w.data(), l.fc2_b.data(), t_count, f, d);
      add_inplace(x.data(), proj.data(), x.size());
    }
    layer_norm(h.data(), x.data(), e.ln_post_w.data(), e.ln_post_b.data(), t_count, d, kLayerNormEps);
    linear(q.data(), h.data(), e.proj1_w.data(), e.proj1_b.data(), t_count, d, d);
    gelu(q.data(), q.size());
    std::vector<float> out(t_count * static_cast<std::size_t>(c.enc_output));
    linear(out.data(), q.data(), e.proj2_w.data(), e.proj2_b.data(), t_count, d,
           static_cast<std::size_t>(c.enc_output));
    *tokens_out = tokens;
    return out;
  } catch (const std::bad_alloc&) {
    return base::fail(base::ErrorCode::kInternal, "encoder: out of memory");
  }
}

}  // namespace glimmerbox::sonaduct
