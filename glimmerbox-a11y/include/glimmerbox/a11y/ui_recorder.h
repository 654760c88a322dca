#pragma once
// The UI recorder: the one consumer of UI-event capture for a recording session. It converts
// each UiEvent into a `ui_events` row, writes rows in batches (one immediate transaction per
// batch), and turns clicks, application switches, window focus changes and clipboard actions
// into capture triggers for every monitor's capture loop. When the session ends it writes what
// is pending and stops the capture threads.
//
// One task runs it (run()); the stop flag may be set from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/a11y/ui_event.h"
#include "glimmerbox/a11y/ui_event_capture.h"
#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/db/meeting_rows.h"
#include "glimmerbox/screen/capture_signals.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::a11y {

// The engine's UI settings.
struct UiRecorderConfig {
  // Each entry excludes applications containing it (lower-cased) and, compiled as a regular
  // expression, window titles it matches; an entry that does not compile is left out of the
  // title patterns only.
  std::vector<std::string> ignored_windows;
  std::size_t batch_size = 100;          // events per database batch
  std::uint64_t flush_interval_ms = 1000;  // longest wait of pending events on a quiet stream
  std::uint64_t idle_wait_ms = 1000;       // longest wait for an event while nothing is pending
  bool enable_input_capture = false;     // events are stored only when this is on
  bool enable_accessibility = false;     // capture also runs for the triggers alone
  bool capture_clicks = true;
  bool capture_mouse_moves = false;
  bool capture_text = true;
  bool capture_keystrokes = false;
  bool capture_clipboard = true;
  bool capture_clipboard_content = true;
  bool capture_app_switch = true;
  bool capture_window_focus = false;
  bool capture_scroll = false;
  bool capture_context = true;
  // While the data folder's disk is nearly full, batches are dropped (said once) instead of
  // written. Null: never.
  std::shared_ptr<const base::DiskSpaceWatch> disk_space;

  // Whether a capture should run at all.
  bool should_start() const { return enable_input_capture || enable_accessibility; }
  // UiCaptureConfig's defaults with these flags and the ignored windows added.
  UiCaptureConfig capture_config() const;
};

// The stored row of one event (the 25 columns of `ui_events` the recorder writes).
db::NewUiEvent ui_event_row(const UiEvent& event, const std::string& session_id);
// The trigger an event's row produces: click, app_switch (the row's app name), window_focus
// (the row's title), clipboard; none for moves, scrolls, keys and text.
std::optional<screen::CaptureTrigger> trigger_for_row(const db::NewUiEvent& row);
// Compact JSON of element bounds: {"height":h,"width":w,"x":x,"y":y}, non-finite numbers null.
std::string element_bounds_json(const ScreenRect& bounds);

class UiRecorder {
 public:
  using Clock = std::chrono::steady_clock;
  using BatchWriter = std::function<base::Task<base::Result<std::uint64_t>>(std::vector<db::NewUiEvent>)>;
  // Replaceable for tests: the batch writer (default: db::insert_ui_events_batch on the
  // database), the back-off wait (default: base::sleep_for) and the clock.
  struct Hooks {
    BatchWriter write;
    std::function<base::Task<void>(std::chrono::milliseconds)> sleep;
    std::function<Clock::time_point()> now;
  };

  // `end_capture` runs on the blocking pool when the session ends (stop and join the capture
  // threads); `triggers` may be absent. `db` may be null only when hooks.write is given.
  UiRecorder(UiRecorderConfig config, std::shared_ptr<db::DatabaseManager> db, base::Receiver<UiEvent> events,
             std::function<void()> end_capture, std::optional<base::BroadcastSender<screen::CaptureTrigger>> triggers,
             std::shared_ptr<std::atomic<bool>> stop, Hooks hooks = {});

  // The recorder of a running capture: it takes the capture's event stream and, at the end of
  // the session, sets its stop flag, waits 100 ms, joins its threads and closes it.
  static UiRecorder for_capture(UiCaptureHandle capture, UiRecorderConfig config,
                                std::shared_ptr<db::DatabaseManager> db,
                                std::optional<base::BroadcastSender<screen::CaptureTrigger>> triggers,
                                std::shared_ptr<std::atomic<bool>> stop);

  // The session: runs until the stop flag is set, then writes what is pending and ends the
  // capture. Never fails; database errors are counted, logged and backed off.
  base::Task<void> run();

  // Sets the stop flag and, for the recorder of a running capture, asks its threads to stop, so
  // that the session notices at once: with nothing to write it waits up to a second for the next
  // event. Callable from any thread, also after run() has ended; take it before run() starts.
  [[nodiscard]] std::function<void()> stopper() const;

  const std::string& session_id() const { return session_id_; }

 private:
  base::Task<void> flush();

  UiRecorderConfig config_;
  std::shared_ptr<db::DatabaseManager> db_;
  base::Receiver<UiEvent> events_;
  std::function<void()> end_capture_;
  std::function<void()> wake_;  // ends the event stream early; empty without a capture
  std::optional<base::BroadcastSender<screen::CaptureTrigger>> triggers_;
  std::shared_ptr<std::atomic<bool>> stop_;
  Hooks hooks_;
  std::string session_id_;
  std::vector<db::NewUiEvent> batch_;
  std::uint32_t failures_ = 0;  // consecutive failed flushes
  std::uint64_t dropped_for_disk_ = 0;  // events dropped since the disk turned nearly full
};

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string new_session_id();

}  // namespace glimmerbox::a11y
