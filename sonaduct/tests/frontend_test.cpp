// The stages in front of the model: log-mel features and the byte-level BPE tokenizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/test/temp_dir.h"
#include "mel.h"
#include "segments.h"
#include "test_tools.h"
#include "tokenizer.h"

namespace glimmerbox::sonaduct {
namespace {

using test::TempDir;
using namespace glimmerbox::sonaduct::testing;

TEST(Mel, FrameCountsAndTooShortInput) {
  const std::vector<float> audio(16159, 0.0f);
  struct Case {
    std::size_t samples;
    int frames;  // 0: refused
  };
  for (const Case c : {Case{159, 0}, {160, 1}, {16000, 100}, {16159, 100}}) {
    SCOPED_TRACE(c.samples);
    auto mel = log_mel_spectrogram(audio.data(), c.samples);
    if (c.frames == 0) {
      ASSERT_FALSE(mel);
      EXPECT_EQ(mel.error().message, "audio too short (159 samples)");
      continue;
    }
    ASSERT_TRUE(mel);
    EXPECT_EQ(mel->frames, c.frames);
    EXPECT_EQ(mel->data.size(), static_cast<std::size_t>(kMelBins * c.frames));
  }
}

TEST(Mel, SilenceIsTheFloorAndALoudToneSetsTheRange) {
  const std::vector<float> zeros(1600, 0.0f);
  auto silent = log_mel_spectrogram(zeros.data(), zeros.size());
  ASSERT_TRUE(silent);
  EXPECT_TRUE(std::all_of(silent->data.begin(), silent->data.end(), [](float v) { return v == -1.5f; }));

  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0 * M_PI * 1000.0 * i / 16000.0);
  auto mel = log_mel_spectrogram(tone.data(), tone.size());
  ASSERT_TRUE(mel);
  const auto [lo, hi] = std::minmax_element(mel->data.begin(), mel->data.end());
  // Every cell lies within 8 (log10 units) below the maximum, i.e. 2 after the rescaling.
  EXPECT_NEAR(*hi - *lo, 2.0f, 1e-5f);
  EXPECT_GT(*hi, -1.5f);
}

TEST(Mel, FilterBankMatchesTheNumpyReference) {
  SONADUCT_REQUIRE_NUMPY();
  TempDir dir;
  // A tone with noise, 1.3 s; the reference pass writes its samples and the expected matrix.
  ASSERT_EQ(run_command(std::string(kPython) + " " SONADUCT_TEST_TOOLS "/make_model.py mel " + dir.path().string(),
                        dir.path() / "log"),
            0)
      << read_text(dir.path() / "log");
  const auto audio = read_f32(dir.path() / "audio.f32");
  const auto want = read_f32(dir.path() / "mel.f32");
  auto mel = log_mel_spectrogram(audio.data(), audio.size());
  ASSERT_TRUE(mel);
  ASSERT_EQ(mel->data.size(), want.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(mel->data[i] - want[i]));
  EXPECT_LT(worst, 1e-4f);
}

TEST(SilenceTrim, LongPausesShrinkToTheirFirstSixTenthsOfASecond) {
  auto silence = [](double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f); };
  auto tone = [](double seconds) {
    std::vector<float> v(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * static_cast<float>(std::sin(i * 0.1));
    return v;
  };
  EXPECT_EQ(trim_silence(silence(3.0).data(), 48000).size(), 9600u) << "all silent: the first 60 windows";
  EXPECT_EQ(trim_silence(silence(0.3).data(), 4800).size(), 4800u) << "shorter than one kept pause";

  // One window at 0.02 lifts the smoothed level above the floor for only four windows: a click.
  auto click = silence(3.0);
  std::fill(click.begin() + 16000, click.begin() + 16160, 0.02f);
  EXPECT_EQ(trim_silence(click.data(), click.size()).size(), 9600u);

  // 1 s, a 2 s pause, 1 s: the smoothed level stays up for 20 windows after the first tone and
  // 3 more are its margin; the second tone keeps 3 windows before it; of the 174 pause windows
  // between, the first 60 stay and 114 go.
  auto speech = tone(1.0);
  const auto gap = silence(2.0), tail = tone(1.0);
  speech.insert(speech.end(), gap.begin(), gap.end());
  speech.insert(speech.end(), tail.begin(), tail.end());
  const auto trimmed = trim_silence(speech.data(), speech.size());
  EXPECT_EQ(trimmed.size(), (400u - 114u) * 160u);
  EXPECT_TRUE(std::equal(speech.end() - 16000, speech.end(), trimmed.end() - 16000)) << "speech itself is kept";
}

TEST(Segments, CutsAtTheQuietestWindowNearEachNominalPoint) {
  const std::size_t second = 16000;
  std::vector<float> audio(100 * second, 0.5f);
  // Quiet 100 ms windows at 31.0 s (inside the search of the first cut) and 45 s (outside any).
  std::fill(audio.begin() + 31 * second - 800, audio.begin() + 31 * second + 800, 0.0f);
  std::fill(audio.begin() + 45 * second - 800, audio.begin() + 45 * second + 800, 0.0f);
  const auto cuts = segment_cuts(audio.data(), audio.size(), 30 * second, 3 * second);
  ASSERT_EQ(cuts.size(), 5u) << "four segments";
  EXPECT_EQ(cuts.front(), 0u);
  EXPECT_EQ(cuts[1], 31 * second);
  // Without a quiet point the first window of the search wins (all equal).
  EXPECT_EQ(cuts[2], 31 * second + 27 * second + 800);
  EXPECT_EQ(cuts.back(), audio.size());
  for (std::size_t i = 1; i + 1 < cuts.size(); ++i) EXPECT_LE(cuts[i] - cuts[i - 1], 33 * second);

  // Exactly segment + search samples stay whole; at most 127 segments.
  EXPECT_EQ(segment_cuts(audio.data(), 33 * second, 30 * second, 3 * second).size(), 2u);
  std::vector<float> long_audio(128 * 2 * second, 0.1f);
  const auto many = segment_cuts(long_audio.data(), long_audio.size(), second, second / 2);
  EXPECT_EQ(many.size(), 128u);
  EXPECT_EQ(many.back(), long_audio.size());
}

TEST(Segments, JoinedTextGetsOneSpaceBetweenWords) {
  struct Case {
    const char* joined;
    const char* next;
    const char* want;
  };
  for (const Case c : {Case{"", "Hello", "Hello"}, {"Hello", "world", "Hello world"}, {"Hello", ", world", "Hello, world"},
                       {"Hello ", "world", "Hello world"}, {"Hello", "", "Hello"}, {"Hello", " world", "Hello world"}}) {
    std::string joined = c.joined;
    join_segment_text(joined, c.next);
    EXPECT_EQ(joined, c.want) << c.joined << " + " << c.next;
  }
}

// The tokenizer against the npm tokenizer on the same vocabulary and merges.
TEST(Tokenizer, EncodesLikeTheNpmTokenizer) {
  SONADUCT_REQUIRE_NUMPY();
  GLIMMERBOX_REQUIRE_TOOL("node");
  GLIMMERBOX_REQUIRE_PRESENT(std::filesystem::exists(SONADUCT_HF_TOKENIZERS_MODULE "/dist/tokenizers.mjs"),
                   "@huggingface/tokenizers (scripts/install-deps.sh)");
  TempDir dir;
  const auto d = dir.path();
  ASSERT_EQ(run_command(std::string(kPython) + " " SONADUCT_TEST_TOOLS "/make_tokenizer.py " + d.string(), d / "log"), 0)
      << read_text(d / "log");
  // Merges that compete ("l l" before "l o"), chained merges, multi-byte characters merged and
  // not, a run of spaces, a line break.
  const std::vector<std::string> texts = {"hello world", "hellohello", "café hello", "中文 text", "a  b\n", "x"};
  {
    std::ofstream out(d / "texts");
    for (const std::string& t : texts) {
      out << '"';
      for (char c : t) out << (c == '\n' ? std::string("\\n") : std::string(1, c));
      out << "\"\n";
    }
  }
  ASSERT_EQ(run_command("node " SONADUCT_TEST_TOOLS "/tokenize_oracle.mjs " SONADUCT_HF_TOKENIZERS_MODULE " " +
                            (d / "tokenizer.json").string() + " " + (d / "texts").string(),
                        d / "oracle"),
            0)
      << read_text(d / "oracle");
  std::istringstream oracle(read_text(d / "oracle"));

  auto tokenizer = Tokenizer::load((d / "vocab.json").string());
  ASSERT_TRUE(tokenizer) << tokenizer.error().message;
  ASSERT_TRUE(tokenizer->has_merges());
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto ids = tokenizer->encode(text);
    ASSERT_TRUE(ids) << ids.error().message;
    std::string line, ours = "[";
    std::getline(oracle, line);
    for (std::size_t i = 0; i < ids->size(); ++i) ours += (i ? "," : "") + std::to_string((*ids)[i]);
    EXPECT_EQ(ours + "]", line);
    std::string round_trip;
    for (int id : *ids) round_trip += tokenizer->decode(id);
    EXPECT_EQ(round_trip, text);
  }

