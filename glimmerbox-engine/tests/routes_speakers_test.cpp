// The speaker routes over a database with voice embeddings: a reassignment that absorbs a
// similar speaker and deletes the emptied old one, then its undo through the answer's own
// old_assignments; similar speakers nearest first with their samples; merges, including the
// refused ones; the administration routes and the readers' refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/routes/speaker_routes.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpResponse;

// A 512-float unit vector along axis `a`, turned by `degrees` toward axis `b`, as the JSON text
// vec_f32 reads; the cosine distance of two of them is 1 - cos(angle between them).
std::string voice_json(int a, double degrees = 0, int b = 1) {
  std::string out = "[";
  const double r = degrees * M_PI / 180.0;
  for (int i = 0; i < 512; ++i) {
    const double v = i == a ? std::cos(r) : i == b ? std::sin(r) : 0.0;
    out += (i ? "," : "") + std::to_string(v);
  }
  return out + "]";
}

class SpeakerRoutesTest : public test::RouteTest {
 protected:
  // A body that is not JSON reads as a discarded value rather than throwing.
  static nlohmann::json json_of(const HttpResponse& response) {
    return nlohmann::json::parse(response.body, nullptr, false);
  }

  void SetUp() override {
    test::RouteTest::SetUp();
    serve(register_speaker_routes);
  }
  void speaker(int id, const std::string& name, const std::string& extra_cols = "", const std::string& extra_vals = "") {
    exec("INSERT INTO speakers (id, name" + extra_cols + ") VALUES (" + std::to_string(id) + ", " + name + extra_vals +
         ")");
  }
  void sample(int speaker_id, const std::string& voice) {
    exec("INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32('" + voice + "'), " +
         std::to_string(speaker_id) + ")");
  }
  void chunk(int id, const std::string& path) {
    exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + std::to_string(id) + ", '" + path +
         "', '2025-01-01T10:00:00+00:00')");
  }
  void transcript(int id, int chunk_id, int speaker_id, const std::string& ts = "2025-01-01T10:00:00+00:00") {
    exec("INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, speaker_id, "
         "start_time, end_time) VALUES (" +
         std::to_string(id) + ", " + std::to_string(chunk_id) + ", 0, '" + ts + "', 'words " + std::to_string(id) +
         "', " + std::to_string(speaker_id) + ", 0.0, 1.0)");
  }
  std::string owners() {
    return scalar("SELECT group_concat(id || ':' || IFNULL(speaker_id, 'NULL')) FROM "
                  "(SELECT id, speaker_id FROM audio_transcriptions ORDER BY id)");
  }
};

TEST_F(SpeakerRoutesTest, ReassignAbsorbsSimilarDeletesEmptiedOldSpeakerAndUndoRestoresEveryTranscript) {
  speaker(1, "'Ada'");
  sample(1, voice_json(0));
  speaker(2, "NULL");
  sample(2, voice_json(0, 10));  // distance ~0.015 from Ada: absorbed
  speaker(3, "'Bob'");
  sample(3, voice_json(5));  // far from everyone; moved to Ada as the chunk's voice
  speaker(4, "'Eve'");
  sample(4, voice_json(7));
  chunk(10, "/a/10.mp4");
  chunk(11, "/a/11.mp4");
  chunk(12, "/a/12.mp4");
  transcript(1, 10, 3);
  transcript(2, 10, 3);
  transcript(3, 11, 2);
  transcript(4, 12, 4);

  // propagate_similar null carries the reassignment on, as when it is left out.
  HttpResponse reassigned = call("POST", "/speakers/reassign",
                                 R"({"audio_chunk_id":10,"new_speaker_name":"Ada","propagate_similar":null})");
  ASSERT_EQ(reassigned.status, 200u) << reassigned.body;
  EXPECT_EQ(reassigned.body,
            R"({"new_speaker_id":1,"new_speaker_name":"Ada","transcriptions_updated":2,"embeddings_moved":2,)"
            R"("similar_embeddings_moved":1,)"
            R"("old_assignments":[{"transcription_id":1,"old_speaker_id":3},{"transcription_id":2,"old_speaker_id":3},)"
            R"({"transcription_id":3,"old_speaker_id":2}]})");
  EXPECT_EQ(owners(), "1:1,2:1,3:1,4:4");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM speakers ORDER BY id)"), "1,4");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = 1"), "3");

  const std::string undo = R"({"old_assignments":)" + json_of(reassigned)["old_assignments"].dump() + "}";
  HttpResponse undone = call("POST", "/speakers/undo-reassign", undo);
  ASSERT_EQ(undone.status, 200u) << undone.body;
  EXPECT_EQ(undone.body, R"({"restored":3})");
  EXPECT_EQ(owners(), "1:3,2:3,3:2,4:4");
  // Deleted speakers come back under their ids, unnamed; moved samples stay with Ada.
  EXPECT_EQ(scalar("SELECT group_concat(id || '=' || IFNULL(name, 'NULL')) FROM (SELECT id, name FROM speakers "
                   "ORDER BY id)"),
            "1=Ada,2=,3=,4=Eve");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = 1"), "3");

  EXPECT_EQ(call("POST", "/speakers/undo-reassign", R"({"old_assignments":[]})").body, R"({"restored":0})");
}

