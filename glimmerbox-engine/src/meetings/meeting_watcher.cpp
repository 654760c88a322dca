#include "glimmerbox/engine/meetings/meeting_watcher.h"

#include <chrono>
#include <utility>
#include <variant>

#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/thread.h"

namespace glimmerbox::engine::meetings {

namespace {

constexpr auto kReceiveWait = std::chrono::milliseconds(500);

const auto& meeting_watcher_log() {
  static const auto l = base::logger("glimmerbox_engine::meeting_watcher");
  return l;
}

}  // namespace

a11y::UiCaptureConfig meeting_watcher_capture_config() {
  a11y::UiCaptureConfig config;
  config.excluded_apps.clear();
  config.excluded_window_patterns.clear();
  config.capture_clicks = false;
  config.capture_text = false;
  config.capture_keystrokes = false;
  config.capture_scroll = false;
  config.capture_clipboard = false;
  config.capture_clipboard_content = false;
  config.capture_context = false;
  config.capture_mouse_moves = false;
  config.capture_app_switch = true;
  config.capture_window_focus = true;
  // No accessibility trees: the watcher reads names and titles only.
  config.tree_capture_interval_ms = 0;
  config.capture_on_focus_change = false;
  return config;
}

base::Result<std::unique_ptr<MeetingWatcher>> MeetingWatcher::start(std::shared_ptr<audio::MeetingDetector> detector,
                                                                    a11y::UiCapturePlatforms platforms) {
  auto capture = a11y::start_ui_event_capture(meeting_watcher_capture_config(), nullptr, std::move(platforms));
  if (!capture) {
    meeting_watcher_log()->error("meeting watcher: failed to start accessibility listener: {}", capture.error().message);
    return std::unexpected(capture.error());
  }
  std::unique_ptr<MeetingWatcher> watcher(new MeetingWatcher(std::move(detector), std::move(*capture)));
  MeetingWatcher* self = watcher.get();
  watcher->thread_ = base::spawn_thread("meeting-watcher", [self] { self->run(); });
  meeting_watcher_log()->info("meeting watcher: started \u2014 listening for app switches");
  return watcher;
}

MeetingWatcher::MeetingWatcher(std::shared_ptr<audio::MeetingDetector> detector, a11y::UiCaptureHandle capture)
    : detector_(std::move(detector)), capture_(std::move(capture)) {}

MeetingWatcher::~MeetingWatcher() { stop(); }

void MeetingWatcher::stop() {
  stop_.store(true);
  capture_.request_stop();
  if (thread_.joinable()) thread_.join();
  capture_.join();
}

void MeetingWatcher::run() {
  auto& events = capture_.events();
  while (!stop_.load()) {
    auto next = events.recv_blocking(base::deadline_after(kReceiveWait));
    if (!next) {
      // Asking the detector moves its latched state, so it is asked only when the line is wanted.
      if (meeting_watcher_log()->should_log(spdlog::level::debug)) {
        meeting_watcher_log()->debug("meeting watcher: tick (in_meeting={})", detector_->is_in_meeting());
      }
      continue;
    }
    if (!*next) {
      // Every sender is gone: the capture threads ended. Waiting on would spin.
      if (!stop_.load()) meeting_watcher_log()->warn("meeting watcher: the capture ended; no further app switches");
      return;
    }
    const a11y::UiEvent& event = **next;
    if (const auto* app = std::get_if<a11y::UiAppSwitch>(&event.data)) {
      detector_->on_app_switch(app->name, event.window_title);
    } else if (const auto* focus = std::get_if<a11y::UiWindowFocus>(&event.data)) {
      detector_->on_app_switch(focus->app, focus->title);
    }
  }
}

}  // namespace glimmerbox::engine::meetings
