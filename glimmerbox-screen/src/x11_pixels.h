#pragma once
// Conversion of an XImage in the server's pixel format to RGBA.

#include <X11/Xlib.h>

#include <cstdint>

#include "glimmerbox/screen/image.h"

namespace glimmerbox::screen::x11 {

// Any ZPixmap image; 32-bit images with 8-bit channel masks (every common true-colour visual)
// take a fast path, the rest go through XGetPixel. Alpha is always 255.
RgbaImage to_rgba(XImage& image);
// The same into `out`, reusing its pixel memory when it is large enough.
void to_rgba(XImage& image, RgbaImage& out);

// The image shrunk to width x height (each at least 1) by nearest-neighbour sampling while it
// is converted: pixel (x, y) is source pixel (x * image.width / width, y * image.height /
// height), the same pixels resize_nearest(to_rgba(image), width, height) keeps, at the cost of
// converting only those.
RgbaImage to_rgba_sampled(XImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace glimmerbox::screen::x11
