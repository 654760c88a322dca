#include "glimmerbox/db/audio_rows.h"

#include <gtest/gtest.h>

#include <set>

#include <chrono>
#include <string>
#include <vector>

#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/timestamps.h"

namespace glimmerbox::db {
namespace {

using namespace std::chrono_literals;

using glimmerbox::test::at;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

TEST(TranscriptionSimilarity, NormalizesCaseAndPunctuationInAnyScript) {
  EXPECT_EQ(normalize_words("  Hello, WORLD!  ¿Qué tal? 42 don't "),
            (std::vector<std::string>{"hello", "world", "qué", "tal", "42", "dont"}));
  EXPECT_EQ(normalize_words("ПРИВЕТ — мир"), (std::vector<std::string>{"привет", "мир"}));
}

TEST(TranscriptionSimilarity, Cases) {
  const std::string ten = "alpha bravo charlie delta echo foxtrot golf hotel india juliet";
  struct Case {
    std::string a, b;
    bool similar;
  } cases[] = {
      {"Hello there.", "hello there", true},
      {"hello there", "hello", false},  // short texts must match word for word
      {"there hello", "hello there", false},
      // Set share 10/12 is below 0.85, but every word of the shorter text is in the longer.
      {ten, ten + " kilo lima", true},
      {ten + " kilo lima", ten, true},
      {ten, "alpha bravo charlie delta echo foxtrot golf xray yankee zulu", false},
      // Fewer than 4 words in the shorter text: containment does not count.
      {"alpha bravo charlie", ten, false},
      {"Grüße an die ganze Welt!", "grüße an die ganze welt", true},
      {"", "", true},
      {"", ten, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_similar_transcription(c.a, c.b), c.similar) << "a=" << c.a << " b=" << c.b;
  }
}

class AudioRowsTest : public test::MigratedDatabaseTest {
 protected:
  template <class T>
  T run(base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }
  // A transcription row stored `age` ago, written the way the write queue writes times.
  void store_transcription(std::int64_t chunk_id, const std::string& text, std::chrono::seconds age) {
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp) VALUES (" +
         std::to_string(chunk_id) + ", " + quoted(text) + ", 0, " +
         quoted(base::format_rfc3339(base::now_utc() - age)) + ")");
  }
  std::int64_t count(const std::string& table) { return std::stoll(scalar("SELECT COUNT(*) FROM " + table)); }

  const AudioDevice mic_{"mic", DeviceType::kInput};
};

TEST_F(AudioRowsTest, DuplicateWindowIsFortyFiveSeconds) {
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, 'a.mp4'), (2, 'b.mp4')");
  store_transcription(1, "the quarterly numbers look good this time", 44s);
  store_transcription(1, "please send me the slides after the call", 46s);

  auto recent = run(is_cross_device_duplicate(*db_, "The quarterly numbers look good, this time."));
  ASSERT_TRUE(recent.has_value()) << recent.error().message;
  EXPECT_TRUE(*recent);
  auto old = run(is_cross_device_duplicate(*db_, "please send me the slides after the call"));
  ASSERT_TRUE(old.has_value()) << old.error().message;
  EXPECT_FALSE(*old) << "a row 46 s old is outside the window";

  // The same through the insert, for the other device's chunk: the 44 s text is skipped, the
  // 46 s one is written.
  auto skipped = run(insert_audio_transcription(*db_, 2, "the quarterly numbers look good this time", 1, "whisper",
                                                mic_, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message;
  EXPECT_EQ(*skipped, 0);
  auto written = run(insert_audio_transcription(*db_, 2, "  please send me the slides after the call \n", 1,
                                                "whisper", {"speakers", DeviceType::kOutput}, 4, 1.5, 3.0,
                                                std::nullopt));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  ASSERT_GT(*written, 0);
  const std::string id = std::to_string(*written);
  EXPECT_EQ(scalar("SELECT audio_chunk_id || '|' || transcription || '|' || text_length || '|' || device || '|' || is_input_device || '|' || "
                   "speaker_id || '|' || start_time || '|' || end_time FROM audio_transcriptions WHERE id = " + id),
            "2|please send me the slides after the call|40|speakers|0|4|1.5|3.0");
  EXPECT_EQ(count("audio_transcriptions"), 3);
}

TEST_F(AudioRowsTest, BlankTranscriptionWritesNothing) {
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, 'a.mp4')");
  auto id = run(insert_audio_transcription(*db_, 1, " \t\n ", 0, "whisper", mic_, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt));
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*id, 0);
  EXPECT_EQ(count("audio_transcriptions"), 0);
}

