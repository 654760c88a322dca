#pragma once
// The window in front, as the capture pipeline and input capture need it: its title, its
// process and its class, plus the monitor rectangle it lies on. The accessibility walk and
// the input watcher name frames and events by this window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::screen {

struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct FocusedWindow {
  std::uint64_t window = 0;          // the platform's window id (an X window)
  std::string title;                 // UTF-8; empty when the window has none
  std::optional<std::int32_t> pid;   // the owning process, when the window says
  std::string wm_instance;           // WM_CLASS instance and class names ("firefox", "Firefox")
  std::string wm_class;

  friend bool operator==(const FocusedWindow&, const FocusedWindow&) = default;
};

// Implementations are thread-safe.
class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // The window in front, or nothing when there is none (an empty desktop).
  [[nodiscard]] virtual base::Result<std::optional<FocusedWindow>> focused_window() = 0;
  // The full rectangle of the monitor the window overlaps most (the nearest one when it
  // overlaps none); nothing when the window is gone or no monitor has a positive size.
  [[nodiscard]] virtual std::optional<WindowRect> monitor_rect_for_window(std::uint64_t window) = 0;
};

// X11: the window manager's _NET_ACTIVE_WINDOW on the root window; without a window manager
// the input focus, or with the focus following the pointer (PointerRoot) the top-level window
// under it, else the topmost viewable window that has a class. The title from _NET_WM_NAME
// (UTF-8) else WM_NAME in its own encoding (STRING is Latin-1, COMPOUND_TEXT, UTF8_STRING),
// always as valid UTF-8; the process from _NET_WM_PID, the class from WM_CLASS. A focus on a
// frame or child window is followed to the client window that carries WM_CLASS. `display` as
// in make_x11_screen_source.
[[nodiscard]] base::Result<std::shared_ptr<WindowSource>> make_x11_window_source(const std::string& display = {});

// The rectangle among `monitors` that overlaps `window` most, else the nearest by distance
// between centres; nothing when `monitors` has no rectangle of positive size.
std::optional<WindowRect> monitor_rect_for(const WindowRect& window, const std::vector<WindowRect>& monitors);

}  // namespace glimmerbox::screen
