#pragma once
// The capture decision: for one trigger of one monitor, take the screenshot, walk the focused
// window's accessibility tree on the blocking pool (the walk applies the window filters), then
// apply the duplicate-content rule, the trigger's own application or window name and the
// lock-screen rules, and store the frame through paired capture.
//
// Keeps no state between calls; the capture loop owns the last content hash and write time.
// Reads and writes the process-wide screen-locked flag.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "glimmerbox/a11y/tree_walker.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/capture/capture_platform.h"
#include "glimmerbox/engine/capture/focused_window_walks.h"
#include "glimmerbox/engine/capture/paired_capture.h"
#include "glimmerbox/engine/capture/paired_capture_result.h"
#include "glimmerbox/screen/capture_signals.h"
#include "glimmerbox/screen/image.h"
#include "glimmerbox/screen/monitor.h"
#include "glimmerbox/screen/snapshot_writer.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::capture {

// What every capture of one monitor shares; cheap to copy.
struct MonitorCaptureContext {
  screen::MonitorHandle monitor;
  std::string device_name;  // "monitor_<id>"
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<const screen::SnapshotWriter> snapshot_writer;
  a11y::TreeWalkerConfig walker_config;
  // Frames whose browser address contains one of these (lower case) are skipped.
  std::vector<std::string> ignored_urls;
  CapturePlatform platform;
  bool use_pii_removal = false;
  // Walks shared with the other monitors' captures (one per vision manager); null: every
  // capture walks for itself.
  std::shared_ptr<FocusedWindowWalks> walks;
};

// Whether `url` contains one of `ignored` (each already in lower case), compared without case.
[[nodiscard]] bool url_is_ignored(std::string_view url, const std::vector<std::string>& ignored);

// Where the time of one capture went.
struct CaptureTimings {
  std::chrono::nanoseconds screenshot{0};
  std::chrono::nanoseconds tree_walk{0};
  bool tree_walk_shared = false;  // the tree came from another monitor's walk
  PairedCaptureTimings paired;  // snapshot, OCR, write
};

struct CaptureStored {
  PairedCaptureResult result;
  screen::RgbaImage image;  // the screenshot, for the loop's visual-change reference
  CaptureTimings timings;
};
struct CaptureSkipped {
  screen::RgbaImage image;
};
using CaptureOutcome = std::variant<CaptureStored, CaptureSkipped>;

// One decision. `last_content_hash` is the hash of the loop's last stored frame (none for the
// start-up capture and app or window switches); `since_last_write` how long ago, on the loop's
// clock, the loop last stored one (the decision adds the time it takes itself);
// `buffer` pixel memory the screenshot may reuse (the loop passes back its previous one, so a
// full-size screenshot is not allocated anew each time). Errors: the screenshot's, a failed
// walk task's, or paired capture's.
[[nodiscard]] base::Task<base::Result<CaptureOutcome>> do_event_capture(MonitorCaptureContext context,
                                                                        screen::CaptureTrigger trigger,
                                                                        std::optional<std::int64_t> last_content_hash,
                                                                        std::chrono::nanoseconds since_last_write,
                                                                        screen::RgbaImage buffer = {});

// The duplicate-content rule: a frame is not stored again when, less than 30 whole seconds
// after the last write, a trigger other than idle or manual finds a non-empty tree text whose
// non-zero content hash equals the last stored frame's.
[[nodiscard]] bool is_duplicate_content(screen::CaptureTrigger::Kind trigger, std::chrono::nanoseconds since_last_write,
                                        const a11y::TreeSnapshot* tree, std::optional<std::int64_t> last_content_hash);

// Whether the lower-cased application name is exactly a lock screen's ("loginwindow", ...).
[[nodiscard]] bool is_lock_screen_app(std::string_view app_name);

}  // namespace glimmerbox::engine::capture
