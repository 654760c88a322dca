#pragma once
// The timeline: frames of a time range with the text and audio attached to each, as the
// time-series loading assembles them for the timeline stream.
//
// Plain values; copy them between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::db {

// One text entry of a frame.
struct OCREntry {
  std::string text;
  std::string app_name;
  std::string window_name;
  std::string device_name;  // the monitor
  std::string video_file_path;
  std::optional<std::string> browser_url;
  static constexpr std::string_view api_schema_name = "OCREntry";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("text", &OCREntry::text), base::json_field("app_name", &OCREntry::app_name),
      base::json_field("window_name", &OCREntry::window_name), base::json_field("device_name", &OCREntry::device_name),
      base::json_field("video_file_path", &OCREntry::video_file_path),
      base::json_field("browser_url", &OCREntry::browser_url));
  friend bool operator==(const OCREntry&, const OCREntry&) = default;
};

// One audio entry attached to a frame.
struct AudioEntry {
  std::string transcription;
  std::string device_name;
  bool is_input = false;  // true for an input device
  std::string audio_file_path;
  double duration_secs = 0;
  std::int64_t audio_chunk_id = 0;
  std::optional<std::int64_t> speaker_id;
  std::optional<std::string> speaker_name;
  std::optional<double> start_time;  // seconds within the chunk
  std::optional<double> end_time;
  static constexpr std::string_view api_schema_name = "AudioEntry";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("transcription", &AudioEntry::transcription),
      base::json_field("device_name", &AudioEntry::device_name), base::json_field("is_input", &AudioEntry::is_input),
      base::json_field("audio_file_path", &AudioEntry::audio_file_path),
      base::json_field("duration_secs", &AudioEntry::duration_secs),
      base::json_field("audio_chunk_id", &AudioEntry::audio_chunk_id),
      base::json_field("speaker_id", &AudioEntry::speaker_id),
      base::json_field("speaker_name", &AudioEntry::speaker_name),
      base::json_field("start_time", &AudioEntry::start_time), base::json_field("end_time", &AudioEntry::end_time));
  friend bool operator==(const AudioEntry&, const AudioEntry&) = default;
};

// One frame of the timeline.
struct FrameData {
  std::int64_t frame_id = 0;
  base::Timestamp timestamp{};
  std::int64_t offset_index = 0;  // position in the video chunk
  double fps = 0;                 // frame rate of the video chunk
  std::optional<std::string> machine_id;
  std::vector<OCREntry> ocr_entries;
  std::vector<AudioEntry> audio_entries;
  static constexpr std::string_view api_schema_name = "FrameData";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("frame_id", &FrameData::frame_id), base::json_field("timestamp", &FrameData::timestamp),
      base::json_field("offset_index", &FrameData::offset_index), base::json_field("fps", &FrameData::fps),
      base::json_field("machine_id", &FrameData::machine_id),
      base::json_field("ocr_entries", &FrameData::ocr_entries),
      base::json_field("audio_entries", &FrameData::audio_entries));
  friend bool operator==(const FrameData&, const FrameData&) = default;
};

// The frames of one time range.
struct TimeSeriesChunk {
  std::vector<FrameData> frames;
  base::Timestamp start_time{};
  base::Timestamp end_time{};
  static constexpr std::string_view api_schema_name = "TimeSeriesChunk";

  static constexpr auto json_fields = std::make_tuple(base::json_field("frames", &TimeSeriesChunk::frames),
                                                      base::json_field("start_time", &TimeSeriesChunk::start_time),
                                                      base::json_field("end_time", &TimeSeriesChunk::end_time));
  friend bool operator==(const TimeSeriesChunk&, const TimeSeriesChunk&) = default;
};

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::OCREntry>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioEntry>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::FrameData>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::TimeSeriesChunk>;
