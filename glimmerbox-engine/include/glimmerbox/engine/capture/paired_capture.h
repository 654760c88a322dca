#pragma once
// Paired capture: one accepted capture of one monitor becomes one stored frame. It writes the
// screenshot as a dated JPEG snapshot, decides whether the accessibility text is good enough or
// OCR must run (terminals, no usable tree, thin tree), chooses the frame text and its source,
// redacts personal data when enabled, and submits the snapshot-frame write to the database's
// write queue. A frame whose write fails leaves no JPEG behind.
//
// Stateless; runs may overlap freely (one per monitor at a time in practice). The JPEG
// encoding and OCR run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/a11y/tree_walker.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/capture/paired_capture_result.h"
#include "glimmerbox/screen/image.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/screen/snapshot_writer.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::capture {

// What the capture decision hands over for one capture.
struct PairedCaptureContext {
  std::optional<std::string> app_name;     // as settled by the capture decision
  std::optional<std::string> window_name;
  std::optional<std::string> browser_url;
  std::string device_name;                 // "monitor_<id>"
  std::string capture_trigger;             // the trigger's name
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<const screen::SnapshotWriter> snapshot_writer;
  std::shared_ptr<const screen::RgbaImage> image;  // the screenshot
  std::shared_ptr<screen::OcrEngine> ocr;
  std::uint32_t monitor_id = 0;
  base::Timestamp captured_at{};  // taken before the screenshot; the frame's time
  bool focused = true;
  bool use_pii_removal = false;
};

// Where the time of one run went, for the pipeline benchmark and debug logs.
struct PairedCaptureTimings {
  std::chrono::nanoseconds snapshot{0};  // JPEG encoding and writing
  std::chrono::nanoseconds ocr{0};       // 0 when OCR did not run
  std::chrono::nanoseconds write{0};     // waiting for the write queue's answer
  bool ocr_ran = false;
};

// Stores the frame; `timings`, when given, receives the stage times. Errors: the snapshot
// writer's (nothing else happens), or the write queue's (the JPEG is removed again).
[[nodiscard]] base::Task<base::Result<PairedCaptureResult>> paired_capture(PairedCaptureContext context,
                                                                           std::optional<a11y::TreeSnapshot> tree,
                                                                           PairedCaptureTimings* timings = nullptr);

// Whether the tree text is too thin to stand alone, so OCR supplements it: a canvas application
// in the title, a canvas web host in the URL, a meeting application, less than 100 bytes of
// node text, or less than 30 % of it outside window chrome. Call it with a non-empty tree text.
[[nodiscard]] bool a11y_content_is_thin(const PairedCaptureContext& context, const a11y::TreeSnapshot& tree);

// Whether the lower-cased application name contains a terminal's name ("terminal", "kitty",
// ...): terminals draw their text themselves, so their frames always go through OCR.
[[nodiscard]] bool is_terminal_app(std::string_view app_name);

// The OCR word JSON with the "text" member of every word redacted; nullopt when it is not an
// array of objects whose values are all texts (the caller then stores it unchanged).
[[nodiscard]] std::optional<std::string> redact_ocr_words_json(std::string_view words_json);

}  // namespace glimmerbox::engine::capture
