#pragma once
// GET /search: the query record, the answer envelope and the items of its `data` list.
//
// The answer is written in one pass straight into the body (write_search_response), members
// in the order declared here. Plain values and pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/enum_text.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/engine/api/query_string.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::api {

// ---- Query

// The query string of GET /search. `limit` and `offset` are the paging pair folded in from the
// paging record: they are read after every own field, so a bad own field is reported first.
struct SearchQuery {
  std::optional<std::string> q;
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
  db::ContentType content_type = db::ContentType::kAll;
  std::optional<base::Timestamp> start_time;
  std::optional<base::Timestamp> end_time;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> frame_name;
  bool include_frames = false;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<std::vector<std::int64_t>> speaker_ids;
  std::optional<bool> focused;  // absent: no focus filter
  std::optional<std::string> browser_url;
  std::optional<std::string> speaker_name;
  bool include_cloud = false;
  std::optional<std::uint64_t> max_content_length;  // cap on each item's text, in characters
  std::optional<std::string> device_name;
  std::optional<std::string> machine_id;
  static constexpr std::string_view api_schema_name = "SearchQuery";

  static constexpr auto query_fields = std::make_tuple(
      query_field("q", &SearchQuery::q, &query_text),
      query_field("limit", &SearchQuery::limit, &deserialize_u32_from_str, kQueryDeferred),
      query_field("offset", &SearchQuery::offset, &deserialize_u32_from_str, kQueryDeferred),
      query_field("content_type", &SearchQuery::content_type, &db::parse_enum<db::ContentType>),
      query_field("start_time", &SearchQuery::start_time, &parse_opt_time_field_query),
      query_field("end_time", &SearchQuery::end_time, &parse_opt_time_field_query),
      query_field("app_name", &SearchQuery::app_name, &query_text),
      query_field("window_name", &SearchQuery::window_name, &query_text),
      query_field("frame_name", &SearchQuery::frame_name, &query_text),
      query_field("include_frames", &SearchQuery::include_frames, &parse_flag),
      query_field("min_length", &SearchQuery::min_length, &parse_decimal_u64),
      query_field("max_length", &SearchQuery::max_length, &parse_decimal_u64),
      query_field("speaker_ids", &SearchQuery::speaker_ids, &deserialize_id_list),
      query_field("focused", &SearchQuery::focused, &parse_flag),
      query_field("browser_url", &SearchQuery::browser_url, &query_text),
      query_field("speaker_name", &SearchQuery::speaker_name, &query_text),
      query_field("include_cloud", &SearchQuery::include_cloud, &parse_flag),
      query_field("max_content_length", &SearchQuery::max_content_length, &parse_decimal_u64),
      query_field("device_name", &SearchQuery::device_name, &query_text),
      query_field("machine_id", &SearchQuery::machine_id, &query_text));
};

// ---- Items

// The text of one captured frame.
struct OCRContent {
  std::int64_t frame_id = 0;
  std::string text;
  base::Timestamp timestamp{};
  std::string file_path;
  std::int64_t offset_index = 0;
  std::string app_name;
  std::string window_name;
  std::vector<std::string> tags;
  std::optional<std::string> frame;  // JPEG as standard base64, only when frames were asked for
  std::optional<std::string> frame_name;
  std::optional<std::string> browser_url;
  std::optional<bool> focused;
  std::string device_name;
  static constexpr std::string_view api_schema_name = "OCRContent";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frame_id", &OCRContent::frame_id),
      base::json_field("text", &OCRContent::text),
      base::json_field("timestamp", &OCRContent::timestamp),
      base::json_field("file_path", &OCRContent::file_path),
      base::json_field("offset_index", &OCRContent::offset_index),
      base::json_field("app_name", &OCRContent::app_name),
      base::json_field("window_name", &OCRContent::window_name),
      base::json_field("tags", &OCRContent::tags),
      base::json_field("frame", &OCRContent::frame),
      base::json_field("frame_name", &OCRContent::frame_name),
      base::json_field("browser_url", &OCRContent::browser_url),
      base::json_field("focused", &OCRContent::focused),
      base::json_field("device_name", &OCRContent::device_name));
};

// One transcription of an audio chunk.
struct AudioContent {
  std::int64_t chunk_id = 0;
  std::string transcription;
  base::Timestamp timestamp{};
  std::string file_path;
  std::int64_t offset_index = 0;
  std::vector<std::string> tags;
  std::string device_name;
  db::DeviceType device_type = db::DeviceType::kInput;
  std::optional<db::Speaker> speaker;
  std::optional<double> start_time;  // seconds within the chunk, as stored
  std::optional<double> end_time;
  static constexpr std::string_view api_schema_name = "AudioContent";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("chunk_id", &AudioContent::chunk_id),
      base::json_field("transcription", &AudioContent::transcription),
      base::json_field("timestamp", &AudioContent::timestamp),
      base::json_field("file_path", &AudioContent::file_path),
      base::json_field("offset_index", &AudioContent::offset_index),
      base::json_field("tags", &AudioContent::tags),
      base::json_field("device_name", &AudioContent::device_name),
      base::json_field("device_type", &AudioContent::device_type),
      base::json_field("speaker", &AudioContent::speaker),
      base::json_field("start_time", &AudioContent::start_time),
      base::json_field("end_time", &AudioContent::end_time));
};

