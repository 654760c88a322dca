#include "glimmerbox/screen/frame_comparer.h"

#include <gtest/gtest.h>

#include <string_view>

namespace glimmerbox::screen {
namespace {

// A 2-colour image: the left `black_columns` columns black, the rest white.
RgbaImage split_image(std::uint32_t w, std::uint32_t h, std::uint32_t black_columns) {
  RgbaImage image(w, h, 255, 255, 255);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < black_columns; ++x) {
      auto* p = image.at(x, y);
      p[0] = p[1] = p[2] = 0;
    }
  }
  return image;
}

TEST(FrameComparer, FirstCallIsCompleteChangeAndSameFrameHitsTheHash) {
  FrameComparer comparer;
  const RgbaImage frame = split_image(64, 32, 10);
  EXPECT_EQ(comparer.compare(frame), 1.0);
  EXPECT_EQ(comparer.comparisons(), 1u);
  EXPECT_EQ(comparer.hash_hits(), 0u);
  EXPECT_EQ(comparer.compare(frame), 0.0);
  EXPECT_EQ(comparer.comparisons(), 2u);
  EXPECT_EQ(comparer.hash_hits(), 1u);
}

TEST(FrameComparer, OnlyTheGreyHistogramCounts) {
  FrameComparer comparer;
  // Same amount of black, once on the left and once on the right: different hashes, same histogram.
  RgbaImage left = split_image(64, 32, 32);
  RgbaImage right(64, 32, 0, 0, 0);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 32; ++x) {
      auto* p = right.at(x, y);
      p[0] = p[1] = p[2] = 255;
    }
  comparer.compare(left);
  EXPECT_DOUBLE_EQ(comparer.compare(right), 0.0);
  EXPECT_EQ(comparer.hash_hits(), 0u);
  // All black against all white shares no grey level: the largest distance.
  FrameComparer extremes;
  extremes.compare(RgbaImage(16, 16, 0, 0, 0));
  EXPECT_DOUBLE_EQ(extremes.compare(RgbaImage(16, 16, 255, 255, 255)), 1.0);
  // A quarter of the pixels changed lies in between.
  FrameComparer partial;
  partial.compare(RgbaImage(64, 32, 255, 255, 255));
  const double score = partial.compare(split_image(64, 32, 16));
  EXPECT_GT(score, 0.3);
  EXPECT_LT(score, 0.9);
}

TEST(FrameComparer, ComparesAcrossASizeChangeAndTinyFrames) {
  FrameComparer comparer;
  comparer.compare(RgbaImage(1920, 1080, 10, 10, 10));
  // A new resolution, same content: resized to the old copy's size, no change.
  EXPECT_DOUBLE_EQ(comparer.compare(RgbaImage(1280, 720, 10, 10, 10)), 0.0);
  EXPECT_EQ(resize_nearest(RgbaImage(3, 3), 3 / 4, 3 / 4).width, 1u);
  FrameComparer tiny;
  EXPECT_EQ(tiny.compare(RgbaImage(3, 3, 1, 2, 3)), 1.0);
  EXPECT_EQ(tiny.compare(RgbaImage(3, 3, 1, 2, 3)), 0.0);
}

TEST(FrameComparer, NearestNeighbourKeepsExactPixels) {
  RgbaImage image(4, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) image.at(x, y)[0] = static_cast<std::uint8_t>(y * 4 + x);
  const RgbaImage small = resize_nearest(image, 2, 2);
  EXPECT_EQ(small.at(0, 0)[0], 0);
  EXPECT_EQ(small.at(1, 0)[0], 2);
  EXPECT_EQ(small.at(0, 1)[0], 8);
  EXPECT_EQ(small.at(1, 1)[0], 10);
}

}  // namespace
}  // namespace glimmerbox::screen
