// The built-in speech engine at the real Qwen3-ASR-0.6B dimensions, with random BF16 weights the
// benchmark writes itself (about 1.6 GB, kept in --dir for later runs), on a 30 s input with
// decoding capped at 128 tokens, at each thread count of --threads:
//   real-time factor (wall time / audio time), mel, encoder and prefill times, time per decoded
//   token, peak resident memory of the transcription;
//   decode bandwidth: the bytes of weights one decoding step reads (every decoder matrix, the
//   fused gate/up copy in place of gate and up, and the whole embedding for the output argmax)
//   divided by the time per token, against a copy of those same bytes on the same threads in
//   the same run (bytes read plus bytes written per second). Their ratio is the figure of
//   merit: the decoder is bound by memory bandwidth, so it says how close the kernels come to
//   the machine.
// The copy baseline compares like with like: its source is the decoder's own weight block (the
// bytes a step reads, in the same huge pages), its destination a huge-page block of the same
// size, copied on the engine's worker pool (the threads a step runs on) with non-temporal
// stores, and it is timed over as many passes as the run decodes steps, half just before the
// transcription and half just after, so that it averages over the machine's load as the time
// per token does. The stores are explicit because memcpy chooses them by size: below glibc's
// non-temporal threshold (180 MB on the benchmark's machine, which reports a 256 MB shared
// cache) each written line is first read, a third stream the figure does not count, and the
// copy measured about half. Printed beside it for comparison with earlier runs: the form it
// replaced, 512 MB in small pages on threads of its own, best of five
// (copy_bandwidth_earlier_form), which left the baseline in small pages while the decoder reads
// huge ones, and set a mean over seconds of decoding against the best of five 20-ms copies.
// The loaded dimensions are checked against the 0.6B table: they are read from the tensors'
// shapes, so a wrong reading would show here.
// Sanity baseline: the same model and input through the tests' NumPy reference pass (float32,
// OpenBLAS on the first thread count), timed stage by stage, and the engine's encoder rows and
// first logits at these dimensions compared with the reference's (the tests check them on a
// tiny model, whose input fits in one attention window); the benchmark fails (exit 1) when they
// differ by more than 1e-2 of the largest value or pick another first token. --no-reference
// leaves it out.
//
// Usage: bench_speech_engine_bench [--dir PATH] [--keep] [--threads 2,8] [--tokens 128]
//        [--seconds 30] [--no-reference]. --benchmark_* arguments are ignored.

#include <emmintrin.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "context.h"
#include "thread_pool.h"
#include "weight_arena.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/sonaduct/qwen_asr.h"
#include "mel.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Qwen3-ASR-0.6B.
constexpr int64_t kEncWidth = 896, kEncLayers = 18, kEncFfn = 3584, kChannels = 480, kOut = 1024;
constexpr int64_t kHidden = 1024, kLayers = 28, kQHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 3072,
                  kVocab = 151936;

struct Tensor {
  std::string name;
  bool bf16;
  std::vector<int64_t> shape;
  float scale;  // values uniform in [-scale, scale]; 0 means all ones (norm weights)
  int64_t count() const {
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    return n;
  }
};

