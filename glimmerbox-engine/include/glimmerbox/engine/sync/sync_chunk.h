#pragma once
// The sync chunk: the plaintext of every data blob one device uploads for the user's others
// (kinds transcripts, ocr, accessibility and input), and of the rows the cloud archive keeps.
// One compact JSON object holding a batch of rows with the id of the device that captured them
// and a format version.
//
// Writing is byte-exact: every key of the envelope and of each record in the order declared
// below, absent values as null, empty arrays written, no blanks, strings with only ", \ and
// U+0000-U+001F escaped (\b \t \n \f \r, others \u00xx) and everything else as raw UTF-8.
// Reading is strict: one JSON object (blanks around it only), exact key names, unknown keys
// skipped, a key given twice, a missing required key, null for a non-optional key (the five
// arrays included) or a value of another type (a number with a fraction for an integer, 1 for a
// boolean) rejects the whole chunk. A missing array reads as empty, so chunks of versions 0 and
// 1 read by the same rules. Nothing else is checked here: the version rule (chunks newer than
// kChunkSchemaVersion are skipped, not imported) and the meaning of the ids are the callers'.
//
// Timestamps are the stored texts of the source rows, copied byte for byte. Pure functions;
// thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::engine::sync {

inline constexpr std::uint32_t kChunkSchemaVersion = 2;

// One captured screen frame (a `frames` row).
struct FrameRecord {
  std::string sync_id;
  std::string timestamp;
  std::int64_t offset_index = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> browser_url;
  std::string device_name;
  std::optional<std::string> cloud_frame_path;  // the cloud archive's media blob; null from the collector
  static constexpr std::string_view json_name = "FrameRecord";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("sync_id", &FrameRecord::sync_id), base::json_field("timestamp", &FrameRecord::timestamp),
      base::json_field("offset_index", &FrameRecord::offset_index), base::json_field("app_name", &FrameRecord::app_name),
      base::json_field("window_name", &FrameRecord::window_name),
      base::json_field("browser_url", &FrameRecord::browser_url),
      base::json_field("device_name", &FrameRecord::device_name),
      base::json_field("cloud_frame_path", &FrameRecord::cloud_frame_path));
};

// The OCR text of one frame of the same chunk (an `ocr_text` row).
struct OcrRecord {
  std::string sync_id;
  std::string frame_sync_id;
  std::string text;
  bool focused = false;
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  static constexpr std::string_view json_name = "OcrRecord";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("sync_id", &OcrRecord::sync_id), base::json_field("frame_sync_id", &OcrRecord::frame_sync_id),
      base::json_field("text", &OcrRecord::text), base::json_field("focused", &OcrRecord::focused),
      base::json_field("app_name", &OcrRecord::app_name), base::json_field("window_name", &OcrRecord::window_name));
};

// One audio transcription (an `audio_transcriptions` row).
struct TranscriptionRecord {
  std::string sync_id;
  std::string timestamp;
  std::string transcription;
  std::string device;
  bool is_input_device = false;
  std::optional<std::int64_t> speaker_id;  // the sending device's speaker id
  static constexpr std::string_view json_name = "TranscriptionRecord";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("sync_id", &TranscriptionRecord::sync_id),
      base::json_field("timestamp", &TranscriptionRecord::timestamp),
      base::json_field("transcription", &TranscriptionRecord::transcription),
      base::json_field("device", &TranscriptionRecord::device),
      base::json_field("is_input_device", &TranscriptionRecord::is_input_device),
      base::json_field("speaker_id", &TranscriptionRecord::speaker_id));
};

// One frame whose text came from the accessibility tree; its texts are never null.
struct AccessibilityRecord {
  std::string sync_id;
  std::string timestamp;
  std::string app_name;
  std::string window_name;
  std::string text_content;  // the frame's full_text
  std::optional<std::string> browser_url;
  static constexpr std::string_view json_name = "AccessibilityRecord";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("sync_id", &AccessibilityRecord::sync_id),
      base::json_field("timestamp", &AccessibilityRecord::timestamp),
      base::json_field("app_name", &AccessibilityRecord::app_name),
      base::json_field("window_name", &AccessibilityRecord::window_name),
      base::json_field("text_content", &AccessibilityRecord::text_content),
      base::json_field("browser_url", &AccessibilityRecord::browser_url));
};

