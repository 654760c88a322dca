#pragma once
// Audio as the database hands it out: chunks, devices and speakers.
//
// Plain values; copy them between threads freely.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "glimmerbox/base/json_fields.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/enum_text.h"

namespace glimmerbox::db {

// Input is a microphone, output the system's own sound.
enum class DeviceType { kInput, kOutput };

template <>
struct EnumText<DeviceType> {
  static constexpr std::string_view type_name = "DeviceType";
  static constexpr std::array<std::string_view, 2> names = {"Input", "Output"};
};

// Audio rows store the kind as the boolean `is_input_device`.
constexpr DeviceType device_type_from_is_input(bool is_input_device) {
  return is_input_device ? DeviceType::kInput : DeviceType::kOutput;
}

// One recorded audio file.
struct AudioChunk {
  std::int64_t id = 0;
  std::string file_path;
  base::Timestamp timestamp{};
  static constexpr std::string_view api_schema_name = "AudioChunk";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("id", &AudioChunk::id), base::json_field("file_path", &AudioChunk::file_path),
                      base::json_field("timestamp", &AudioChunk::timestamp));
  friend bool operator==(const AudioChunk&, const AudioChunk&) = default;
};

// One transcribed segment of an audio chunk, for playback.
struct AudioChunksResponse {
  std::int64_t audio_chunk_id = 0;
  std::optional<double> start_time;  // seconds within the chunk
  std::optional<double> end_time;
  std::string file_path;
  base::Timestamp timestamp{};
  static constexpr std::string_view api_schema_name = "AudioChunksResponse";

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("audio_chunk_id", &AudioChunksResponse::audio_chunk_id),
      base::json_field("start_time", &AudioChunksResponse::start_time),
      base::json_field("end_time", &AudioChunksResponse::end_time),
      base::json_field("file_path", &AudioChunksResponse::file_path),
      base::json_field("timestamp", &AudioChunksResponse::timestamp));
  friend bool operator==(const AudioChunksResponse&, const AudioChunksResponse&) = default;
};

// An audio device: equal when name and kind are.
struct AudioDevice {
  std::string name;
  DeviceType device_type = DeviceType::kInput;
  static constexpr std::string_view api_schema_name = "AudioDevice";

  static constexpr auto json_fields = std::make_tuple(base::json_field("name", &AudioDevice::name),
                                                      base::json_field("device_type", &AudioDevice::device_type));
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// A speaker told apart by voice. New speakers have no name or metadata yet: both read as empty
// text.
struct Speaker {
  std::int64_t id = 0;
  std::string name;
  std::string metadata;  // free text, stored as given
  static constexpr std::string_view api_schema_name = "Speaker";

  static constexpr auto json_fields =
      std::make_tuple(base::json_field("id", &Speaker::id), base::json_field("name", &Speaker::name),
                      base::json_field("metadata", &Speaker::metadata));
  friend bool operator==(const Speaker&, const Speaker&) = default;
};

}  // namespace glimmerbox::db

// Compiled once, in record_json.cpp.
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioChunk>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioChunksResponse>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::AudioDevice>;
extern template struct glimmerbox::base::JsonRecordCodec<glimmerbox::db::Speaker>;
