// The four threads of UI-event capture.

#include "glimmerbox/a11y/ui_event_capture.h"

#include <optional>
#include <utility>

#include "glimmerbox/a11y/input_processor.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/screen/session_layer.h"

namespace glimmerbox::a11y {
namespace {

constexpr std::string_view kUiEventCaptureLogTarget = "glimmerbox_a11y::platform::input";
constexpr std::chrono::milliseconds kRound{100};
// While keys wait for a focus report the listener looks again this often.
constexpr std::chrono::milliseconds kHeldRound{10};
// A wait with nothing to do lasts until input, a change or the stop ends it; this only bounds
// it. Waking up for nothing costs more than everything else capture does at rest.
constexpr std::chrono::minutes kCaptureIdleWait{10};
constexpr std::size_t kTreeChannelCapacity = 32;
constexpr std::size_t kElementChannelCapacity = 100;

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

}  // namespace

struct UiCaptureHandle::Impl {
  UiCaptureConfig config;
  std::shared_ptr<screen::ActivityFeed> feed;
  UiCapturePlatforms platforms;
  std::shared_ptr<CaptureSharedState> shared = std::make_shared<CaptureSharedState>();
  std::atomic<bool> stop{false};
  Clock::time_point session_start = Clock::now();
  std::unique_ptr<UiaWorker> worker;
  std::vector<std::thread> threads;
  // Kept only to wake the click forwarder at the stop (see request_stop).
  std::optional<base::Sender<ElementClick>> click_wake;

