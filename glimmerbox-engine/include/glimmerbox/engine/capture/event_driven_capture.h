#pragma once
// The capture task of one monitor. It decides when the monitor is captured: on a trigger from
// the UI recorder (application switch, window focus, click, clipboard), when a typing burst
// ends, when nothing was captured for a while, and when its own periodic screenshot comparison
// sees the screen change. Each decision runs the capture decision under a time limit; the loop
// keeps the bookkeeping the next decisions depend on (last capture, last stored content hash,
// error streak, comparer reference) and feeds the metrics and the hot frame cache.
//
// It never blocks on one source, and it does not poll: between decisions it sleeps until a
// trigger arrives, a key is pressed (only while no typing burst is being followed), the power
// profile changes, or the scheduler's next due time (end of a typing burst, idle capture,
// visual check) comes, so a desktop at rest costs one wake-up per due time. Triggers that
// arrive while a capture runs are coalesced (TriggerBacklog) and looked at as soon as it ends.
// While the screen is locked it only re-checks the lock now and then. One task per monitor;
// the task owns its inputs. It ends when its trigger channel closes or when its task is
// cancelled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/a11y/tree_walker.h"
#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/time_source.h"
#include "glimmerbox/base/watch.h"
#include "glimmerbox/engine/capture/capture_decision.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"
#include "glimmerbox/screen/capture_signals.h"
#include "glimmerbox/screen/power.h"
#include "glimmerbox/screen/vision_metrics.h"

namespace glimmerbox::engine::capture {

// When the loop is due to capture without a trigger from outside, from the times it is given.
// Pure bookkeeping on the monotonic clock and the wall-clock key time, so tests drive it with
// made-up instants. Not thread-safe (one loop owns it).
class CaptureScheduler {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kTypingWindow{300};  // a key this recent means typing

  enum class Due { kNothing, kTypingPause, kIdle, kVisualCheck };

  CaptureScheduler(const screen::CaptureConfig& config, Instant now);

  [[nodiscard]] const screen::CaptureConfig& config() const { return config_; }
  [[nodiscard]] bool visual_check_enabled() const { return config_.visual_check_interval_ms != 0; }
  [[nodiscard]] bool was_typing() const { return was_typing_; }

  // A new power profile: the four timing values it carries replace the loop's.
  void apply_profile(const screen::PowerProfile& profile);

  // The end of a typing burst, else an idle capture, else a visual check that has come due (its
  // time is noted as the last visual check). `now_unix_ms` and `last_key_down_ms` are wall-clock
  // milliseconds, 0 meaning no key yet.
  Due poll(Instant now, std::uint64_t now_unix_ms, std::uint64_t last_key_down_ms);

  // The earliest instant at which poll() can report something if no key is pressed before:
  // the end of the typing burst being followed, the idle capture, and (with `visual_checks`)
  // the next visual check. While was_typing() is false a key press can start a burst, which
  // the caller learns by waiting on the activity feed; poll() then follows it. The instant may
  // lie in the past (something is due now).
  [[nodiscard]] Instant next_due(Instant now, std::uint64_t now_unix_ms, std::uint64_t last_key_down_ms,
                                 bool visual_checks) const;

  // A trigger arriving now would come too soon after the last capture.
  [[nodiscard]] bool debounced(Instant now) const;
  // A capture completed (stored or skipped) at `now`; errors and time-outs leave it unchanged.
  void capture_completed(Instant now) { last_capture_ = now; }
  [[nodiscard]] Instant last_capture() const { return last_capture_; }

 private:
  [[nodiscard]] bool min_interval_passed(Instant now) const;

  screen::CaptureConfig config_;
  Instant last_capture_;
  Instant last_visual_check_;
  bool was_typing_ = false;
};

// What happened to one decision of the loop, for tests and the pipeline benchmark.
struct CaptureEvent {
  enum class Kind { kStored, kSkipped, kDebounced, kError, kTimedOut };
  Kind kind = Kind::kStored;
  screen::CaptureTrigger trigger = screen::CaptureTrigger::of(screen::CaptureTrigger::Kind::kManual);
  bool startup = false;
  std::optional<PairedCaptureResult> result;  // kStored
  CaptureTimings timings;                     // kStored
  std::string error;                          // kError
};

// Times of the loop; the defaults are the product's, tests shorten them.
struct CaptureLoopTiming {
  std::chrono::milliseconds poll_interval{50};  // the pause before retrying after a failed capture
  std::chrono::milliseconds startup_delay{500};
  std::chrono::milliseconds capture_time_limit{15000};
  // How often a locked screen is looked at again. The lock monitor itself polls every 5 s, so
  // looking more often would only wake the loop for nothing.
  std::chrono::milliseconds lock_recheck_interval{500};
};

// Everything one monitor's capture task is given; it owns all of it.
struct MonitorCaptureInputs {
  MonitorCaptureContext context;  // monitor, device name, database, snapshots, walker, platform
  screen::CaptureConfig config;
  std::shared_ptr<screen::ActivityFeed> activity_feed;
  // Required; an absent receiver counts as a closed channel. Optional only so that the inputs
  // can be filled member by member.
  std::optional<base::BroadcastReceiver<screen::CaptureTrigger>> triggers;
  std::shared_ptr<screen::VisionPipelineMetrics> metrics;
  std::shared_ptr<HotFrameCache> hot_frame_cache;                     // may be null
  std::optional<base::WatchReceiver<screen::PowerProfile>> power_profile;
  CaptureLoopTiming timing;
  std::function<void(const CaptureEvent&)> observer;  // may be empty; called on the loop's task
  // Counts the loop's turns (each wake-up), for tests and the benchmark; may be null.
  std::shared_ptr<std::atomic<std::uint64_t>> turns;
  // While the data folder's disk is nearly full nothing is captured (every snapshot would fail);
  // triggers wait in the channel. Null: never low.
  std::shared_ptr<const base::DiskSpaceWatch> disk_space;
  // The clock of the loop's schedule and of its own waits (start-up delay, lock re-checks, the
  // pause after a failure, the sleep until the next due time); null means the system's. The time
  // limit of a capture and the timings it reports stay on the system clock.
  std::shared_ptr<base::TimeSource> clock;
};

// Runs the loop until the trigger channel closes (then returns) or the task is cancelled.
base::Task<void> run_event_driven_capture(MonitorCaptureInputs inputs);

// How the n-th consecutive capture error is logged: the first at error level, every 100th as a
// warning summary, the rest at debug level.
enum class ErrorLogLevel { kError, kWarning, kDebug };
[[nodiscard]] ErrorLogLevel capture_error_log_level(std::uint32_t consecutive_errors);

}  // namespace glimmerbox::engine::capture
