#pragma once
// Captured input events: what the user did with keyboard, mouse and clipboard, and which
// application and window were in front, before the UI recorder stores them as `ui_events` rows.
//
// Plain values; copy them between threads freely.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/a11y/window_pattern.h"
#include "glimmerbox/base/timestamp.h"

namespace glimmerbox::a11y {

// Modifier bits of events.
inline constexpr std::uint8_t kModShift = 1;
inline constexpr std::uint8_t kModCtrl = 2;
inline constexpr std::uint8_t kModAlt = 4;
inline constexpr std::uint8_t kModWin = 8;  // the Super / Windows key

struct UiClick {
  std::int32_t x = 0;  // screen pixels
  std::int32_t y = 0;
  std::uint8_t button = 0;       // 0 left (and extra buttons), 1 right, 2 middle
  std::uint8_t click_count = 1;  // 1 as pressed; 0 for a click resolved to its element later
  std::uint8_t modifiers = 0;
  friend bool operator==(const UiClick&, const UiClick&) = default;
};
struct UiMove {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const UiMove&, const UiMove&) = default;
};
struct UiScroll {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int16_t delta_x = 0;
  std::int16_t delta_y = 0;  // 120 per notch, positive away from the user
  friend bool operator==(const UiScroll&, const UiScroll&) = default;
};
struct UiKey {
  std::uint16_t key_code = 0;  // virtual-key code (US layout numbering)
  std::uint8_t modifiers = 0;
  friend bool operator==(const UiKey&, const UiKey&) = default;
};
struct UiText {
  std::optional<std::size_t> char_count;  // characters of content
  std::string content;
  friend bool operator==(const UiText&, const UiText&) = default;
};
struct UiAppSwitch {
  std::string name;
  std::int32_t pid = 0;
  friend bool operator==(const UiAppSwitch&, const UiAppSwitch&) = default;
};
struct UiWindowFocus {
  std::string app;
  std::optional<std::string> title;
  friend bool operator==(const UiWindowFocus&, const UiWindowFocus&) = default;
};
struct UiClipboard {
  std::optional<std::string> content;
  char operation = 'c';  // 'c' copy, 'x' cut, 'v' paste
  friend bool operator==(const UiClipboard&, const UiClipboard&) = default;
};

// In the order of db::UiEventType: the index is the event type's code.
using UiEventData = std::variant<UiClick, UiMove, UiScroll, UiKey, UiText, UiAppSwitch, UiWindowFocus, UiClipboard>;

struct UiEvent {
  std::optional<std::int64_t> id;        // absent at capture
  std::optional<std::int64_t> frame_id;  // absent at capture
  std::optional<ElementContext> element;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  UiEventData data;
  std::uint64_t relative_ms = 0;  // since the capture session started
  base::Timestamp timestamp{};
  friend bool operator==(const UiEvent&, const UiEvent&) = default;
};

struct UiCaptureConfig {
  std::vector<std::string> excluded_apps = {"1Password", "Bitwarden",       "LastPass",          "Dashlane",
                                            "KeePassXC", "Keychain Access", "Credential Manager"};
  std::vector<WindowPattern> excluded_window_patterns;
  std::uint64_t text_flush_ms = 300;             // typed text is emitted after this quiet time
  std::uint64_t event_channel_capacity = 10000;  // 0 behaves as 1
  bool enabled = true;                           // false: both filters exclude everything
  bool capture_clicks = true;
  bool capture_text = true;
  bool capture_keystrokes = false;
  bool capture_app_switch = true;
  bool capture_window_focus = false;
  bool capture_scroll = false;
  bool capture_clipboard = true;
  bool capture_clipboard_content = true;
  bool capture_context = true;
  bool capture_mouse_moves = false;
  bool redact_pii = true;
  std::uint64_t focus_settle_ms = 300;
  std::uint64_t max_nodes = 10000;
  std::uint64_t tree_capture_interval_ms = 2000;  // 0: no periodic tree capture
  bool capture_on_focus_change = true;
};

// The application filter: whether `app_name` contains an excluded entry (both lower-cased), or
// capture is disabled.
bool is_app_excluded(const UiCaptureConfig& config, std::string_view app_name);
// The window filter: whether any pattern matches `title`, or capture is disabled.
bool is_title_excluded(const UiCaptureConfig& config, std::string_view title);

}  // namespace glimmerbox::a11y
