#pragma once
// The tag endpoints' and the raw SQL endpoint's request bodies. The item a tag request acts on
// is named by the path, never by the body.
//
// Plain values; safe to copy between threads.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/engine/api/body_fields.h"

namespace glimmerbox::engine::api {

// POST /tags/:content_type/:id.
struct AddTagsRequest {
  std::vector<std::string> tags;

  static constexpr std::string_view body_name = "AddTagsRequest";
  static constexpr std::string_view api_schema_name = "AddTagsRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("tags", &AddTagsRequest::tags));
};

// DELETE /tags/:content_type/:id (with a JSON body like the others).
struct RemoveTagsRequest {
  std::vector<std::string> tags;

  static constexpr std::string_view body_name = "RemoveTagsRequest";
  static constexpr std::string_view api_schema_name = "RemoveTagsRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("tags", &RemoveTagsRequest::tags));
};

// POST /tags/vision/batch.
struct GetTagsBatchRequest {
  std::vector<std::int64_t> frame_ids;

  static constexpr std::string_view body_name = "GetTagsBatchRequest";
  static constexpr std::string_view api_schema_name = "GetTagsBatchRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("frame_ids", &GetTagsBatchRequest::frame_ids));
};

// POST /raw_sql: the SQL text, run by the endpoint on its read-only connection.
struct RawSqlQuery {
  std::string query;

  static constexpr std::string_view body_name = "RawSqlQuery";
  static constexpr std::string_view api_schema_name = "RawSqlQuery";
  static constexpr auto body_fields = std::make_tuple(body_field("query", &RawSqlQuery::query));
};

}  // namespace glimmerbox::engine::api

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::AddTagsRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::RemoveTagsRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::GetTagsBatchRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::RawSqlQuery>;
