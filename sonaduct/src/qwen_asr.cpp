// The engine's C interface and the transcription driver: log-mel features, the audio encoder,
// a chat-style prompt around the audio tokens, prefill and greedy decoding, and the text after
// the transcription marker.
//
// One process-wide mutex is held by every entry point: the worker pool has a single job slot,
// and the widened-weight scratch buffer and each context's decoder state are unguarded, so two
// transcriptions at once (even on different contexts) would corrupt each other.
#include "glimmerbox/sonaduct/qwen_asr.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "kernels.h"
#include "mel.h"
#include "segments.h"
#include "thread_pool.h"
#include "tokenizer.h"
#include "verbosity.h"

namespace glimmerbox::sonaduct {
namespace {

std::mutex& engine_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<int> g_verbosity{0};

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct SpanResult {
  std::string text;
  int text_tokens = 0;
};

// The token ids around the audio rows: the system turn (with the prompt's ids) and the user
// turn up to the audio start; then the user turn's end and the assistant turn's start, with the
// forced language prefix (ending in the marker) when one is set.
struct Prompt {
  std::vector<int> before_audio;
  std::vector<int> after_audio;
};

Prompt build_prompt(const qwen_context& ctx, const std::vector<int>& past_ids) {
  Prompt p;
  p.before_audio = {kImStart, kRoleSystem, kNewline};
  p.before_audio.insert(p.before_audio.end(), ctx.prompt_ids.begin(), ctx.prompt_ids.end());
  p.before_audio.insert(p.before_audio.end(), {kImEnd, kNewline, kImStart, kRoleUser, kNewline, kAudioStart});
  p.after_audio = {kAudioEnd, kImEnd, kNewline, kImStart, kRoleAssistant, kNewline};
  p.after_audio.insert(p.after_audio.end(), ctx.language_ids.begin(), ctx.language_ids.end());
  if (!past_ids.empty()) {
    p.after_audio.insert(p.after_audio.end(), past_ids.begin(), past_ids.end());
    p.after_audio.push_back(kAsrText);
  }
  return p;
}

// Encodes the prompt and language texts once per change; false after a message.
bool prepare_prompt(qwen_context& ctx, const Tokenizer& tokenizer) {
  if (ctx.prompt_prepared) return true;
  ctx.prompt_ids.clear();
  ctx.language_ids.clear();
  if (!ctx.prompt.empty()) {
    auto ids = tokenizer.encode(ctx.prompt);
    if (!ids) {
      std::fprintf(stderr, "qwen: failed to encode --prompt text\n");
      return false;
    }
    ctx.prompt_ids = std::move(*ids);
  }
  if (!ctx.language.empty()) {
    auto ids = tokenizer.encode("language " + ctx.language);
    if (!ids) {
      std::fprintf(stderr, "qwen: failed to encode --language text\n");
      return false;
    }
    ctx.language_ids = std::move(*ids);
    ctx.language_ids.push_back(kAsrText);
  }
  ctx.prompt_prepared = true;
  return true;
}

// One span of audio from an empty KV cache to its text; nullopt on failure (after a message).
std::optional<SpanResult> transcribe_span(qwen_context& ctx, const float* samples, std::size_t n,
                                          const Tokenizer& tokenizer, const std::vector<int>& past_ids = {}) {
  const double t0 = now_ms();
  auto mel = log_mel_spectrogram(samples, n);
  if (!mel) {
    std::fprintf(stderr, "qwen_mel_spectrogram: %s\n", mel.error().message.c_str());
    return std::nullopt;
  }
  const double t_mel = now_ms();
  if (verbosity() >= 2) std::fprintf(stderr, "  Mel: %d frames (%.0f ms)\n", mel->frames, t_mel - t0);
  int audio_tokens = 0;
  auto audio = encoder_forward(ctx, mel->data.data(), mel->frames, &audio_tokens);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().message.c_str());
    return std::nullopt;
  }
  const double t_enc = now_ms();
  if (verbosity() >= 2) std::fprintf(stderr, "  Encoder: %d tokens (%.0f ms)\n", audio_tokens, t_enc - t_mel);

