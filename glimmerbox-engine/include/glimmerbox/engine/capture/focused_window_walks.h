#pragma once
// Walking the accessibility tree of the window in front, for the capture decision, and sharing
// one walk between the monitors that need it at the same moment.
//
// Every monitor's capture stores the tree of the focused window, wherever that window lies,
// so when one trigger reaches every monitor's loop they would all read the same tree, one
// walk each, while the application serves them one after another. A walk that began at or after
// the moment a capture was decided reads the screen as it is since that moment, exactly what
// that capture's own walk would read (its own would only begin later), so such a walk, running
// or finished, serves the capture too: walks are keyed by their walker configuration and their
// start time, and a capture asks for a walk no older than its decision. Nothing older is ever
// reused; with no walk recent enough, the capture walks itself.
//
// Thread safety: FocusedWindowWalks is shared through std::shared_ptr by every capture task of
// one vision manager and may be called from any task; its own lock is held only to look up or
// register a walk, never across a suspension or a walk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/a11y/tree_walker.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::capture {

// The outcome of walking the focused window: its snapshot, no tree, or skipped by a filter.
struct WalkNoTree {};
struct WalkSkipped {
  a11y::SkipReason reason;
};
using WalkOutcome = std::variant<a11y::TreeSnapshot, WalkNoTree, WalkSkipped>;

// A fresh walker over `platform` with `config`, one walk, mapped and logged. Blocking: run it
// on the blocking pool.
[[nodiscard]] WalkOutcome walk_focused_window_tree(a11y::AccessibilityPlatform& platform, a11y::TreeWalkerConfig config);

class FocusedWindowWalks {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit FocusedWindowWalks(std::shared_ptr<a11y::AccessibilityPlatform> platform);

  struct Walked {
    WalkOutcome outcome;
    bool shared = false;  // served by a walk another capture started
  };

  // The walk for a capture decided at `not_before`: a walk with an equal configuration that
  // began at or after `not_before` (running or finished) is shared, else a new walk runs on the
  // blocking pool. Error: the walk task failed (it threw). A walk that was started keeps
  // running and serves its other waiters when the caller is cancelled.
  [[nodiscard]] base::Task<base::Result<Walked>> walk(a11y::TreeWalkerConfig config, Instant not_before);

  [[nodiscard]] std::uint64_t walks_started() const { return started_.load(); }
  [[nodiscard]] std::uint64_t walks_shared() const { return shared_.load(); }

 private:
  struct Walk;
  std::shared_ptr<a11y::AccessibilityPlatform> platform_;
  std::mutex mutex_;
  std::shared_ptr<Walk> latest_;  // the walk started last, running or finished
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> shared_{0};
};

}  // namespace glimmerbox::engine::capture
