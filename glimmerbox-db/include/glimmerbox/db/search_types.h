#pragma once
// What searches hand out: the five kinds of search item, the selectors of a search, and the
// hits of the keyword search.
//
// Plain values and pure functions; copy them between threads freely.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/audio_types.h"
#include "glimmerbox/db/enum_text.h"
#include "glimmerbox/db/text_position.h"
#include "glimmerbox/db/ui_event_types.h"

namespace glimmerbox::db {

// ---- Selectors

// Which kinds of content a search or count covers.
enum class ContentType { kAll, kOcr, kAudio, kInput, kAccessibility, kMemory };

template <>
struct EnumText<ContentType> {
  static constexpr std::string_view type_name = "ContentType";
  static constexpr std::array<std::string_view, 6> names = {"all",   "ocr",           "audio",
                                                            "input", "accessibility", "memory"};
  // Reading also takes "All", which is written back as "all".
  static constexpr std::array<std::pair<std::string_view, ContentType>, 7> accepted = {{
      {"All", ContentType::kAll},
      {"all", ContentType::kAll},
      {"ocr", ContentType::kOcr},
      {"audio", ContentType::kAudio},
      {"input", ContentType::kInput},
      {"accessibility", ContentType::kAccessibility},
      {"memory", ContentType::kMemory},
  }};
};

// Sort direction.
enum class Order { kAscending, kDescending };

template <>
struct EnumText<Order> {
  static constexpr std::string_view type_name = "Order";
  static constexpr std::array<std::string_view, 2> names = {"ascending", "descending"};
};

// What a tag is attached to: a frame (vision) or an audio chunk.
enum class TagContentType { kVision, kAudio };

template <>
struct EnumText<TagContentType> {
  static constexpr std::string_view type_name = "TagContentType";
  static constexpr std::array<std::string_view, 2> names = {"vision", "audio"};
};

// Where a piece of content came from.
enum class ContentSource { kScreen, kAudio };

template <>
struct EnumText<ContentSource> {
  static constexpr std::string_view type_name = "ContentSource";
  static constexpr std::array<std::string_view, 2> names = {"Screen", "Audio"};
};

// ---- Search items

// The tag list of a frame or audio row: the stored text split at every comma, each piece as it
// is; no stored text gives no tags.
std::vector<std::string> split_tags(const std::optional<std::string>& tags);

// A frame found through its recognised or accessibility text.
struct OCRResult {
  std::int64_t frame_id = 0;
  std::string frame_name;
  std::string ocr_text;
  std::string text_json;  // the OCR words as JSON text (ocr_words.h)
  base::Timestamp timestamp{};
  std::string file_path;  // the frame's snapshot image or its video chunk file
  std::int64_t offset_index = 0;  // position of the frame in its video chunk
  std::string app_name;
  std::string ocr_engine;  // empty when no engine produced the text
  std::string window_name;
  std::vector<std::string> tags;
  std::optional<std::string> browser_url;
  std::optional<bool> focused;
  std::string device_name;  // the monitor captured
  static constexpr std::string_view api_schema_name = "OCRResult";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frame_id", &OCRResult::frame_id), base::json_field("frame_name", &OCRResult::frame_name),
      base::json_field("ocr_text", &OCRResult::ocr_text), base::json_field("text_json", &OCRResult::text_json),
      base::json_field("timestamp", &OCRResult::timestamp), base::json_field("file_path", &OCRResult::file_path),
      base::json_field("offset_index", &OCRResult::offset_index), base::json_field("app_name", &OCRResult::app_name),
      base::json_field("ocr_engine", &OCRResult::ocr_engine),
      base::json_field("window_name", &OCRResult::window_name), base::json_field("tags", &OCRResult::tags),
      base::json_field("browser_url", &OCRResult::browser_url), base::json_field("focused", &OCRResult::focused),
      base::json_field("device_name", &OCRResult::device_name));
  friend bool operator==(const OCRResult&, const OCRResult&) = default;
};

// One transcribed audio segment.
struct AudioResult {
  std::int64_t audio_chunk_id = 0;
  std::string transcription;
  base::Timestamp timestamp{};
  std::string file_path;
  std::int64_t offset_index = 0;  // position of the segment in its chunk
  std::string transcription_engine;
  std::vector<std::string> tags;
  std::string device_name;
  DeviceType device_type = DeviceType::kInput;
  std::optional<Speaker> speaker;
  std::optional<double> start_time;  // seconds within the chunk
  std::optional<double> end_time;
  static constexpr std::string_view api_schema_name = "AudioResult";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("audio_chunk_id", &AudioResult::audio_chunk_id),
      base::json_field("transcription", &AudioResult::transcription),
      base::json_field("timestamp", &AudioResult::timestamp), base::json_field("file_path", &AudioResult::file_path),
      base::json_field("offset_index", &AudioResult::offset_index),
      base::json_field("transcription_engine", &AudioResult::transcription_engine),
      base::json_field("tags", &AudioResult::tags), base::json_field("device_name", &AudioResult::device_name),
      base::json_field("device_type", &AudioResult::device_type), base::json_field("speaker", &AudioResult::speaker),
      base::json_field("start_time", &AudioResult::start_time), base::json_field("end_time", &AudioResult::end_time));
  friend bool operator==(const AudioResult&, const AudioResult&) = default;
};

