#include "x11_pixels.h"

#include "packed_pixels.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <bit>
#include <vector>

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

// `image` converted to width x height into `out`, sampling the nearest source pixel of each
// target pixel; `out`'s pixel memory is reused.
void convert(XImage& image, std::uint32_t width, std::uint32_t height, RgbaImage& out) {
  const auto src_width = static_cast<std::uint32_t>(std::max(image.width, 0));
  const auto src_height = static_cast<std::uint32_t>(std::max(image.height, 0));
  const int rs = byte_shift(image.red_mask), gs = byte_shift(image.green_mask), bs = byte_shift(image.blue_mask);
  const bool fast = image.bits_per_pixel == 32 && rs >= 0 && gs >= 0 && bs >= 0 &&
                    image.byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
  if (fast || src_width == 0 || src_height == 0) {
    const PackedFrame frame{reinterpret_cast<const std::uint8_t*>(image.data), src_width, src_height,
                            static_cast<std::size_t>(std::max(image.bytes_per_line, 0)), rs, gs, bs};
    convert_packed(fast ? frame : PackedFrame{}, width, height, out);
    return;
  }
  out.pixels.clear();
  out.width = width;
  out.height = height;
  const std::size_t row_bytes = static_cast<std::size_t>(out.width) * 4;
  out.pixels.reserve(row_bytes * out.height);
  std::vector<std::uint8_t> row(row_bytes);
  std::vector<std::uint32_t> source_x(out.width);
  for (std::uint32_t x = 0; x < out.width; ++x) {
    source_x[x] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * src_width / out.width);
  }
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const auto sy = static_cast<int>(static_cast<std::uint64_t>(y) * src_height / out.height);
    std::uint8_t* dst = row.data();
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const unsigned long p = XGetPixel(&image, static_cast<int>(source_x[x]), sy);
      dst[0] = channel(p, image.red_mask);
      dst[1] = channel(p, image.green_mask);
      dst[2] = channel(p, image.blue_mask);
      dst[3] = 255;
      dst += 4;
    }
    out.pixels.insert(out.pixels.end(), row.begin(), row.end());
  }
}

}  // namespace

void to_rgba(XImage& image, RgbaImage& out) {
  convert(image, static_cast<std::uint32_t>(std::max(image.width, 0)),
          static_cast<std::uint32_t>(std::max(image.height, 0)), out);
}

RgbaImage to_rgba(XImage& image) {
  RgbaImage out;
  to_rgba(image, out);
  return out;
}

RgbaImage to_rgba_sampled(XImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  convert(image, std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1), out);
  return out;
}

}  // namespace glimmerbox::screen::x11