  const Prompt prompt = build_prompt(ctx, past_ids);
  const std::size_t hidden = static_cast<std::size_t>(ctx.config.hidden);
  const std::size_t seq = prompt.before_audio.size() + static_cast<std::size_t>(audio_tokens) + prompt.after_audio.size();
  std::vector<float> input;
  try {
    input.resize(seq * hidden);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "qwen: out of memory for a prompt of %zu positions\n", seq);
    return std::nullopt;
  }
  std::size_t row = 0;
  for (int id : prompt.before_audio) embed_token(ctx, id, input.data() + hidden * row++);
  std::memcpy(input.data() + hidden * row, audio->data(), static_cast<std::size_t>(audio_tokens) * hidden * sizeof(float));
  row += static_cast<std::size_t>(audio_tokens);
  for (int id : prompt.after_audio) embed_token(ctx, id, input.data() + hidden * row++);

  ctx.state.kv_len = 0;
  if (!decoder_prefill(ctx, input.data(), seq - 1)) {
    std::fprintf(stderr, "qwen: out of memory in the decoder prefill\n");
    return std::nullopt;
  }
  int token = decoder_step(ctx, input.data() + (seq - 1) * hidden);
  if (token == kStepFailed) {
    std::fprintf(stderr, "qwen: out of memory in the decoder\n");
    return std::nullopt;
  }
  const double t_prefill = now_ms();
  if (verbosity() >= 2) std::fprintf(stderr, "  Prefill: %zu tokens (%.0f ms)\n", seq, t_prefill - t_enc);

  SpanResult result;
  // With a forced language the marker is part of the prompt: text starts at once.
  bool emitting = !ctx.language_ids.empty() || !past_ids.empty();
  bool ended = false;
  int examined = 0;
  std::vector<float> row_buf(hidden);
  while (examined < ctx.max_decode_tokens) {
    ++examined;
    if (token == kEndOfText || token == kImEnd) {
      ended = true;
      break;
    }
    if (token == kAsrText) {
      emitting = true;
    } else if (emitting) {
      const std::string& piece = tokenizer.decode(token);
      result.text += piece;
      ++result.text_tokens;
      if (ctx.token_callback != nullptr) ctx.token_callback(piece.c_str(), ctx.token_callback_data);
    }
    if (examined == ctx.max_decode_tokens) break;
    if (token < 0 || token >= ctx.config.vocab) break;
    embed_token(ctx, token, row_buf.data());
    token = decoder_step(ctx, row_buf.data());
    if (token == kStepFailed) {
      std::fprintf(stderr, "qwen: out of memory in the decoder after %d tokens\n", examined);
      return std::nullopt;
    }
  }
  const double t_end = now_ms();
  if (verbosity() >= 2)
    std::fprintf(stderr, "  Decode: %d tokens (%.0f ms, %.1f ms/token)\n", examined, t_end - t_prefill,
                 examined > 0 ? (t_end - t_prefill) / examined : 0.0);
  ctx.stats.decoded_tokens += examined;
  ctx.stats.spans += 1;
  if (!ended) {
    // Text beyond the cap is lost: say so, so a caller can see a span was too long.
    ctx.stats.spans_cut += 1;
    std::fprintf(stderr, "qwen: span of %.1f s cut at the decoding cap of %d tokens\n", static_cast<double>(n) / 16000.0,
                 ctx.max_decode_tokens);
  }

  // Trailing, then leading white space.
  std::string& t = result.text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  std::size_t lead = 0;
  while (lead < t.size() && std::isspace(static_cast<unsigned char>(t[lead]))) ++lead;
  t.erase(0, lead);

  ctx.stats.mel_ms += t_mel - t0;
  ctx.stats.encoder_ms += t_enc - t_mel;
  ctx.stats.prefill_ms += t_prefill - t_enc;
  ctx.stats.steps_ms += t_end - t_prefill;
  ctx.stats.encode_ms += t_enc - t0;
  ctx.stats.decode_ms += t_end - t_enc;
  ctx.stats.total_ms += t_end - t0;
  ctx.stats.text_tokens += result.text_tokens;
  return result;
}

