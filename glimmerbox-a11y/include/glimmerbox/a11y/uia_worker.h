#pragma once
// The accessibility worker of UI-event capture: one thread that keeps the accessibility
// connection for as long as capture runs and
//  - resolves each recorded click to the element under it and hands it to the forwarder;
//  - keeps the shared focused element (and its password flag) current on every focus change;
//  - reads the tree of the window in front on focus changes and periodically, skips trees
//    whose hash did not change, and offers changed trees on the tree channel.
//
// The worker object is used by its one thread; it touches other threads' data only through
// CaptureSharedState and the channels, which never make it wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/a11y/capture_state.h"
#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/a11y/ui_event.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::a11y {

// A changed tree of the window in front.
struct UiTreeSnapshot {
  UiaNode root;
  std::string app_name;
  std::optional<std::string> window_title;
  std::size_t node_count = 0;
  std::uint64_t tree_hash = 0;
  base::Timestamp captured_at{};
  std::int32_t pid = 0;
};

// A click resolved to the element under it.
struct ElementClick {
  base::Timestamp timestamp{};
  std::int32_t x = 0;
  std::int32_t y = 0;
  ElementContext element;
};

// SipHash-1-3 (keys 0) over the tree's structure in pre-order: control type, name, automation
// id, enabled flag and child count of each node. Values, bounds and focus do not take part, so
// typing into a field leaves the hash as it was.
std::uint64_t tree_hash(const UiaNode& root);

class UiaWorker {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    std::function<void(std::chrono::milliseconds)> sleep;  // default: this_thread::sleep_for
    std::function<Clock::time_point()> now;                // default: steady_clock::now
  };

  UiaWorker(AccessibilityPlatform& platform, UiCaptureConfig config, std::shared_ptr<CaptureSharedState> shared,
            base::Sender<UiTreeSnapshot> trees, base::Sender<ElementClick> clicks, Hooks hooks = {});
  ~UiaWorker();

  // Connects, in cycles of four attempts (1, 2, 4 s apart) and a 30 s pause between cycles,
  // until it succeeds (true) or `stop` is set (false); the pauses end at the stop.
  bool set_up(const std::atomic<bool>& stop);
  // After set_up: subscribes to focus changes and captures the window in front once.
  void start();
  // One pass of the loop, without its wait: delivers notifications, captures after a settled
  // focus change and periodically, resolves pending clicks.
  void step();
  // How long the loop may wait for notifications before the next pass has work: until a focus
  // change settles or the periodic capture is due, 0 while clicks wait, never less than the
  // 50 ms the passes are apart.
  std::chrono::milliseconds next_wait() const;
  AccessibilityPlatform& platform() { return platform_; }
  // Unsubscribes from focus changes.
  void stop();

  // Reads `window`'s tree and offers it when it changed; refreshes the focused element.
  void capture_window_tree(const WindowRef& window);

 private:
  void pause(std::chrono::milliseconds duration, const std::atomic<bool>& stop);

  struct FocusChange {
    WindowRef window;
    Clock::time_point at;
  };
  // The platform's foreground and tree change counts at one moment.
  struct ChangeCounts {
    std::uint64_t foreground = 0;
    std::uint64_t trees = 0;
    friend bool operator==(const ChangeCounts&, const ChangeCounts&) = default;
  };

  AccessibilityPlatform& platform_;
  UiCaptureConfig config_;
  std::shared_ptr<CaptureSharedState> shared_;
  base::Sender<UiTreeSnapshot> trees_;
  base::Sender<ElementClick> clicks_;
  Hooks hooks_;

  // Written by the focus handler (inside pump_events on this thread, but guarded so a platform
  // that calls handlers elsewhere stays correct).
  std::shared_ptr<std::mutex> focus_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<FocusChange>> focus_slot_ = std::make_shared<std::optional<FocusChange>>();
  bool subscribed_ = false;

  std::optional<WindowRef> last_window_;
  std::uint64_t last_hash_ = 0;
  // The platform's change count when last_window_'s tree was last read; nullopt: not known.
  std::optional<std::uint64_t> last_changes_;
  // The counts when the last periodic capture found nothing to read; nullopt after one that did.
  std::optional<ChangeCounts> fruitless_counts_;
  Clock::time_point last_capture_{};
};

// The thread body: set-up, then passes until `stop` is set, each followed by a wait for
// notifications of at most next_wait(); the stop must be followed by platform().wake().
void run_uia_worker(UiaWorker& worker, const std::atomic<bool>& stop);

}  // namespace glimmerbox::a11y
