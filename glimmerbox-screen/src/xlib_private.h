#pragma once
// What Xlib keeps private about a display, read where its private header cannot do harm.

struct _XDisplay;

namespace glimmerbox::screen::detail {

// Whether nobody set an exit handler of their own on `display`: Xlib's default then calls
// exit(1) on the thread that finds the connection lost.
[[nodiscard]] bool keeps_default_exit_handler(_XDisplay* display);

}  // namespace glimmerbox::screen::detail