std::vector<Tensor> model_tensors() {
  std::vector<Tensor> t;
  auto mat = [&](std::string name, int64_t rows, int64_t cols) {
    t.push_back({std::move(name), true, {rows, cols}, static_cast<float>(std::sqrt(3.0 / cols))});
  };
  auto vec = [&](std::string name, int64_t n, bool ones) { t.push_back({std::move(name), false, {n}, ones ? 0.0f : 0.02f}); };
  const std::string a = "thinker.audio_tower.";
  t.push_back({a + "conv2d1.weight", true, {kChannels, 1, 3, 3}, 0.5f});
  vec(a + "conv2d1.bias", kChannels, false);
  t.push_back({a + "conv2d2.weight", true, {kChannels, kChannels, 3, 3}, 0.02f});
  vec(a + "conv2d2.bias", kChannels, false);
  t.push_back({a + "conv2d3.weight", true, {kChannels, kChannels, 3, 3}, 0.02f});
  vec(a + "conv2d3.bias", kChannels, false);
  mat(a + "conv_out.weight", kEncWidth, kChannels * 16);
  for (int i = 0; i < kEncLayers; ++i) {
    const std::string l = a + "layers." + std::to_string(i) + ".";
    for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      mat(l + "self_attn." + p + ".weight", kEncWidth, kEncWidth);
      vec(l + "self_attn." + p + ".bias", kEncWidth, false);
    }
    vec(l + "self_attn_layer_norm.weight", kEncWidth, true);
    vec(l + "self_attn_layer_norm.bias", kEncWidth, false);
    mat(l + "fc1.weight", kEncFfn, kEncWidth);
    vec(l + "fc1.bias", kEncFfn, false);
    mat(l + "fc2.weight", kEncWidth, kEncFfn);
    vec(l + "fc2.bias", kEncWidth, false);
    vec(l + "final_layer_norm.weight", kEncWidth, true);
    vec(l + "final_layer_norm.bias", kEncWidth, false);
  }
  vec(a + "ln_post.weight", kEncWidth, true);
  vec(a + "ln_post.bias", kEncWidth, false);
  mat(a + "proj1.weight", kEncWidth, kEncWidth);
  vec(a + "proj1.bias", kEncWidth, false);
  mat(a + "proj2.weight", kOut, kEncWidth);
  vec(a + "proj2.bias", kOut, false);
  mat("thinker.model.embed_tokens.weight", kVocab, kHidden);
  for (int i = 0; i < kLayers; ++i) {
    const std::string l = "thinker.model.layers." + std::to_string(i) + ".";
    mat(l + "self_attn.q_proj.weight", kQHeads * kHeadDim, kHidden);
    mat(l + "self_attn.k_proj.weight", kKvHeads * kHeadDim, kHidden);
    mat(l + "self_attn.v_proj.weight", kKvHeads * kHeadDim, kHidden);
    mat(l + "self_attn.o_proj.weight", kHidden, kQHeads * kHeadDim);
    vec(l + "self_attn.q_norm.weight", kHeadDim, true);
    vec(l + "self_attn.k_norm.weight", kHeadDim, true);
    vec(l + "input_layernorm.weight", kHidden, true);
    vec(l + "post_attention_layernorm.weight", kHidden, true);
    mat(l + "mlp.gate_proj.weight", kInter, kHidden);
    mat(l + "mlp.up_proj.weight", kInter, kHidden);
    mat(l + "mlp.down_proj.weight", kHidden, kInter);
  }
  vec("thinker.model.norm.weight", kHidden, true);
  return t;
}

// xorshift64*, uniform in [-1, 1).
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  float next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<float>(((state * 0x2545F4914F6CDD1Dull) >> 40) * (1.0 / (1ull << 23)) - 1.0);
  }
};

void write_model(const fs::path& dir) {
  const auto tensors = model_tensors();
  std::string header = "{";
  uint64_t offset = 0;
  for (const Tensor& t : tensors) {
    const uint64_t bytes = static_cast<uint64_t>(t.count()) * (t.bf16 ? 2 : 4);
    std::string shape;
    for (int64_t d : t.shape) shape += (shape.empty() ? "" : ",") + std::to_string(d);
    header += (header.size() > 1 ? "," : "") + std::string("\"") + t.name + "\":{\"dtype\":\"" + (t.bf16 ? "BF16" : "F32") +
              "\",\"shape\":[" + shape + "],\"data_offsets\":[" + std::to_string(offset) + "," +
              std::to_string(offset + bytes) + "]}";
    offset += bytes;
  }
  header += "}";
  header.append((8 - header.size() % 8) % 8, ' ');
  const fs::path tmp = dir / "model.safetensors.tmp";
  std::ofstream out(tmp, std::ios::binary);
  uint64_t n = header.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << header;
  Random rng;
  std::vector<char> buf;
  for (const Tensor& t : tensors) {
    const int64_t count = t.count();
    for (int64_t done = 0; done < count;) {
      const int64_t chunk = std::min<int64_t>(count - done, 1 << 20);
      buf.resize(static_cast<std::size_t>(chunk) * (t.bf16 ? 2 : 4));
      for (int64_t i = 0; i < chunk; ++i) {
        const float v = t.scale == 0.0f ? 1.0f : rng.next() * t.scale;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        if (t.bf16) {
          const uint16_t h = static_cast<uint16_t>(bits >> 16);
          std::memcpy(buf.data() + 2 * i, &h, 2);
        } else {
          std::memcpy(buf.data() + 4 * i, &bits, 4);
        }
      }
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      done += chunk;
    }
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
    std::exit(1);
  }
  fs::rename(tmp, dir / "model.safetensors");
  std::ofstream(dir / "vocab.json") << "{\"\\u010a\": 198}";
}

