// The new-transcript handler: overlap trimming between consecutive transcripts of a device, and
// whole runs over a migrated database (speakers, cross-device duplicates, counters, callback,
// redaction, failed inserts).

#include "glimmerbox/audio/transcript_handler.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glimmerbox/db/search.h"
#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::audio {
namespace {

TEST(TrimOverlap, OnlyASuffixOfThePreviousThatStartsTheNewOne) {
  struct Case {
    const char* previous;
    const char* next;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"we should meet tomorrow at noon", "At noon, we can talk", "we can talk"},
      {"ok see you later", "see you later", ""},                 // a whole repeat
      {"ok see you later", "hello, see you later", std::nullopt},  // the repeat does not start it
      {"see you at noon", "well at noon we can talk", std::nullopt},
      {"the end", "the start", std::nullopt},
      {"we went home", "home again", std::nullopt},  // one shared word is too little
      {"hello there friend", "There, friend!  How are\tyou", "How are you"},
      {"", "anything at all", std::nullopt},
      {"a b c", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_overlap(c.previous, c.next), c.kept) << c.previous << " / " << c.next;
}

std::vector<float> voice(float which) {
  std::vector<float> e(512, 0.01f);
  e[static_cast<std::size_t>(which)] = 1.0f;
  return e;
}

TranscriptionResult result(const std::string& device, DeviceType type, std::optional<std::string> text,
                           const std::string& path, std::vector<float> embedding) {
  TranscriptionResult r;
  r.input.device = AudioDevice{device, type};
  r.input.capture_timestamp = static_cast<std::uint64_t>(base::to_unix_seconds(base::now_utc()));
  r.timestamp = r.input.capture_timestamp;
  if (text) {
    r.transcription = std::move(text);
  } else {
    r.error = "engine down";
  }
  r.path = path;
  r.speaker_embedding = std::move(embedding);
  r.start_time = 1.0;
  r.end_time = 3.5;
  return r;
}

class TranscriptHandler : public test::MigratedDatabaseTest {
 protected:
  void run(std::vector<TranscriptionResult> results, bool pii = false) {
    auto [sender, receiver] = base::make_channel<TranscriptionResult>(100);
    for (auto& r : results) ASSERT_TRUE(sender.send_blocking(std::move(r)));
    { auto closing = std::move(sender); }
    TranscriptHandlerContext c;
    c.callback = std::make_shared<const TranscriptionCallback>([this](const TranscriptionEvent& e) { events_.push_back(e); });
    c.db = db_;
    c.engine_name = "WhisperLargeV3Turbo";
    c.metrics = metrics_;
    c.use_pii_removal = pii;
    c.retry_pause = std::chrono::milliseconds(10);
    runtime_.block_on(handle_new_transcript(std::make_shared<base::Receiver<TranscriptionResult>>(std::move(receiver)),
                                            std::move(c)));
  }
  std::shared_ptr<AudioMetrics> metrics_ = std::make_shared<AudioMetrics>();
  std::vector<TranscriptionEvent> events_;
};

TEST_F(TranscriptHandler, StoresTrimsAndSkipsRepeats) {
  run({
      result("Mic", DeviceType::kInput, "hello there my friend", "/d/a.mp4", voice(1)),
      result("Mic", DeviceType::kInput, "my friend, how are you", "/d/b.mp4", voice(1)),
      result("Mic", DeviceType::kInput, "", "/d/c.mp4", voice(1)),
      result("Mic", DeviceType::kInput, std::nullopt, "/d/d.mp4", voice(1)),
      // The output device hears the same words: the chunk is stored, the text is not.
      result("Speakers", DeviceType::kOutput, "hello there my friend", "/d/e.mp4", voice(2)),
      result("Mic", DeviceType::kInput, "how are you", "/d/f.mp4", voice(1)),
  });
  EXPECT_EQ(scalar("SELECT group_concat(transcription, '|') FROM (SELECT transcription FROM audio_transcriptions "
                   "ORDER BY id)"),
            "hello there my friend|how are you");
  EXPECT_EQ(scalar("SELECT group_concat(file_path) FROM (SELECT file_path FROM audio_chunks ORDER BY id)"),
            "/d/a.mp4,/d/b.mp4,/d/e.mp4");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT speaker_id) FROM audio_transcriptions"), "1");
  EXPECT_EQ(scalar("SELECT transcription_engine || '|' || device || '|' || is_input_device || '|' || start_time || "
                   "'|' || end_time FROM audio_transcriptions ORDER BY id LIMIT 1"),
            "WhisperLargeV3Turbo|Mic|1|1.0|3.5");

