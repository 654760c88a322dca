// The whole engine on stand-in models written by tests/tools/make_model.py: a known-output
// model whose transcript is exact, and a small random model checked stage by stage against a
// NumPy forward pass of the same weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "context.h"
#include "glimmerbox/sonaduct/qwen_asr.h"
#include "glimmerbox/test/temp_dir.h"
#include "kernels.h"
#include "mel.h"
#include "test_tools.h"
#include "thread_pool.h"

namespace glimmerbox::sonaduct {
namespace {

using test::TempDir;
using namespace glimmerbox::sonaduct::testing;

struct ContextDeleter {
  void operator()(qwen_context* ctx) const { qwen_free(ctx); }
};
using Context = std::unique_ptr<qwen_context, ContextDeleter>;

struct TextDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, TextDeleter>;

std::string make_model(const TempDir& dir, const std::string& args) {
  const int rc = run_command(std::string(kPython) + " " SONADUCT_TEST_TOOLS "/make_model.py " + args,
                             dir.path() / "make_model.log");
  return rc == 0 ? std::string() : read_text(dir.path() / "make_model.log");
}

std::vector<float> tone(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.2f * static_cast<float>(std::sin(i * 0.07));
  return out;
}

// 100 s with quiet gaps near 29.5 s, 61 s and 90 s.
std::vector<float> hundred_seconds() {
  std::vector<float> audio = tone(100.0);
  for (double gap : {29.5, 61.0, 90.0})
    for (std::size_t i = static_cast<std::size_t>(gap * 16000) - 1600; i < static_cast<std::size_t>(gap * 16000) + 1600; ++i)
      audio[i] = 0.0f;
  return audio;
}

// Largest difference relative to the largest reference value, row by row.
double worst_relative_error(const float* got, const float* want, std::size_t rows, std::size_t width) {
  double worst = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    double diff = 0, scale = 0;
    for (std::size_t i = 0; i < width; ++i) {
      diff = std::max(diff, static_cast<double>(std::abs(got[r * width + i] - want[r * width + i])));
      scale = std::max(scale, static_cast<double>(std::abs(want[r * width + i])));
    }
    worst = std::max(worst, diff / scale);
  }
  return worst;
}

TEST(EncoderShape, TokensPerChunkOfFrames) {
  for (auto [frames, tokens] : {std::pair{1, 1}, {100, 13}, {101, 14}, {800, 104}, {801, 105}})
    EXPECT_EQ(encoder_token_count(frames, 100), tokens) << frames;
}

class KnownModel : public ::testing::Test {
 protected:
  void SetUp() override {
    SONADUCT_REQUIRE_NUMPY();
    const std::string failure = make_model(dir_, "known " + dir_.path().string());
    ASSERT_EQ(failure, "");
    ctx_.reset(qwen_load(dir_.path().c_str()));
    ASSERT_NE(ctx_, nullptr);
  }

  std::string transcribe(const std::vector<float>& audio) {
    Text text(qwen_transcribe_audio(ctx_.get(), audio.data(), static_cast<int>(audio.size())));
    EXPECT_NE(text, nullptr);
    return text ? std::string(text.get()) : std::string("<null>");
  }

  TempDir dir_;
  Context ctx_;
};

TEST_F(KnownModel, AudioBecomesTheExactTranscript) {
  // Dimensions come from the tensors' shapes, not from a fixed table.
  EXPECT_EQ(ctx_->config.hidden, 16);
  EXPECT_EQ(ctx_->config.enc_d_model, 64);
  EXPECT_EQ(ctx_->config.q_heads, 2);
  EXPECT_EQ(ctx_->config.kv_heads, 1);
  EXPECT_EQ(ctx_->config.vocab, 151936);

  std::vector<std::string> pieces;
  qwen_set_token_callback(ctx_.get(), [](const char* piece, void* data) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(piece);
  }, &pieces);
  for (int threads : {1, 3}) {
    qwen_set_threads(threads);
    pieces.clear();
    EXPECT_EQ(transcribe(tone(2.0)), "Hello world");
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hello", " world"})) << "the marker and the end token are not text";
    qwen_stats stats{};
    qwen_get_stats(ctx_.get(), &stats);
    EXPECT_EQ(stats.text_tokens, 2);
    EXPECT_EQ(stats.decoded_tokens, 4);
    EXPECT_EQ(stats.spans_cut, 0);
    EXPECT_DOUBLE_EQ(stats.audio_ms, 2000.0);
  }
  qwen_set_threads(1);
}