TEST_F(SpeakerRoutesTest, ReassignWithoutPropagationToANewNameAndUnknownChunk) {
  speaker(1, "NULL");
  sample(1, voice_json(0));
  speaker(2, "NULL");
  sample(2, voice_json(0, 10));
  speaker(3, "'Zed'", ", hallucination", ", 1");  // never chosen by name
  chunk(10, "/a/10.mp4");
  transcript(1, 10, 1);
  transcript(2, 10, 1, "2025-01-01T10:00:05+00:00");

  HttpResponse reassigned = call("POST", "/speakers/reassign",
                                 R"({"audio_chunk_id":10,"new_speaker_name":"Zed","propagate_similar":false})");
  ASSERT_EQ(reassigned.status, 200u) << reassigned.body;
  auto answer = json_of(reassigned);
  EXPECT_EQ(answer["new_speaker_id"], 4);
  EXPECT_EQ(answer["transcriptions_updated"], 2);
  EXPECT_EQ(answer["embeddings_moved"], 1);
  EXPECT_EQ(scalar("SELECT speaker_id FROM speaker_embeddings WHERE speaker_id = 2"), "2") << "not absorbed";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 1"), "0") << "its only sample moved";

  HttpResponse missing = call("POST", "/speakers/reassign", R"({"audio_chunk_id":99,"new_speaker_name":"Zed"})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"no rows returned by a query that expected to return at least one row"})");
}

TEST_F(SpeakerRoutesTest, SimilarSpeakersNearestFirstWithRecentLocalSamples) {
  speaker(1, "'Ref'");
  sample(1, voice_json(0));
  speaker(4, "'Near'", ", metadata", ", '{\"role\":\"host\"}'");
  sample(4, voice_json(0, 30));  // distance ~0.13
  speaker(5, "'Farther'");
  sample(5, voice_json(0, 60));  // distance 0.5
  speaker(6, "'Ghost'", ", hallucination", ", 1");
  sample(6, voice_json(0, 5));
  speaker(7, "'Archived'");
  sample(7, voice_json(0, 5));
  speaker(8, "'Stranger'");
  sample(8, voice_json(9));  // distance 1: not similar
  chunk(1, "/a/local.mp4");
  chunk(2, "cloud://remote");
  transcript(1, 1, 4);
  transcript(2, 1, 5);
  transcript(3, 1, 6);
  transcript(4, 2, 7);
  transcript(5, 1, 8);

  HttpResponse all = call("GET", "/speakers/similar?speaker_id=1&limit=10");
  ASSERT_EQ(all.status, 200u) << all.body;
  auto speakers = json_of(all);
  ASSERT_EQ(speakers.size(), 2u) << all.body;
  EXPECT_EQ(speakers[0]["id"], 4);
  EXPECT_EQ(speakers[1]["id"], 5);
  // The metadata is a JSON text: the stored members plus the samples.
  auto metadata = nlohmann::json::parse(speakers[0]["metadata"].get<std::string>());
  EXPECT_EQ(metadata["role"], "host");
  ASSERT_EQ(metadata["audio_samples"].size(), 1u);
  EXPECT_EQ(metadata["audio_samples"][0]["path"], "/a/local.mp4");
  EXPECT_EQ(metadata["audio_samples"][0]["transcript"], "words 1");

  HttpResponse nearest = call("GET", "/speakers/similar?speaker_id=1&limit=1");
  ASSERT_EQ(nearest.status, 200u);
  ASSERT_EQ(json_of(nearest).size(), 1u);
  EXPECT_EQ(json_of(nearest)[0]["id"], 4);

  HttpResponse no_limit = call("GET", "/speakers/similar?speaker_id=1");
  EXPECT_EQ(no_limit.status, 400u);
  EXPECT_EQ(no_limit.body, "Failed to deserialize query string: missing field `limit`");
}

