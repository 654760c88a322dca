#pragma once
// The window in front, as the screen component's window source reports it, in the form the
// accessibility and input layers use, with the foreground watch that tells cheaply when it may
// have changed.
//
// Thread safety: ForegroundSource may be used from any thread; the window source and the watch
// are thread-safe once made.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/app_names.h"
#include "glimmerbox/screen/display_state.h"
#include "glimmerbox/screen/window_source.h"
#include "x11/foreground_watch.h"

namespace glimmerbox::a11y::detail {

inline std::optional<WindowRef> focused_window_ref(screen::WindowSource& windows,
                                                   const screen::AppNameResolver& app_names) {
  auto focused = windows.focused_window();
  if (!focused || !*focused) return std::nullopt;
  const screen::FocusedWindow& w = **focused;
  return WindowRef{w.window, w.pid.value_or(0), w.title, app_names.app_name_for_window(w).value_or("")};
}

class ForegroundSource {
 public:
  // Makes the window source on first use.
  base::Result<std::shared_ptr<screen::WindowSource>> windows() {
    std::lock_guard lock(mutex_);
    if (!windows_) {
      auto made = screen::make_x11_window_source();
      if (!made) return base::fail(made.error());
      windows_ = std::move(*made);
    }
    return windows_;
  }

  // The window in front, asked of the window source; its title changes are followed from here.
  std::optional<WindowRef> foreground() {
    auto windows = this->windows();
    if (!windows) return std::nullopt;
    auto window = focused_window_ref(**windows, app_names_);
    if (auto watch = this->watch()) watch->follow(window ? window->id : 0);
    return window;
  }

  // Application names of windows and processes; reads the desktop entries once.
  const screen::AppNameResolver& app_names() const { return app_names_; }

  // See InputPlatform::foreground_change_count. The watch is made by the first call: a user
  // that never asks (a walker) has no connection whose events nobody reads.
  std::optional<std::uint64_t> change_count() {
    if (!windows()) return std::nullopt;
    auto watch = this->watch(true);
    if (!watch) return std::nullopt;
    auto count = watch->change_count();
    if (!count) drop_broken_watch(watch);
    return count;
  }

  // Until a change may have happened, `extra_fd` (if >= 0) is readable or `timeout` passed;
  // without a watch only the last two end the wait.
  void wait(std::chrono::milliseconds timeout, int extra_fd) {
    if (auto watch = this->watch(true)) return watch->wait(timeout, extra_fd);
    pollfd fd{extra_fd, POLLIN, 0};
    const auto ms = std::min<long long>(timeout.count(), 24LL * 3600 * 1000);
    (void)::poll(&fd, extra_fd >= 0 ? 1 : 0, static_cast<int>(ms));
  }

 private:
  // A watch that cannot be opened is tried again after a back-off, as is one whose server went
  // away: the display may come back.
  std::shared_ptr<ForegroundWatch> watch(bool make = false) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!watch_ && make && now >= next_watch_attempt_) {
      watch_ = ForegroundWatch::open();
      if (watch_) {
        watch_failures_ = 0;
      } else {
        next_watch_attempt_ = now + screen::reconnect_backoff(watch_failures_++);
      }
    }
    return watch_;
  }

  void drop_broken_watch(const std::shared_ptr<ForegroundWatch>& broken) {
    std::lock_guard lock(mutex_);
    if (watch_ != broken) return;
    watch_.reset();
    next_watch_attempt_ = std::chrono::steady_clock::now() + screen::reconnect_backoff(watch_failures_++);
  }

  std::mutex mutex_;
  const screen::AppNameResolver app_names_;
  std::shared_ptr<screen::WindowSource> windows_;
  std::shared_ptr<ForegroundWatch> watch_;
  // No watch is opened before this time; failures since the last watch that worked.
  std::chrono::steady_clock::time_point next_watch_attempt_{};
  unsigned watch_failures_ = 0;
};

}  // namespace glimmerbox::a11y::detail
