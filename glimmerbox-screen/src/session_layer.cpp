#include "glimmerbox/screen/session_layer.h"

#include <cstdlib>
#include <mutex>

namespace glimmerbox::screen {
namespace {

bool set_in_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

struct AccessSlot {
  std::mutex mutex;
  ScreenAccessState state;
};

AccessSlot& access_slot() {
  static AccessSlot slot;
  return slot;
}

}  // namespace

DisplayLayer session_display_layer() {
  if (set_in_environment("WAYLAND_DISPLAY")) return DisplayLayer::kWayland;
  if (set_in_environment("DISPLAY")) return DisplayLayer::kX11;
  return DisplayLayer::kNone;
}

std::string_view display_layer_name(DisplayLayer layer) {
  switch (layer) {
    case DisplayLayer::kX11: return "x11";
    case DisplayLayer::kWayland: return "wayland";
    case DisplayLayer::kNone: break;
  }
  return "none";
}

std::optional<std::string> input_capture_unavailable_reason(DisplayLayer layer) {
  if (layer != DisplayLayer::kWayland) return std::nullopt;
  return "a Wayland session does not give ordinary programs the keyboard and mouse events of other windows, so "
         "typing, clicks and the clipboard are not recorded; screen frames, their text and window names still are";
}

std::string_view screen_access_name(ScreenAccess access) {
  switch (access) {
    case ScreenAccess::kAsking: return "asking";
    case ScreenAccess::kGranted: return "granted";
    case ScreenAccess::kRefused: return "refused";
    case ScreenAccess::kFailed: return "failed";
    case ScreenAccess::kNotAsked: break;
  }
  return "not_asked";
}

ScreenAccessState screen_access() {
  AccessSlot& slot = access_slot();
  std::lock_guard lock(slot.mutex);
  return slot.state;
}

void set_screen_access(ScreenAccess access, std::string message) {
  AccessSlot& slot = access_slot();
  std::lock_guard lock(slot.mutex);
  slot.state = ScreenAccessState{access, std::move(message)};
}

}  // namespace glimmerbox::screen
