#include "glimmerbox/db/speakers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "glimmerbox/test/migrated_db.h"
#include "published_deletes.h"

namespace glimmerbox::db {
namespace {

// A unit vector along axis `a`, turned by `degrees` toward axis `b`: cosine distance between
// two such vectors is 1 - cos(angle between them).
std::vector<float> voice(int a, double degrees = 0, int b = 1) {
  std::vector<float> v(512, 0.0f);
  const double r = degrees * M_PI / 180.0;
  v[a] = static_cast<float>(std::cos(r));
  v[b] = static_cast<float>(std::sin(r));
  return v;
}

std::string hex(const std::vector<float>& v) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t byte : embedding_blob(v)) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

class SpeakersTest : public test::MigratedDatabaseTest {
 protected:
  Speaker identify(const std::vector<float>& v) {
    auto r = runtime_.block_on(get_or_create_speaker_by_embedding(*db_, v));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : Speaker{};
  }
  void chunk(int id, const std::string& path = "/a.mp4") {
    exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + std::to_string(id) + ", '" + path +
         "', '2024-05-01T10:00:00+00:00')");
  }
  // Each transcript gets its own text: (chunk, text) is unique.
  void transcript(int chunk_id, std::string speaker, const std::string& ts = "2024-05-01T10:00:00+00:00") {
    const std::string text = "t" + std::to_string(++transcripts_);
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id, "
         "start_time, end_time) VALUES (" +
         std::to_string(chunk_id) + ", 0, '" + ts + "', '" + text + "', " + speaker + ", 0.0, 1.0)");
  }
  void sample(std::int64_t speaker, const std::vector<float>& v) {
    exec("INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(X'" + hex(v) + "'), " +
         std::to_string(speaker) + ")");
  }
  int transcripts_ = 0;
};

