#pragma once
// Records of answers and queries whose handlers write or read them field by field, declared
// here so that the API description derives their schemas from one field table like every
// other record. Each table lists the members in the order the handler writes them.
//
// Plain values; safe from any thread.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/api_schema.h"
#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/query_string.h"
#include "glimmerbox/engine/api/search_types.h"

namespace glimmerbox::engine::api {

// GET /audio/list: one item per device.
struct ListDeviceResponse {
  std::string name;
  bool is_default = false;
  static constexpr std::string_view api_schema_name = "ListDeviceResponse";
  static constexpr auto json_fields = std::make_tuple(base::json_field("name", &ListDeviceResponse::name),
                                                      base::json_field("is_default", &ListDeviceResponse::is_default));
};

// GET /frames/:frame_id/text and /ocr: an optional search text over the accessibility text.
struct FrameTextQuery {
  std::optional<std::string> query;
  static constexpr std::string_view api_schema_name = "FrameTextQuery";
  static constexpr std::string_view api_description =
      "Optional query parameter for filtering text positions by search term.";
  static constexpr auto query_fields = std::make_tuple(query_field("query", &FrameTextQuery::query, &query_text));
};

// GET /frames/:frame_id/metadata. The time is written in the answers' UTC form
// (format_api_time: "...Z"), not the "+00:00" form a Timestamp member would get.
struct FrameMetadataResponse {
  std::int64_t frame_id = 0;
  std::string timestamp;
  static constexpr std::string_view api_schema_name = "FrameMetadataResponse";
  static constexpr std::string_view api_description =
      "Response type for frame metadata (used by deep link navigation)";
  static constexpr std::array<base::ApiFieldNote, 1> api_field_notes = {{{.field = "timestamp", .format = "date-time"}}};
  static constexpr auto json_fields = std::make_tuple(base::json_field("frame_id", &FrameMetadataResponse::frame_id),
                                                      base::json_field("timestamp", &FrameMetadataResponse::timestamp));
};

// GET /frames/next-valid; the time as in FrameMetadataResponse.
struct NextValidFrameResponse {
  std::int64_t frame_id = 0;
  std::string timestamp;
  std::int32_t skipped_count = 0;
  static constexpr std::string_view api_schema_name = "NextValidFrameResponse";
  static constexpr std::string_view api_description = "Response for next valid frame endpoint";
  static constexpr std::array<base::ApiFieldNote, 1> api_field_notes = {{{.field = "timestamp", .format = "date-time"}}};
  static constexpr auto json_fields =
      std::make_tuple(base::json_field("frame_id", &NextValidFrameResponse::frame_id),
                      base::json_field("timestamp", &NextValidFrameResponse::timestamp),
                      base::json_field("skipped_count", &NextValidFrameResponse::skipped_count));
};

// The paging pair that GET /search folds into its own query.
struct PaginationQuery {
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  static constexpr std::string_view api_schema_name = "PaginationQuery";
  static constexpr auto json_fields = std::make_tuple(base::json_field("limit", &PaginationQuery::limit),
                                                      base::json_field("offset", &PaginationQuery::offset));
};

struct AddTagsResponse {
  bool success = false;
  static constexpr std::string_view api_schema_name = "AddTagsResponse";
  static constexpr auto json_fields = std::make_tuple(base::json_field("success", &AddTagsResponse::success));
};

struct RemoveTagsResponse {
  bool success = false;
  static constexpr std::string_view api_schema_name = "RemoveTagsResponse";
  static constexpr auto json_fields = std::make_tuple(base::json_field("success", &RemoveTagsResponse::success));
};

// POST /tags/vision/batch: frame id (as text) to the frame's tag names.
struct GetTagsBatchResponse {
  std::map<std::string, std::vector<std::string>> tags;
  static constexpr std::string_view api_schema_name = "GetTagsBatchResponse";
  static constexpr auto json_fields = std::make_tuple(base::json_field("tags", &GetTagsBatchResponse::tags));
};

struct MergeVideosResponse {
  std::string video_path;
  static constexpr std::string_view api_schema_name = "MergeVideosResponse";
  static constexpr auto json_fields =
      std::make_tuple(base::json_field("video_path", &MergeVideosResponse::video_path));
};

// GET /memories.
struct MemoryListResponse {
  std::vector<MemoryResponse> data;
  PaginationInfo pagination;
  static constexpr std::string_view api_schema_name = "MemoryListResponse";
  static constexpr auto json_fields = std::make_tuple(base::json_field("data", &MemoryListResponse::data),
                                                      base::json_field("pagination", &MemoryListResponse::pagination));
};

struct UndoSpeakerReassignResponse {
  std::uint64_t restored = 0;
  static constexpr std::string_view api_schema_name = "UndoSpeakerReassignResponse";
  static constexpr auto json_fields =
      std::make_tuple(base::json_field("restored", &UndoSpeakerReassignResponse::restored));
};

}  // namespace glimmerbox::engine::api
