// JSON request bodies: the refusal statuses and exact texts (paths and positions included),
// the array form, defaults and presence.

#include <gtest/gtest.h>

#include <string>

#include "glimmerbox/engine/api/content_types.h"
#include "glimmerbox/engine/api/control_types.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/pipe_types.h"
#include "glimmerbox/engine/api/speaker_types.h"
#include "glimmerbox/engine/api/tag_types.h"

namespace glimmerbox::engine::api {
namespace {

constexpr std::string_view kJson = "application/json";
const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
const std::string k400 = "Failed to parse the request body as JSON: ";

template <class T>
T decode(std::string_view body) {
  std::expected<T, Rejection> r = decode_json_body<T>(kJson, body);
  EXPECT_TRUE(r.has_value()) << body << " -> " << (r ? "" : r.error().body);
  return r ? std::move(*r) : T{};
}

template <class T>
Rejection refuse(std::string_view body, std::optional<std::string_view> content_type = kJson) {
  std::expected<T, Rejection> r = decode_json_body<T>(content_type, body);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? Rejection{0, "(decoded)"} : r.error();
}

TEST(ApiJsonBody, ContentTypeSizeAndSyntax) {
  for (const std::string_view type : {"application/json", "Application/JSON; charset=utf-8", "application/ld+json"}) {
    EXPECT_TRUE(is_json_content_type(type)) << type;
  }
  for (const std::string_view type : {"text/json", "application/jsonx", "application/xml", ""}) {
    EXPECT_FALSE(is_json_content_type(type)) << type;
  }
  EXPECT_EQ(refuse<RemoveTagsRequest>("{\"tags\":[]}", std::nullopt),
            (Rejection{415, "Expected request with `Content-Type: application/json`"}));
  EXPECT_EQ(refuse<RawSqlQuery>(std::string(kMaxJsonBodyBytes + 1, ' ')),
            (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
  EXPECT_EQ(refuse<RemoveTagsRequest>(""), (Rejection{400, k400 + "EOF while parsing a value at line 1 column 0"}));
  EXPECT_EQ(refuse<RawSqlQuery>("{\"query\":1,}"), (Rejection{400, k400 + "trailing comma at line 1 column 12"}));
  EXPECT_EQ(refuse<RawSqlQuery>(std::string(128, '[')), (Rejection{400, k400 + "recursion limit exceeded at line 1 column 128"}));
  // What follows the first complete value is not examined.
  EXPECT_EQ(decode<RawSqlQuery>("{\"query\":\"a\"} trailing {").query, "a");
  EXPECT_EQ(decode<RawSqlQuery>("\n {\"query\":\"b\"}}").query, "b");
}

TEST(ApiJsonBody, TagAndRawSqlRecords) {
  EXPECT_TRUE(decode<AddTagsRequest>("{\"tags\":[]}").tags.empty());
  EXPECT_EQ(refuse<AddTagsRequest>("{}"), (Rejection{422, k422 + "missing field `tags` at line 1 column 2"}));
  EXPECT_EQ(refuse<AddTagsRequest>("{\"tags\":[\"a\",5]}"),
            (Rejection{422, k422 + "tags[1]: invalid type: integer `5`, expected a string at line 1 column 14"}));
  EXPECT_EQ(decode<AddTagsRequest>("{\"tags\":[\"work\",\"work\"],\"color\":1}").tags,
            (std::vector<std::string>{"work", "work"}));
  EXPECT_EQ(refuse<AddTagsRequest>("{\"tags\":\"a\"}"),
            (Rejection{422, k422 + "tags: invalid type: string \"a\", expected a sequence at line 1 column 11"}));
  EXPECT_EQ(refuse<GetTagsBatchRequest>("{\"frame_ids\":[1,2.5]}"),
            (Rejection{422, k422 + "frame_ids[1]: invalid type: floating point `2.5`, expected i64 at line 1 column 19"}));
  EXPECT_EQ(refuse<GetTagsBatchRequest>("{\"frame_ids\":[9223372036854775808]}"),
            (Rejection{422, k422 + "frame_ids[0]: invalid value: integer `9223372036854775808`, expected i64 at line 1 "
                                   "column 33"}));
  EXPECT_EQ(decode<GetTagsBatchRequest>("{\"frame_ids\":[-4]}").frame_ids, (std::vector<std::int64_t>{-4}));
  EXPECT_EQ(decode<RawSqlQuery>("[\"select 1\"]").query, "select 1");
  EXPECT_EQ(decode<RawSqlQuery>("{\"query\":\"  q  \",\"limit\":3}").query, "  q  ");
  EXPECT_EQ(refuse<RawSqlQuery>("[]"),
            (Rejection{422, k422 + "invalid length 0, expected struct RawSqlQuery with 1 element at line 1 column 2"}));
  EXPECT_EQ(refuse<RawSqlQuery>("[\"a\",\"b\"]"), (Rejection{400, k400 + "trailing characters at line 1 column 6"}));
  EXPECT_EQ(refuse<RawSqlQuery>("{\"query\":null}"),
            (Rejection{422, k422 + "query: invalid type: null, expected a string at line 1 column 13"}));
  EXPECT_EQ(refuse<RawSqlQuery>("\"select\""),
            (Rejection{422, k422 + "invalid type: string \"select\", expected struct RawSqlQuery at line 1 column 8"}));
  EXPECT_EQ(refuse<RawSqlQuery>("{\"query\":\"a\",\"query\":\"b\"}").status, 422u);
}

TEST(ApiJsonBody, AddContentRecords) {
  using namespace content;
  const AddContentRequest frames = decode<AddContentRequest>(
      R"({"device_name":"d","content":{"content_type":"frames","data":[{"file_path":"/a.png",)"
      R"("timestamp":"2024-01-01T10:00:00+02:00","ocr_results":[{"text":"t","extra":1}],"tags":null}]}})");
  const auto& list = std::get<std::vector<FrameContent>>(frames.content.data.value);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].timestamp, *base::parse_rfc3339("2024-01-01T08:00:00Z"));
  EXPECT_EQ(list[0].ocr_results->at(0).text, "t");
  EXPECT_FALSE(list[0].tags.has_value());

  const AddContentRequest empty =
      decode<AddContentRequest>(R"({"device_name":"d","content":{"content_type":"frames","data":[]}})");
  EXPECT_TRUE(std::get<std::vector<FrameContent>>(empty.content.data.value).empty());

  // Two strings are the positional form of a transcription, not a list of frames.
  const AddContentRequest pair =
      decode<AddContentRequest>(R"({"device_name":"d","content":{"content_type":"x","data":["hi","whisper"]}})");
  const auto& t = std::get<AudioTranscription>(pair.content.data.value);
  EXPECT_EQ(t.transcription, "hi");
  EXPECT_EQ(t.transcription_engine, "whisper");

  const std::string no_match = "content.data: data did not match any variant of untagged enum ContentData";
  EXPECT_EQ(refuse<AddContentRequest>(R"({"device_name":"d","content":{"content_type":"frames","data":[{"app_name":"a"}]}})"),
            (Rejection{422, k422 + no_match + " at line 1 column 79"}));
  EXPECT_EQ(refuse<AddContentRequest>(R"({"device_name":"d","content":{"content_type":"t","data":{"transcription":"x"}}})")
                .body,
            k422 + no_match + " at line 1 column 77");
  EXPECT_EQ(refuse<AddContentRequest>(R"({"device_name":"d","content":{"content_type":"frames","data":[{"file_path":"a","timestamp":5}]}})")
                .body,
            k422 + no_match + " at line 1 column 94");
  EXPECT_EQ(refuse<AddContentRequest>(R"(["d"])").body,
            k422 + "invalid length 1, expected struct AddContentRequest with 2 elements at line 1 column 5");
}

TEST(ApiJsonBody, SpeakerRecords) {
  const UpdateSpeakerRequest u = decode<UpdateSpeakerRequest>(R"({"id":3,"name":null})");
  EXPECT_EQ(u.id, 3);
  EXPECT_FALSE(u.name || u.metadata);
  EXPECT_EQ(decode<UpdateSpeakerRequest>(R"({"id":3,"name":""})").name, "");
  EXPECT_EQ(refuse<UpdateSpeakerRequest>(R"([3])").body,
            k422 + "invalid length 1, expected struct UpdateSpeakerRequest with 3 elements at line 1 column 3");
  EXPECT_EQ(decode<DeleteSpeakerRequest>("[7]").id, 7);
  EXPECT_EQ(refuse<DeleteSpeakerRequest>(R"({"id":"3"})").body,
            k422 + "id: invalid type: string \"3\", expected i64 at line 1 column 9");
  EXPECT_EQ(refuse<DeleteSpeakerRequest>(R"({"id":3.0})").body,
            k422 + "id: invalid type: floating point `3.0`, expected i64 at line 1 column 9");
  // Left out or null: the reassignment is carried on to similar voices (the route reads both as
  // true); only a flag is taken for it.
  EXPECT_EQ(decode<ReassignSpeakerRequest>(R"({"audio_chunk_id":1,"new_speaker_name":"a"})").propagate_similar, std::nullopt);
  EXPECT_EQ(decode<ReassignSpeakerRequest>(R"([1,"a"])").propagate_similar, std::nullopt);
  EXPECT_EQ(decode<ReassignSpeakerRequest>(R"({"audio_chunk_id":1,"new_speaker_name":"a","propagate_similar":null})")
                .propagate_similar,
            std::nullopt);
  EXPECT_EQ(decode<ReassignSpeakerRequest>(R"([1,"a",false])").propagate_similar, false);
  EXPECT_EQ(refuse<ReassignSpeakerRequest>(R"({"audio_chunk_id":1,"new_speaker_name":"a","propagate_similar":"no"})")
                .body,
            k422 + "propagate_similar: invalid type: string \"no\", expected a boolean at line 1 column 67");
  EXPECT_EQ(refuse<MergeSpeakersRequest>("[1]").body,
            k422 + "invalid length 1, expected struct MergeSpeakersRequest with 2 elements at line 1 column 3");
  EXPECT_EQ(decode<MergeSpeakersRequest>(R"({"speaker_to_keep_id":2,"speaker_to_merge_id":2})").speaker_to_merge_id, 2);

  EXPECT_TRUE(decode<UndoSpeakerReassignRequest>(R"({"old_assignments":[]})").old_assignments.empty());
  const UndoSpeakerReassignRequest undo =
      decode<UndoSpeakerReassignRequest>(R"({"old_assignments":[{"transcription_id":1,"old_speaker_id":null},[2,5]]})");
  ASSERT_EQ(undo.old_assignments.size(), 2u);
  EXPECT_FALSE(undo.old_assignments[0].old_speaker_id.has_value());  // restored as no speaker
  EXPECT_EQ(undo.old_assignments[1].old_speaker_id, 5);
  EXPECT_EQ(refuse<UndoSpeakerReassignRequest>(R"({"old_assignments":[{"transcription_id":1}]})").body,
            k422 + "old_assignments[0]: missing field `old_speaker_id` at line 1 column 42");
  EXPECT_EQ(refuse<UndoSpeakerReassignRequest>(R"({"old_assignments":null})").body,
            k422 + "old_assignments: invalid type: null, expected a sequence at line 1 column 23");
  EXPECT_EQ(refuse<UndoSpeakerReassignRequest>(R"({"old_assignments":[[1,2,3]]})"),
            (Rejection{400, k400 + "trailing characters at line 1 column 26"}));
}

TEST(ApiJsonBody, RetranscriptionExportAndDeletion) {
  const RetranscribeRequest all_absent = decode<RetranscribeRequest>(
      R"({"audio_chunk_ids":null,"start":"","end":null,"engine":null,"vocabulary":null,"prompt":null})");
  EXPECT_FALSE(all_absent.audio_chunk_ids || all_absent.start || all_absent.end || all_absent.vocabulary);
  EXPECT_TRUE(decode<RetranscribeRequest>("{\"vocabulary\":[]}").vocabulary->empty());
  EXPECT_EQ(refuse<RetranscribeRequest>(R"({"vocabulary":[{"replacement":"x"}]})").body,
            k422 + "vocabulary[0]: missing field `word` at line 1 column 34");
  EXPECT_FALSE(decode<RetranscribeRequest>(R"({"vocabulary":[{"word":"a","replacement":null}]})")
                   .vocabulary->at(0)
                   .replacement.has_value());
  EXPECT_EQ(refuse<RetranscribeRequest>(R"({"start":"soon"})").body,
            k422 + "start: invalid time 'soon': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h "
                   "ago, 2d ago, now) at line 1 column 15");
  EXPECT_EQ(refuse<RetranscribeRequest>("[null]").body,
            k422 + "invalid length 3, expected struct RetranscribeRequest with 6 elements at line 1 column 6");
  EXPECT_EQ(refuse<RetranscribeRequest>("[null,null,null,null]").body,
            k422 + "invalid length 4, expected struct RetranscribeRequest with 6 elements at line 1 column 21");
  EXPECT_EQ(refuse<RetranscribeRequest>(R"({"vocabulary":{}})").body,
            k422 + "vocabulary: invalid type: map, expected a sequence at line 1 column 14");

  const VideoExportPostRequest e = decode<VideoExportPostRequest>(R"({"frame_ids":[1]})");
  EXPECT_EQ(e.fps, 1.0);
  EXPECT_FALSE(e.start_time.has_value());
  EXPECT_EQ(decode<VideoExportPostRequest>(R"({"fps":2})").fps, 2.0);
  EXPECT_EQ(decode<VideoExportPostRequest>("[null]").fps, 1.0);
  EXPECT_EQ(refuse<VideoExportPostRequest>(R"({"fps":null})").body,
            k422 + "fps: invalid type: null, expected f64 at line 1 column 11");
  EXPECT_EQ(refuse<VideoExportPostRequest>("[]").body,
            k422 + "invalid length 0, expected struct VideoExportPostRequest with 4 elements at line 1 column 2");

  EXPECT_EQ(refuse<DeleteTimeRangeRequest>(R"({"start":"now"})").body,
            k422 + "missing field `end` at line 1 column 15");
  EXPECT_EQ(refuse<DeleteTimeRangeRequest>(R"({"start":"","end":"now"})").body,
            k422 + "start: invalid time '': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h ago, "
                   "2d ago, now) at line 1 column 11");
  EXPECT_EQ(decode<DeleteDeviceDataRequest>(R"({"machine_id":""})").machine_id, "");

  EXPECT_EQ(decode<AudioDeviceControlRequest>(R"x({"device_name":"mic (input)"})x").device_name, "mic (input)");
  EXPECT_EQ(refuse<AudioDeviceControlRequest>(R"({"device_name":null})").body,
            k422 + "device_name: invalid type: null, expected a string at line 1 column 19");
  EXPECT_EQ(decode<MergeVideosRequest>(R"([["a","b"]])").video_paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(refuse<MergeVideosRequest>(R"({"video_paths":"a"})").body,
            k422 + "video_paths: invalid type: string \"a\", expected a sequence at line 1 column 18");

  const ConfigUpdateRequest c = decode<ConfigUpdateRequest>(R"({"enabled":false,"schedule":"5m"})");
  EXPECT_EQ(c.values.size(), 2u);
  EXPECT_EQ(c.values.at("schedule"), "5m");
  EXPECT_TRUE(decode<ConfigUpdateRequest>("{}").values.empty());
  EXPECT_EQ(refuse<ConfigUpdateRequest>("[]").body,
            k422 + "invalid type: sequence, expected struct ConfigUpdateRequest at line 1 column 0");
}

TEST(ApiJsonBody, MeetingMemoryPipeAndControlRecords) {
  EXPECT_EQ(refuse<StartMeetingRequest>(R"({"title":"t"})").body, k422 + "missing field `app` at line 1 column 13");
  EXPECT_FALSE(decode<StartMeetingRequest>(R"({"app":"zoom"})").title.has_value());
  EXPECT_EQ(refuse<MergeMeetingsRequest>(R"({"ids":[2.5]})").body,
            k422 + "ids[0]: invalid type: floating point `2.5`, expected i64 at line 1 column 11");
  const CreateMemoryRequest m = decode<CreateMemoryRequest>(R"({"content":"c","source_context":{"b":1}})");
  EXPECT_EQ(m.source, "user");
  EXPECT_EQ(m.importance, 0.5);
  EXPECT_TRUE(m.tags.empty());
  EXPECT_EQ(m.source_context->dump(), R"({"b":1})");
  EXPECT_EQ(decode<CreateMemoryRequest>(R"({"content":"c","importance":1})").importance, 1.0);
  EXPECT_EQ(refuse<CreateMemoryRequest>(R"({"content":"c","importance":null})").body,
            k422 + "importance: invalid type: null, expected f64 at line 1 column 32");
  EXPECT_EQ(refuse<CreateMemoryRequest>(R"(["c"])").body,
            k422 + "invalid length 2, expected struct CreateMemoryRequest with 6 elements at line 1 column 5");
  EXPECT_FALSE(decode<UpdateMemoryRequest>(R"({"tags":null})").tags.has_value());

  EXPECT_EQ(refuse<EnableRequest>("{}").body, k422 + "missing field `enabled` at line 1 column 2");
  EXPECT_EQ(refuse<EnableRequest>(R"({"enabled":"true"})").body,
            k422 + "enabled: invalid type: string \"true\", expected a boolean at line 1 column 17");
  EXPECT_EQ(refuse<StoreReviewRequest>(R"({"rating":256})").body,
            k422 + "rating: invalid value: integer `256`, expected u8 at line 1 column 13");
  EXPECT_FALSE(decode<StoreReviewRequest>(R"({"rating":5})").comment.has_value());
  EXPECT_EQ(refuse<StorePublishRequest>(R"({"source_md":"x","title":"t"})").body,
            k422 + "missing field `description` at line 1 column 29");

  const SyncInitRequest s = decode<SyncInitRequest>(R"(["t","p",null,null])");
  EXPECT_FALSE(s.machine_id || s.sync_interval_secs);
  EXPECT_EQ(refuse<SyncInitRequest>(R"(["t","p"])").body,
            k422 + "invalid length 2, expected struct SyncInitRequest with 4 elements at line 1 column 9");
  EXPECT_EQ(refuse<SyncInitRequest>(R"({"token":"t","password":"p","sync_interval_secs":-5})").body,
            k422 + "sync_interval_secs: invalid value: integer `-5`, expected u64 at line 1 column 51");
  EXPECT_EQ(refuse<SyncInitRequest>("{}").body, k422 + "missing field `token` at line 1 column 2");
  EXPECT_EQ(decode<SyncDownloadRequest>("{}").hours, 24u);
  EXPECT_EQ(decode<SyncDownloadRequest>("[]").hours, 24u);
  EXPECT_EQ(refuse<SyncDownloadRequest>(R"({"hours":4294967296})").body,
            k422 + "hours: invalid value: integer `4294967296`, expected u32 at line 1 column 19");
  EXPECT_EQ(refuse<SyncDownloadRequest>(R"({"hours":null})").body,
            k422 + "hours: invalid type: null, expected u32 at line 1 column 13");
  EXPECT_EQ(refuse<ArchiveInitRequest>(R"({"token":"t","retention_days":30.5})").body,
            k422 + "retention_days: invalid type: floating point `30.5`, expected u32 at line 1 column 34");
  EXPECT_EQ(decode<ConnectRequest>(R"({"credentials":{}})").credentials.size(), 0u);
  EXPECT_EQ(refuse<ConnectRequest>(R"({"credentials":[]})").body,
            k422 + "credentials: invalid type: sequence, expected a map at line 1 column 15");
  EXPECT_EQ(refuse<WhatsAppPairRequest>("{}").body, k422 + "missing field `bun_path` at line 1 column 2");
  EXPECT_EQ(refuse<UnlockRequest>(R"({"password":1})").body,
            k422 + "password: invalid type: integer `1`, expected a string at line 1 column 13");
}

}  // namespace
}  // namespace glimmerbox::engine::api
