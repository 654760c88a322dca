#pragma once
// The accessibility service as the walker and the worker need it: which window is in front,
// the element tree of a window, the element at a point, the focused element and focus-change
// notifications. The Linux implementation reads the AT-SPI2 accessibility bus (and X11 for the
// foreground window); tests use the fake in tests/fakes.
//
// Thread safety: every member may be called from any thread; implementations serialise access
// to their connection. Focus handlers run inside pump_events(), on the thread that calls it.
//
// Time: no call waits on the service without a limit. connect() fails with kTimeout when the
// service does not answer in time (retrying at once would only wait again), and with
// kUnavailable when it is not there: a refusal is remembered, and connect() answers it again at
// once, without reaching for the service, until a back-off has passed (growing while refusals
// repeat); reads that run out of time find nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/window_source.h"

namespace glimmerbox::a11y {

// A focus change reported by the accessibility service: the element that received focus.
struct FocusEvent {
  FocusedElement element;
  std::int32_t pid = 0;  // process of the element; 0 when unknown
};

class AccessibilityPlatform {
 public:
  virtual ~AccessibilityPlatform() = default;

  // Connects to the accessibility service. Calling it again after success does nothing while
  // the connection lasts; a failure may be retried.
  [[nodiscard]] virtual base::Result<void> connect() = 0;
  // True once the connection made by the last successful connect() is gone (the service's bus
  // closed or was restarted). Reads then find nothing and the focus subscription is void: the
  // owner calls connect() again, which reaches the service anew, and subscribes again.
  virtual bool connection_lost() { return false; }

  // The window that has the input focus, or none.
  virtual std::optional<WindowRef> foreground_window() = 0;
  // A count that moves whenever the window in front may have changed (the focus moved, a
  // window appeared or went, the title of the window in front changed), at a fraction of the
  // cost of foreground_window(). nullopt when not known: then foreground_window() must be
  // asked every time.
  virtual std::optional<std::uint64_t> foreground_change_count() { return std::nullopt; }
  // The element tree of `window` with at most `max_nodes` elements, or none when the window
  // exposes no accessible element.
  virtual std::optional<UiaNode> read_element_tree(const WindowRef& window, std::size_t max_nodes) = 0;
  // The full rectangle of the monitor nearest to `window`, or none.
  virtual std::optional<ScreenRect> monitor_rect_for_window(const WindowRef& window) = 0;
  // The deepest element under a screen point, or none.
  virtual std::optional<ElementContext> element_at_point(std::int32_t x, std::int32_t y) = 0;
  // The element that has keyboard focus in `window`, or none.
  virtual std::optional<FocusedElement> focused_element(const WindowRef& window) = 0;
  // The application name of a process, or none.
  virtual std::optional<std::string> app_name_for_pid(std::int32_t pid) = 0;

  // Registers the one focus handler (replacing an earlier one). Fails when the service cannot
  // deliver focus events; callers then poll.
  [[nodiscard]] virtual base::Result<void> subscribe_focus_changes(std::function<void(const FocusEvent&)> handler) = 0;
  virtual void unsubscribe_focus_changes() = 0;
  // Delivers the notifications that have arrived, without waiting.
  virtual void pump_events() = 0;

  // A count that moves whenever the service reports a change that can alter what
  // read_element_tree returns for the structure of a tree (elements added or removed, a name,
  // role or state changed), so a reader can tell cheaply that a tree it read is still current.
  // Changes are counted as pump_events() or a tree read delivers them. nullopt when the service
  // does not report such changes: then every read must be done.
  virtual std::optional<std::uint64_t> tree_change_count() { return std::nullopt; }

  // Waits until notifications arrive (for pump_events()), wake() is called, or `timeout` has
  // passed. Call it from the thread that pumps.
  virtual void wait_for_events(std::chrono::milliseconds timeout) = 0;
  // Ends the current or next wait_for_events() early. Any thread.
  virtual void wake() = 0;
  // Capture is stopping: every call under way returns as soon as it can (after the service
  // call in progress at most) and later calls return at once, failing or finding nothing, so
  // that no capture thread waits on a service that does not answer. Any thread; wakes too.
  virtual void interrupt() { wake(); }
};

// The AT-SPI2 implementation. It reads DISPLAY and the session bus from the environment when
// connect() runs; nothing is opened before.
std::unique_ptr<AccessibilityPlatform> make_atspi_platform();

// The window in front as `platform` names it, for sessions whose window system names no window
// to other programs (Wayland): the window's id, title and process, and its application's name
// as both class names (a desktop entry of that name is found through them). It knows no
// monitor of a window. Connects `platform` on first use.
std::shared_ptr<screen::WindowSource> make_accessibility_window_source(std::shared_ptr<AccessibilityPlatform> platform);

}  // namespace glimmerbox::a11y
