#pragma once
// The desktop's input as input capture needs it: key presses with the modifier state of the
// moment, button presses, pointer movement and the wheel, the clipboard's text, and the window
// in front. The Linux implementation listens to XInput2 raw events (which reach us whichever
// window has focus) with XKB modifier state, and follows the CLIPBOARD selection through XFixes
// owner notifications; tests use the fake in tests/fakes.
//
// Thread safety: start(), next_input() and clipboard_text() belong to one listener thread;
// foreground_window(), foreground_change_count() and app_name_for_pid() may be called from any
// other thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::a11y {

struct RawKeyDown {
  std::uint16_t key_code = 0;  // virtual-key code (US layout numbering); 0: a key without one
  std::uint8_t modifiers = 0;  // kModShift | kModCtrl | kModAlt | kModWin held at the press
  bool caps_lock = false;      // Caps Lock toggled on
  friend bool operator==(const RawKeyDown&, const RawKeyDown&) = default;
};
struct RawButtonDown {
  std::int32_t x = 0;  // screen pixels
  std::int32_t y = 0;
  std::uint8_t button = 0;  // 0 left, 1 right, 2 middle, 3 any other button
  std::uint8_t modifiers = 0;
  friend bool operator==(const RawButtonDown&, const RawButtonDown&) = default;
};
struct RawMotion {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const RawMotion&, const RawMotion&) = default;
};
struct RawWheel {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int16_t delta = 0;  // vertical, 120 per notch, positive away from the user
  friend bool operator==(const RawWheel&, const RawWheel&) = default;
};
using RawInput = std::variant<RawKeyDown, RawButtonDown, RawMotion, RawWheel>;

class InputPlatform {
 public:
  virtual ~InputPlatform() = default;

  // Starts listening. A failure ("no display", "XInput2 2.0 not available") leaves capture
  // running without keyboard and mouse input.
  [[nodiscard]] virtual base::Result<void> start() = 0;
  // The next input, waiting at most `timeout`; nullopt when none arrived (or after interrupt()).
  virtual std::optional<RawInput> next_input(std::chrono::milliseconds timeout) = 0;
  // The clipboard's text as it is now, at most 1,000,000 UTF-16 units; nullopt when the
  // clipboard holds no text.
  virtual std::optional<std::string> clipboard_text() = 0;
  // The window that has the input focus, or none.
  virtual std::optional<WindowRef> foreground_window() = 0;
  // A count that moves whenever the window in front may have changed (the focus moved, a
  // window appeared or went, the title of the window in front changed), at a fraction of the
  // cost of foreground_window(). nullopt when not known: then foreground_window() must be
  // asked every time.
  virtual std::optional<std::uint64_t> foreground_change_count() { return std::nullopt; }
  // Waits until the window in front may have changed, or at most `timeout`, or interrupt().
  // The default, for platforms that cannot tell, waits out the timeout.
  virtual void wait_foreground_change(std::chrono::milliseconds timeout) { std::this_thread::sleep_for(timeout); }
  // From now on next_input() and wait_foreground_change() return at once: capture is stopping.
  // Any thread. The listener waits without a time limit while it has nothing to do, so every
  // implementation must end those waits here.
  virtual void interrupt() = 0;
  virtual std::optional<std::string> app_name_for_pid(std::int32_t pid) = 0;
};

// The X11 implementation; connects to DISPLAY when start() runs.
std::unique_ptr<InputPlatform> make_x11_input_platform();

// For a session that gives programs no global input (Wayland): start() fails with the reason,
// so no key, button or clipboard is ever seen; the window in front comes from the
// accessibility bus (make_atspi_platform), so application and window switches still are.
std::unique_ptr<InputPlatform> make_accessibility_input_platform();

}  // namespace glimmerbox::a11y