TEST_F(KnownModel, DecodingCapCutsTheSpanAndSaysSo) {
  qwen_set_max_decode_tokens(ctx_.get(), 2);
  ::testing::internal::CaptureStderr();
  const std::string text = transcribe(tone(1.0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, "Hello");
  EXPECT_NE(err.find("cut at the decoding cap of 2 tokens"), std::string::npos) << err;
  qwen_stats stats{};
  qwen_get_stats(ctx_.get(), &stats);
  EXPECT_EQ(stats.spans_cut, 1);
}

TEST_F(KnownModel, LongInputIsTranscribedInSegments) {
  // Four segments, each its own span.
  qwen_set_segment_mode(ctx_.get(), 30.0f, 3.0f);
  EXPECT_EQ(transcribe(hundred_seconds()), "Hello world Hello world Hello world Hello world");
  qwen_stats stats{};
  qwen_get_stats(ctx_.get(), &stats);
  EXPECT_EQ(stats.spans, 4);
  EXPECT_EQ(stats.spans_cut, 0);

  // Exactly segment + search samples stay one span.
  EXPECT_EQ(transcribe(tone(33.0)), "Hello world");
  qwen_get_stats(ctx_.get(), &stats);
  EXPECT_EQ(stats.spans, 1);
}

TEST_F(KnownModel, StreamedPiecesAddUpToTheJoinedText) {
  std::string streamed;
  qwen_set_token_callback(ctx_.get(), [](const char* piece, void* data) { *static_cast<std::string*>(data) += piece; },
                          &streamed);
  qwen_set_segment_mode(ctx_.get(), 30.0f, 3.0f);
  const std::string text = transcribe(hundred_seconds());
  EXPECT_EQ(text, "Hello world Hello world Hello world Hello world");
  EXPECT_EQ(streamed, text) << "the joining spaces are streamed too";
}

TEST_F(KnownModel, PastTextThatCollapsesIsRetriedThenTurnedOff) {
  // Single characters make the text so far encodable, so later segments get it as past text.
  std::ofstream(dir_.path() / "vocab.json")
      << R"({"Ċ": 198, "Hello": 9707, "Ġworld": 1879, "<asr_text>": 151704, "<|im_end|>": 151645, )"
      << R"("H": 1001, "e": 1002, "l": 1003, "o": 1004, "Ġ": 1005, "w": 1006, "r": 1007, "d": 1008})";
  std::string streamed;
  qwen_set_token_callback(ctx_.get(), [](const char* piece, void* data) { *static_cast<std::string*>(data) += piece; },
                          &streamed);
  qwen_set_segment_mode(ctx_.get(), 30.0f, 3.0f);
  qwen_set_past_text_conditioning(ctx_.get(), 1);
  const std::string text = transcribe(hundred_seconds());
  EXPECT_EQ(text, "Hello world Hello world Hello world Hello world");
  EXPECT_EQ(streamed, text);
  // Two tokens for about 30 s is a collapse: segments 2 and 3 are decoded again without past
  // text, and after the second collapse segment 4 gets none.
  qwen_stats stats{};
  qwen_get_stats(ctx_.get(), &stats);
  EXPECT_EQ(stats.spans, 6);
}

TEST_F(KnownModel, TooShortInputAndMissingVocabularyFail) {
  const std::vector<float> short_audio(159, 0.0f);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qwen_transcribe_audio(ctx_.get(), short_audio.data(), 159), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("audio too short (159 samples)"), std::string::npos);

  std::filesystem::remove(dir_.path() / "vocab.json");
  const std::vector<float> audio = tone(1.0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qwen_transcribe_audio(ctx_.get(), audio.data(), static_cast<int>(audio.size())), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot open"), std::string::npos);
}

TEST_F(KnownModel, PromptAndForcedLanguage) {
  // The stand-in vocabulary has no single characters, so neither text can be encoded yet.
  qwen_set_language(ctx_.get(), "English");
  const std::vector<float> audio = tone(1.0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qwen_transcribe_audio(ctx_.get(), audio.data(), static_cast<int>(audio.size())), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("qwen: failed to encode --language text"), std::string::npos);

  // With the characters in the vocabulary the prefix ends in the marker: the model's first
  // token is already text, and emitting starts at once.
  std::ofstream(dir_.path() / "vocab.json")
      << R"({"Ċ": 198, "Hello": 9707, "Ġworld": 1879, "<asr_text>": 151704, "<|im_end|>": 151645, )"
      << R"("l": 1001, "a": 1002, "n": 1003, "g": 1004, "u": 1005, "e": 1006, "Ġ": 1007, "E": 1008, )"
      << R"("i": 1009, "s": 1010, "h": 1011})";
  EXPECT_EQ(transcribe(audio), "Hello world");
  qwen_stats stats{};
  qwen_get_stats(ctx_.get(), &stats);
  EXPECT_EQ(stats.decoded_tokens, 3) << "Hello, world, end: the marker came from the prompt";

  qwen_set_prompt(ctx_.get(), "hi");
  EXPECT_EQ(transcribe(audio), "Hello world");
  qwen_set_prompt(ctx_.get(), "hi!");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qwen_transcribe_audio(ctx_.get(), audio.data(), static_cast<int>(audio.size())), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("qwen: failed to encode --prompt text"), std::string::npos);
}