// Streams a segment's pieces to the user's callback, with the space that joins it to the text
// before sent ahead of its first piece when the piece does not bring its own.
struct SegmentRelay {
  qwen_token_callback callback;
  void* data;
  bool space_owed;
  bool first_seen;
};

void segment_token_relay(const char* piece, void* arg) {
  auto* relay = static_cast<SegmentRelay*>(arg);
  if (!relay->first_seen) {
    relay->first_seen = true;
    const auto c = static_cast<unsigned char>(piece[0]);
    if (relay->space_owed && c != 0 && !std::isspace(c) && !std::ispunct(c)) relay->callback(" ", relay->data);
  }
  relay->callback(piece, relay->data);
}

// A segment decoded with past text that went wrong: nothing, far fewer tokens than its length
// calls for, or a long repeat of text already there.
bool collapsed(const SpanResult& span, std::size_t own_samples, const std::string& joined) {
  if (span.text.empty()) return true;
  const double seconds = static_cast<double>(own_samples) / 16000.0;
  if (seconds >= 8.0 && span.text_tokens < std::max(12, static_cast<int>(seconds * 1.75))) return true;
  return !joined.empty() && span.text.size() >= 48 && joined.find(span.text) != std::string::npos;
}

char* to_c_string(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) {
    std::fprintf(stderr, "qwen: out of memory for the result text\n");
    return nullptr;
  }
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

