#pragma once
// The frame stream's records: the client's request, the item one frame becomes on its way to the
// client (built from a database frame or from a hot-cache frame) and the three kinds of text
// message the server sends (frame batches, audio updates, the keep-alive).
//
// Wire forms, compact JSON, times as RFC 3339 UTC with "Z" (fraction only when not zero):
//   batch        [{"timestamp":T,"devices":[{"device_id","frame_id","offset_index","fps",
//                 "metadata":{"file_path","app_name","window_name","ocr_text","browser_url"},
//                 "audio":[{"device_name","is_input","transcription","audio_file_path",
//                 "duration_secs","start_offset","audio_chunk_id","speaker_id","speaker_name"}],
//                 "machine_id"}]}, ...]
//   audio update {"audio":{...the same audio members in byte order...},"timestamp":T,"type":"audio_update"}
//   keep-alive   "keep-alive-text" (a JSON string, quotes included)
// Absent optionals and non-finite floats are null; a missing start_offset is 0.0.
//
// The application's own windows never reach the stream: an entry or live frame whose application
// name contains "glimmerbox" in any letter case is dropped.
//
// Plain values and pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/db/search_types.h"
#include "glimmerbox/db/timeline_types.h"
#include "glimmerbox/engine/api/body_fields.h"

namespace glimmerbox::engine::capture {
struct HotFrame;
struct HotAudioEntry;
}  // namespace glimmerbox::engine::capture

namespace glimmerbox::engine::routes {

// One client request: a time range (both ends required, in the flexible time forms) and the
// order of the recorded frames (descending when absent).
struct StreamFramesRequest {
  base::Timestamp start_time{};
  base::Timestamp end_time{};
  db::Order order = db::Order::kDescending;

  static constexpr std::string_view body_name = "StreamFramesRequest";
  static constexpr auto body_fields = std::make_tuple(
      api::body_field("start_time", &StreamFramesRequest::start_time, &api::parse_time_field_value),
      api::body_field("end_time", &StreamFramesRequest::end_time, &api::parse_time_field_value),
      api::body_field("order", &StreamFramesRequest::order, api::kBodyDefault));
};

// Reads a request from a client's text message; the error is the JSON reader's message.
[[nodiscard]] base::Result<StreamFramesRequest> parse_stream_frames_request(std::string_view text);

// What one screen showed in a frame.
struct FrameStreamDevice {
  std::string device_id;
  std::string file_path;
  std::string app_name;
  std::string window_name;
  std::string ocr_text;
  std::optional<std::string> browser_url;
  std::vector<db::AudioEntry> audio;
  std::optional<std::string> machine_id;
  std::int64_t frame_id = 0;
  friend bool operator==(const FrameStreamDevice&, const FrameStreamDevice&) = default;
};

// One frame on its way to the client; a frame with no device is never sent.
struct FrameStreamItem {
  std::vector<FrameStreamDevice> devices;
  std::int64_t offset_index = 0;
  double fps = 0;
  base::Timestamp timestamp{};
  friend bool operator==(const FrameStreamItem&, const FrameStreamItem&) = default;
};

// Whether `app_name` is one of the application's own windows.
bool is_own_app(std::string_view app_name);

// A database frame: one device per OCR entry that is not the application's own, in order; the
// frame's audio on the first device; with no device left but some audio, a single "audio-only"
// device ("Audio Recording", empty texts); with neither, no device.
FrameStreamItem frame_data_to_stream_item(db::FrameData frame);

// A hot-cache frame with the audio entries around it: one device.
FrameStreamItem hot_frame_to_stream_item(const capture::HotFrame& frame, std::vector<db::AudioEntry> audio);

// One element of a batch message: the frame's object, as it appears inside the array.
std::string stream_frame_text(const FrameStreamItem& item);

// The same element appended to `out`, which grows as it needs to.
void append_stream_frame_text(std::string& out, const FrameStreamItem& item);

// The text of one batch message (1 to 100 items, in order): their elements, comma-separated,
// in brackets.
std::string stream_batch_text(const std::vector<FrameStreamItem>& batch);

// The text of one audio update.
std::string audio_update_text(const capture::HotAudioEntry& entry);

// The keep-alive message, 17 characters.
inline constexpr std::string_view kKeepAliveText = "\"keep-alive-text\"";

}  // namespace glimmerbox::engine::routes

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::routes::StreamFramesRequest>;