// The form of the copy baseline used before (see the head of the file): 512 MB in small pages
// on threads of its own, best of five. Bytes read plus written per second.
double copy_bandwidth_earlier_form(int threads) {
  const std::size_t bytes = std::size_t{512} << 20;
  std::vector<char> src(bytes, 1), dst(bytes, 0);
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const std::size_t part = bytes / threads;
        std::memcpy(dst.data() + t * part, src.data() + t * part, part);
      });
    for (auto& th : pool) th.join();
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, 2.0 * bytes / s);
  }
  return best;
}

// The copy baseline and the read ceiling over the first `bytes` of the decoder's weight block,
// both on the engine's worker pool, split as a step's products are (contiguous pieces claimed by
// the pool's threads). Copy: into a huge-page block with non-temporal stores, bytes read plus
// written per second. Read: every byte loaded once and nothing written, as a decoding step reads
// its weights with no arithmetic; no kernel reads them faster, so read / copy is the highest
// figure of merit this machine allows. Passes accumulate; the copy's destination is mapped only
// while its passes run, so the transcription's peak memory is its own.
class WeightStreams {
 public:
  WeightStreams(const uint8_t* src, std::size_t bytes) : src_(src), bytes_(bytes) {}

  // False when the destination cannot be mapped.
  bool copy(int passes) {
    glimmerbox::sonaduct::WeightArena dst;
    if (!dst.allocate(bytes_)) return false;
    for_pieces([&](std::size_t from, std::size_t to) { stream_copy(dst.data() + from, src_ + from, to - from); });
    const auto start = Clock::now();
    for (int i = 0; i < passes; ++i)
      for_pieces([&](std::size_t from, std::size_t to) { stream_copy(dst.data() + from, src_ + from, to - from); });
    copy_.add(2.0 * static_cast<double>(bytes_) * passes, start);
    return true;
  }

  void read(int passes) {
    const auto start = Clock::now();
    for (int i = 0; i < passes; ++i) for_pieces([&](std::size_t from, std::size_t to) { sink_ ^= read_all(src_ + from, to - from); });
    read_.add(static_cast<double>(bytes_) * passes, start);
  }

  double copy_bandwidth() const { return copy_.bandwidth(); }
  double read_bandwidth() const { return read_.bandwidth(); }
  void reset() { copy_ = read_ = {}; }

 private:
  struct Meter {
    double bytes = 0, seconds = 0;
    void add(double b, Clock::time_point start) {
      bytes += b;
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    double bandwidth() const { return seconds > 0 ? bytes / seconds : 0.0; }
  };

  template <class Fn>
  void for_pieces(Fn&& fn) const {
    constexpr std::size_t kPiece = glimmerbox::sonaduct::WeightArena::kHugePage;
    glimmerbox::sonaduct::pool_for((bytes_ + kPiece - 1) / kPiece, [&](std::size_t b, std::size_t e) {
      fn(b * kPiece, std::min(bytes_, e * kPiece));
    });
  }

