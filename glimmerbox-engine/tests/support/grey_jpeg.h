#pragma once
// A small picture file for tests that add frames from image files: a 64x48 JPEG of one grey
// level, written with the engine's own encoder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "glimmerbox/engine/media/frame_image.h"

namespace glimmerbox::test {

inline void write_grey_jpeg(const std::filesystem::path& path, std::uint8_t level) {
  engine::media::RgbaImage image{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, level)};
  auto jpeg = engine::media::encode_jpeg(image);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
}

}  // namespace glimmerbox::test
