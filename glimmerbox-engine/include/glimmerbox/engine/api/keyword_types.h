#pragma once
// GET /search/keyword: the query record, and the JSON values of its hits (the hit records
// themselves are the database's SearchMatch and SearchMatchGroup).
//
// The hits are built as generic JSON maps, so they are written with their members in byte
// order of their names and their 32-bit floats widened to double precision (0.9 is written
// as 0.8999999761581421). A hit's `timestamp` ends in "Z"; a group's `start_time` and
// `end_time` are its stored RFC 3339 texts ending in "+00:00".
//
// Plain values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/engine/api/query_string.h"

namespace glimmerbox::engine::api {

struct KeywordSearchRequest {
  std::string query;  // required
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  std::optional<base::Timestamp> start_time;
  std::optional<base::Timestamp> end_time;
  bool fuzzy_match = false;  // accepted and carried; it changes nothing
  db::Order order = db::Order::kDescending;
  std::optional<std::vector<std::string>> app_names;
  bool group = false;
  static constexpr std::string_view api_schema_name = "KeywordSearchRequest";

  static constexpr auto query_fields = std::make_tuple(
      query_field("query", &KeywordSearchRequest::query, &query_text, kQueryRequired),
      query_field("limit", &KeywordSearchRequest::limit, &parse_decimal_u32),
      query_field("offset", &KeywordSearchRequest::offset, &parse_decimal_u32),
      query_field("start_time", &KeywordSearchRequest::start_time, &parse_opt_time_field_query),
      query_field("end_time", &KeywordSearchRequest::end_time, &parse_opt_time_field_query),
      query_field("fuzzy_match", &KeywordSearchRequest::fuzzy_match, &parse_flag),
      query_field("order", &KeywordSearchRequest::order, &db::parse_enum<db::Order>),
      query_field("app_names", &KeywordSearchRequest::app_names, &query_text_list),
      query_field("group", &KeywordSearchRequest::group, &parse_flag));
};

// The JSON value of one hit, as described above.
nlohmann::ordered_json search_match_value(const db::SearchMatch& match);
// The JSON value of one group, its representative written as a hit.
nlohmann::ordered_json search_match_group_value(const db::SearchMatchGroup& group);

}  // namespace glimmerbox::engine::api

// Compiled once, in src/api/record_json.cpp.
extern template glimmerbox::base::Result<glimmerbox::engine::api::KeywordSearchRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::KeywordSearchRequest>(
    std::string_view);