  // Both blocks start on a huge page, so every piece but the tail is whole 64-byte lines.
  static void stream_copy(uint8_t* dst, const uint8_t* src, std::size_t n) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
      const auto* s = reinterpret_cast<const __m128i*>(src + i);
      auto* d = reinterpret_cast<__m128i*>(dst + i);
      const __m128i a = _mm_load_si128(s), b = _mm_load_si128(s + 1), c = _mm_load_si128(s + 2),
                    e = _mm_load_si128(s + 3);
      _mm_stream_si128(d, a);
      _mm_stream_si128(d + 1, b);
      _mm_stream_si128(d + 2, c);
      _mm_stream_si128(d + 3, e);
    }
    std::memcpy(dst + i, src + i, n - i);
    _mm_sfence();
  }

  // A sum of every 32-bit word, kept so that the loads are not optimised away. It prefetches
  // 1 KiB ahead as the decoder's row kernels do (without, it read about 15 % slower here).
  static uint32_t read_all(const uint8_t* src, std::size_t n) {
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(src + i) + 1024));
      const auto* s = reinterpret_cast<const __m128i*>(src + i);
      a = _mm_add_epi32(a, _mm_load_si128(s));
      b = _mm_add_epi32(b, _mm_load_si128(s + 1));
      c = _mm_add_epi32(c, _mm_load_si128(s + 2));
      d = _mm_add_epi32(d, _mm_load_si128(s + 3));
    }
    alignas(16) uint32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), _mm_add_epi32(_mm_add_epi32(a, b), _mm_add_epi32(c, d)));
    uint32_t sum = lane[0] + lane[1] + lane[2] + lane[3];
    for (; i < n; ++i) sum += src[i];
    return sum;
  }

  const uint8_t* src_;
  std::size_t bytes_;
  Meter copy_, read_;
  std::atomic<uint32_t> sink_{0};
};

// Resets the peak resident memory to the current one (Linux's clear_refs "5"), so that a later
// peak_rss_mb() covers only what follows.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak resident memory since the last reset (VmHWM), in MB.
long peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  return -1;
}

void write_f32(const fs::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// The engine's encoder rows of `audio` and its logits after the plain prompt (no system text,
// no language), as the driver builds it, left in `dir` for the reference to compare.
bool write_engine_answers(qwen_context& ctx, const std::vector<float>& audio, const fs::path& dir) {
  namespace sd = glimmerbox::sonaduct;
  auto mel = sd::log_mel_spectrogram(audio.data(), audio.size());
  if (!mel) return false;
  int tokens = 0;
  auto enc = sd::encoder_forward(ctx, mel->data.data(), mel->frames, &tokens);
  if (!enc) return false;
  write_f32(dir / "engine_enc.f32", *enc);
  const std::vector<int> before{sd::kImStart, sd::kRoleSystem, sd::kNewline, sd::kImEnd,    sd::kNewline,
                                sd::kImStart, sd::kRoleUser,   sd::kNewline, sd::kAudioStart};
  const std::vector<int> after{sd::kAudioEnd, sd::kImEnd, sd::kNewline, sd::kImStart, sd::kRoleAssistant, sd::kNewline};
  const std::size_t hidden = static_cast<std::size_t>(ctx.config.hidden);
  const std::size_t seq = before.size() + static_cast<std::size_t>(tokens) + after.size();
  std::vector<float> rows(seq * hidden);
  std::size_t row = 0;
  for (int id : before) sd::embed_token(ctx, id, rows.data() + hidden * row++);
  std::memcpy(rows.data() + hidden * row, enc->data(), enc->size() * sizeof(float));
  row += static_cast<std::size_t>(tokens);
  for (int id : after) sd::embed_token(ctx, id, rows.data() + hidden * row++);
  ctx.state.kv_len = 0;
  if (!sd::decoder_prefill(ctx, rows.data(), seq - 1)) return false;
  std::vector<float> logits(static_cast<std::size_t>(ctx.config.vocab));
  if (sd::decoder_step(ctx, rows.data() + (seq - 1) * hidden, logits.data()) == sd::kStepFailed) return false;
  write_f32(dir / "engine_logits.f32", logits);
  return true;
}

}  // namespace

