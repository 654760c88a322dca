#pragma once
// POST /add: outside content put into the record as if it had been captured, either a batch
// of screen frames (image files with their text) or one audio transcription.
//
// `data` carries no tag: it is a list of frames when it is an array whose every element reads
// as a frame, else one transcription (object or two-element array), else the body is refused
// with "data did not match any variant of untagged enum ContentData". So ["a","b"] is a
// transcription, not a list of frames.
//
// Plain values; safe to copy between threads.

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/api/body_fields.h"

namespace glimmerbox::engine::api::content {

// A frame's text block. Not the search hit of the same name: this one lives with the content
// import.
struct OCRResult {
  std::string text;
  std::optional<std::string> text_json;   // word boxes as JSON text, stored as given
  std::optional<std::string> ocr_engine;  // read, not used
  std::optional<bool> focused;            // read, not used

  static constexpr std::string_view body_name = "OCRResult";
  static constexpr std::string_view api_schema_name = "OCRResult";
  static constexpr auto body_fields = std::make_tuple(
      body_field("text", &OCRResult::text), body_field("text_json", &OCRResult::text_json),
      body_field("ocr_engine", &OCRResult::ocr_engine), body_field("focused", &OCRResult::focused));
};

// An RFC 3339 date-time with an offset, converted to UTC; other JSON kinds expect "an RFC 3339
// formatted date and time string".
base::Result<std::optional<base::Timestamp>> read_frame_timestamp(const nlohmann::ordered_json& json,
                                                                 BodyReader& reader);

struct FrameContent {
  std::string file_path;  // an image file on this machine, read when the video is written
  std::optional<base::Timestamp> timestamp;  // none: the moment the frame is stored
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::vector<OCRResult>> ocr_results;
  std::optional<std::vector<std::string>> tags;

  static constexpr std::string_view body_name = "FrameContent";
  static constexpr std::string_view api_schema_name = "FrameContent";
  static constexpr auto body_fields = std::make_tuple(
      body_field("file_path", &FrameContent::file_path),
      body_field("timestamp", &FrameContent::timestamp, &read_frame_timestamp),
      body_field("app_name", &FrameContent::app_name), body_field("window_name", &FrameContent::window_name),
      body_field("ocr_results", &FrameContent::ocr_results), body_field("tags", &FrameContent::tags));
};

struct AudioTranscription {
  std::string transcription;
  std::string transcription_engine;

  static constexpr std::string_view body_name = "AudioTranscription";
  static constexpr std::string_view api_schema_name = "AudioTranscription";
  static constexpr auto body_fields =
      std::make_tuple(body_field("transcription", &AudioTranscription::transcription),
                      body_field("transcription_engine", &AudioTranscription::transcription_engine));
};

// Frames (an array of FrameContent) or one transcription, told apart by shape alone.
struct ContentData {
  std::variant<std::vector<FrameContent>, AudioTranscription> value;
  static constexpr std::string_view api_schema_name = "ContentData";

  static base::Result<ContentData> read_body(const nlohmann::ordered_json& json, BodyReader& reader);
};

struct AddContentData {
  std::string content_type;  // "frames" or "transcription"; others are refused by the endpoint
  ContentData data;

  static constexpr std::string_view body_name = "AddContentData";
  static constexpr std::string_view api_schema_name = "AddContentData";
  static constexpr auto body_fields = std::make_tuple(body_field("content_type", &AddContentData::content_type),
                                                      body_field("data", &AddContentData::data));
};

// The body of POST /add.
struct AddContentRequest {
  std::string device_name;
  AddContentData content;

  static constexpr std::string_view body_name = "AddContentRequest";
  static constexpr std::string_view api_schema_name = "AddContentRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("device_name", &AddContentRequest::device_name),
                                                      body_field("content", &AddContentRequest::content));
};

// The answer of a carried-out POST /add.
struct AddContentResponse {
  bool success = true;
  std::optional<std::string> message;  // the endpoint's messages joined with ", "
  static constexpr std::string_view api_schema_name = "AddContentResponse";

  static constexpr auto json_fields = std::make_tuple(base::json_field("success", &AddContentResponse::success),
                                                      base::json_field("message", &AddContentResponse::message));
};

}  // namespace glimmerbox::engine::api::content

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::OCRResult>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::FrameContent>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::AudioTranscription>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::AddContentData>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::content::AddContentRequest>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::content::AddContentResponse>;
