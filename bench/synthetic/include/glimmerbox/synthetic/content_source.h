#pragma once
// Deterministic synthetic content for benchmark and test databases: what a user's screen and
// microphone would give the recorder, drawn from a seeded random stream.
//
// Screen text is about `words_per_frame` words drawn from a Zipf distribution over a fixed
// vocabulary of 3,000 common English words; a share of the frames (and transcriptions) is
// Chinese, drawn the same way over the most frequent words of the jieba dictionary. Frames come
// in sessions of one application and window (browsers with page addresses), as a user's day
// does. The source counts in how many frames each word occurs, so a caller can pick query words
// that really are rare or common in the data it generated.
//
// Not thread-safe: one source is one random stream, used by one task at a time. The same seed
// and options give the same sequence of contents.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/write_op.h"

namespace glimmerbox::synthetic {

struct ContentOptions {
  std::uint64_t seed = 1;
  double chinese_share = 0.05;        // share of frames and transcriptions in Chinese, 0..1
  std::size_t words_per_frame = 100;  // mean; each frame varies by up to a fifth either way
  // The jieba word list ("word frequency tag" lines); needed only when chinese_share > 0.
  std::string jieba_dict_file;
};

// One synthetic transcription (its times are the caller's).
struct SyntheticSpeech {
  std::string text;
  bool chinese = false;
};

// Words and phrases that occur in the generated frames, with the number of frames holding each,
// for building query tables. Plain value.
struct QueryWords {
  std::string rare_word;  // in about 0.05 % of the frames (at least one)
  std::int64_t rare_word_frames = 0;
  std::string common_word;  // in about 30 % of the frames
  std::int64_t common_word_frames = 0;
  std::string phrase;  // two words seen next to each other in a frame
  std::string chinese_word;  // a word of two or more Han characters present in the frames
  std::int64_t chinese_word_frames = 0;
  std::string pinyin;       // toneless pinyin of a Chinese word present in the frames
  std::string pinyin_word;  // that word
  std::string app_name;     // the application of the most frames

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("rare_word", &QueryWords::rare_word),
      base::json_field("rare_word_frames", &QueryWords::rare_word_frames),
      base::json_field("common_word", &QueryWords::common_word),
      base::json_field("common_word_frames", &QueryWords::common_word_frames),
      base::json_field("phrase", &QueryWords::phrase), base::json_field("chinese_word", &QueryWords::chinese_word),
      base::json_field("chinese_word_frames", &QueryWords::chinese_word_frames),
      base::json_field("pinyin", &QueryWords::pinyin), base::json_field("pinyin_word", &QueryWords::pinyin_word),
      base::json_field("app_name", &QueryWords::app_name));
  friend bool operator==(const QueryWords&, const QueryWords&) = default;
};

class ContentSource {
 public:
  // Fails (kInvalidInput, kNotFound) when the jieba word list is needed and cannot be read.
  [[nodiscard]] static base::Result<ContentSource> create(ContentOptions options);
  ContentSource(ContentSource&&) noexcept;
  ContentSource& operator=(ContentSource&&) noexcept;
  ~ContentSource();

  // The next captured frame at `at`: its text as accessibility text with a small tree, or as
  // OCR text with word boxes, and its application, window, page address and focus.
  db::WriteOp::InsertSnapshotFrame next_frame(base::Timestamp at);

  // The next utterance: `min_words` to `max_words` words, Chinese for the configured share.
  SyntheticSpeech next_speech(std::size_t min_words, std::size_t max_words);

  // `count` English words drawn from the vocabulary, separated by spaces.
  std::string sentence(std::size_t count);

  // A uniformly drawn integer in [0, bound); bound must be positive.
  std::uint64_t uniform(std::uint64_t bound);

  // Query words chosen from the frames made so far. Empty fields when no frame held such a word.
  QueryWords query_words() const;

  // Application names the frames use.
  static std::vector<std::string> app_names();

 private:
  struct Impl;
  explicit ContentSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::synthetic

// Compiled once, in content_source.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::synthetic::QueryWords>;