TEST_F(SpeakersTest, FirstEmbeddingCreatesUnnamedSpeakerWithCentroidAndOneSample) {
  Speaker s = identify(voice(0));
  EXPECT_EQ(s, (Speaker{1, "", ""}));
  EXPECT_EQ(scalar("SELECT name FROM speakers WHERE id = 1"), "NULL");
  EXPECT_EQ(scalar("SELECT embedding_count FROM speakers WHERE id = 1"), "1");
  EXPECT_EQ(scalar("SELECT hex(centroid) FROM speakers WHERE id = 1"), hex(voice(0)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = 1"), "1");
}

TEST_F(SpeakersTest, MatchesOnlyStrictlyWithinThreshold) {
  identify(voice(0));
  // Clearly on each side of 0.55: 70 degrees is a distance of ~0.66, 60 degrees one of 0.5.
  EXPECT_EQ(identify(voice(0, 70, 2)).id, 2) << "distance ~0.66 must create a new speaker";
  EXPECT_EQ(identify(voice(0, 60)).id, 1);
}

// Two devices (or live transcription and reconciliation) hearing one new voice at the same
// moment: each finds no speaker, and both must not create one.
TEST_F(SpeakersTest, OneNewVoiceIdentifiedAtOnceFromManyPlacesIsOneSpeaker) {
  constexpr int kAtOnce = 8;
  std::mutex mutex;
  std::set<std::int64_t> ids;
  std::atomic<int> failed{0};
  std::vector<base::TaskHandle> tasks;
  for (int i = 0; i < kAtOnce; ++i) {
    tasks.push_back(runtime_.spawn([](DatabaseManager& db, std::vector<float> v, std::mutex& m, std::set<std::int64_t>& out,
                                      std::atomic<int>& errors) -> base::Task<void> {
      auto s = co_await get_or_create_speaker_by_embedding(db, std::move(v));
      if (!s) {
        ++errors;
        co_return;
      }
      std::lock_guard lock(m);
      out.insert(s->id);
    }(*db_, voice(0, i), mutex, ids, failed)));
  }
  for (const auto& t : tasks) ASSERT_TRUE(t.join_blocking(base::deadline_after(std::chrono::seconds(60))));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speaker_embeddings"), std::to_string(kAtOnce));
}

TEST_F(SpeakersTest, StoredSamplesWinOverANearerCentroid) {
  exec("INSERT INTO speakers (id, name) VALUES (1, 'A')");
  sample(1, voice(0, 50));  // distance ~0.357 to voice(0)
  exec("INSERT INTO speakers (id, name, centroid, embedding_count) VALUES (2, 'B', vec_f32(X'" + hex(voice(0)) + "'), 1)");
  EXPECT_EQ(identify(voice(0)).name, "A");
}

TEST_F(SpeakersTest, CentroidRunningMeanCapsTheWeight) {
  struct Case {
    int stored_count;
    float expected_first;  // component 0 after folding voice(1) into voice(0)
    int new_count;
  };
  for (Case c : {Case{3, 3.0f / 4, 4}, Case{500, 50.0f / 51, 501}}) {
    exec("DELETE FROM speakers");
    exec("INSERT INTO speakers (id, centroid, embedding_count) VALUES (7, vec_f32(X'" + hex(voice(0)) + "'), " +
         std::to_string(c.stored_count) + ")");
    auto r = runtime_.block_on(update_speaker_centroid(*db_, 7, voice(1, 0, 2)));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(scalar("SELECT embedding_count FROM speakers WHERE id = 7"), std::to_string(c.new_count));
    std::vector<float> expected(512, 0.0f);
    expected[0] = c.expected_first;
    expected[1] = 1.0f / (c.new_count == 4 ? 4.0f : 51.0f);
    EXPECT_EQ(scalar("SELECT hex(centroid) FROM speakers WHERE id = 7"), hex(expected));
  }
}

TEST_F(SpeakersTest, MalformedCentroidIsReplacedBySample) {
  exec("INSERT INTO speakers (id, centroid, embedding_count) VALUES (3, zeroblob(1024), 9)");
  ASSERT_TRUE(runtime_.block_on(update_speaker_centroid(*db_, 3, voice(5))).has_value());
  EXPECT_EQ(scalar("SELECT embedding_count FROM speakers WHERE id = 3"), "1");
  EXPECT_EQ(scalar("SELECT hex(centroid) FROM speakers WHERE id = 3"), hex(voice(5)));
}

TEST_F(SpeakersTest, EleventhSampleOverwritesTheStoredSampleNearestTheCentroid) {
  // NULL centroid: the match sets it from the sample, then the rotation uses it.
  exec("INSERT INTO speakers (id) VALUES (1)");
  for (int i = 0; i < 10; ++i) sample(1, voice(0, 5 * i));
  Speaker s = identify(voice(0, 2));
  EXPECT_EQ(s.id, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = 1"), "10");
  EXPECT_EQ(scalar("SELECT embedding_count FROM speakers WHERE id = 1"), "1");
  // The sample at 0 degrees (row 1) was nearest to the new centroid at 2 degrees.
  EXPECT_EQ(scalar("SELECT hex(embedding) FROM speaker_embeddings WHERE id = 1"), hex(voice(0, 2)));
}

TEST_F(SpeakersTest, WrongSizedEmbeddingCreatesNothing) {
  auto r = runtime_.block_on(insert_speaker(*db_, std::vector<float>(3, 1.0f)));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("CHECK"), std::string::npos) << r.error().message;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers"), "0");
}

TEST_F(SpeakersTest, ByIdReadsNullAsEmptyAndMissingIsNotFound) {
  exec("INSERT INTO speakers (id, name, metadata) VALUES (4, NULL, '42')");
  auto s = runtime_.block_on(get_speaker_by_id(*db_, 4));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(*s, (Speaker{4, "", "42"}));  // numeric-looking metadata still reads as text
  auto missing = runtime_.block_on(get_speaker_by_id(*db_, 99));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no rows returned by a query that expected to return at least one row");
  auto renamed = runtime_.block_on(update_speaker_name(*db_, 99, "x"));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(*renamed, 99);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers"), "1");
}

TEST_F(SpeakersTest, SearchIsCaseInsensitivePrefixOnePerNameAndTakesWildcardsLiterally) {
  exec("INSERT INTO speakers (id, name) VALUES (5, 'Alice'), (2, 'Alice'), (3, 'alfred'), (4, 'Bob'), (6, 'a_b'), "
       "(7, 'axb')");
  auto r = runtime_.block_on(search_speakers(*db_, "al"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, 2);
  EXPECT_EQ((*r)[1].name, "alfred");
  for (std::string prefix : {"a_", "%"}) {
    auto w = runtime_.block_on(search_speakers(*db_, prefix));
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->size(), prefix == "a_" ? 1u : 0u) << prefix;
  }
}

TEST_F(SpeakersTest, MergeIntoItselfIsRefusedAndMergeMovesEverything) {
  exec("INSERT INTO speakers (id) VALUES (1), (2)");
  chunk(1);
  transcript(1, "2");
  sample(2, voice(0));
  auto self = runtime_.block_on(merge_speakers(*db_, 2, 2));
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message, "cannot merge a speaker into itself");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 2"), "1");
  ASSERT_TRUE(runtime_.block_on(merge_speakers(*db_, 1, 2)).has_value());
  EXPECT_EQ(scalar("SELECT speaker_id FROM audio_transcriptions"), "1");
  EXPECT_EQ(scalar("SELECT speaker_id FROM speaker_embeddings"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 2"), "0");
}

TEST_F(SpeakersTest, ReassignMovesOnlySampleDeletesEmptyOldSpeakerAndUndoRecreatesIt) {
  exec("INSERT INTO speakers (id) VALUES (1)");
  chunk(1);
  transcript(1, "1");
  sample(1, voice(0));
  auto r = runtime_.block_on(reassign_speaker(*db_, 1, "Carol", false));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->new_speaker_name, "Carol");
  EXPECT_EQ(r->transcriptions_updated, 1u);
  EXPECT_EQ(r->embeddings_moved, 1u);
  ASSERT_EQ(r->old_assignments.size(), 1u);
  EXPECT_EQ(r->old_assignments[0].old_speaker_id, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 1"), "0");

  auto undone = runtime_.block_on(undo_speaker_reassign(*db_, r->old_assignments));
  ASSERT_TRUE(undone.has_value()) << undone.error().message;
  EXPECT_EQ(*undone, 1u);
  EXPECT_EQ(scalar("SELECT name FROM speakers WHERE id = 1"), "");
  EXPECT_EQ(scalar("SELECT speaker_id FROM audio_transcriptions"), "1");
}

TEST_F(SpeakersTest, ReassignKeepsOldSpeakerStillNamedByOtherTranscriptsAndUndoRestoresNull) {
  exec("INSERT INTO speakers (id, name) VALUES (1, NULL), (2, 'Dan'), (3, 'Dan')");
  sample(3, voice(9));
  chunk(1);
  chunk(2);
  transcript(1, "1");
  transcript(1, "NULL");
  transcript(2, "1");
  auto r = runtime_.block_on(reassign_speaker(*db_, 1, "Dan", false));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->new_speaker_id, 3) << "the Dan with more stored samples receives the chunk";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 1"), "1") << "chunk 2 still names speaker 1";
  ASSERT_TRUE(runtime_.block_on(undo_speaker_reassign(*db_, r->old_assignments)).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions WHERE speaker_id IS NULL"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 0"), "0") << "no speaker 0 invented";
}

TEST_F(SpeakersTest, AbsorbsOnlySpeakersWithMoreThanHalfTheirSamplesMatching) {
  struct Case {
    int matching;
    bool absorbed;
  };
  for (Case c : {Case{2, false}, Case{3, true}}) {
    exec("DELETE FROM audio_transcriptions; DELETE FROM speaker_embeddings; DELETE FROM speakers; "
         "DELETE FROM audio_chunks");
    exec("INSERT INTO speakers (id, name) VALUES (1, 'Eve'), (2, NULL)");
    sample(1, voice(0));
    for (int i = 0; i < 4; ++i) sample(2, i < c.matching ? voice(0, 10 * i) : voice(100 + i));
    chunk(1);
    transcript(1, "NULL");
    auto r = runtime_.block_on(reassign_speaker(*db_, 1, "Eve", true));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 2"), c.absorbed ? "0" : "1") << c.matching;
    EXPECT_EQ(r->embeddings_moved, c.absorbed ? 4u : 0u);
    EXPECT_EQ(r->similar_embeddings_moved, c.absorbed ? 4u : 0u);
  }
}

// The pages name a chunk's speaker, then ask again with propagate_similar to spread the name:
// by then the chunk's own sample is already the new speaker's, so with no similar voice the
// second answer says nothing was found (it used to count the sample as moved again).
TEST_F(SpeakersTest, SpreadingAfterNamingFindsNothingWhenNoVoiceIsSimilar) {
  exec("INSERT INTO speakers (id, name) VALUES (1, NULL), (2, NULL)");
  sample(1, voice(0));
  sample(2, voice(100));
  chunk(1);
  transcript(1, "1");
  auto named = runtime_.block_on(reassign_speaker(*db_, 1, "Fay", false));
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->embeddings_moved, 1u);
  EXPECT_EQ(named->similar_embeddings_moved, 0u);
  auto spread = runtime_.block_on(reassign_speaker(*db_, 1, "Fay", true));
  ASSERT_TRUE(spread.has_value()) << spread.error().message;
  EXPECT_EQ(spread->new_speaker_id, named->new_speaker_id);
  EXPECT_EQ(spread->embeddings_moved, 0u);
  EXPECT_EQ(spread->similar_embeddings_moved, 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = 2"), "1") << "a different voice stays";
}

TEST_F(SpeakersTest, UnnamedListingCarriesAudioSamplesAndFiltersIds) {
  exec("INSERT INTO speakers (id, metadata) VALUES (3, '{\"k\":1}'), (7, 'not json'), (8, NULL)");
  chunk(1);
  chunk(2, "cloud://x");
  transcript(1, "3");
  transcript(1, "7");
  transcript(2, "8");
  auto all = runtime_.block_on(get_unnamed_speakers(*db_, 10, 0, std::vector<std::int64_t>{}));
  ASSERT_TRUE(all.has_value()) << all.error().message;
  ASSERT_EQ(all->size(), 2u) << "speaker 8 has only cloud audio";
  auto some = runtime_.block_on(get_unnamed_speakers(*db_, 10, 0, std::vector<std::int64_t>{3, 7}));
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->size(), 2u);
  for (const Speaker& s : *some) {
    const std::string samples =
        "\"audio_samples\":[{\"path\":\"/a.mp4\",\"transcript\":\"t" + std::to_string(s.id == 3 ? 1 : 2) + "\",\"start_time\":0.0,\"end_time\":1.0}]";
    EXPECT_EQ(s.metadata, s.id == 3 ? "{\"k\":1," + samples + "}" : "{" + samples + "}");
  }
  auto one = runtime_.block_on(get_unnamed_speakers(*db_, 10, 0, std::vector<std::int64_t>{7}));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].id, 7);
}