TEST_F(KnownModel, KvCacheGrowsWithHeadroomThenByDoubling) {
  std::vector<float> rows(2000 * 16, 0.01f);
  ASSERT_TRUE(decoder_prefill(*ctx_, rows.data(), 300));
  EXPECT_EQ(ctx_->state.kv_capacity, 1324u);
  ctx_->state.kv_len = 0;
  ASSERT_TRUE(decoder_prefill(*ctx_, rows.data(), 2000));
  EXPECT_EQ(ctx_->state.kv_capacity, 5296u);
  // A step at full capacity grows before it runs.
  ctx_->state.kv_len = 5296;
  decoder_step(*ctx_, rows.data());
  EXPECT_EQ(ctx_->state.kv_capacity, 10592u);
  EXPECT_EQ(ctx_->state.kv_len, 5297u);
}

TEST(ModelLoad, RefusesIncompleteModels) {
  SONADUCT_REQUIRE_NUMPY();
  struct Case {
    const char* drop;
    const char* message;
  };
  const Case cases[] = {
      {"thinker.audio_tower.layers.0.fc2.weight", "encoder: failed to load layer 0 weights"},
      {"thinker.model.layers.1.self_attn.k_norm.weight", "decoder: failed to load layer 1"},
      {"thinker.model.norm.weight", "qwen_load: failed to load decoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drop);
    TempDir dir;
    ASSERT_EQ(make_model(dir, std::string("known ") + dir.path().string() + " " + c.drop), "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qwen_load(dir.path().c_str()), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("weight not found: ") + c.drop), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // A missing encoder bias is zero, not a failure.
  TempDir dir;
  ASSERT_EQ(make_model(dir, "known " + dir.path().string() + " thinker.audio_tower.layers.0.self_attn.q_proj.bias"), "");
  Context ctx(qwen_load(dir.path().c_str()));
  EXPECT_NE(ctx, nullptr);

  TempDir empty;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qwen_load(empty.path().c_str()), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("qwen_load: cannot open safetensors in"), std::string::npos);
}

// Stage by stage against the NumPy pass: encoder rows and logits within 1e-3 relative, the same
// greedy ids under teacher forcing; with the pool at 1, 2 and 16 threads.
class RandomModel : public ::testing::TestWithParam<int> {};

TEST_P(RandomModel, MatchesTheNumpyReference) {
  SONADUCT_REQUIRE_NUMPY();
  TempDir dir;
  const auto d = dir.path();
  ASSERT_EQ(make_model(dir, "random " + d.string()), "");
  std::istringstream ref(read_text(d / "ref.txt"));
  int frames = 0, tokens = 0, steps = 0;
  ref >> frames >> tokens >> steps;
  std::vector<int> teacher(static_cast<std::size_t>(steps)), greedy(static_cast<std::size_t>(steps + 1));
  for (int& t : teacher) ref >> t;
  for (int& g : greedy) ref >> g;
  ASSERT_TRUE(ref) << "unreadable ref.txt";

  qwen_set_threads(GetParam());
  Context ctx(qwen_load(d.c_str()));
  ASSERT_NE(ctx, nullptr);
  const std::size_t hidden = static_cast<std::size_t>(ctx->config.hidden);
  const std::size_t vocab = static_cast<std::size_t>(ctx->config.vocab);

  const auto audio = read_f32(d / "audio.f32");
  auto mel = log_mel_spectrogram(audio.data(), audio.size());
  ASSERT_TRUE(mel);
  ASSERT_EQ(mel->frames, frames);
  const auto want_mel = read_f32(d / "mel.f32");
  EXPECT_LT(worst_relative_error(mel->data.data(), want_mel.data(), 1, want_mel.size()), 1e-4);

  int got_tokens = 0;
  auto enc = encoder_forward(*ctx, mel->data.data(), mel->frames, &got_tokens);
  ASSERT_TRUE(enc);
  ASSERT_EQ(got_tokens, tokens);
  const auto want_enc = read_f32(d / "enc.f32");
  EXPECT_LT(worst_relative_error(enc->data(), want_enc.data(), static_cast<std::size_t>(tokens), hidden), 1e-3);

  // The prompt as the driver builds it, then the teacher's tokens one step at a time.
  const std::vector<int> before{kImStart, kRoleSystem, kNewline, kImEnd, kNewline, kImStart, kRoleUser, kNewline, kAudioStart};
  const std::vector<int> after{kAudioEnd, kImEnd, kNewline, kImStart, kRoleAssistant, kNewline};
  std::vector<float> input((before.size() + static_cast<std::size_t>(tokens) + after.size()) * hidden);
  std::size_t row = 0;
  for (int id : before) embed_token(*ctx, id, input.data() + hidden * row++);
  std::copy(enc->begin(), enc->end(), input.begin() + static_cast<std::ptrdiff_t>(hidden * row));
  row += static_cast<std::size_t>(tokens);
  for (int id : after) embed_token(*ctx, id, input.data() + hidden * row++);

  const auto want_logits = read_f32(d / "logits.f32");
  ASSERT_EQ(want_logits.size(), static_cast<std::size_t>(steps + 1) * vocab);
  std::vector<float> logits(vocab);
  ctx->state.kv_len = 0;
  ASSERT_TRUE(decoder_prefill(*ctx, input.data(), row - 1));
  int id = decoder_step(*ctx, input.data() + (row - 1) * hidden, logits.data());
  std::vector<float> next(hidden);
  for (int s = 0; s <= steps; ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    EXPECT_LT(worst_relative_error(logits.data(), want_logits.data() + static_cast<std::size_t>(s) * vocab, 1, vocab), 1e-3);
    EXPECT_EQ(id, greedy[static_cast<std::size_t>(s)]);
    if (s == steps) break;
    embed_token(*ctx, teacher[static_cast<std::size_t>(s)], next.data());
    id = decoder_step(*ctx, next.data(), logits.data());
  }
  qwen_set_threads(1);
}

INSTANTIATE_TEST_SUITE_P(Threads, RandomModel, ::testing::Values(1, 2, 16));

}  // namespace
}  // namespace glimmerbox::sonaduct