TEST_F(AudioRowsTest, DuplicateLogLineKeepsWholeCharacters) {
  exec("INSERT INTO audio_chunks (id, file_path) VALUES (1, 'a.mp4')");
  // 49 ASCII bytes, then a two-byte character across the 50-byte limit.
  const std::string head = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj";
  ASSERT_EQ(head.size(), 49u);
  const std::string text = head + "é and more words";
  store_transcription(1, text, 1s);
  test::LogCapture log("glimmerbox_db::db");
  auto id = run(insert_audio_transcription(*db_, 1, text, 0, "whisper", mic_, std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt));
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*id, 0);
  const auto lines = log.texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Skipping duplicate transcription (cross-device): " + head),
            lines.end());
}

TEST_F(AudioRowsTest, ChunkAndTranscriptionKeepsChunkOnDuplicate) {
  const std::string text = "we should ship the release on friday morning";
  auto first = run(insert_audio_chunk_and_transcription(*db_, "one.mp4", text, 0, "whisper", mic_, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(scalar("SELECT file_path FROM audio_chunks WHERE id = " + std::to_string(*first)), "one.mp4");
  EXPECT_EQ(count("audio_transcriptions"), 1);

  // The other device heard the same words: a new chunk row, no second transcription.
  auto other = run(insert_audio_chunk_and_transcription(*db_, "two.mp4", "We should ship the release on Friday morning!",
                                                        0, "whisper", {"speakers", DeviceType::kOutput}, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(other.has_value()) << other.error().message;
  EXPECT_NE(*other, *first);
  EXPECT_EQ(scalar("SELECT file_path FROM audio_chunks WHERE id = " + std::to_string(*other)), "two.mp4");
  EXPECT_EQ(count("audio_transcriptions"), 1);

  // An existing path is reused, whether or not the text is a duplicate or blank.
  for (const std::string& again : {text, std::string("   ")}) {
    auto same = run(insert_audio_chunk_and_transcription(*db_, "one.mp4", again, 1, "whisper", mic_, std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(same.has_value()) << same.error().message;
    EXPECT_EQ(*same, *first);
  }
  EXPECT_EQ(count("audio_chunks"), 2);
  EXPECT_EQ(count("audio_transcriptions"), 1);
}

TEST_F(AudioRowsTest, ChunkLookups) {
  auto id = run(insert_audio_chunk(*db_, "x.mp4", at("2025-01-31T12:00:00+00:00")));
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(scalar("SELECT timestamp FROM audio_chunks WHERE id = " + std::to_string(*id)), "2025-01-31T12:00:00+00:00");

  auto found = run(get_audio_chunk_id_by_path(*db_, "x.mp4"));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(*found, std::optional<std::int64_t>(*id));
  auto missing = run(get_audio_chunk_id_by_path(*db_, "y.mp4"));
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  auto exists = run(audio_chunk_exists(*db_, *id));
  auto absent = run(audio_chunk_exists(*db_, *id + 1));
  ASSERT_TRUE(exists.has_value() && absent.has_value());
  EXPECT_TRUE(*exists);
  EXPECT_FALSE(*absent);
}

// Each stored segment looks its chunk up by path, every half minute per device: a lookup that
// scans audio_chunks costs more as the recording grows.
TEST_F(AudioRowsTest, ChunkLookupByPathSearchesAnIndex) {
  auto details = run(db_->read_pool->run([](Connection& c) -> base::Result<std::vector<std::string>> {
    auto s = c.query("EXPLAIN QUERY PLAN " + std::string(audio_chunk_by_path_sql()), std::string("x.mp4"));
    if (!s) return base::fail(s.error());
    return s->fetch_all([](const Row& row) { return row.get<std::string>(3); });
  }));
  ASSERT_TRUE(details.has_value()) << details.error().message;
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ(details->front(), "SEARCH audio_chunks USING COVERING INDEX idx_audio_chunks_file_path (file_path=?)");
}

TEST_F(AudioRowsTest, UntranscribedChunksNewestFirstSinceBound) {
  exec(
      "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES "
      "(1, 'old.mp4', '2025-01-30T23:59:59+00:00'), (2, 'a.mp4', '2025-01-31T10:00:00+00:00'), "
      "(3, 'b.mp4', '2025-01-31T11:00:00.5+00:00'), (4, 'c.mp4', '2025-01-31T12:00:00+00:00'), "
      "(5, 'done.mp4', '2025-01-31T12:30:00+00:00')");
  exec("INSERT INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp) "
       "VALUES (5, 'hi', 0, '2025-01-31T12:30:00+00:00')");
  auto rows = run(get_untranscribed_chunks(*db_, at("2025-01-31T00:00:00Z"), 2));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<UntranscribedChunk>{{4, "c.mp4", at("2025-01-31T12:00:00Z")},
                                                    {3, "b.mp4", at("2025-01-31T11:00:00.5Z")}}));
}

class AudioChunkRowsTest : public AudioRowsTest {
 protected:
  void SetUp() override {
    AudioRowsTest::SetUp();
    exec(
        "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES "
        "(1, 'a.mp4', '2025-01-31T10:00:00+00:00'), (2, 'b.mp4', '2025-01-31T11:00:00+00:00'), "
        "(3, 'cloud://c.mp4', '2025-01-31T11:30:00+00:00'), (4, 'd.mp4', '2025-01-31T12:00:00+00:00')");
    exec(
        "INSERT INTO audio_transcriptions (audio_chunk_id, transcription, offset_index, timestamp, device, "
        "is_input_device, transcription_engine) VALUES "
        "(2, 'first', 0, '2025-01-31T11:00:05+00:00', 'mic', 1, 'whisper'), "
        "(2, 'second', 1, '2025-01-31T11:00:20+00:00', 'mic', 1, 'whisper'), "
        "(3, 'remote', 0, '2025-01-31T11:30:00+00:00', 'mic', 1, 'whisper')");
  }
  const AudioChunkRow untranscribed_a_{1, "a.mp4", {}, {}, {}, {}, {}, at("2025-01-31T10:00:00Z")};
  const AudioChunkRow first_{2, "b.mp4", "first", "whisper", 0, "mic", true, at("2025-01-31T11:00:05Z")};
  const AudioChunkRow second_{2, "b.mp4", "second", "whisper", 1, "mic", true, at("2025-01-31T11:00:20Z")};
};

TEST_F(AudioChunkRowsTest, InRangeJoinsTranscriptionsAndSkipsCloudChunks) {
  auto rows = run(get_audio_chunks_in_range(*db_, at("2025-01-31T10:00:00Z"), at("2025-01-31T11:59:59Z")));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], untranscribed_a_);
  // The two rows of chunk 2 share its timestamp in the ORDER BY; compare them as a set.
  std::vector<AudioChunkRow> of_b{(*rows)[1], (*rows)[2]};
  if (of_b[0].transcription == "second") std::swap(of_b[0], of_b[1]);
  EXPECT_EQ(of_b, (std::vector<AudioChunkRow>{first_, second_}));
}

// Speech the user deleted is not handed to retranscription; a chunk settled for silence is.
TEST_F(AudioChunkRowsTest, ChunksOfDeletedSpeechAreLeftOut) {
  exec("INSERT INTO audio_chunks_settled (audio_chunk_id, reason, settled_at) VALUES "
       "(1, 'deleted', '2025-02-01T00:00:00+00:00'), (4, 'no speech', '2025-02-01T00:00:00+00:00')");
  auto in_range = run(get_audio_chunks_in_range(*db_, at("2025-01-31T10:00:00Z"), at("2025-01-31T12:00:00Z")));
  ASSERT_TRUE(in_range.has_value()) << in_range.error().message;
  std::set<std::int64_t> ids;
  for (const AudioChunkRow& r : *in_range) ids.insert(r.id);
  EXPECT_EQ(ids, (std::set<std::int64_t>{2, 4}));
  auto by_ids = run(get_audio_chunks_by_ids(*db_, {1, 4}));
  ASSERT_TRUE(by_ids.has_value()) << by_ids.error().message;
  ASSERT_EQ(by_ids->size(), 1u);
  EXPECT_EQ((*by_ids)[0].id, 4);
}

TEST_F(AudioChunkRowsTest, ByIdsBindsEveryId) {
  auto rows = run(get_audio_chunks_by_ids(*db_, {4, 1, 3}));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u) << "the cloud chunk is left out";
  EXPECT_EQ((*rows)[0], untranscribed_a_);
  EXPECT_EQ((*rows)[1].id, 4);

  auto none = run(get_audio_chunks_by_ids(*db_, {}));
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST_F(AudioRowsTest, InsertFrameUsesNewestChunkOfDevice) {
  exec("INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, 'v1.mp4', 'screen'), (2, 'v2.mp4', 'screen'), "
       "(3, 'other.mp4', 'monitor_2')");
  exec("INSERT INTO frames (video_chunk_id, offset_index, timestamp) VALUES (2, 0, '2025-01-31T12:00:00+00:00'), "
       "(2, 1, '2025-01-31T12:00:01+00:00'), (2, 2, '2025-01-31T12:00:02+00:00'), (2, 3, '2025-01-31T12:00:03+00:00'), "
       "(2, 4, '2025-01-31T12:00:04+00:00')");
  const std::int64_t frames_before = count("frames");

  auto next = run(insert_frame(*db_, "screen", at("2025-01-31T12:00:05Z"), std::nullopt, "https://x.test",
                               "Browser", "Docs", true));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(scalar("SELECT video_chunk_id || '|' || offset_index || '|' || timestamp || '|' || name || '|' || "
                   "browser_url || '|' || app_name || '|' || window_name || '|' || focused || '|' || device_name "
                   "FROM frames WHERE id = " + std::to_string(*next)),
            "2|5|2025-01-31T12:00:05+00:00|v2.mp4|https://x.test|Browser|Docs|1|screen");

  auto first = run(insert_frame(*db_, "monitor_2", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, false));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(scalar("SELECT offset_index || '|' || focused || '|' || (app_name IS NULL) FROM frames WHERE id = " +
                   std::to_string(*first)),
            "0|0|1");

  auto given = run(insert_frame(*db_, "monitor_2", std::nullopt, 17, std::nullopt, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(given.has_value()) << given.error().message;
  EXPECT_EQ(scalar("SELECT offset_index FROM frames WHERE id = " + std::to_string(*given)), "17");

  auto none = run(insert_frame(*db_, "no-such-monitor", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, false));
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(count("frames"), frames_before + 3);
}

TEST_F(AudioRowsTest, QueueBackedWrites) {
  auto video = run(insert_video_chunk(*db_, "v.mp4", "screen"));
  ASSERT_TRUE(video.has_value()) << video.error().message;
  EXPECT_EQ(scalar("SELECT file_path || '|' || device_name || '|' || fps FROM video_chunks WHERE id = " +
                   std::to_string(*video)),
            "v.mp4|screen|0.5");

  WriteOp::InsertSnapshotFrame frame;
  frame.timestamp = at("2025-01-31T12:00:00Z");
  frame.snapshot_path = "snap.jpg";
  frame.device_name = "screen";
  frame.full_text = "hello";
  auto frame_id = run(insert_snapshot_frame(*db_, frame));
  ASSERT_TRUE(frame_id.has_value()) << frame_id.error().message;
  EXPECT_EQ(scalar("SELECT name FROM frames WHERE id = " + std::to_string(*frame_id)), "snap.jpg");

  auto marked = run(mark_synced(*db_, SyncMarkTable::Frames, "2025-02-01T00:00:00+00:00", {*frame_id}));
  ASSERT_TRUE(marked.has_value()) << marked.error().message;
  EXPECT_EQ(scalar("SELECT synced_at FROM frames WHERE id = " + std::to_string(*frame_id)), "2025-02-01T00:00:00+00:00");
}

}  // namespace
}  // namespace glimmerbox::db
