#pragma once
// The summary of one stored frame: made by paired capture, passed through the capture decision
// to the capture loop, which hands it to the hot frame cache. A plain value.

#include <cstdint>
#include <optional>
#include <string>

#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::engine::capture {

struct PairedCaptureResult {
  // The walked tree's content hash when the frame text came from the tree, else absent; the
  // capture loop keeps it for the duplicate-content rule.
  std::optional<std::int64_t> content_hash;
  std::string snapshot_path;    // the JPEG snapshot
  std::string capture_trigger;  // the trigger's name ("click", "idle", ...)
  // The frame text as stored (redacted when redaction is on); absent when the frame has none.
  std::optional<std::string> text;
  std::optional<std::string> text_source;  // "accessibility", "ocr", "hybrid" or absent
  std::optional<std::string> app_name;
  std::optional<std::string> window_name;
  std::optional<std::string> browser_url;
  std::int64_t frame_id = 0;     // id of the new `frames` row
  std::uint64_t duration_ms = 0; // from the start of paired capture to the write result
  base::Timestamp captured_at{}; // the frame's time, taken before its screenshot

  friend bool operator==(const PairedCaptureResult&, const PairedCaptureResult&) = default;
};

}  // namespace glimmerbox::engine::capture