// Whether the reference's comparison lines say the engine agrees with it: encoder rows and first
// logits within kReferenceTolerance of the largest reference value (the weights are bf16 on both
// sides; only the order of the sums differs), and the same greedy first token. Prints why not.
constexpr double kReferenceTolerance = 1e-2;
bool reference_agrees(const std::string& printed) {
  const auto value_after = [&](std::string_view name) -> std::optional<double> {
    const std::size_t at = printed.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(printed.c_str() + at + name.size(), nullptr);
  };
  const auto encoder = value_after("engine_encoder_rows_relative_error: ");
  const auto logits = value_after("engine_first_logits_relative_error: ");
  const bool same_token = printed.find("same greedy token: yes") != std::string::npos;
  bool ok = true;
  const auto check = [&](const char* what, const std::optional<double>& error) {
    if (!error) {
      std::printf("reference: no %s comparison was printed\n", what);
      ok = false;
    } else if (!(*error <= kReferenceTolerance)) {
      std::printf("reference: the engine's %s differ by %.2e of the largest value (limit %.0e)\n", what, *error,
                  kReferenceTolerance);
      ok = false;
    }
  };
  check("encoder rows", encoder);
  check("first logits", logits);
  if (!same_token) {
    std::printf("reference: the engine's first greedy token is not the reference's\n");
    ok = false;
  }
  std::printf("reference_agreement: %s\n", ok ? "yes" : "NO");
  return ok;
}

