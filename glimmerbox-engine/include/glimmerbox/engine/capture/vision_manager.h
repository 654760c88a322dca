#pragma once
// The vision manager keeps exactly one capture task running for every monitor the user chose to
// record: start() starts one per selected monitor, the monitor watcher adds tasks for monitors
// that appear later and removes those of monitors that disappear, and stop() ends every task.
// Each task runs the event-driven capture loop of its monitor.
//
// Thread safety: shared through std::shared_ptr between the engine's vision task and the
// watcher; every member may be called from any task. The status sits behind its own lock,
// held only to test and set it; the recording-task map behind another, never held across a
// suspension. A task replaced in the map is cancelled, never left running unowned.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/broadcast.h"
#include "glimmerbox/base/disk_space.h"
#include "glimmerbox/core/recording_writes.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/base/watch.h"
#include "glimmerbox/engine/capture/capture_platform.h"
#include "glimmerbox/engine/capture/event_driven_capture.h"
#include "glimmerbox/engine/capture/focused_window_walks.h"
#include "glimmerbox/engine/capture/hot_frame_cache.h"
#include "glimmerbox/screen/capture_signals.h"
#include "glimmerbox/screen/monitor.h"
#include "glimmerbox/screen/power.h"
#include "glimmerbox/screen/snapshot_writer.h"
#include "glimmerbox/screen/vision_metrics.h"

namespace glimmerbox::db {
class DatabaseManager;
}

namespace glimmerbox::engine::capture {

// The user's selection and the shared handles every capture task receives. Handles left empty
// are created by VisionManager::create (metrics, activity feed, trigger channel).
struct VisionManagerOptions {
  std::string data_dir;                        // snapshots go below "<data_dir>/data"
  std::vector<std::string> ignored_windows;    // the walker's ignored and included window lists
  std::vector<std::string> included_windows;
  std::vector<std::string> monitor_ids;        // stable identifiers, or the single entry "default"
  bool use_all_monitors = false;
  bool use_pii_removal = false;
  bool ignore_incognito_windows = true;        // the walker's skip_private_windows
  std::vector<std::string> ignored_urls;       // browser addresses not recorded (any case)

  std::shared_ptr<screen::VisionPipelineMetrics> metrics;
  std::shared_ptr<screen::ActivityFeed> activity_feed;  // the one the keyboard hook writes
  // The channel the UI recorder sends triggers on; each capture task subscribes its own receiver.
  std::optional<base::BroadcastSender<screen::CaptureTrigger>> trigger_sender;
  std::shared_ptr<HotFrameCache> hot_frame_cache;       // may stay empty
  std::optional<base::WatchReceiver<screen::PowerProfile>> power_profile;

  // Times; the defaults are the product's, tests shorten them.
  CaptureLoopTiming loop_timing;
  std::chrono::milliseconds watcher_interval{5000};
  std::chrono::milliseconds permission_retry_interval{30000};
  // Told about every decision of every capture loop (tests, benchmark); may be empty.
  std::function<void(std::uint32_t monitor_id, const CaptureEvent&)> observer;
  // Counts the turns of every capture loop (the benchmark's wake-ups); may be empty.
  std::shared_ptr<std::atomic<std::uint64_t>> loop_turns;
  // The data folder's free disk space: capture pauses while it is low. May be empty.
  std::shared_ptr<const base::DiskSpaceWatch> disk_space;
  // Told of every snapshot write, so a recordings folder that refuses them is said in /health.
  std::shared_ptr<core::RecordingWriteWatch> write_watch;
};

// The capacity of the trigger channel a manager creates when none is given: how many triggers a
// locked or busy loop can queue before it lags and replaces the missed ones by one capture.
inline constexpr std::size_t kTriggerChannelCapacity = 64;

// Whether a listed monitor is one the user selected: every monitor with use_all_monitors or an
// empty list; only the primary one for the list {"default"}; otherwise a monitor whose stable
// identifier equals an entry, or equals it once the part after the last '_' (the position) is
// cut from both, so a monitor that only moved stays selected.
[[nodiscard]] bool should_record_monitor(const VisionManagerOptions& options, const screen::MonitorData& monitor);

class VisionManager : public std::enable_shared_from_this<VisionManager> {
 public:
  enum class Status : std::uint8_t { kStopped = 0, kRunning = 1, kStopping = 2 };

