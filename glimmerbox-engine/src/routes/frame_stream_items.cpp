#include "glimmerbox/engine/routes/frame_stream_items.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/json_escape.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"

namespace glimmerbox::engine::routes {

namespace {

using Json = nlohmann::ordered_json;

// The audio members of an audio update, before they are sorted.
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

// The batch text is written straight from the items, in the form the JSON library's compact
// dump gives (the wire form clients already read): strings with '"', '\\' and control
// characters escaped and UTF-8 as is, numbers in its shortest form, non-finite ones as null.
// A text that is not valid UTF-8 is rare and left to the library itself, so its replacement of
// the bad bytes stays exactly the library's.
void append_stream_string(std::string& out, std::string_view text) {
  if (!base::is_valid_utf8(text)) {
    out += base::dump_json(Json(std::string(text)));
    return;
  }
  out += '"';
  base::append_json_escaped(out, text);
  out += '"';
}

void append_stream_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_stream_string(out, *text);
  } else {
    out += "null";
  }
}

void append_stream_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, written.ptr);
}

// The library's own float writer, the one its dump uses: the shortest form that reads back,
// with ".0" on whole numbers and the exponent form for very small and very large values.
void append_stream_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer;
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), end);
}

// One audio member of a batch entry, in its wire order.
void append_stream_audio(std::string& out, const db::AudioEntry& audio) {
  out += R"({"device_name":)";
  append_stream_string(out, audio.device_name);
  out += audio.is_input ? R"(,"is_input":true,"transcription":)" : R"(,"is_input":false,"transcription":)";
  append_stream_string(out, audio.transcription);
  out += R"(,"audio_file_path":)";
  append_stream_string(out, audio.audio_file_path);
  out += R"(,"duration_secs":)";
  append_stream_number(out, audio.duration_secs);
  out += R"(,"start_offset":)";
  append_stream_number(out, audio.start_time.value_or(0.0));
  out += R"(,"audio_chunk_id":)";
  append_stream_integer(out, audio.audio_chunk_id);
  out += R"(,"speaker_id":)";
  if (audio.speaker_id) {
    append_stream_integer(out, *audio.speaker_id);
  } else {
    out += "null";
  }
  out += R"(,"speaker_name":)";
  append_stream_optional_string(out, audio.speaker_name);
  out += '}';
}

std::size_t stream_optional_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// Room for one frame's text: its strings plus the fixed text around them, with some to spare
// for escapes, so the buffer grows once at most.
std::size_t stream_frame_estimate(const FrameStreamItem& item) {
  std::size_t size = 64;
  for (const FrameStreamDevice& device : item.devices) {
    size += 256 + device.device_id.size() + device.file_path.size() + device.app_name.size() +
            device.window_name.size() + device.ocr_text.size() + stream_optional_size(device.browser_url) +
            stream_optional_size(device.machine_id);
    for (const db::AudioEntry& audio : device.audio) {
      size += 256 + audio.device_name.size() + audio.transcription.size() + audio.audio_file_path.size() +
              stream_optional_size(audio.speaker_name);
    }
  }
  return size + size / 8;
}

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

namespace {

// One element of a batch, in the wire order of its members.
void append_stream_frame(std::string& out, const FrameStreamItem& item) {
  out += R"({"timestamp":")";
  out += api::format_api_time(item.timestamp);
  out += R"(","devices":[)";
  bool first_device = true;
  for (const FrameStreamDevice& device : item.devices) {
    if (!first_device) out += ',';
    first_device = false;
    out += R"({"device_id":)";
    append_stream_string(out, device.device_id);
    out += R"(,"frame_id":)";
    append_stream_integer(out, device.frame_id);
    out += R"(,"offset_index":)";
    append_stream_integer(out, item.offset_index);
    out += R"(,"fps":)";
    append_stream_number(out, item.fps);
    out += R"(,"metadata":{"file_path":)";
    append_stream_string(out, device.file_path);
    out += R"(,"app_name":)";
    append_stream_string(out, device.app_name);
    out += R"(,"window_name":)";
    append_stream_string(out, device.window_name);
    out += R"(,"ocr_text":)";
    append_stream_string(out, device.ocr_text);
    out += R"(,"browser_url":)";
    append_stream_optional_string(out, device.browser_url);
    out += R"(},"audio":[)";
    bool first_audio = true;
    for (const db::AudioEntry& audio : device.audio) {
      if (!first_audio) out += ',';
      first_audio = false;
      append_stream_audio(out, audio);
    }
    out += R"(],"machine_id":)";
    append_stream_optional_string(out, device.machine_id);
    out += '}';
  }
  out += "]}";
}

}  // namespace

std::string stream_frame_text(const FrameStreamItem& item) {
  std::string out;
  out.reserve(stream_frame_estimate(item));
  append_stream_frame(out, item);
  return out;
}

void append_stream_frame_text(std::string& out, const FrameStreamItem& item) { append_stream_frame(out, item); }

std::string stream_batch_text(const std::vector<FrameStreamItem>& batch) {
  std::size_t size = 2;
  for (const FrameStreamItem& item : batch) size += stream_frame_estimate(item) + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (const FrameStreamItem& item : batch) {
    if (out.size() > 1) out += ',';
    append_stream_frame(out, item);
  }
  out += ']';
  return out;
}

std::string audio_update_text(const capture::HotAudioEntry& entry) {
  Json message = Json::object();
  message["audio"] = api::sort_json_keys(audio_json(entry.audio));
  message["timestamp"] = api::format_api_time(entry.timestamp);
  message["type"] = "audio_update";
  return base::dump_json(message);
}

}  // namespace glimmerbox::engine::routes