int main(int argc, char** argv) {
  fs::path dir;
  bool keep = false;
  bool reference = true;
  std::vector<int> thread_counts{2, 8};
  int tokens = 128;
  double seconds = 30.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--keep") keep = true;
    else if (arg == "--no-reference") reference = false;
    else if (arg == "--tokens" && i + 1 < argc) tokens = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--threads" && i + 1 < argc) {
      thread_counts.clear();
      for (std::string list = argv[++i]; !list.empty();) {
        const auto comma = list.find(',');
        thread_counts.push_back(std::atoi(list.substr(0, comma).c_str()));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
      }
    }
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string pattern = (fs::temp_directory_path() / "speech-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  fs::create_directories(dir);
  if (!fs::exists(dir / "model.safetensors")) {
    const auto start = Clock::now();
    write_model(dir);
    std::printf("model_write: %.1f s (%.2f GB)\n", std::chrono::duration<double>(Clock::now() - start).count(),
                fs::file_size(dir / "model.safetensors") / 1e9);
  }

  const auto load_start = Clock::now();
  qwen_context* ctx = qwen_load(dir.c_str());
  if (ctx == nullptr) return 1;
  std::printf("load: %.2f s\n", std::chrono::duration<double>(Clock::now() - load_start).count());
  const auto& c = ctx->config;
  const bool table = c.enc_d_model == kEncWidth && c.enc_layers == kEncLayers && c.enc_heads == 14 &&
                     c.enc_ffn == kEncFfn && c.enc_output == kOut && c.conv_features == 7680 && c.hidden == kHidden &&
                     c.dec_layers == kLayers && c.q_heads == kQHeads && c.kv_heads == kKvHeads &&
                     c.head_dim == kHeadDim && c.intermediate == kInter && c.vocab == kVocab;
  std::printf("dimensions_match_0.6B_table: %s\n", table ? "yes" : "NO");

  const double step_bytes =
      2.0 * (static_cast<double>(kLayers) * ((kQHeads + 2 * kKvHeads) * kHeadDim * kHidden + kHidden * kQHeads * kHeadDim +
                                             3 * kInter * kHidden) +
             static_cast<double>(kVocab) * kHidden);
  std::printf("weights_read_per_token: %.3f GB\n", step_bytes / 1e9);

  std::vector<float> audio(static_cast<std::size_t>(seconds * 16000));
  Random noise;
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 16000.0)) + 0.02f * noise.next();
  qwen_set_max_decode_tokens(ctx, tokens);

  WeightStreams streams(ctx->decoder.arena.data(),
                        std::min(static_cast<std::size_t>(step_bytes), ctx->decoder.arena.size()));
  for (int threads : thread_counts) {
    qwen_set_threads(threads);
    // Fault the mapped weights in first (a short run), then measure.
    std::free(qwen_transcribe_audio(ctx, audio.data(), 32000));
    streams.reset();
    const int passes = std::max(2, tokens - 1);
    if (!streams.copy(passes / 2)) {
      std::fprintf(stderr, "no memory for the copy baseline\n");
      return 1;
    }
    streams.read(passes / 2);
    reset_peak_rss();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    char* text = qwen_transcribe_audio(ctx, audio.data(), static_cast<int>(audio.size()));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long peak_mb = peak_rss_mb();
    std::free(text);
    streams.read(passes - passes / 2);
    if (!streams.copy(passes - passes / 2)) {
      std::fprintf(stderr, "no memory for the copy baseline\n");
      return 1;
    }
    qwen_stats s{};
    qwen_get_stats(ctx, &s);
    const int steps = std::max(1, s.decoded_tokens - 1);
    const double per_token_s = s.steps_ms / 1000.0 / steps;
    const double decode_bw = step_bytes / per_token_s;
    const double copy_bw = streams.copy_bandwidth();
    const double read_bw = streams.read_bandwidth();
    const double earlier_bw = copy_bandwidth_earlier_form(threads);
    std::printf("threads: %d\n", threads);
    std::printf("  real_time_factor: %.3f\n", s.total_ms / s.audio_ms);
    std::printf("  mel: %.0f ms\n  encoder: %.0f ms\n  prefill: %.0f ms\n", s.mel_ms, s.encoder_ms, s.prefill_ms);
    std::printf("  decoded_tokens: %d\n  per_token: %.1f ms\n", s.decoded_tokens, per_token_s * 1000.0);
    std::printf("  decode_read_bandwidth: %.2f GB/s\n  copy_bandwidth: %.2f GB/s (%d passes of %.3f GB)\n",
                decode_bw / 1e9, copy_bw / 1e9, passes, step_bytes / 1e9);
    std::printf("  figure_of_merit: %.2f\n", decode_bw / copy_bw);
    std::printf("  read_loop_bandwidth: %.2f GB/s (the same passes, reads only)\n", read_bw / 1e9);
    std::printf("  figure_of_merit_ceiling: %.2f (read loop / copy)\n  decode_of_read_loop: %.2f\n",
                read_bw / copy_bw, decode_bw / read_bw);
    std::printf("  copy_bandwidth_earlier_form: %.2f GB/s\n  figure_of_merit_earlier_form: %.2f\n", earlier_bw / 1e9,
                decode_bw / earlier_bw);
    std::printf("  peak_rss: %ld MB\n", peak_mb);
    // Faults during the measured run: a weight page read again from disk (major) would mean the
    // figures measure the disk, not the kernels.
    std::printf("  page_faults: %ld minor, %ld major\n", after.ru_minflt - before.ru_minflt,
                after.ru_majflt - before.ru_majflt);
    std::fflush(stdout);
  }
  // The figures stand only when the engine's answers match the reference's: a failed or missing
  // comparison fails the benchmark.
  bool reference_failed = false;
  if (reference) {
    write_f32(dir / "audio.f32", audio);
    if (!write_engine_answers(*ctx, audio, dir)) {
      std::printf("reference: the engine's answers could not be computed\n");
      reference_failed = true;
    }
  }
  qwen_free(ctx);  // before the reference runs: the two would not fit beside each other everywhere

  if (reference) {
    const int threads = thread_counts.front();
    glimmerbox::base::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {SONADUCT_MAKE_MODEL, "reference", dir.string(), std::to_string(tokens)};
    o.env_changes = {{"OPENBLAS_NUM_THREADS", std::to_string(threads)}, {"OMP_NUM_THREADS", std::to_string(threads)}};
    const auto start = Clock::now();
    auto out = glimmerbox::base::run_process(o, std::chrono::minutes(30));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out || !out->status.success()) {
      std::printf("numpy_reference: failed: %s\n", out ? out->err.substr(0, 2000).c_str() : out.error().message.c_str());
      reference_failed = true;
    } else {
      std::printf("numpy_reference (threads: %d, %.0f s with the model's widening):\n", threads, wall);
      for (std::size_t at = 0; at < out->out.size();) {
        const std::size_t end = std::min(out->out.find('\n', at), out->out.size());
        std::printf("  %s\n", out->out.substr(at, end - at).c_str());
        at = end + 1;
      }
    }
    if (out && out->status.success() && !reference_agrees(out->out)) reference_failed = true;
    for (const char* f : {"audio.f32", "engine_enc.f32", "engine_logits.f32"}) fs::remove(dir / f);
  }
  if (own_dir && !keep) fs::remove_all(dir);
  return reference_failed ? 1 : 0;
}