// One user input event.
struct InputContent {
  std::int64_t id = 0;
  base::Timestamp timestamp{};
  std::string event_type;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  std::optional<std::string> text_content;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint16_t> key_code;
  std::optional<std::uint8_t> modifiers;  // bit set of the modifier keys held
  std::optional<std::string> element_role;
  std::optional<std::string> element_name;
  static constexpr std::string_view api_schema_name = "InputContent";
  static constexpr std::string_view api_description = "User input event content (clicks, keystrokes, clipboard, etc.)";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &InputContent::id),
      base::json_field("timestamp", &InputContent::timestamp),
      base::json_field("event_type", &InputContent::event_type),
      base::json_field("app_name", &InputContent::app_name),
      base::json_field("window_title", &InputContent::window_title),
      base::json_field("browser_url", &InputContent::browser_url),
      base::json_field("text_content", &InputContent::text_content),
      base::json_field("x", &InputContent::x),
      base::json_field("y", &InputContent::y),
      base::json_field("key_code", &InputContent::key_code),
      base::json_field("modifiers", &InputContent::modifiers),
      base::json_field("element_role", &InputContent::element_role),
      base::json_field("element_name", &InputContent::element_name));
};

// One stored memory. Its times are the stored texts, written unchanged.
struct MemoryContent {
  std::int64_t id = 0;
  std::string content;
  std::string source;
  std::optional<nlohmann::ordered_json> source_context;  // written with object members sorted
  std::vector<std::string> tags;
  double importance = 0;
  std::string created_at;
  std::string updated_at;
  static constexpr std::string_view api_schema_name = "MemoryContent";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &MemoryContent::id),
      base::json_field("content", &MemoryContent::content),
      base::json_field("source", &MemoryContent::source),
      base::json_field("source_context", &MemoryContent::source_context),
      base::json_field("tags", &MemoryContent::tags),
      base::json_field("importance", &MemoryContent::importance),
      base::json_field("created_at", &MemoryContent::created_at),
      base::json_field("updated_at", &MemoryContent::updated_at));
};

// One element of `data`: {"type": "OCR"|"Audio"|"UI"|"Input"|"Memory", "content": {...}}. The
// accessibility capture is the database's own record.
using ContentItem = std::variant<OCRContent, AudioContent, db::UiContent, InputContent, MemoryContent>;

// The `type` tag of an item.
std::string_view content_item_type(const ContentItem& item);

// ---- Envelope

struct PaginationInfo {
  std::uint32_t limit = 0;   // page size applied
  std::uint32_t offset = 0;  // results skipped
  std::int64_t total = 0;    // matching results counted
  static constexpr std::string_view api_schema_name = "PaginationInfo";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("limit", &PaginationInfo::limit),
                      base::json_field("offset", &PaginationInfo::offset),
                      base::json_field("total", &PaginationInfo::total));
  friend bool operator==(const PaginationInfo&, const PaginationInfo&) = default;
};

enum class CloudStatus { kAvailable, kDisabled, kNotInitialized, kError };

// Metadata about cloud search to include in responses.
struct CloudSearchMetadata {
  bool cloud_search_available = false;
  bool cloud_has_relevant_data = false;
  std::optional<std::string> cloud_query_hint;
  CloudStatus status = CloudStatus::kDisabled;
  static constexpr std::string_view api_schema_name = "CloudSearchMetadata";
  static constexpr std::string_view api_description = "Metadata about cloud search to include in responses.";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("cloudSearchAvailable", &CloudSearchMetadata::cloud_search_available),
      base::json_field("cloudHasRelevantData", &CloudSearchMetadata::cloud_has_relevant_data),
      base::json_field("cloudQueryHint", &CloudSearchMetadata::cloud_query_hint),
      base::json_field("status", &CloudSearchMetadata::status));
};

struct SearchResponse {
  std::vector<ContentItem> data;
  PaginationInfo pagination;
  std::optional<CloudSearchMetadata> cloud;  // left out of the JSON when absent
  static constexpr std::string_view api_schema_name = "SearchResponse";
  static constexpr std::array<std::string_view, 1> api_not_required = {"cloud"};
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("data", &SearchResponse::data),
      base::json_field("pagination", &SearchResponse::pagination),
      base::json_field("cloud", &SearchResponse::cloud));
};

// Appends `"pagination":{"limit":..,"offset":..,"total":..}` to an object being written, after
// a comma unless `first` (the search answer and the memory listing share it).
void json_entry_pagination(std::string& out, bool first, const PaginationInfo& pagination);

// The compact JSON of the answer. The only failure is memory exhaustion (kInternal).
[[nodiscard]] base::Result<std::string> write_search_response(const SearchResponse& response);

// 200 application/json with the answer, or 500 text/plain with the writer's error. The answer
// keeps the record, from which the local-time layer writes its local form.
server::HttpResponse search_response_answer(SearchResponse response);

}  // namespace glimmerbox::engine::api

namespace glimmerbox::db {

template <>
struct EnumText<glimmerbox::engine::api::CloudStatus> {
  static constexpr std::string_view type_name = "CloudStatus";
  static constexpr std::array<std::string_view, 4> names = {"available", "disabled", "not_initialized", "error"};
};

}  // namespace glimmerbox::db

// Compiled once, in src/api/record_json.cpp.
extern template glimmerbox::base::Result<glimmerbox::engine::api::SearchQuery> glimmerbox::engine::api::decode_query<glimmerbox::engine::api::SearchQuery>(
    std::string_view);
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::PaginationInfo>;