char* transcribe_locked(qwen_context* ctx, const float* samples, int n_samples) {
  ctx->stats = qwen_stats{};
  std::size_t n = n_samples > 0 ? static_cast<std::size_t>(n_samples) : 0;
  ctx->stats.audio_ms = static_cast<double>(n) * 1000.0 / 16000.0;
  if (verbosity() >= 2) std::fprintf(stderr, "Audio: %zu samples (%.1f seconds)\n", n, static_cast<double>(n) / 16000.0);
  std::vector<float> trimmed;
  if (ctx->skip_silence && n > 0) {
    trimmed = trim_silence(samples, n);
    if (verbosity() >= 1) {
      const double used = 100.0 * static_cast<double>(trimmed.size()) / static_cast<double>(n);
      std::fprintf(stderr, "Silence skip: used %.1f%%, skipped %.1f%% (%zu -> %zu samples)\n", used,
                   std::max(0.0, 100.0 - used), n, trimmed.size());
    }
    samples = trimmed.data();
    n = trimmed.size();
  }
  auto tokenizer = Tokenizer::load(ctx->model_dir + "/vocab.json");
  if (!tokenizer) {
    std::fprintf(stderr, "qwen_tokenizer_load: %s\n", tokenizer.error().message.c_str());
    return nullptr;
  }
  if (!prepare_prompt(*ctx, *tokenizer)) return nullptr;

  const auto segment = ctx->segment_sec > 0.0f ? static_cast<std::size_t>(ctx->segment_sec * 16000.0f) : 0;
  const auto search =
      static_cast<std::size_t>(std::max(0.0f, std::min(0.5f * ctx->segment_sec, ctx->search_sec)) * 16000.0f);
  if (segment == 0 || n <= segment + search) {
    auto span = transcribe_span(*ctx, samples, n, *tokenizer);
    return span ? to_c_string(span->text) : nullptr;
  }

  const std::vector<std::size_t> cuts = segment_cuts(samples, n, segment, search);
  const std::size_t count = cuts.size() - 1;
  if (verbosity() >= 2) std::fprintf(stderr, "Splitting into %zu segments\n", count);
  std::string joined;
  std::vector<float> padded;
  bool conditioning = ctx->past_text_conditioning;
  int collapses = 0;
  const qwen_token_callback user_callback = ctx->token_callback;
  void* const user_data = ctx->token_callback_data;
  for (std::size_t i = 0; i < count; ++i) {
    const float* start = samples + cuts[i];
    const std::size_t own_len = cuts[i + 1] - cuts[i];
    std::size_t len = own_len;
    if (len < kMinSegmentSamples) {
      padded.assign(kMinSegmentSamples, 0.0f);
      std::copy(start, start + len, padded.begin());
      start = padded.data();
      len = kMinSegmentSamples;
    }
    if (verbosity() >= 2)
      std::fprintf(stderr, "Segment %zu/%zu: core %.1f-%.1fs, decode %.1f-%.1fs (%zu samples)\n", i + 1, count,
                   cuts[i] / 16000.0, cuts[i + 1] / 16000.0, cuts[i] / 16000.0, cuts[i + 1] / 16000.0, len);
    std::vector<int> past;
    if (ctx->past_text_conditioning && conditioning && !joined.empty()) {
      auto ids = tokenizer->encode(joined);
      if (ids) past = std::move(*ids);
    }
    // Streaming: with conditioning the pieces are withheld (a retried segment would repeat them)
    // and the segment's text is sent whole after the join; otherwise a relay owes the joining
    // space to the segment's first piece.
    SegmentRelay relay{user_callback, user_data,
                       !joined.empty() && !std::isspace(static_cast<unsigned char>(joined.back())), false};
    if (ctx->past_text_conditioning) {
      ctx->token_callback = nullptr;
    } else if (user_callback != nullptr) {
      ctx->token_callback = segment_token_relay;
      ctx->token_callback_data = &relay;
    }
    auto span = transcribe_span(*ctx, start, len, *tokenizer, past);
    // A span that failed with past text is a collapse too: it is tried once more without it.
    if (ctx->past_text_conditioning && conditioning && !past.empty() && (!span || collapsed(*span, own_len, joined))) {
      ++collapses;
      if (verbosity() >= 2)
        std::fprintf(stderr, "Segment mode: retrying segment %zu/%zu without past-text conditioning (core=%.1fs, tokens=%d)\n",
                     i + 1, count, own_len / 16000.0, span ? span->text_tokens : 0);
      if (collapses >= 2) {
        conditioning = false;
        if (verbosity() >= 2)
          std::fprintf(stderr, "Segment mode: disabling past text conditioning after %d collapses\n", collapses);
      }
      span = transcribe_span(*ctx, start, len, *tokenizer);
    }
    ctx->token_callback = user_callback;
    ctx->token_callback_data = user_data;
    // A segment that could not be decoded (memory ran out for it) contributes no text; the
    // rest of the call still gives what it can.
    if (!span) {
      ctx->stats.spans_failed += 1;
      std::fprintf(stderr, "qwen: segment %zu/%zu failed and is left out\n", i + 1, count);
      continue;
    }
    std::string_view text = span->text;
    if (ctx->past_text_conditioning)
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    const std::size_t before = joined.size();
    join_segment_text(joined, text);
    if (ctx->past_text_conditioning && user_callback != nullptr && !text.empty()) {
      if (joined.size() > before + text.size()) user_callback(" ", user_data);
      const std::string whole(text);
      user_callback(whole.c_str(), user_data);
    }
  }
  return to_c_string(joined);
}

}  // namespace

int verbosity() { return g_verbosity.load(std::memory_order_relaxed); }

}  // namespace glimmerbox::sonaduct

using namespace glimmerbox::sonaduct;

extern "C" {

qwen_context* qwen_load(const char* model_dir) {
  if (model_dir == nullptr) return nullptr;
  std::lock_guard lock(engine_mutex());
  try {
    auto ctx = std::make_unique<qwen_context>();
    ctx->model_dir = std::string(model_dir).substr(0, 511);
    if (verbosity() >= 1) std::fprintf(stderr, "Loading model from %s\n", ctx->model_dir.c_str());
    auto files = ModelFiles::open(ctx->model_dir);
    if (!files) {
      std::fprintf(stderr, "multi_safetensors_open: %s\n", files.error().message.c_str());
      std::fprintf(stderr, "qwen_load: cannot open safetensors in %s\n", ctx->model_dir.c_str());
      return nullptr;
    }
    ctx->files = std::move(*files);
    if (verbosity() >= 1)
      std::fprintf(stderr, "Detected: Qwen3-ASR-%s\n",
                   ctx->files.find("thinker.audio_tower.layers.18.self_attn.q_proj.weight") ? "1.7B" : "0.6B");
    if (verbosity() >= 1) std::fprintf(stderr, "Loading encoder weights...\n");
    if (!load_encoder(*ctx)) {
      std::fprintf(stderr, "qwen_load: failed to load encoder\n");
      return nullptr;
    }
    if (verbosity() >= 1) std::fprintf(stderr, "Loading decoder weights...\n");
    if (!load_decoder(*ctx)) {
      std::fprintf(stderr, "qwen_load: failed to load decoder\n");
      return nullptr;
    }
    if (ctx->config.enc_output != ctx->config.hidden) {
      std::fprintf(stderr, "qwen_load: encoder output width %d differs from the decoder width %d\n",
                   ctx->config.enc_output, ctx->config.hidden);
      return nullptr;
    }
    if (verbosity() >= 1) std::fprintf(stderr, "Model loaded.\n");
    return ctx.release();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "qwen_load: out of memory\n");
    return nullptr;
  }
}

