#pragma once
// The engine context behind the C interface: model dimensions (read from the tensors' shapes),
// weights, the decoder's growing state, options and statistics. Used under the engine's
// process-wide lock only.

#include <cstdint>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/sonaduct/qwen_asr.h"
#include "safetensors.h"
#include "weight_arena.h"

namespace glimmerbox::sonaduct {

// Token ids the prompt and the decoding loop rely on.
inline constexpr int kImStart = 151644;
inline constexpr int kImEnd = 151645;
inline constexpr int kEndOfText = 151643;
inline constexpr int kNewline = 198;
inline constexpr int kRoleSystem = 8948;
inline constexpr int kRoleUser = 872;
inline constexpr int kRoleAssistant = 77091;
inline constexpr int kAudioStart = 151669;
inline constexpr int kAudioEnd = 151670;
inline constexpr int kAsrText = 151704;
inline constexpr int kMaxDecodeTokens = 2048;

struct QwenConfig {
  // encoder
  int enc_d_model = 0;
  int enc_layers = 0;
  int enc_heads = 0;
  int enc_head_dim = 64;
  int enc_ffn = 0;
  int enc_output = 0;
  int enc_chunk = 100;   // mel frames per chunk
  int enc_window = 800;  // mel frames an attention window spans
  int conv_channels = 0;
  int conv_features = 0;  // conv_channels x 16
  // decoder
  int hidden = 0;
  int dec_layers = 0;
  int q_heads = 0;
  int kv_heads = 0;
  int head_dim = 0;
  int intermediate = 0;
  int vocab = 0;
  float rms_eps = 1e-6f;
  float rope_theta = 1e6f;
};

struct EncoderLayer {
  std::vector<float> wq, bq, wk, bk, wv, bv, wo, bo;
  std::vector<float> attn_ln_w, attn_ln_b;
  std::vector<float> fc1_w, fc1_b, fc2_w, fc2_b;
  std::vector<float> ffn_ln_w, ffn_ln_b;
};

struct EncoderWeights {
  std::vector<float> conv1_w, conv1_b, conv2_w, conv2_b, conv3_w, conv3_b;
  std::vector<float> conv_out;
  std::vector<EncoderLayer> layers;
  std::vector<float> ln_post_w, ln_post_b;
  std::vector<float> proj1_w, proj1_b, proj2_w, proj2_b;
};

// The BF16 matrices point into DecoderWeights::arena.
struct DecoderLayer {
  const uint16_t* wq = nullptr;  // wq, wk and wv lie one after the other
  const uint16_t* wk = nullptr;
  const uint16_t* wv = nullptr;
  const uint16_t* wo = nullptr;
  const uint16_t* gate_up = nullptr;  // 2I rows: gate row j at 2j, up row j at 2j + 1
  const uint16_t* down = nullptr;
  std::vector<float> q_norm, k_norm, input_ln, post_ln;
};

struct DecoderWeights {
  const uint16_t* embed = nullptr;  // vocab x hidden, also the output layer
  std::vector<DecoderLayer> layers;
  std::vector<float> norm;
  // Every BF16 matrix above, copied out of the mapped files at load.
  WeightArena arena;
};

// Work buffers for a block of rows; they only grow.
struct RowBuffers {
  std::size_t rows = 0;
  std::vector<float> x, h, q, k, v, attn, proj, gate_up, act, ffn;
};

struct DecoderState {
  std::vector<float> k_cache, v_cache;  // [layer][position][kv_heads * head_dim]
  std::size_t kv_capacity = 0;
  std::size_t kv_len = 0;
  RowBuffers prefill;
  RowBuffers step;
  std::vector<float> rope_inv, rope_cos, rope_sin;  // cos/sin: [position][head_dim]
  std::size_t rope_capacity = 0;
};

}  // namespace glimmerbox::sonaduct

struct qwen_context {
  glimmerbox::sonaduct::QwenConfig config;
  glimmerbox::sonaduct::EncoderWeights encoder;
  glimmerbox::sonaduct::DecoderWeights decoder;
  glimmerbox::sonaduct::ModelFiles files;
  std::string model_dir;
  glimmerbox::sonaduct::DecoderState state;

  qwen_token_callback token_callback = nullptr;
  void* token_callback_data = nullptr;
  float segment_sec = 0.0f;
  float search_sec = 3.0f;
  int max_decode_tokens = glimmerbox::sonaduct::kMaxDecodeTokens;
  bool skip_silence = false;
  bool past_text_conditioning = false;  // segment mode: each segment sees the text so far
  std::string prompt;    // placed in the system turn; empty for none
  std::string language;  // forces the answer to start with "language <name>"; empty for none
  // The two texts above as token ids, encoded on the first call after they change.
  bool prompt_prepared = false;
  std::vector<int> prompt_ids;
  std::vector<int> language_ids;  // ends with the transcription marker

  qwen_stats stats{};
};

namespace glimmerbox::sonaduct {

// Loaders: fill the dimensions and weights from ctx.files; false after printing why.
bool load_encoder(qwen_context& ctx);
bool load_decoder(qwen_context& ctx);

// Audio tokens (rows of enc_output values) of a log-mel matrix of `frames` columns.
[[nodiscard]] base::Result<std::vector<float>> encoder_forward(const qwen_context& ctx, const float* mel,
                                                               int frames, int* tokens);
// Tokens an encoder pass yields for `frames` mel frames.
int encoder_token_count(int frames, int chunk);

// Appends n rows (hidden wide) to the KV cache; false when memory runs out (length unchanged).
bool decoder_prefill(qwen_context& ctx, const float* rows, std::size_t n);
// Appends one row and returns the greedy next token, or kStepFailed when memory for the cache or
// the buffers runs out (the caller fails its call: a silently shortened transcript would look
// like a complete one). When `logits` is given, all vocab scores are written there too.
inline constexpr int kStepFailed = -1;
int decoder_step(qwen_context& ctx, const float* row, float* logits = nullptr);
// Grows the cache to hold at least `positions` (doubling); false when memory runs out.
bool kv_cache_grow(qwen_context& ctx, std::size_t positions);
// The row of token `id` from the embedding, widened to F32.
void embed_token(const qwen_context& ctx, int id, float* out);

}  // namespace glimmerbox::sonaduct
