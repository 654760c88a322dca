#pragma once
// The triggers a capture loop has received but not yet handled, bounded and coalesced: at most
// one per kind, the newest of a kind replacing the older one (its payload too, so an
// application switch names the application that came to the front last) and taking its place
// at the back. The loop takes them oldest first. So the backlog holds at most nine triggers
// whatever arrives while a capture runs, and a click waits behind at most one trigger of each
// other kind, never behind a queue of stale ones.
//
// Not thread-safe: one capture loop owns it.

#include <cstddef>
#include <deque>
#include <optional>

#include "glimmerbox/screen/capture_signals.h"

namespace glimmerbox::engine::capture {

class TriggerBacklog {
 public:
  // Adds `trigger`; an older trigger of the same kind is dropped. Returns true when it was.
  bool push(screen::CaptureTrigger trigger);
  // The oldest trigger, removed; nullopt when empty.
  std::optional<screen::CaptureTrigger> take();

  [[nodiscard]] bool empty() const { return queue_.empty(); }
  [[nodiscard]] std::size_t size() const { return queue_.size(); }

 private:
  std::deque<screen::CaptureTrigger> queue_;  // arrival order of each kind's newest trigger
};

}  // namespace glimmerbox::engine::capture
