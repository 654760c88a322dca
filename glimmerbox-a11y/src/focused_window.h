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
#include "glimmerbox/screen/window_source.h"
#include "x11/foreground_watch.h"

namespace glimmerbox::a11y::detail {

inline std::optional<WindowRef> focused_window_ref(screen::WindowSource& windows) {
  auto focused = windows.focused_window();
  if (!focused || !*focused) return std::nullopt;
  const screen::FocusedWindow& w = **focused;
  return WindowRef{w.window, w.pid.value_or(0), w.title};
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
    auto window = focused_window_ref(**windows);
    if (auto watch = this->watch()) watch->follow(window ? window->id : 0);
    return window;
  }

  // See InputPlatform::foreground_change_count. The watch is made by the first call: a user
  // that never asks (a walker) has no connection whose events nobody reads.
  std::optional<std::uint64_t> change_count() {
    if (!windows()) return std::nullopt;
    auto watch = this->watch(true);
    if (!watch) return std::nullopt;
    return watch->change_count();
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
  std::shared_ptr<ForegroundWatch> watch(bool make = false) {
    std::lock_guard lock(mutex_);
    if (!watch_ && make && !watch_failed_) {
      watch_ = ForegroundWatch::open();
      watch_failed_ = !watch_;
    }
    return watch_;
  }

  std::mutex mutex_;
  std::shared_ptr<screen::WindowSource> windows_;
  std::shared_ptr<ForegroundWatch> watch_;
  bool watch_failed_ = false;  // the display could not be opened for the watch
};

}  // namespace glimmerbox::a11y::detail
