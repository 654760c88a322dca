#pragma once
// The speaker endpoints' requests: two query records and six JSON bodies. Decoding checks
// kinds only; equal ids in a merge, unknown ids or an empty name are the endpoints' concern.
//
// Plain values; safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/db/speakers.h"
#include "glimmerbox/engine/api/body_fields.h"
#include "glimmerbox/engine/api/query_string.h"

namespace glimmerbox::engine::api {

// GET /speakers/similar.
struct GetSimilarSpeakersRequest {
  std::int64_t speaker_id = 0;  // required
  std::uint32_t limit = 0;      // required
  static constexpr std::string_view api_schema_name = "GetSimilarSpeakersRequest";

  static constexpr auto query_fields = std::make_tuple(
      query_field("speaker_id", &GetSimilarSpeakersRequest::speaker_id, &parse_decimal_i64, kQueryRequired),
      query_field("limit", &GetSimilarSpeakersRequest::limit, &parse_decimal_u32, kQueryRequired));
};

// GET /speakers/unnamed.
struct GetUnnamedSpeakersRequest {
  std::uint32_t limit = 0;   // required
  std::uint32_t offset = 0;  // required
  std::optional<std::vector<std::int64_t>> speaker_ids;
  static constexpr std::string_view api_schema_name = "GetUnnamedSpeakersRequest";

  static constexpr auto query_fields = std::make_tuple(
      query_field("limit", &GetUnnamedSpeakersRequest::limit, &parse_decimal_u32, kQueryRequired),
      query_field("offset", &GetUnnamedSpeakersRequest::offset, &parse_decimal_u32, kQueryRequired),
      query_field("speaker_ids", &GetUnnamedSpeakersRequest::speaker_ids, &deserialize_id_list));
};

// POST /speakers/update; an absent name or metadata is left alone.
struct UpdateSpeakerRequest {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> metadata;

  static constexpr std::string_view body_name = "UpdateSpeakerRequest";
  static constexpr std::string_view api_schema_name = "UpdateSpeakerRequest";
  static constexpr auto body_fields =
      std::make_tuple(body_field("id", &UpdateSpeakerRequest::id), body_field("name", &UpdateSpeakerRequest::name),
                      body_field("metadata", &UpdateSpeakerRequest::metadata));
};

// POST /speakers/delete.
struct DeleteSpeakerRequest {
  std::int64_t id = 0;

  static constexpr std::string_view body_name = "DeleteSpeakerRequest";
  static constexpr std::string_view api_schema_name = "DeleteSpeakerRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("id", &DeleteSpeakerRequest::id));
};

// POST /speakers/hallucination.
struct MarkAsHallucinationRequest {
  std::int64_t speaker_id = 0;

  static constexpr std::string_view body_name = "MarkAsHallucinationRequest";
  static constexpr std::string_view api_schema_name = "MarkAsHallucinationRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("speaker_id", &MarkAsHallucinationRequest::speaker_id));
};

// POST /speakers/merge.
struct MergeSpeakersRequest {
  std::int64_t speaker_to_keep_id = 0;
  std::int64_t speaker_to_merge_id = 0;

  static constexpr std::string_view body_name = "MergeSpeakersRequest";
  static constexpr std::string_view api_schema_name = "MergeSpeakersRequest";
  static constexpr auto body_fields =
      std::make_tuple(body_field("speaker_to_keep_id", &MergeSpeakersRequest::speaker_to_keep_id),
                      body_field("speaker_to_merge_id", &MergeSpeakersRequest::speaker_to_merge_id));
};

// POST /speakers/reassign.
struct ReassignSpeakerRequest {
  std::int64_t audio_chunk_id = 0;
  std::string new_speaker_name;
  std::optional<bool> propagate_similar;  // absent or null: true

  static constexpr std::string_view body_name = "ReassignSpeakerRequest";
  static constexpr std::string_view api_schema_name = "ReassignSpeakerRequest";
  static constexpr auto body_fields = std::make_tuple(
      body_field("audio_chunk_id", &ReassignSpeakerRequest::audio_chunk_id),
      body_field("new_speaker_name", &ReassignSpeakerRequest::new_speaker_name),
      body_field("propagate_similar", &ReassignSpeakerRequest::propagate_similar, kBodyDefault));
};

// The element of the undo request, read as the two-member record it is.
template <>
struct BodyTraits<db::SpeakerOldAssignment> {
  static constexpr std::string_view name = "SpeakerOldAssignment";
  static constexpr auto fields = std::make_tuple(
      body_field("transcription_id", &db::SpeakerOldAssignment::transcription_id),
      body_field("old_speaker_id", &db::SpeakerOldAssignment::old_speaker_id, kBodyRequired));
};

// POST /speakers/undo-reassign. Its elements are the database's SpeakerOldAssignment, the
// same records the reassignment answered with, so a client sends that list back unchanged.
// `old_speaker_id` must be present; it is null for a transcript that had no speaker, which an
// undo restores as no speaker (never as speaker 0).
struct UndoSpeakerReassignRequest {
  std::vector<db::SpeakerOldAssignment> old_assignments;

  static constexpr std::string_view body_name = "UndoSpeakerReassignRequest";
  static constexpr std::string_view api_schema_name = "UndoSpeakerReassignRequest";
  static constexpr auto body_fields =
      std::make_tuple(body_field("old_assignments", &UndoSpeakerReassignRequest::old_assignments));
};

}  // namespace glimmerbox::engine::api

// Compiled once, in src/api/record_json.cpp.
extern template glimmerbox::base::Result<glimmerbox::engine::api::GetSimilarSpeakersRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::GetSimilarSpeakersRequest>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::GetUnnamedSpeakersRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::GetUnnamedSpeakersRequest>(
    std::string_view);
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UpdateSpeakerRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::DeleteSpeakerRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::MarkAsHallucinationRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::MergeSpeakersRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::ReassignSpeakerRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UndoSpeakerReassignRequest>;
