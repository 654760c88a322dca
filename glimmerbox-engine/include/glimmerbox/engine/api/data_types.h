#pragma once
// Retranscription, frame export, data deletion, audio device control and video merge: their
// request bodies and the deletion and device answers.
//
// Plain values; safe to copy between threads.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/api/body_fields.h"

namespace glimmerbox::engine::api {

// A vocabulary entry of a retranscription request. The settings keep their own entry, whose
// second field is `replace_with`; the handler converts.
struct VocabularyEntry {
  std::string word;
  std::optional<std::string> replacement;

  static constexpr std::string_view body_name = "VocabularyEntry";
  static constexpr auto body_fields =
      std::make_tuple(body_field("word", &VocabularyEntry::word), body_field("replacement", &VocabularyEntry::replacement));
};

// POST /audio/retranscribe: chunks by id or by the start/end range (the endpoint decides).
struct RetranscribeRequest {
  std::optional<std::vector<std::int64_t>> audio_chunk_ids;
  std::optional<base::Timestamp> start;
  std::optional<base::Timestamp> end;
  std::optional<std::string> engine;
  std::optional<std::vector<VocabularyEntry>> vocabulary;
  std::optional<std::string> prompt;

  static constexpr std::string_view body_name = "RetranscribeRequest";
  static constexpr auto body_fields = std::make_tuple(
      body_field("audio_chunk_ids", &RetranscribeRequest::audio_chunk_ids),
      body_field("start", &RetranscribeRequest::start, &parse_opt_time_field_json, kBodyDefault),
      body_field("end", &RetranscribeRequest::end, &parse_opt_time_field_json, kBodyDefault),
      body_field("engine", &RetranscribeRequest::engine), body_field("vocabulary", &RetranscribeRequest::vocabulary),
      body_field("prompt", &RetranscribeRequest::prompt));
};

// POST /frames/export: frame ids or both times (the endpoint decides).
struct VideoExportPostRequest {
  std::optional<std::vector<std::int64_t>> frame_ids;
  std::optional<base::Timestamp> start_time;
  std::optional<base::Timestamp> end_time;
  double fps = 1.0;

  static constexpr std::string_view body_name = "VideoExportPostRequest";
  static constexpr auto body_fields = std::make_tuple(
      body_field("frame_ids", &VideoExportPostRequest::frame_ids),
      body_field("start_time", &VideoExportPostRequest::start_time, &parse_opt_time_field_json, kBodyDefault),
      body_field("end_time", &VideoExportPostRequest::end_time, &parse_opt_time_field_json, kBodyDefault),
      body_field("fps", &VideoExportPostRequest::fps, kBodyDefault));
};

// POST /data/delete-range.
struct DeleteTimeRangeRequest {
  base::Timestamp start{};
  base::Timestamp end{};

  static constexpr std::string_view body_name = "DeleteTimeRangeRequest";
  static constexpr auto body_fields =
      std::make_tuple(body_field("start", &DeleteTimeRangeRequest::start, &parse_time_field_json),
                      body_field("end", &DeleteTimeRangeRequest::end, &parse_time_field_json));
};

// POST /data/delete-device.
struct DeleteDeviceDataRequest {
  std::string machine_id;

  static constexpr std::string_view body_name = "DeleteDeviceDataRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("machine_id", &DeleteDeviceDataRequest::machine_id));
};

// The answer of both deletions: rows per table, then media files removed.
struct DeleteDataResponse {
  std::uint64_t frames_deleted = 0;
  std::uint64_t ocr_deleted = 0;
  std::uint64_t audio_transcriptions_deleted = 0;
  std::uint64_t audio_chunks_deleted = 0;
  std::uint64_t video_chunks_deleted = 0;
  std::uint64_t accessibility_deleted = 0;
  std::uint64_t ui_events_deleted = 0;
  std::uint64_t video_files_deleted = 0;
  std::uint64_t audio_files_deleted = 0;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frames_deleted", &DeleteDataResponse::frames_deleted),
      base::json_field("ocr_deleted", &DeleteDataResponse::ocr_deleted),
      base::json_field("audio_transcriptions_deleted", &DeleteDataResponse::audio_transcriptions_deleted),
      base::json_field("audio_chunks_deleted", &DeleteDataResponse::audio_chunks_deleted),
      base::json_field("video_chunks_deleted", &DeleteDataResponse::video_chunks_deleted),
      base::json_field("accessibility_deleted", &DeleteDataResponse::accessibility_deleted),
      base::json_field("ui_events_deleted", &DeleteDataResponse::ui_events_deleted),
      base::json_field("video_files_deleted", &DeleteDataResponse::video_files_deleted),
      base::json_field("audio_files_deleted", &DeleteDataResponse::audio_files_deleted));
};

// POST /audio/device/start and /stop: "<device name> (input)" or "<device name> (output)".
struct AudioDeviceControlRequest {
  std::string device_name;

  static constexpr std::string_view body_name = "AudioDeviceControlRequest";
  static constexpr std::string_view api_schema_name = "AudioDeviceControlRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("device_name", &AudioDeviceControlRequest::device_name));
};

// The answer of both device endpoints.
struct AudioDeviceControlResponse {
  bool success = false;
  std::string message;
  static constexpr std::string_view api_schema_name = "AudioDeviceControlResponse";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("success", &AudioDeviceControlResponse::success),
                      base::json_field("message", &AudioDeviceControlResponse::message));
};

// POST /experimental/frames/merge: the files to join, in order.
struct MergeVideosRequest {
  std::vector<std::string> video_paths;

  static constexpr std::string_view body_name = "MergeVideosRequest";
  static constexpr std::string_view api_schema_name = "MergeVideosRequest";
  static constexpr auto body_fields = std::make_tuple(body_field("video_paths", &MergeVideosRequest::video_paths));
};

// POST /pipes/:id/config: every member of the body object, under its name. Only an object is
// accepted (an array is refused, unlike ordinary records).
struct ConfigUpdateRequest {
  std::map<std::string, nlohmann::ordered_json> values;

  static base::Result<ConfigUpdateRequest> read_body(const nlohmann::ordered_json& json, BodyReader& reader);
};

}  // namespace glimmerbox::engine::api

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::VocabularyEntry>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::RetranscribeRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::VideoExportPostRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::DeleteTimeRangeRequest>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::DeleteDeviceDataRequest>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::DeleteDataResponse>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::AudioDeviceControlRequest>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::engine::api::AudioDeviceControlResponse>;
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::api::MergeVideosRequest>;
