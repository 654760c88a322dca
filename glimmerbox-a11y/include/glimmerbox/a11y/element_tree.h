#pragma once
// The platform-neutral view of an accessibility tree as the platform layer reads it, before the
// walker turns it into frame text and stored records. Roles are always control-type names
// ("Button", "Edit", "Document"), whatever the platform calls them.
//
// Plain values; copy them between threads freely.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glimmerbox::a11y {

// A rectangle in screen pixels (top-left origin).
struct ScreenRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// One element of a window's tree. Optional texts are absent when unreadable or empty.
struct UiaNode {
  std::optional<ScreenRect> bounds;  // absent when unreadable or when width and height are both <= 0
  std::string control_type = "Unknown";
  std::vector<UiaNode> children;
  std::optional<std::string> name;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<std::string> value;
  std::optional<std::string> help_text;
  std::optional<std::string> accelerator_key;
  std::optional<std::string> access_key;
  std::optional<std::string> localized_control_type;
  bool is_enabled = false;
  std::optional<bool> has_keyboard_focus;
  std::optional<bool> is_keyboard_focusable;
  std::optional<bool> is_password;
};

// Number of elements in the tree, root included.
std::size_t count_nodes(const UiaNode& root);

// A top-level window as the platform identifies it.
struct WindowRef {
  std::uint64_t id = 0;  // the platform's window handle; equal ids are the same window
  std::int32_t pid = 0;  // 0: unknown
  std::string title;     // may be empty
  // Its application's name as the window system tells it (desktop entry of its class or
  // executable, else its class); empty when the platform knows none, and then the process's
  // name (app_name_for_pid) stands in.
  std::string app_name;
  friend bool operator==(const WindowRef&, const WindowRef&) = default;
};

// The application name frames and events carry for `window`: the window's own, else the one
// `platform` (an accessibility or input platform) gives its process, else "Unknown".
template <class Platform>
std::string app_name_of(const WindowRef& window, Platform& platform) {
  if (!window.app_name.empty()) return window.app_name;
  return platform.app_name_for_pid(window.pid).value_or("Unknown");
}

// A UI element as events carry it.
struct ElementContext {
  std::optional<ScreenRect> bounds;
  std::string role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<std::string> automation_id;
  friend bool operator==(const ElementContext&, const ElementContext&) = default;
};

// The element that has keyboard focus, and whether it is a password field: the keyboard
// listener never records what is typed into one.
struct FocusedElement {
  ElementContext context;
  bool is_password = false;
  friend bool operator==(const FocusedElement&, const FocusedElement&) = default;
};

}  // namespace glimmerbox::a11y
