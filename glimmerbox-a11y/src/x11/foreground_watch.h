#pragma once
// Tells cheaply whether the window in front may have changed, so that threads which look at it
// often (the foreground watcher, the accessibility worker's periodic pass) ask the window
// source, which costs several X round trips, only after a change.
//
// It keeps an X connection of its own that listens on the root window for property changes
// (the window manager's _NET_ACTIVE_WINDOW), for top-level windows being created, mapped,
// unmapped, destroyed or reparented, for focus changes of the top-level windows, and for title
// changes of the window it was told to follow, so a thread can sleep in wait() until one of
// them happens. Without a window manager (no _NET_ACTIVE_WINDOW) each check also compares the
// input focus (one round trip), which covers a focus change that raced a new window.
//
// Thread safety: every member may be called from any thread (one mutex guards the connection).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace glimmerbox::a11y::detail {

class ForegroundWatch {
 public:
  struct Impl;

  // Connects to $DISPLAY; nullptr when that fails.
  static std::unique_ptr<ForegroundWatch> open();
  ~ForegroundWatch();
  ForegroundWatch(const ForegroundWatch&) = delete;
  ForegroundWatch& operator=(const ForegroundWatch&) = delete;

  // A count that moves whenever the window in front or its title may have changed since the
  // previous call; nullopt once the connection to the server is lost.
  std::optional<std::uint64_t> change_count();
  // Follows title changes of `window` (the client window last found in front) from now on.
  void follow(std::uint64_t window);
  // Waits until an event that change_count() looks at has arrived, `extra_fd` (if >= 0) is
  // readable, or `timeout` has passed. Meant for one waiting thread.
  void wait(std::chrono::milliseconds timeout, int extra_fd);

 private:
  explicit ForegroundWatch(std::unique_ptr<Impl> impl);
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::a11y::detail
