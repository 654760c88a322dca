#pragma once
// UI-event capture: four threads that turn the desktop's input into a stream of UiEvent.
//   listener   raw keyboard and mouse input through InputProcessor (typed text, clicks, ...);
//   watcher    the window in front every 100 ms: AppSwitch and WindowFocus events;
//   worker     the accessibility worker (uia_worker.h): focus, element under clicks, trees;
//   forwarder  clicks resolved to their element, sent as Click events with click_count 0.
// The UI recorder consumes the stream; the meeting watcher starts a capture of its own.
//
// Thread safety: the handle is owned by one caller; stop() may be called from any thread.

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/a11y/input_platform.h"
#include "glimmerbox/a11y/ui_event.h"
#include "glimmerbox/a11y/uia_worker.h"
#include "glimmerbox/base/channel.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/capture_signals.h"

namespace glimmerbox::a11y {

// The platform layers capture runs on; make_default_ui_platforms() gives X11 and AT-SPI, or in
// a Wayland session AT-SPI alone (no keyboard, mouse or clipboard).
struct UiCapturePlatforms {
  std::unique_ptr<InputPlatform> input;
  std::unique_ptr<AccessibilityPlatform> accessibility;
};
UiCapturePlatforms make_default_ui_platforms();

class UiCaptureHandle {
 public:
  UiCaptureHandle(UiCaptureHandle&&) noexcept;
  UiCaptureHandle& operator=(UiCaptureHandle&&) noexcept;
  // Stops and joins the threads if the owner did not.
  ~UiCaptureHandle();

  base::Receiver<UiEvent>& events() { return events_; }
  // Hands the event stream to its one consumer (the UI recorder); events() is then empty.
  base::Receiver<UiEvent> take_events() { return std::move(events_); }
  base::Receiver<UiTreeSnapshot>& trees() { return trees_; }

  // Sets the stop flag; the threads notice it within about 100 ms.
  void request_stop();
  // Joins the four threads, one after another (after request_stop()).
  void join();
  // Closes both receiving ends; later sends are dropped.
  void close();

 private:
  friend base::Result<UiCaptureHandle> start_ui_event_capture(UiCaptureConfig, std::shared_ptr<screen::ActivityFeed>,
                                                              UiCapturePlatforms);
  struct Impl;  // the platforms and worker the threads use
  UiCaptureHandle(base::Receiver<UiEvent> events, base::Receiver<UiTreeSnapshot> trees, std::unique_ptr<Impl> impl);

  base::Receiver<UiEvent> events_;
  base::Receiver<UiTreeSnapshot> trees_;
  std::unique_ptr<Impl> impl_;
};

// Starts the four threads. `feed` (may be null) receives the time of every key press.
[[nodiscard]] base::Result<UiCaptureHandle> start_ui_event_capture(UiCaptureConfig config,
                                                                   std::shared_ptr<screen::ActivityFeed> feed,
                                                                   UiCapturePlatforms platforms);

}  // namespace glimmerbox::a11y
