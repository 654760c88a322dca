#pragma once
// Meetings and memories: the request bodies, the memory list query, and the conversion of a
// stored memory row into its answer.
//
// Plain values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/engine/api/body_fields.h"
#include "glimmerbox/engine/api/query_string.h"

namespace glimmerbox::engine::api {

// POST /meetings/start.
struct StartMeetingRequest {
  std::string app;
  std::optional<std::string> title;
  std::optional<std::string> attendees;

  static constexpr std::string_view body_name = "StartMeetingRequest";
  static constexpr std::string_view api_schema_name = "StartMeetingRequest";
  static constexpr auto body_fields =
      std::make_tuple(body_field("app", &StartMeetingRequest::app), body_field("title", &StartMeetingRequest::title),
                      body_field("attendees", &StartMeetingRequest::attendees));
};

// PUT /meetings/:id; absent or null leaves the stored value unchanged.
struct UpdateMeetingRequest {
  std::optional<std::string> meeting_start;
  std::optional<std::string> meeting_end;
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  std::optional<std::string> meeting_app;

  static constexpr std::string_view body_name = "UpdateMeetingRequest";
  static constexpr std::string_view api_schema_name = "UpdateMeetingRequest";
  static constexpr auto body_fields = std::make_tuple(
      body_field("meeting_start", &UpdateMeetingRequest::meeting_start),
      body_field("meeting_end", &UpdateMeetingRequest::meeting_end), body_field("title", &UpdateMeetingRequest::title),
      body_field("attendees", &UpdateMeetingRequest::attendees),
      body_field("meeting_app", &UpdateMeetingRequest::meeting_app));
};

// POST /meetings/merge.
struct MergeMeetingsRequest {
  std::vector<std::int64_t> ids;

  static constexpr std::string_view body_name = "MergeMeetingsRequest";
  static constexpr std::string_view api_schema_name = "MergeMeetingsRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("ids", &MergeMeetingsRequest::ids));
};

// POST /meetings/bulk-delete.
struct BulkDeleteMeetingsRequest {
  std::vector<std::int64_t> ids;

  static constexpr std::string_view body_name = "BulkDeleteMeetingsRequest";
  static constexpr std::string_view api_schema_name = "BulkDeleteMeetingsRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("ids", &BulkDeleteMeetingsRequest::ids));
};

// POST /memories.
struct CreateMemoryRequest {
  std::string content;
  std::string source = "user";
  std::optional<nlohmann::ordered_json> source_context;
  std::vector<std::string> tags;
  double importance = 0.5;
  std::optional<std::int64_t> frame_id;

  static constexpr std::string_view body_name = "CreateMemoryRequest";
  static constexpr std::string_view api_schema_name = "CreateMemoryRequest";
  static constexpr auto body_fields = std::make_tuple(
      body_field("content", &CreateMemoryRequest::content),
      body_field("source", &CreateMemoryRequest::source, kBodyDefault),
      body_field("source_context", &CreateMemoryRequest::source_context),
      body_field("tags", &CreateMemoryRequest::tags, kBodyDefault),
      body_field("importance", &CreateMemoryRequest::importance, kBodyDefault),
      body_field("frame_id", &CreateMemoryRequest::frame_id));
};

// PUT /memories/:id; absent or null leaves the stored value unchanged.
struct UpdateMemoryRequest {
  std::optional<std::string> content;
  std::optional<std::vector<std::string>> tags;
  std::optional<double> importance;
  std::optional<nlohmann::ordered_json> source_context;

  static constexpr std::string_view body_name = "UpdateMemoryRequest";
  static constexpr std::string_view api_schema_name = "UpdateMemoryRequest";
  static constexpr auto body_fields = std::make_tuple(
      body_field("content", &UpdateMemoryRequest::content), body_field("tags", &UpdateMemoryRequest::tags),
      body_field("importance", &UpdateMemoryRequest::importance),
      body_field("source_context", &UpdateMemoryRequest::source_context));
};

// GET /memories. The times are compared as text with the stored creation time.
struct ListMemoriesQuery {
  std::optional<std::string> q;
  std::optional<std::string> source;
  std::optional<std::string> tags;
  std::optional<double> min_importance;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  static constexpr std::string_view api_schema_name = "ListMemoriesQuery";

  static constexpr auto query_fields = std::make_tuple(
      query_field("q", &ListMemoriesQuery::q, &query_text), query_field("source", &ListMemoriesQuery::source, &query_text),
      query_field("tags", &ListMemoriesQuery::tags, &query_text),
      query_field("min_importance", &ListMemoriesQuery::min_importance, &parse_decimal_f64),
      query_field("start_time", &ListMemoriesQuery::start_time, &query_text),
      query_field("end_time", &ListMemoriesQuery::end_time, &query_text),
      query_field("limit", &ListMemoriesQuery::limit, &parse_decimal_u32),
      query_field("offset", &ListMemoriesQuery::offset, &parse_decimal_u32));
};

// The answer for one memory: the stored row with its context parsed and its tags as a list.
struct MemoryResponse {
  std::int64_t id = 0;
  std::string content;
  std::string source;
  std::optional<nlohmann::ordered_json> source_context;  // none when unset or not valid JSON
  std::vector<std::string> tags;  // empty when unset or not a JSON array of strings
  double importance = 0;
  std::optional<std::int64_t> frame_id;
  std::string created_at;
  std::string updated_at;
  static constexpr std::string_view api_schema_name = "MemoryResponse";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &MemoryResponse::id), base::json_field("content", &MemoryResponse::content),
      base::json_field("source", &MemoryResponse::source),
      base::json_field("source_context", &MemoryResponse::source_context),
      base::json_field("tags", &MemoryResponse::tags), base::json_field("importance", &MemoryResponse::importance),
      base::json_field("frame_id", &MemoryResponse::frame_id),
      base::json_field("created_at", &MemoryResponse::created_at),
      base::json_field("updated_at", &MemoryResponse::updated_at));
};

// Never fails: stored texts that do not parse are dropped as described above.
MemoryResponse memory_response(const db::MemoryRecord& record);

}  // namespace glimmerbox::engine::api

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::StartMeetingRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UpdateMeetingRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::MergeMeetingsRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::BulkDeleteMeetingsRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::CreateMemoryRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::UpdateMemoryRequest>;
extern template glimmerbox::base::Result<glimmerbox::engine::api::ListMemoriesQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ListMemoriesQuery>(
    std::string_view);
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::MemoryResponse>;