TEST_F(SpeakerRoutesTest, MergeMovesEverythingAndRefusesSelfAndMissingSpeakers) {
  speaker(1, "'Keep'");
  sample(1, voice_json(0));
  speaker(2, "'Gone'");
  sample(2, voice_json(1));
  speaker(3, "'Loner'");  // no samples: a merge into a missing id would otherwise go through
  chunk(1, "/a/1.mp4");
  transcript(1, 1, 2);
  transcript(2, 1, 3);

  HttpResponse self = call("POST", "/speakers/merge", R"({"speaker_to_keep_id":1,"speaker_to_merge_id":1})");
  EXPECT_EQ(self.status, 400u);
  EXPECT_EQ(self.body, R"({"error":"cannot merge a speaker into itself","speaker_to_keep_id":1,"speaker_to_merge_id":1})");

  HttpResponse missing = call("POST", "/speakers/merge", R"({"speaker_to_keep_id":99,"speaker_to_merge_id":3})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"speaker 99 not found","speaker_to_keep_id":99,"speaker_to_merge_id":3})");
  // Merging a speaker that does not exist would change nothing: refused, not answered success.
  HttpResponse absent = call("POST", "/speakers/merge", R"({"speaker_to_keep_id":3,"speaker_to_merge_id":98})");
  EXPECT_EQ(absent.status, 404u);
  EXPECT_EQ(absent.body, R"({"error":"speaker 98 not found","speaker_to_keep_id":3,"speaker_to_merge_id":98})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 3"), "1");
  EXPECT_EQ(owners(), "1:2,2:3");

  HttpResponse merged = call("POST", "/speakers/merge", R"({"speaker_to_keep_id":1,"speaker_to_merge_id":2})");
  ASSERT_EQ(merged.status, 200u) << merged.body;
  EXPECT_EQ(merged.body, R"({"success":true})");
  EXPECT_EQ(owners(), "1:1,2:3");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = 1"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 2"), "0");
}

TEST_F(SpeakerRoutesTest, AdministrationRoutes) {
  speaker(1, "'Ada'", ", metadata", ", 'not json'");
  speaker(2, "'adam'");
  speaker(3, "NULL", ", metadata", ", '{\"z\":1,\"a\":{\"y\":2,\"b\":3}}'");
  chunk(1, "/a/1.mp4");
  transcript(1, 1, 3);
  transcript(2, 1, 1);

  EXPECT_EQ(call("GET", "/speakers/search?name=ad").body,
            R"([{"id":1,"name":"Ada","metadata":"not json"},{"id":2,"name":"adam","metadata":""}])");

  // The unnamed list rewrites the metadata with sorted keys, the samples included.
  HttpResponse unnamed = call("GET", "/speakers/unnamed?limit=10&offset=0");
  ASSERT_EQ(unnamed.status, 200u) << unnamed.body;
  auto listed = json_of(unnamed);
  ASSERT_EQ(listed.size(), 1u) << unnamed.body;
  EXPECT_EQ(listed[0]["metadata"],
            R"({"a":{"b":3,"y":2},"audio_samples":[{"end_time":1.0,"path":"/a/1.mp4","start_time":0.0,)"
            R"("transcript":"words 1"}],"z":1})");
  EXPECT_EQ(call("GET", "/speakers/unnamed?limit=10").status, 400u);

  HttpResponse updated = call("POST", "/speakers/update", R"({"id":2,"name":"Adam","metadata":"{}"})");
  EXPECT_EQ(updated.body, R"({"id":2,"name":"Adam","metadata":"{}"})");
  HttpResponse unknown = call("POST", "/speakers/update", R"({"id":42,"name":"x"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"speaker 42 not found"})");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM speakers WHERE id = 42"), "0");

  EXPECT_EQ(call("POST", "/speakers/hallucination", R"({"speaker_id":2})").body, R"({"success":true})");
  EXPECT_EQ(call("GET", "/speakers/search?name=ad").body, R"([{"id":1,"name":"Ada","metadata":"not json"}])");
  EXPECT_EQ(call("POST", "/speakers/hallucination", R"({"speaker_id":77})").body, R"({"success":true})");

  EXPECT_EQ(call("POST", "/speakers/delete", R"({"id":1})").body, R"({"success":true})");
  EXPECT_EQ(owners(), "1:3");
  EXPECT_EQ(call("POST", "/speakers/delete", R"({"id":1})").body, R"({"success":true})");

  EXPECT_EQ(call("POST", "/speakers/delete", R"({"id":1})", "text/plain").status, 415u);
  HttpResponse wrong = call("POST", "/speakers/reassign", R"({"audio_chunk_id":"ten","new_speaker_name":"x"})");
  EXPECT_EQ(wrong.status, 422u);
}

}  // namespace
}  // namespace glimmerbox::engine::routes
