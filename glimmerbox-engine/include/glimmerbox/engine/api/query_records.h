#pragma once
// Small query records of endpoints outside the search and frame family: the event channel,
// media validation, the meeting list, speaker search and the companion server's icon route.
// (The pipe store and pipe run queries are in pipe_types.h.)
//
// Plain values; safe to copy between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "glimmerbox/engine/api/query_string.h"

namespace glimmerbox::engine::api {

// GET /ws/events (WebSocket upgrade).
struct EventsQuery {
  std::optional<bool> images;
  static constexpr std::string_view api_schema_name = "EventsQuery";

  static constexpr auto query_fields = std::make_tuple(query_field("images", &EventsQuery::images, &parse_flag));
};

// GET /experimental/validate/media.
struct ValidateMediaParams {
  std::string file_path;  // required
  static constexpr std::string_view api_schema_name = "ValidateMediaParams";

  static constexpr auto query_fields =
      std::make_tuple(query_field("file_path", &ValidateMediaParams::file_path, &query_text, kQueryRequired));
};

// GET /meetings. The times are passed on as text, compared with the stored time text.
struct ListMeetingsRequest {
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  static constexpr std::string_view api_schema_name = "ListMeetingsRequest";

  static constexpr auto query_fields = std::make_tuple(
      query_field("start_time", &ListMeetingsRequest::start_time, &query_text),
      query_field("end_time", &ListMeetingsRequest::end_time, &query_text),
      query_field("limit", &ListMeetingsRequest::limit, &parse_decimal_u32),
      query_field("offset", &ListMeetingsRequest::offset, &parse_decimal_u32));
};

// GET /speakers/search.
struct SearchSpeakersRequest {
  std::optional<std::string> name;
  static constexpr std::string_view api_schema_name = "SearchSpeakersRequest";

  static constexpr auto query_fields = std::make_tuple(query_field("name", &SearchSpeakersRequest::name, &query_text));
};

// The companion server's GET /app-icon.
struct AppIconQuery {
  std::string name;  // required
  std::optional<std::string> path;

  static constexpr auto query_fields =
      std::make_tuple(query_field("name", &AppIconQuery::name, &query_text, kQueryRequired),
                      query_field("path", &AppIconQuery::path, &query_text));
};

}  // namespace glimmerbox::engine::api

// Compiled once, in src/api/record_json.cpp.
extern template glimmerbox::base::Result<glimmerbox::engine::api::EventsQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::EventsQuery>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::ValidateMediaParams> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ValidateMediaParams>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::ListMeetingsRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ListMeetingsRequest>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::SearchSpeakersRequest> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::SearchSpeakersRequest>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::AppIconQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::AppIconQuery>(
    std::string_view);