// The accessibility text of one frame, seen as plain text.
struct UiContent {
  std::int64_t id = 0;  // the frame's id
  std::string text;
  base::Timestamp timestamp{};
  std::string app_name;
  std::string window_name;
  std::optional<base::Timestamp> initial_traversal_at;
  std::string file_path;  // video chunk file; empty when none
  std::int64_t offset_index = 0;
  std::optional<std::string> frame_name;
  std::optional<std::string> browser_url;
  static constexpr std::string_view api_schema_name = "UiContent";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &UiContent::id), base::json_field("text", &UiContent::text),
      base::json_field("timestamp", &UiContent::timestamp), base::json_field("app_name", &UiContent::app_name),
      base::json_field("window_name", &UiContent::window_name),
      base::json_field("initial_traversal_at", &UiContent::initial_traversal_at),
      base::json_field("file_path", &UiContent::file_path), base::json_field("offset_index", &UiContent::offset_index),
      base::json_field("frame_name", &UiContent::frame_name), base::json_field("browser_url", &UiContent::browser_url));
  friend bool operator==(const UiContent&, const UiContent&) = default;
};

// A persistent memory: fact, preference, decision, or insight. Its times stay the stored text
// ("%Y-%m-%dT%H:%M:%S%.3fZ"), as are its tags.
struct MemoryRecord {
  std::int64_t id = 0;
  std::string content;
  std::string source;  // who or what created it
  std::optional<std::string> source_context;
  std::optional<std::string> tags;
  double importance = 0;
  std::optional<std::int64_t> frame_id;  // frame the memory refers to
  std::string created_at;
  std::string updated_at;
  static constexpr std::string_view api_schema_name = "MemoryRecord";
  static constexpr std::string_view api_description = "A persistent memory: fact, preference, decision, or insight.";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("id", &MemoryRecord::id), base::json_field("content", &MemoryRecord::content),
      base::json_field("source", &MemoryRecord::source),
      base::json_field("source_context", &MemoryRecord::source_context),
      base::json_field("tags", &MemoryRecord::tags), base::json_field("importance", &MemoryRecord::importance),
      base::json_field("frame_id", &MemoryRecord::frame_id), base::json_field("created_at", &MemoryRecord::created_at),
      base::json_field("updated_at", &MemoryRecord::updated_at));
  friend bool operator==(const MemoryRecord&, const MemoryRecord&) = default;
};

// One search item. JSON: an object with one key naming the kind ("OCR", "Audio", "UI",
// "Input" or "Memory") whose value is the item.
using SearchResult = std::variant<OCRResult, AudioResult, UiContent, UiEventRecord, MemoryRecord>;

// The JSON key of an item's kind.
std::string_view search_result_kind(const SearchResult& result);

// ---- Keyword search

// One frame that contains the searched words.
struct SearchMatch {
  std::int64_t frame_id = 0;
  base::Timestamp timestamp{};
  std::vector<TextPosition> text_positions;
  std::string app_name;
  std::string window_name;
  float confidence = 0;
  std::string text;
  std::string url;
  static constexpr std::string_view api_schema_name = "SearchMatch";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frame_id", &SearchMatch::frame_id), base::json_field("timestamp", &SearchMatch::timestamp),
      base::json_field("text_positions", &SearchMatch::text_positions),
      base::json_field("app_name", &SearchMatch::app_name), base::json_field("window_name", &SearchMatch::window_name),
      base::json_field("confidence", &SearchMatch::confidence), base::json_field("text", &SearchMatch::text),
      base::json_field("url", &SearchMatch::url));
  friend bool operator==(const SearchMatch&, const SearchMatch&) = default;
};

// Several hits folded into one.
struct SearchMatchGroup {
  SearchMatch representative;  // the hit shown for the group
  std::uint64_t group_size = 0;
  std::string start_time;  // time of the first hit, as text
  std::string end_time;    // time of the last hit, as text
  std::vector<std::int64_t> frame_ids;
  static constexpr std::string_view api_schema_name = "SearchMatchGroup";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("representative", &SearchMatchGroup::representative),
      base::json_field("group_size", &SearchMatchGroup::group_size),
      base::json_field("start_time", &SearchMatchGroup::start_time),
      base::json_field("end_time", &SearchMatchGroup::end_time),
      base::json_field("frame_ids", &SearchMatchGroup::frame_ids));
  friend bool operator==(const SearchMatchGroup&, const SearchMatchGroup&) = default;
};

}  // namespace glimmerbox::db

namespace glimmerbox::base {

template <>
struct JsonCodec<glimmerbox::db::SearchResult> {
  static nlohmann::ordered_json write(const glimmerbox::db::SearchResult& value);
};

// 32-bit floats print in their shortest form; the keyword search's widened form is
// widen_f32_numbers of this (json_f32.h).
template <>
struct JsonCodec<glimmerbox::db::SearchMatch> {
  static nlohmann::ordered_json write(const glimmerbox::db::SearchMatch& value);
};

}  // namespace glimmerbox::base

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::OCRResult>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioResult>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::UiContent>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::MemoryRecord>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::SearchMatchGroup>;