  const auto s = metrics_->snapshot();
  EXPECT_EQ(s.transcriptions_completed, 4u);
  EXPECT_EQ(s.transcription_errors, 1u);
  EXPECT_EQ(s.transcriptions_empty, 1u);
  EXPECT_EQ(s.db_overlaps_trimmed, 1u);
  EXPECT_EQ(s.db_duplicates_blocked, 1u);
  EXPECT_EQ(s.db_inserted, 3u);
  EXPECT_EQ(s.total_words, 11u);
  EXPECT_GT(s.last_db_write_ts, 0u);

  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[1].transcription, "how are you");
  EXPECT_EQ(events_[1].device, "Mic (input)");
  EXPECT_EQ(events_[1].duration_secs, 2.5);
  EXPECT_EQ(events_[2].device, "Speakers (output)");
  EXPECT_FALSE(events_[2].is_input);
  EXPECT_NE(events_[2].speaker_id, events_[0].speaker_id);
}

// What listeners hear (the hot frame cache, the live feed) is what was stored: the address
// must not reach them when the user asked for it to be removed.
TEST_F(TranscriptHandler, RedactsWhatItStoresAndWhatItTells) {
  run({result("Mic", DeviceType::kInput, "write to jane.doe@example.com please", "/d/a.mp4", voice(1))}, true);
  const auto stored = scalar("SELECT transcription FROM audio_transcriptions");
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("jane.doe@example.com")));
  EXPECT_THAT(stored, ::testing::HasSubstr("write to"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].transcription, stored);
}

// Speech transcribed before the speaker models arrived has no voice print: it is stored, with
// no speaker, and no speaker is made up for it.
TEST_F(TranscriptHandler, TranscriptWithoutEmbeddingIsStoredWithoutSpeaker) {
  run({result("Mic", DeviceType::kInput, "no models yet", "/d/a.mp4", {})});
  EXPECT_EQ(scalar("SELECT transcription || '|' || IFNULL(speaker_id, 'none') FROM audio_transcriptions"),
            "no models yet|none");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers"), "0");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].speaker_id, std::nullopt);
}

// Text that was never stored is no overlap to trim: the next transcript keeps its words.
TEST_F(TranscriptHandler, AnUnstoredTranscriptTrimsNothingFromTheNext) {
  run({
      // A voice print of the wrong length: the speaker cannot be found, so nothing is stored.
      result("Mic", DeviceType::kInput, "hello there my friend", "/d/a.mp4", std::vector<float>(3, 0.5f)),
      result("Mic", DeviceType::kInput, "my friend, how are you", "/d/b.mp4", voice(1)),
  });
  EXPECT_EQ(scalar("SELECT group_concat(transcription, '|') FROM audio_transcriptions"), "my friend, how are you");
  EXPECT_EQ(metrics_->snapshot().db_overlaps_trimmed, 0u);
}

// Two sentences of one input (one chunk file) are two rows at their own positions, and the
// search finds each as an item with its own text and times.
TEST_F(TranscriptHandler, SentencesOfOneChunkAreStoredAtTheirPositionsAndFoundApart) {
  auto first = result("Mic", DeviceType::kInput, "the budget meeting moved to monday", "/d/a.mp4", voice(1));
  auto second = result("Mic", DeviceType::kInput, "bring the budget figures along", "/d/a.mp4", voice(1));
  first.start_time = 0.5;
  first.end_time = 4.0;
  second.offset_index = 1;
  second.start_time = 6.0;
  second.end_time = 9.0;
  run({std::move(first), std::move(second)});
  EXPECT_EQ(scalar("SELECT group_concat(offset_index || ':' || transcription, '|') FROM (SELECT * FROM "
                   "audio_transcriptions ORDER BY id)"),
            "0:the budget meeting moved to monday|1:bring the budget figures along");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT audio_chunk_id) FROM audio_transcriptions"), "1");

  db::SearchParams p;
  p.content_type = db::ContentType::kAudio;
  p.query = "budget";
  auto found = runtime_.block_on(db::search(*db_, p));
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  std::vector<std::string> items;
  for (const auto& item : *found) {
    const auto& audio = std::get<db::AudioResult>(item);
    items.push_back(std::to_string(audio.offset_index) + ":" + audio.transcription + "@" +
                    std::to_string(audio.start_time.value_or(-1)));
  }
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"0:the budget meeting moved to monday@0.500000",
                                             "1:bring the budget figures along@6.000000"}));
  auto total = runtime_.block_on(db::count_search_results(*db_, p));
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 2);
}

TEST_F(TranscriptHandler, InsertFailingThreeTimesIsAFailure) {
  exec("ALTER TABLE audio_chunks RENAME TO audio_chunks_gone");
  run({result("Mic", DeviceType::kInput, "nobody will read this", "/d/a.mp4", voice(1))});
  const auto s = metrics_->snapshot();
  EXPECT_EQ(s.db_inserted, 0u);
  EXPECT_EQ(s.last_db_write_ts, 0u);
  EXPECT_EQ(s.process_errors, 1u);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace glimmerbox::audio
