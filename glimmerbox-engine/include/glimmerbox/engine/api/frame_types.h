#pragma once
// The frame, element and activity-summary endpoints: their query records and answers.
//
// Answers reuse the database's records where they have the same JSON form: word positions
// (db::TextPosition, floats in their shortest 32-bit form) and screen elements (db::Element).
// Plain values and pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/element_types.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/engine/api/query_string.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/api/search_types.h"

namespace glimmerbox::engine::api {

// ---- Query records

// GET /elements.
struct ElementsQuery {
  std::optional<std::string> q;
  std::optional<std::int64_t> frame_id;
  std::optional<std::string> source;  // the endpoint accepts "ocr" and "accessibility"
  std::optional<std::string> role;
  std::optional<base::Timestamp> start_time;
  std::optional<base::Timestamp> end_time;
  std::optional<std::string> app_name;
  std::uint32_t limit = 50;
  std::uint32_t offset = 0;
  static constexpr std::string_view api_schema_name = "ElementsQuery";

  static constexpr auto query_fields = std::make_tuple(
      query_field("q", &ElementsQuery::q, &query_text),
      query_field("frame_id", &ElementsQuery::frame_id, &parse_decimal_i64),
      query_field("source", &ElementsQuery::source, &query_text),
      query_field("role", &ElementsQuery::role, &query_text),
      query_field("start_time", &ElementsQuery::start_time, &parse_opt_time_field_query),
      query_field("end_time", &ElementsQuery::end_time, &parse_opt_time_field_query),
      query_field("app_name", &ElementsQuery::app_name, &query_text),
      query_field("limit", &ElementsQuery::limit, &parse_decimal_u32),
      query_field("offset", &ElementsQuery::offset, &parse_decimal_u32));
};

// GET /frames/:frame_id/elements.
struct FrameElementsQuery {
  std::optional<std::string> source;
  static constexpr std::string_view api_schema_name = "FrameElementsQuery";

  static constexpr auto query_fields = std::make_tuple(query_field("source", &FrameElementsQuery::source, &query_text));
};

// The most frames one GET /frames/next-valid looks at; larger limits are lowered to it.
inline constexpr std::uint32_t kNextValidFrameMaxLimit = 1000;

// A limit for GET /frames/next-valid: a u32, lowered to kNextValidFrameMaxLimit.
base::Result<std::uint32_t> parse_next_valid_limit(std::string_view value);

// GET /frames/next-valid. The limit is unsigned and capped: a negative limit has no meaning
// and an unbounded one would let one request walk the whole frame table.
struct NextValidFrameQuery {
  std::int64_t frame_id = 0;  // required
  std::string direction = "forward";
  std::uint32_t limit = 50;
  static constexpr std::string_view api_schema_name = "NextValidFrameQuery";

  static constexpr auto query_fields = std::make_tuple(
      query_field("frame_id", &NextValidFrameQuery::frame_id, &parse_decimal_i64, kQueryRequired),
      query_field("direction", &NextValidFrameQuery::direction, &query_text),
      query_field("limit", &NextValidFrameQuery::limit, &parse_next_valid_limit));
};

// GET /frames/:frame_id.
struct GetFrameQuery {
  bool redact_pii = false;
  static constexpr std::string_view api_schema_name = "GetFrameQuery";
  static constexpr std::string_view api_description = "Query parameters for frame retrieval";

  static constexpr auto query_fields = std::make_tuple(query_field("redact_pii", &GetFrameQuery::redact_pii, &parse_flag));
};

// "3, 4" -> [3, 4]: split at commas, each piece trimmed of white space and read as an id; the
// empty value is the empty list; an empty piece or a bad id refuses with the integer message.
base::Result<std::vector<std::int64_t>> parse_trimmed_id_list(std::string_view value);

// GET /frames/export (WebSocket upgrade).
struct VideoExportQuery {
  std::vector<std::int64_t> frame_ids;
  double fps = 0.5;