// The chunks stay, but one left without any transcript is settled in the same delete:
// reconciliation transcribes exactly such chunks, and would store the deleted speech again.
TEST_F(SpeakersTest, DeleteRemovesTranscriptsSamplesAndRowAndSettlesItsChunks) {
  exec("INSERT INTO speakers (id) VALUES (1), (2)");
  chunk(1);
  chunk(2);
  transcript(1, "1");
  transcript(2, "1");
  transcript(2, "2");  // a chunk shared with another speaker keeps that one's transcript
  exec("UPDATE audio_transcriptions SET sync_id = 'imported' WHERE id = 1");
  sample(1, voice(0));
  test_support::PublishedDeletes published(*db_);
  auto deleted = runtime_.block_on(delete_speaker(*db_, 1));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  // The transcripts removed, as the engine's caches name them, published with the commit.
  std::vector<DeletedRecords> feed = published.take();
  ASSERT_EQ(feed.size(), 1u);
  ASSERT_EQ(feed[0].transcriptions.size(), 2u);
  EXPECT_EQ(feed[0].transcriptions[0].audio_chunk_id + feed[0].transcriptions[1].audio_chunk_id, 3);
  EXPECT_TRUE(feed[0].frames.empty());
  EXPECT_EQ(feed[0].tables, (std::vector<std::string>{"audio_transcriptions", "speaker_embeddings", "speakers"}));
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM speakers WHERE id = 1) + (SELECT COUNT(*) FROM speaker_embeddings) + "
                   "(SELECT COUNT(*) FROM audio_transcriptions WHERE speaker_id = 1)"),
            "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_chunks"), "2");
  EXPECT_EQ(scalar("SELECT group_concat(audio_chunk_id || ':' || reason) FROM audio_chunks_settled"), "1:deleted");
  EXPECT_EQ(scalar("SELECT group_concat(sync_id) FROM sync_deleted_records"), "imported");
}

TEST_F(SpeakersTest, ActivityAndUnnamedInputSpeaker) {
  exec("INSERT INTO speakers (id, name, hallucination) VALUES (1, NULL, 0), (2, 'Zed', 0), (3, NULL, 1)");
  chunk(1);
  for (int i = 0; i < 3; ++i) transcript(1, "1");
  transcript(1, "2");
  transcript(1, "3");
  transcript(1, "2", "2024-06-01T00:00:00+00:00");
  auto activity = runtime_.block_on(get_speakers_in_time_range(*db_, *base::parse_rfc3339("2024-05-01T00:00:00Z"),
                                                              *base::parse_rfc3339("2024-05-02T00:00:00Z")));
  ASSERT_TRUE(activity.has_value()) << activity.error().message;
  ASSERT_EQ(activity->size(), 2u);
  EXPECT_EQ((*activity)[0], (SpeakerActivity{1, "", true, 3}));
  EXPECT_EQ((*activity)[1], (SpeakerActivity{2, "Zed", true, 1}));
  auto found = runtime_.block_on(find_unnamed_input_speaker(*db_, 3));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::optional<std::int64_t>(1));
  auto none = runtime_.block_on(find_unnamed_input_speaker(*db_, 4));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace glimmerbox::db
