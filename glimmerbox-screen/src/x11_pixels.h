#pragma once
// Conversion of an XImage in the server's pixel format to RGBA.

#include <X11/Xlib.h>

#include "glimmerbox/screen/image.h"

namespace glimmerbox::screen::x11 {

// Any ZPixmap image; 32-bit images with 8-bit channel masks (every common true-colour visual)
// take a fast path, the rest go through XGetPixel. Alpha is always 255.
RgbaImage to_rgba(XImage& image);

}  // namespace glimmerbox::screen::x11