  // The manager, stopped, with no task. Capture tasks are spawned on `runtime`, which must
  // outlive them.
  static std::shared_ptr<VisionManager> create(VisionManagerOptions options, std::shared_ptr<db::DatabaseManager> db,
                                               base::Runtime& runtime, CapturePlatform platform);

  // Starts a task for every selected monitor (a monitor that cannot be started is logged and
  // skipped). A running manager does nothing. Always succeeds.
  base::Task<base::Result<void>> start();
  // Logs and stops. Always succeeds.
  base::Task<base::Result<void>> shutdown();
  // Stops the tasks of the monitors recording now, one after another. Always succeeds.
  base::Task<base::Result<void>> stop();
  // Starts the capture task of one monitor; "Monitor <id> not found" when it is not connected.
  base::Task<base::Result<void>> start_monitor(std::uint32_t monitor_id);
  // Cancels the monitor's task and waits for it to end. Always succeeds.
  base::Task<base::Result<void>> stop_monitor(std::uint32_t monitor_id);

  [[nodiscard]] bool is_monitor_allowed(const screen::MonitorData& monitor) const;
  [[nodiscard]] Status status() const;
  // The monitors with a capture task, in id order.
  [[nodiscard]] std::vector<std::uint32_t> recording_monitors() const;

  [[nodiscard]] const VisionManagerOptions& options() const { return options_; }
  [[nodiscard]] const std::shared_ptr<screen::VisionPipelineMetrics>& metrics() const { return options_.metrics; }
  [[nodiscard]] const std::shared_ptr<screen::ActivityFeed>& activity_feed() const { return options_.activity_feed; }
  [[nodiscard]] const base::BroadcastSender<screen::CaptureTrigger>& trigger_sender() const {
    return *options_.trigger_sender;
  }
  [[nodiscard]] const CapturePlatform& platform() const { return platform_; }
  // The runtime the capture tasks and the watcher run on.
  [[nodiscard]] base::Runtime& runtime_for_watcher() const { return runtime_; }

  // The watcher's body: lists the monitors every watcher_interval, starts the selected ones
  // that are new or came back and stops those that are gone. Never returns by itself.
  static base::Task<void> run_monitor_watcher(std::shared_ptr<VisionManager> manager);

  VisionManager(VisionManagerOptions options, std::shared_ptr<db::DatabaseManager> db, base::Runtime& runtime,
                CapturePlatform platform);

 private:
  VisionManagerOptions options_;
  std::shared_ptr<db::DatabaseManager> db_;
  base::Runtime& runtime_;
  CapturePlatform platform_;
  std::shared_ptr<const screen::SnapshotWriter> snapshot_writer_;
  // One walk of the focused window serves every monitor that captures at the same moment.
  std::shared_ptr<FocusedWindowWalks> walks_;

  mutable std::mutex status_mutex_;
  Status status_ = Status::kStopped;
  mutable std::mutex tasks_mutex_;
  std::map<std::uint32_t, base::TaskHandle> recording_tasks_;
};

// Starts the process-wide monitor watcher for `manager`, replacing (stopping) one that runs.
// Always succeeds.
base::Task<base::Result<void>> start_monitor_watcher(std::shared_ptr<VisionManager> manager);
// Stops the process-wide monitor watcher, if one runs (without waiting for it to end).
base::Task<void> stop_monitor_watcher();
// Whether a monitor watcher is running (for tests and the health report).
[[nodiscard]] bool monitor_watcher_running();

// The engine's vision task: starts the manager and the watcher, waits for the shutdown
// broadcast (a message, a closed channel or a lag all count), stops the watcher and shuts the
// manager down.
template <class ShutdownMessage>
base::Task<void> run_vision_manager_task(base::BroadcastReceiver<ShutdownMessage> shutdown,
                                         std::shared_ptr<VisionManager> manager);

namespace detail {
base::Task<void> vision_task_start(std::shared_ptr<VisionManager> manager);
base::Task<void> vision_task_stop(std::shared_ptr<VisionManager> manager);
}  // namespace detail

template <class ShutdownMessage>
base::Task<void> run_vision_manager_task(base::BroadcastReceiver<ShutdownMessage> shutdown,
                                         std::shared_ptr<VisionManager> manager) {
  co_await detail::vision_task_start(manager);
  (void)co_await shutdown.recv();
  co_await detail::vision_task_stop(manager);
}

}  // namespace glimmerbox::engine::capture
