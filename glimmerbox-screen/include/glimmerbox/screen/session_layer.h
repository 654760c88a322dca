#pragma once
// Which window system this session records through, and what that layer can and cannot give.
//
// A Wayland session (WAYLAND_DISPLAY set) is recorded through the desktop's screen-cast portal,
// whatever DISPLAY says: its X11 applications run inside the compositor and are seen through
// the portal too, while an X11 connection would show only them. An X11 session (DISPLAY alone)
// is recorded through the X server. The layer is read from the environment at each call, so a
// process that sets DISPLAY for a private X server sees that change.
//
// The permission state of the screen cast is process-wide, like the display-lost state of the
// X11 layer: the portal source writes it, the health report and the settings read it. Every
// function is thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace glimmerbox::screen {

enum class DisplayLayer {
  kNone,     // neither WAYLAND_DISPLAY nor DISPLAY: nothing to record (a private X server may follow)
  kX11,      // DISPLAY names the X server to record, and no Wayland session runs
  kWayland,  // WAYLAND_DISPLAY is set: frames through the screen-cast portal
};

[[nodiscard]] DisplayLayer session_display_layer();
// "x11", "wayland" or "none", as the health report writes it.
[[nodiscard]] std::string_view display_layer_name(DisplayLayer layer);

// Why keyboard and mouse capture cannot run in a session of this layer, as one sentence for
// a user; nothing where it can.
[[nodiscard]] std::optional<std::string> input_capture_unavailable_reason(DisplayLayer layer);

// The screen-cast permission of a Wayland session.
enum class ScreenAccess {
  kNotAsked,  // no portal session yet (also: not a Wayland session)
  kAsking,    // the request is with the desktop; its dialog may be waiting for the user
  kGranted,   // frames are flowing
  kRefused,   // the user refused in the desktop's dialog; not asked again until recording
              // starts anew
  kFailed,    // no portal, the portal could not start the screen cast, or the cast ended (the
              // portal or its backend stopped); asked again after a back-off
};

struct ScreenAccessState {
  ScreenAccess state = ScreenAccess::kNotAsked;
  std::string message;  // a sentence for the user; empty while not asked or granted
};

// "not_asked", "asking", "granted", "refused" or "failed".
[[nodiscard]] std::string_view screen_access_name(ScreenAccess access);
[[nodiscard]] ScreenAccessState screen_access();
void set_screen_access(ScreenAccess access, std::string message = {});

}  // namespace glimmerbox::screen