char* qwen_transcribe_audio(qwen_context* ctx, const float* samples, int n_samples) {
  if (ctx == nullptr || (samples == nullptr && n_samples > 0)) return nullptr;
  std::lock_guard lock(engine_mutex());
  try {
    return transcribe_locked(ctx, samples, n_samples);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "qwen: out of memory\n");
    return nullptr;
  }
}

void qwen_free(qwen_context* ctx) {
  if (ctx == nullptr) return;
  std::lock_guard lock(engine_mutex());
  for (const auto& f : ctx->files.files()) bf16_cache_forget(f->begin(), f->end());
  // The decoder's matrices are the context's own memory, widened copies of them too.
  const WeightArena& arena = ctx->decoder.arena;
  if (!arena.empty()) bf16_cache_forget(arena.data(), arena.data() + arena.size());
  delete ctx;
}

void qwen_set_threads(int n_threads) {
  std::lock_guard lock(engine_mutex());
  set_pool_threads(n_threads);
}

int qwen_cpu_count(void) { return cpu_count(); }

void qwen_set_segment_mode(qwen_context* ctx, float segment_sec, float search_sec) {
  if (ctx == nullptr) return;
  std::lock_guard lock(engine_mutex());
  ctx->segment_sec = segment_sec;
  ctx->search_sec = search_sec;
}

void qwen_set_max_decode_tokens(qwen_context* ctx, int max_tokens) {
  if (ctx == nullptr) return;
  std::lock_guard lock(engine_mutex());
  ctx->max_decode_tokens = std::clamp(max_tokens, 1, kMaxDecodeTokens);
}

void qwen_set_prompt(qwen_context* ctx, const char* prompt) {
  if (ctx == nullptr) return;
  std::lock_guard lock(engine_mutex());
  ctx->prompt = prompt != nullptr ? prompt : "";
  ctx->prompt_prepared = false;
}

void qwen_set_language(qwen_context* ctx, const char* language) {
  if (ctx == nullptr) return;
  std::lock_guard lock(engine_mutex());
  // A language name is short; the cap keeps the prompt bounded whatever the caller passes.
  ctx->language = language != nullptr ? std::string(language).substr(0, 100) : "";
  ctx->prompt_prepared = false;
}

void qwen_set_past_text_conditioning(qwen_context* ctx, int enabled) {
  if (ctx == nullptr) return;
  std::lock_guard lock(engine_mutex());
  ctx->past_text_conditioning = enabled != 0;
}

void qwen_set_skip_silence(qwen_context* ctx, int enabled) {
  if (ctx == nullptr) return;
  std::lock_guard lock(engine_mutex());
  ctx->skip_silence = enabled != 0;
}

void qwen_set_token_callback(qwen_context* ctx, qwen_token_callback callback, void* user_data) {
  if (ctx == nullptr) return;
  std::lock_guard lock(engine_mutex());
  ctx->token_callback = callback;
  ctx->token_callback_data = user_data;
}

void qwen_get_stats(const qwen_context* ctx, qwen_stats* out) {
  if (ctx == nullptr || out == nullptr) return;
  std::lock_guard lock(engine_mutex());
  *out = ctx->stats;
}

void qwen_set_verbosity(int level) { g_verbosity.store(level, std::memory_order_relaxed); }

}  // extern "C"
