#pragma once
// What is known of a video chunk file.
//
// Plain value; copy it between threads freely.

#include <optional>
#include <string>
#include <tuple>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::db {

// Creation time, frame rate and length of a video chunk, with the device that recorded it.
struct VideoMetadata {
  base::Timestamp creation_time{};
  double fps = 0;
  double duration = 0;  // seconds
  std::optional<std::string> device_name;
  std::optional<std::string> name;
  static constexpr std::string_view api_schema_name = "VideoMetadata";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("creation_time", &VideoMetadata::creation_time), base::json_field("fps", &VideoMetadata::fps),
      base::json_field("duration", &VideoMetadata::duration),
      base::json_field("device_name", &VideoMetadata::device_name), base::json_field("name", &VideoMetadata::name));
  friend bool operator==(const VideoMetadata&, const VideoMetadata&) = default;
};

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::VideoMetadata>;