  EXPECT_TRUE(tokenizer->encode("")->empty());
  EXPECT_EQ(tokenizer->decode(300), "") << "an id the vocabulary skips has no text";
  EXPECT_EQ(tokenizer->decode(151644), "") << "an id past the largest has no text";
  EXPECT_EQ(tokenizer->decode(151643), "<|high|>");

  // Without merges.txt every byte is its own token.
  std::filesystem::remove(d / "merges.txt");
  auto bytes_only = Tokenizer::load((d / "vocab.json").string());
  ASSERT_TRUE(bytes_only);
  EXPECT_EQ(*bytes_only->encode("he é"), (std::vector<int>{104, 101, 32, 195, 169}));
}

TEST(Tokenizer, RefusesWhatItCannotEncode) {
  TempDir dir;
  std::ofstream(dir.path() / "vocab.json") << R"({"a": 0, "b": 1, "\u00e9": 2})";
  auto tokenizer = Tokenizer::load((dir.path() / "vocab.json").string());
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(*tokenizer->encode("ab"), (std::vector<int>{0, 1}));
  auto missing = tokenizer->encode("abc");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no token"), std::string::npos);
  EXPECT_EQ(tokenizer->decode(2), "\xe9") << "a \\u escape names the byte its character stands for";

  auto absent = Tokenizer::load((dir.path() / "nope.json").string());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message, "cannot open " + (dir.path() / "nope.json").string());
}

}  // namespace
}  // namespace glimmerbox::sonaduct
