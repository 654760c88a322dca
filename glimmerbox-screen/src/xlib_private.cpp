// Compiled outside the unity batches: Xlib's private header defines `min` and `max` as macros.
#include "xlib_private.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>

namespace glimmerbox::screen::detail {

bool keeps_default_exit_handler(_XDisplay* display) { return display->exit_handler == _XDefaultIOErrorExit; }

}  // namespace glimmerbox::screen::detail
