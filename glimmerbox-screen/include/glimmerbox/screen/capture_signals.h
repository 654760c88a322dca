#pragma once
// What every monitor's capture shares: why a frame is captured (CaptureTrigger), the timing of
// one monitor's capture loop (CaptureConfig), and the process-wide signals the loop reads
// without waiting: the wall clock in milliseconds, the keyboard ActivityFeed and the
// screen-locked flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "glimmerbox/base/notifier.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::screen {

// The reason one frame is captured. Nine kinds in a fixed order; two carry a text.
class CaptureTrigger {
 public:
  enum class Kind : std::uint8_t {
    kAppSwitch = 0,     // payload: the application that came to the front
    kWindowFocus = 1,   // payload: the title of the window that received focus
    kClick = 2,
    kTypingPause = 3,
    kScrollStop = 4,    // exists, but nothing in this system sends it
    kClipboard = 5,
    kVisualChange = 6,
    kIdle = 7,
    kManual = 8,
  };

  static CaptureTrigger app_switch(std::string app_name) { return {Kind::kAppSwitch, std::move(app_name)}; }
  static CaptureTrigger window_focus(std::string window_name) {
    return {Kind::kWindowFocus, std::move(window_name)};
  }
  // Any kind without a payload; kAppSwitch and kWindowFocus get an empty one.
  static CaptureTrigger of(Kind kind) { return {kind, {}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The application name of kAppSwitch or the window title of kWindowFocus (possibly empty);
  // empty for every other kind.
  [[nodiscard]] const std::string& payload() const { return payload_; }
  // "app_switch", "window_focus", "click", ...: what the frame row stores and logs print.
  [[nodiscard]] std::string_view name() const;

  friend bool operator==(const CaptureTrigger&, const CaptureTrigger&) = default;

 private:
  CaptureTrigger(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

std::string_view capture_trigger_name(CaptureTrigger::Kind kind);

// Timing of one monitor's capture loop; every duration in milliseconds. The defaults equal the
// power manager's Performance profile, which overrides four of them at run time.
struct CaptureConfig {
  std::uint64_t min_capture_interval_ms = 200;     // debounce after a capture without error
  std::uint64_t idle_capture_interval_ms = 30000;  // capture with kIdle after this long without one
  std::uint64_t typing_pause_delay_ms = 500;       // a typing burst ends this long after the last key
  std::uint64_t visual_check_interval_ms = 3000;   // spacing of screenshot comparisons; 0 disables them
  double visual_change_threshold = 0.05;           // a score strictly above this is a visual change

  friend bool operator==(const CaptureConfig&, const CaptureConfig&) = default;
};

// Milliseconds since the Unix epoch from the system clock; a clock set before 1970 gives 0.
std::uint64_t now_unix_ms();

// The same rule for a given point of the system clock (the clock-before-1970 case is testable).
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t);

// Time of the last key press anywhere on the desktop, written by the keyboard hook and read by
// every capture loop. Shared through std::shared_ptr; plain atomic loads and stores, no lock.
// A capture loop with nothing due sleeps instead of polling the time, so it can also wait for
// the next key press; a key press costs one atomic load more while nobody waits.
class ActivityFeed {
 public:
  static std::shared_ptr<ActivityFeed> create() { return std::make_shared<ActivityFeed>(); }

  // now_unix_ms units; 0 until the first key press.
  [[nodiscard]] std::uint64_t last_key_down_ms() const { return last_key_down_ms_.load(std::memory_order_relaxed); }
  void record_key_down(std::uint64_t unix_ms) {
    last_key_down_ms_.store(unix_ms, std::memory_order_relaxed);
    key_pressed_.notify_all();
  }

  // Resolves once last_key_down_ms() differs from `seen`; at once when it already does.
  // Cancellable like any wait of the runtime.
  base::Task<void> key_down_since(std::uint64_t seen);

 private:
  std::atomic<std::uint64_t> last_key_down_ms_{0};
  base::Notifier key_pressed_;
};

// Whether the workstation is locked. Process-wide, initially false. Writers use exchange (so
// each transition is seen, and logged, once), readers load.
std::atomic<bool>& screen_locked();

}  // namespace glimmerbox::screen
