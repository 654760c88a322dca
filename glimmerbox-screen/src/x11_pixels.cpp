#include "x11_pixels.h"

#include <X11/Xutil.h>

#include <bit>

namespace glimmerbox::screen::x11 {
namespace {

// Shift that brings an 8-bit wide mask down to bits 0..7, or -1 when it is not 8 bits wide.
int byte_shift(unsigned long mask) {
  if (mask == 0) return -1;
  const int shift = std::countr_zero(mask);
  return (mask >> shift) == 0xFF ? shift : -1;
}

// The channel's 8-bit value from a pixel with any mask width.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

RgbaImage to_rgba(XImage& image) {
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const int rs = byte_shift(image.red_mask), gs = byte_shift(image.green_mask), bs = byte_shift(image.blue_mask);
  const bool fast = image.bits_per_pixel == 32 && rs >= 0 && gs >= 0 && bs >= 0 &&
                    image.byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < image.height; ++y) {
    if (fast) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(image.data + static_cast<std::size_t>(y) * image.bytes_per_line);
      for (int x = 0; x < image.width; ++x) {
        const std::uint32_t p = row[x];
        *dst++ = static_cast<std::uint8_t>(p >> rs);
        *dst++ = static_cast<std::uint8_t>(p >> gs);
        *dst++ = static_cast<std::uint8_t>(p >> bs);
        *dst++ = 255;
      }
    } else {
      for (int x = 0; x < image.width; ++x) {
        const unsigned long p = XGetPixel(&image, x, y);
        *dst++ = channel(p, image.red_mask);
        *dst++ = channel(p, image.green_mask);
        *dst++ = channel(p, image.blue_mask);
        *dst++ = 255;
      }
    }
  }
  return out;
}

}  // namespace glimmerbox::screen::x11
