#pragma once
// The window in front, as the screen component's window source reports it, in the form the
// accessibility and input layers use. Thread-safe (the source is).

#include <optional>

#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/screen/window_source.h"

namespace glimmerbox::a11y::detail {

inline std::optional<WindowRef> focused_window_ref(screen::WindowSource& windows) {
  auto focused = windows.focused_window();
  if (!focused || !*focused) return std::nullopt;
  const screen::FocusedWindow& w = **focused;
  return WindowRef{w.window, w.pid.value_or(0), w.title};
}

}  // namespace glimmerbox::a11y::detail
