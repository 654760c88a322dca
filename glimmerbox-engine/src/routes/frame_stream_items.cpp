#include "glimmerbox/engine/routes/frame_stream_items.h"

#include <algorithm>
#include <cctype>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"

namespace glimmerbox::engine::routes {

namespace {

using Json = nlohmann::ordered_json;

// The audio members of a batch entry, in their wire order.
Json audio_json(const db::AudioEntry& audio) {
  Json out = Json::object();
  out["device_name"] = audio.device_name;
  out["is_input"] = audio.is_input;
  out["transcription"] = audio.transcription;
  out["audio_file_path"] = audio.audio_file_path;
  out["duration_secs"] = audio.duration_secs;
  out["start_offset"] = audio.start_time.value_or(0.0);
  out["audio_chunk_id"] = audio.audio_chunk_id;
  out["speaker_id"] = audio.speaker_id ? Json(*audio.speaker_id) : Json();
  out["speaker_name"] = audio.speaker_name ? Json(*audio.speaker_name) : Json();
  return out;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

base::Result<StreamFramesRequest> parse_stream_frames_request(std::string_view text) {
  base::Result<base::JsonDocument> document = base::parse_json_strict(text);
  if (!document) return base::fail(std::move(document.error()));
  return api::read_body_document<StreamFramesRequest>(*document);
}

bool is_own_app(std::string_view app_name) {
  // Lower-casing by the full Unicode rules cannot turn anything but ASCII letters into the
  // letters of this word, so ASCII lower-casing finds exactly the same names.
  static constexpr std::string_view kOwnName = "glimmerbox";
  if (app_name.size() < kOwnName.size()) return false;
  std::string lower(app_name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find(kOwnName) != std::string::npos;
}

FrameStreamItem frame_data_to_stream_item(db::FrameData frame) {
  FrameStreamItem item;
  item.offset_index = frame.offset_index;
  item.fps = frame.fps;
  item.timestamp = frame.timestamp;
  for (db::OCREntry& entry : frame.ocr_entries) {
    if (is_own_app(entry.app_name)) continue;
    FrameStreamDevice device;
    device.device_id = std::move(entry.device_name);
    device.file_path = std::move(entry.video_file_path);
    device.app_name = std::move(entry.app_name);
    device.window_name = std::move(entry.window_name);
    device.ocr_text = std::move(entry.text);
    device.browser_url = std::move(entry.browser_url);
    device.machine_id = frame.machine_id;
    device.frame_id = frame.frame_id;
    item.devices.push_back(std::move(device));
  }
  if (!item.devices.empty()) {
    item.devices.front().audio = std::move(frame.audio_entries);
  } else if (!frame.audio_entries.empty()) {
    FrameStreamDevice device;
    device.device_id = "audio-only";
    device.app_name = "Audio Recording";
    device.audio = std::move(frame.audio_entries);
    device.machine_id = std::move(frame.machine_id);
    device.frame_id = frame.frame_id;
    item.devices.push_back(std::move(device));
  }
  return item;
}

FrameStreamItem hot_frame_to_stream_item(const capture::HotFrame& frame, std::vector<db::AudioEntry> audio) {
  FrameStreamItem item;
  item.offset_index = frame.offset_index;
  item.fps = frame.fps;
  item.timestamp = frame.timestamp;
  FrameStreamDevice device;
  device.device_id = frame.device_name;
  device.file_path = frame.video_path;
  device.app_name = frame.app_name;
  device.window_name = frame.window_name;
  device.ocr_text = frame.text;
  device.browser_url = frame.browser_url;
  device.audio = std::move(audio);
  device.machine_id = frame.machine_id;
  device.frame_id = frame.frame_id;
  item.devices.push_back(std::move(device));
  return item;
}

std::string stream_batch_text(const std::vector<FrameStreamItem>& batch) {
  Json out = Json::array();
  for (const FrameStreamItem& item : batch) {
    Json devices = Json::array();
    for (const FrameStreamDevice& device : item.devices) {
      Json entry = Json::object();
      entry["device_id"] = device.device_id;
      entry["frame_id"] = device.frame_id;
      entry["offset_index"] = item.offset_index;
      entry["fps"] = item.fps;
      entry["metadata"] = Json{{"file_path", device.file_path},
                               {"app_name", device.app_name},
                               {"window_name", device.window_name},
                               {"ocr_text", device.ocr_text},
                               {"browser_url", optional_text(device.browser_url)}};
      Json audio = Json::array();
      for (const db::AudioEntry& entry_audio : device.audio) audio.push_back(audio_json(entry_audio));
      entry["audio"] = std::move(audio);
      entry["machine_id"] = optional_text(device.machine_id);
      devices.push_back(std::move(entry));
    }
    Json frame = Json::object();
    frame["timestamp"] = api::format_api_time(item.timestamp);
    frame["devices"] = std::move(devices);
    out.push_back(std::move(frame));
  }
  return base::dump_json(out);
}

std::string audio_update_text(const capture::HotAudioEntry& entry) {
  Json message = Json::object();
  message["audio"] = api::sort_json_keys(audio_json(entry.audio));
  message["timestamp"] = api::format_api_time(entry.timestamp);
  message["type"] = "audio_update";
  return base::dump_json(message);
}

}  // namespace glimmerbox::engine::routes