  static constexpr auto query_fields =
      std::make_tuple(query_field("frame_ids", &VideoExportQuery::frame_ids, &parse_trimmed_id_list),
                      query_field("fps", &VideoExportQuery::fps, &parse_decimal_f64));
};

// GET /activity-summary.
struct ActivitySummaryQuery {
  base::Timestamp start_time{};  // required
  base::Timestamp end_time{};    // required
  std::optional<std::string> app_name;
  static constexpr std::string_view api_schema_name = "ActivitySummaryQuery";

  static constexpr auto query_fields = std::make_tuple(
      query_field("start_time", &ActivitySummaryQuery::start_time, &parse_time_field_query, kQueryRequired),
      query_field("end_time", &ActivitySummaryQuery::end_time, &parse_time_field_query, kQueryRequired),
      query_field("app_name", &ActivitySummaryQuery::app_name, &query_text));
};

// ---- Answers

// GET and POST /frames/:frame_id/text and /ocr.
struct FrameTextResponse {
  std::int64_t frame_id = 0;
  std::vector<db::TextPosition> text_positions;
  static constexpr std::string_view api_schema_name = "FrameTextResponse";
  static constexpr std::string_view api_description = "Response type for frame OCR data endpoint";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("frame_id", &FrameTextResponse::frame_id),
                      base::json_field("text_positions", &FrameTextResponse::text_positions));
};

// A node's box normalised to the monitor (0 to 1): the same four 32-bit floats as a word box.
using AccessibilityNodeBounds = db::TextBounds;

// A node of the accessibility tree; `bounds` and `properties` are left out when absent.
struct AccessibilityNode {
  std::string role;
  std::string text;
  std::uint32_t depth = 0;
  std::optional<AccessibilityNodeBounds> bounds;
  std::optional<nlohmann::ordered_json> properties;
  static constexpr std::string_view api_schema_name = "AccessibilityNode";
  static constexpr std::string_view api_description = "A node from the accessibility tree";
  static constexpr std::array<std::string_view, 2> api_not_required = {"bounds", "properties"};
  static constexpr std::array<base::ApiFieldNote, 1> api_field_notes = {{{.field = "bounds", .ref = "AccessibilityNodeBounds"}}};
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("role", &AccessibilityNode::role),
      base::json_field("text", &AccessibilityNode::text),
      base::json_field("depth", &AccessibilityNode::depth),
      base::json_field("bounds", &AccessibilityNode::bounds),
      base::json_field("properties", &AccessibilityNode::properties));
};

// GET /frames/:frame_id/context.
struct FrameContextResponse {
  std::int64_t frame_id = 0;
  std::optional<std::string> text;
  std::vector<AccessibilityNode> nodes;
  std::vector<std::string> urls;
  std::string text_source;
  static constexpr std::string_view api_schema_name = "FrameContextResponse";
  static constexpr std::string_view api_description =
      "Response type for frame context endpoint (accessibility-first, OCR fallback)";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frame_id", &FrameContextResponse::frame_id),
      base::json_field("text", &FrameContextResponse::text), base::json_field("nodes", &FrameContextResponse::nodes),
      base::json_field("urls", &FrameContextResponse::urls),
      base::json_field("text_source", &FrameContextResponse::text_source));
};

// One element of a listing: the database's element, whose JSON form is the answer's.
using ElementResponse = db::Element;
using BoundsResponse = db::ElementBounds;
// The paging block of the element listing: the same three members as the search's.
using PaginationResponse = PaginationInfo;

// GET /elements and GET /frames/:frame_id/elements.
struct ElementsListResponse {
  std::vector<ElementResponse> data;
  PaginationResponse pagination;
  static constexpr std::string_view api_schema_name = "ElementsListResponse";
  static constexpr std::array<base::ApiFieldNote, 2> api_field_notes = {{
      {.field = "data", .ref = "ElementResponse"}, {.field = "pagination", .ref = "PaginationResponse"}}};

