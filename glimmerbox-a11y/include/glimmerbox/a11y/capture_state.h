#pragma once
// The state that the threads of UI-event capture share: the application and window in front
// (written by the foreground watcher), the clicks waiting to be resolved to their element
// (written by the listener, taken by the accessibility worker) and the focused element with its
// password flag (written by the worker on every focus change).
//
// Thread safety: every member is guarded by `mutex`, held only to copy or replace a value.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::a11y {

struct PendingClick {
  base::Timestamp timestamp{};
  std::int32_t x = 0;  // screen pixels
  std::int32_t y = 0;
};

struct CaptureSharedState {
  std::mutex mutex;
  std::optional<std::string> app_name;      // empty until the watcher saw a window
  std::optional<std::string> window_title;  // absent for an untitled window
  std::vector<PendingClick> pending_clicks;
  // Empty while the focus target is unknown (before the first focus report): typed text is
  // dropped then, since it could be going into a password field.
  std::optional<FocusedElement> focused;
  // Counts focus changes applied to `focused`; the listener holds keys that follow a click or
  // Tab until this moves or a short wait ends, so they are judged against the new focus.
  std::uint64_t focus_generation = 0;

  // Replaces the focused element and counts the change.
  void set_focused(FocusedElement element) {
    std::lock_guard lock(mutex);
    focused = std::move(element);
    ++focus_generation;
  }
};

}  // namespace glimmerbox::a11y