  void run_listener(base::Sender<UiEvent> events);
  void run_foreground_watcher(base::Sender<UiEvent> events);
  // One round of the watcher: events for a new window in front.
  void look_at_foreground(base::Sender<UiEvent>& events, std::optional<std::uint64_t>& previous_window,
                          std::optional<std::string>& remembered_title);
  void run_click_forwarder(base::Sender<UiEvent> events, base::Receiver<ElementClick> clicks);
};

void UiCaptureHandle::Impl::run_listener(base::Sender<UiEvent> events) {
  const auto log = base::logger(kUiEventCaptureLogTarget);
  log->debug("Starting input listener");
  InputPlatform& input = *platforms.input;
  auto started = input.start();
  if (!started) log->error("Failed to start input listener: {}", started.error().message);
  InputProcessor processor(config, shared, std::move(events), feed, session_start,
                           [&input] { return input.clipboard_text(); });
  while (!stop.load()) {
    // Ticks matter only while keys are held or typed text waits for its flush; otherwise the
    // wait lasts until the next input or the stop (which interrupts it).
    const auto wait = processor.holding_keys() ? kHeldRound
                      : processor.text_pending() ? std::chrono::milliseconds(kRound)
                                                 : std::chrono::milliseconds(kCaptureIdleWait);
    if (started) {
      if (auto raw = input.next_input(wait)) {
        processor.on_input(*raw, Clock::now());
        // The worker resolves the click's element now rather than at its next wake-up.
        if (config.capture_context && std::holds_alternative<RawButtonDown>(*raw)) platforms.accessibility->wake();
      }
    } else {
      std::this_thread::sleep_for(kRound);
    }
    processor.tick(Clock::now());
  }
  processor.finish(Clock::now());
  log->debug("Input listener stopped");
}

void UiCaptureHandle::Impl::run_foreground_watcher(base::Sender<UiEvent> events) {
  std::optional<std::uint64_t> previous_window;
  std::optional<std::string> remembered_title;  // of the previous window that passed the filters
  std::optional<std::uint64_t> seen_changes;    // foreground change count at the last look
  while (!stop.load()) {
    // Asking for the window takes several round trips to the display server: it is done only
    // after the platform reported a possible change (or every 100 ms when it cannot report).
    const auto changes = platforms.input->foreground_change_count();
    if (!changes || changes != seen_changes) {
      seen_changes = changes;
      look_at_foreground(events, previous_window, remembered_title);
      std::this_thread::sleep_for(kRound);  // the pause after a round
      continue;
    }
    platforms.input->wait_foreground_change(kCaptureIdleWait);
  }
}

void UiCaptureHandle::Impl::look_at_foreground(base::Sender<UiEvent>& events,
                                               std::optional<std::uint64_t>& previous_window,
                                               std::optional<std::string>& remembered_title) {
  const auto window = platforms.input->foreground_window();
  if (!window || window->id == previous_window) return;
  previous_window = window->id;
  std::optional<std::string> title;
  if (!window->title.empty()) title = window->title;
  const std::string app = app_name_of(*window, *platforms.input);
  std::optional<ElementContext> element;
  {
    // Stored even for excluded windows, so the listener drops the input going to them.
    std::lock_guard lock(shared->mutex);
    shared->app_name = app;
    shared->window_title = title;
    if (config.capture_context && shared->focused) element = shared->focused->context;
  }
  if (is_app_excluded(config, app) || (title && is_title_excluded(config, *title))) return;
  auto emit = [&](UiEventData data) {
    UiEvent event;
    event.element = element;
    event.data = std::move(data);
    event.relative_ms = ms_since(session_start);
    event.timestamp = base::now_utc();
    (void)events.try_send(std::move(event));
  };
  if (config.capture_app_switch) emit(UiAppSwitch{app, window->pid});
  if (config.capture_window_focus && title != remembered_title) emit(UiWindowFocus{app, title});
  remembered_title = title;
}

void UiCaptureHandle::Impl::run_click_forwarder(base::Sender<UiEvent> events, base::Receiver<ElementClick> clicks) {
  while (!stop.load()) {
    // No time limit: request_stop sends a wake-up after setting the stop flag.
    auto next = clicks.recv_blocking(base::deadline_after(kCaptureIdleWait));
    if (!next) continue;          // nothing within the wait
    if (!*next) return;           // the worker is gone
    if (stop.load()) return;      // the wake-up, or a click resolved as capture ends
    ElementClick& click = **next;
    UiEvent event;
    event.element = std::move(click.element);
    // click_count 0 tells these late, element-enriched clicks apart from the immediate ones.
    event.data = UiClick{click.x, click.y, 0, 0, 0};
    event.relative_ms = 0;
    event.timestamp = click.timestamp;
    (void)events.try_send(std::move(event));
  }
}

UiCapturePlatforms make_default_ui_platforms() {
  // A Wayland session gives no program the input of other windows: only the accessibility bus.
  if (screen::session_display_layer() == screen::DisplayLayer::kWayland) {
    return {make_accessibility_input_platform(), make_atspi_platform()};
  }
  return {make_x11_input_platform(), make_atspi_platform()};
}

UiCaptureHandle::UiCaptureHandle(base::Receiver<UiEvent> events, base::Receiver<UiTreeSnapshot> trees,
                                 std::unique_ptr<Impl> impl)
    : events_(std::move(events)), trees_(std::move(trees)), impl_(std::move(impl)) {}
UiCaptureHandle::UiCaptureHandle(UiCaptureHandle&&) noexcept = default;
UiCaptureHandle& UiCaptureHandle::operator=(UiCaptureHandle&& other) noexcept {
  if (this != &other) {
    if (impl_) {
      request_stop();
      join();
    }
    events_ = std::move(other.events_);
    trees_ = std::move(other.trees_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

UiCaptureHandle::~UiCaptureHandle() {
  if (!impl_) return;
  request_stop();
  join();
}

void UiCaptureHandle::request_stop() {
  if (!impl_) return;
  impl_->stop.store(true);
  // The threads wait for their sources without a time limit; each gets a wake-up.
  impl_->platforms.input->interrupt();
  impl_->platforms.accessibility->interrupt();
  if (impl_->click_wake) (void)impl_->click_wake->try_send(ElementClick{});
}

void UiCaptureHandle::join() {
  if (!impl_) return;
  for (std::thread& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
}

void UiCaptureHandle::close() {
  events_.close();
  trees_.close();
}

base::Result<UiCaptureHandle> start_ui_event_capture(UiCaptureConfig config, std::shared_ptr<screen::ActivityFeed> feed,
                                                     UiCapturePlatforms platforms) {
  if (!platforms.input || !platforms.accessibility) {
    return base::fail(base::ErrorCode::kInvalidInput, "UI capture needs an input and an accessibility platform");
  }
  auto [event_tx, event_rx] = base::make_channel<UiEvent>(config.event_channel_capacity);
  auto [tree_tx, tree_rx] = base::make_channel<UiTreeSnapshot>(kTreeChannelCapacity);
  auto [click_tx, click_rx] = base::make_channel<ElementClick>(kElementChannelCapacity);

  auto impl = std::make_unique<UiCaptureHandle::Impl>();
  impl->config = config;
  impl->feed = std::move(feed);
  impl->platforms = std::move(platforms);
  impl->click_wake = click_tx;
  impl->worker = std::make_unique<UiaWorker>(*impl->platforms.accessibility, config, impl->shared, std::move(tree_tx),
                                             std::move(click_tx));
  UiCaptureHandle::Impl* state = impl.get();
  state->threads.push_back(base::spawn_thread("ui-listener", [state, tx = event_tx]() mutable {
    state->run_listener(std::move(tx));
  }));
  state->threads.push_back(base::spawn_thread("ui-foreground-watcher", [state, tx = event_tx]() mutable {
    state->run_foreground_watcher(std::move(tx));
  }));
  state->threads.push_back(
      base::spawn_thread("ui-accessibility-worker", [state] { run_uia_worker(*state->worker, state->stop); }));
  state->threads.push_back(base::spawn_thread(
      "ui-click-forwarder", [state, tx = std::move(event_tx), rx = std::move(click_rx)]() mutable {
        state->run_click_forwarder(std::move(tx), std::move(rx));
      }));
  return UiCaptureHandle(std::move(event_rx), std::move(tree_rx), std::move(impl));
}

}  // namespace glimmerbox::a11y
