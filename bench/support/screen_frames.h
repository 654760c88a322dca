#pragma once
// Synthetic screens for the benchmarks that need frames to store, cut or encode: a light page
// with dark "text" bars that move with the frame's number, as a screen of text looks to the
// encoders and decoders.

#include <cstdint>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/engine/media/frame_image.h"

namespace glimmerbox::bench {

// The JPEG of screen `k` at width x height.
inline base::Result<std::vector<std::uint8_t>> screen_jpeg(int k, std::uint32_t width, std::uint32_t height) {
  engine::media::RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 245)};
  for (std::uint32_t row = 0; row < height / 24; ++row) {
    const std::uint32_t length =
        200 + static_cast<std::uint32_t>((row * 37 + static_cast<std::uint32_t>(k) * 13) % 1500);
    for (std::uint32_t y = row * 24 + 6; y < row * 24 + 18; ++y) {
      for (std::uint32_t x = 40; x < 40 + length && x < width; ++x) {
        if ((x / 9 + row + static_cast<std::uint32_t>(k)) % 5 == 0) continue;  // gaps between "words"
        std::uint8_t* p = &image.pixels[(std::size_t{y} * width + x) * 4];
        p[0] = p[1] = p[2] = 30;
      }
    }
  }
  return engine::media::encode_jpeg(image);
}

}  // namespace glimmerbox::bench
