#include "glimmerbox/screen/capture_signals.h"

#include <optional>

namespace glimmerbox::screen {

std::string_view capture_trigger_name(CaptureTrigger::Kind kind) {
  switch (kind) {
    case CaptureTrigger::Kind::kAppSwitch: return "app_switch";
    case CaptureTrigger::Kind::kWindowFocus: return "window_focus";
    case CaptureTrigger::Kind::kClick: return "click";
    case CaptureTrigger::Kind::kTypingPause: return "typing_pause";
    case CaptureTrigger::Kind::kScrollStop: return "scroll_stop";
    case CaptureTrigger::Kind::kClipboard: return "clipboard";
    case CaptureTrigger::Kind::kVisualChange: return "visual_change";
    case CaptureTrigger::Kind::kIdle: return "idle";
    case CaptureTrigger::Kind::kManual: return "manual";
  }
  return "manual";  // unreachable: the switch covers the closed enumeration
}

std::string_view CaptureTrigger::name() const { return capture_trigger_name(kind_); }

std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

base::Task<void> ActivityFeed::key_down_since(std::uint64_t seen) {
  (void)co_await base::wait_for_value(key_pressed_, base::kNoDeadline, [this, seen]() -> std::optional<bool> {
    if (last_key_down_ms() != seen) return true;
    return std::nullopt;
  });
}

std::atomic<bool>& screen_locked() {
  static std::atomic<bool> locked{false};
  return locked;
}

}  // namespace glimmerbox::screen
