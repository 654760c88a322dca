#pragma once
// Keeps the meeting detector told of the application in front (log target
// "glimmerbox_engine::meeting_watcher"). It runs a UI-event capture of its own, separate from
// the UI recorder and reporting only application switches and window-focus changes, for every
// application (the recorder's exclusions do not apply: a meeting in any program counts), and
// hands each to MeetingDetector::on_app_switch from a thread of its own, so its waits never
// hold a runtime thread.
//
// Thread safety: owned by one caller; the destructor stops the capture and joins the thread.

#include <atomic>
#include <memory>
#include <thread>

#include "glimmerbox/a11y/ui_event_capture.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::audio {
class MeetingDetector;
}

namespace glimmerbox::engine::meetings {

// The capture settings of the watcher: no exclusions, application switches and window focus
// only, the default channel capacity.
[[nodiscard]] a11y::UiCaptureConfig meeting_watcher_capture_config();

class MeetingWatcher {
 public:
  // Starts the capture on `platforms` and the thread. A capture that cannot start is logged
  // ("meeting watcher: failed to start accessibility listener: ...") and returned.
  [[nodiscard]] static base::Result<std::unique_ptr<MeetingWatcher>> start(
      std::shared_ptr<audio::MeetingDetector> detector, a11y::UiCapturePlatforms platforms);
  ~MeetingWatcher();
  MeetingWatcher(const MeetingWatcher&) = delete;
  MeetingWatcher& operator=(const MeetingWatcher&) = delete;

  // Stops the capture and the thread; idempotent.
  void stop();

 private:
  MeetingWatcher(std::shared_ptr<audio::MeetingDetector> detector, a11y::UiCaptureHandle capture);
  void run();

  std::shared_ptr<audio::MeetingDetector> detector_;
  a11y::UiCaptureHandle capture_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace glimmerbox::engine::meetings