// One recorded input or UI event (a `ui_events` row). Read as an object, or as an array of
// exactly its 26 values in this order.
struct UiEventSyncRecord {
  std::string sync_id;
  std::string timestamp;
  std::string event_type;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  std::optional<std::string> text_content;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::int32_t> key_code;
  std::optional<std::int32_t> modifiers;
  std::optional<std::string> element_role;
  std::optional<std::string> element_name;
  std::optional<std::string> session_id;
  std::optional<std::int32_t> relative_ms;
  std::optional<std::int32_t> delta_x;
  std::optional<std::int32_t> delta_y;
  std::optional<std::int32_t> button;
  std::optional<std::int32_t> click_count;
  std::optional<std::int32_t> text_length;
  std::optional<std::int32_t> app_pid;
  std::optional<std::string> element_value;
  std::optional<std::string> element_description;
  std::optional<std::string> element_automation_id;
  std::optional<std::string> element_bounds;  // the bounds JSON, carried as an opaque string
  std::optional<std::int64_t> frame_id;       // the sending device's frame id
  static constexpr std::string_view json_name = "UiEventSyncRecord";
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("sync_id", &UiEventSyncRecord::sync_id),
      base::json_field("timestamp", &UiEventSyncRecord::timestamp),
      base::json_field("event_type", &UiEventSyncRecord::event_type),
      base::json_field("app_name", &UiEventSyncRecord::app_name),
      base::json_field("window_title", &UiEventSyncRecord::window_title),
      base::json_field("browser_url", &UiEventSyncRecord::browser_url),
      base::json_field("text_content", &UiEventSyncRecord::text_content),
      base::json_field("x", &UiEventSyncRecord::x), base::json_field("y", &UiEventSyncRecord::y),
      base::json_field("key_code", &UiEventSyncRecord::key_code),
      base::json_field("modifiers", &UiEventSyncRecord::modifiers),
      base::json_field("element_role", &UiEventSyncRecord::element_role),
      base::json_field("element_name", &UiEventSyncRecord::element_name),
      base::json_field("session_id", &UiEventSyncRecord::session_id),
      base::json_field("relative_ms", &UiEventSyncRecord::relative_ms),
      base::json_field("delta_x", &UiEventSyncRecord::delta_x),
      base::json_field("delta_y", &UiEventSyncRecord::delta_y), base::json_field("button", &UiEventSyncRecord::button),
      base::json_field("click_count", &UiEventSyncRecord::click_count),
      base::json_field("text_length", &UiEventSyncRecord::text_length),
      base::json_field("app_pid", &UiEventSyncRecord::app_pid),
      base::json_field("element_value", &UiEventSyncRecord::element_value),
      base::json_field("element_description", &UiEventSyncRecord::element_description),
      base::json_field("element_automation_id", &UiEventSyncRecord::element_automation_id),
      base::json_field("element_bounds", &UiEventSyncRecord::element_bounds),
      base::json_field("frame_id", &UiEventSyncRecord::frame_id));
};

struct SyncChunk {
  std::uint32_t schema_version = kChunkSchemaVersion;
  std::string machine_id;  // the device that captured the rows
  std::string time_start;
  std::string time_end;
  std::vector<FrameRecord> frames;
  std::vector<OcrRecord> ocr_records;
  std::vector<TranscriptionRecord> transcriptions;
  std::vector<AccessibilityRecord> accessibility_records;
  std::vector<UiEventSyncRecord> ui_events;
  static constexpr std::string_view json_name = "SyncChunk";
  static constexpr bool json_missing_uses_default = true;  // the arrays; the four others are checked first
  static constexpr auto json_fields = std::make_tuple(
      base::json_field("schema_version", &SyncChunk::schema_version),
      base::json_field("machine_id", &SyncChunk::machine_id), base::json_field("time_start", &SyncChunk::time_start),
      base::json_field("time_end", &SyncChunk::time_end), base::json_field("frames", &SyncChunk::frames),
      base::json_field("ocr_records", &SyncChunk::ocr_records),
      base::json_field("transcriptions", &SyncChunk::transcriptions),
      base::json_field("accessibility_records", &SyncChunk::accessibility_records),
      base::json_field("ui_events", &SyncChunk::ui_events));

  // The number of records in all five arrays.
  [[nodiscard]] std::size_t record_count() const {
    return frames.size() + ocr_records.size() + transcriptions.size() + accessibility_records.size() + ui_events.size();
  }

  // The compact JSON form described above.
  [[nodiscard]] std::string to_json() const;
  // kInvalidInput naming the cause and, for a missing, repeated or mistyped key, the key.
  [[nodiscard]] static base::Result<SyncChunk> from_json(std::string_view bytes);
};

}  // namespace glimmerbox::engine::sync