  static constexpr auto json_fields = std::make_tuple(base::json_field("data", &ElementsListResponse::data),
                                                      base::json_field("pagination", &ElementsListResponse::pagination));
};

struct AppUsage {
  std::string name;
  std::int64_t frame_count = 0;
  double minutes = 0;
  std::string first_seen;
  std::string last_seen;
  static constexpr std::string_view api_schema_name = "AppUsage";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("name", &AppUsage::name), base::json_field("frame_count", &AppUsage::frame_count),
      base::json_field("minutes", &AppUsage::minutes), base::json_field("first_seen", &AppUsage::first_seen),
      base::json_field("last_seen", &AppUsage::last_seen));
};

struct RecentText {
  std::string text;
  std::string app_name;
  std::string timestamp;
  static constexpr std::string_view api_schema_name = "RecentText";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("text", &RecentText::text), base::json_field("app_name", &RecentText::app_name),
                      base::json_field("timestamp", &RecentText::timestamp));
};

struct SpeakerSummary {
  std::string name;
  std::int64_t segment_count = 0;
  static constexpr std::string_view api_schema_name = "SpeakerSummary";

  static constexpr auto json_fields = std::make_tuple(base::json_field("name", &SpeakerSummary::name),
                                                      base::json_field("segment_count", &SpeakerSummary::segment_count));
};

struct AudioSummary {
  std::int64_t segment_count = 0;
  std::vector<SpeakerSummary> speakers;
  static constexpr std::string_view api_schema_name = "AudioSummary";

  static constexpr auto json_fields = std::make_tuple(base::json_field("segment_count", &AudioSummary::segment_count),
                                                      base::json_field("speakers", &AudioSummary::speakers));
};

struct TimeRange {
  std::string start;
  std::string end;
  static constexpr std::string_view api_schema_name = "TimeRange";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("start", &TimeRange::start), base::json_field("end", &TimeRange::end));
};

// GET /activity-summary.
struct ActivitySummaryResponse {
  std::vector<AppUsage> apps;
  std::vector<RecentText> recent_texts;
  AudioSummary audio_summary;
  std::int64_t total_frames = 0;
  TimeRange time_range;
  static constexpr std::string_view api_schema_name = "ActivitySummaryResponse";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("apps", &ActivitySummaryResponse::apps),
      base::json_field("recent_texts", &ActivitySummaryResponse::recent_texts),
      base::json_field("audio_summary", &ActivitySummaryResponse::audio_summary),
      base::json_field("total_frames", &ActivitySummaryResponse::total_frames),
      base::json_field("time_range", &ActivitySummaryResponse::time_range));
};

// The frame text answer: 200 with the record, or the failure's status and JSON object.
server::HttpResponse frame_text_json_response(const HandlerResult<FrameTextResponse>& result);
// The element listing answer, the same way.
server::HttpResponse elements_list_json_response(const HandlerResult<ElementsListResponse>& result);

}  // namespace glimmerbox::engine::api

namespace glimmerbox::base {

template <>
struct JsonCodec<glimmerbox::engine::api::AccessibilityNode> {
  static nlohmann::ordered_json write(const glimmerbox::engine::api::AccessibilityNode& node);
};

}  // namespace glimmerbox::base

// Compiled once, in src/api/record_json.cpp.
extern template glimmerbox::base::Result<glimmerbox::engine::api::ElementsQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ElementsQuery>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::FrameElementsQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::FrameElementsQuery>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::NextValidFrameQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::NextValidFrameQuery>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::GetFrameQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::GetFrameQuery>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::VideoExportQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::VideoExportQuery>(
    std::string_view);
extern template glimmerbox::base::Result<glimmerbox::engine::api::ActivitySummaryQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::ActivitySummaryQuery>(
    std::string_view);
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::FrameTextResponse>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::FrameContextResponse>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::ElementsListResponse>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::AppUsage>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::RecentText>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::SpeakerSummary>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::AudioSummary>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::TimeRange>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::ActivitySummaryResponse>;
