// Frame images with regions blurred: what is blurred, what is left alone, and the formats
// going in and coming out.

#include "glimmerbox/engine/media/frame_image.h"

#include <png.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace glimmerbox::engine::media {
namespace {

// Vertical black and white stripes two pixels wide, opaque unless `alpha` says otherwise.
RgbaImage stripes(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 4;
      const std::uint8_t v = (x / 2) % 2 ? 255 : 0;
      p[0] = p[1] = p[2] = v;
      p[3] = alpha;
    }
  }
  return image;
}

std::vector<std::uint8_t> to_png(const RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::uint8_t red_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4];
}

TEST(EncodeImageJpeg, WithoutRegionsTheInputComesBackUntouched) {
  const std::vector<std::uint8_t> not_an_image{'h', 'e', 'l', 'l', 'o'};
  auto out = encode_image_jpeg(not_an_image, {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, not_an_image);
  const auto png = to_png(stripes(8, 8));
  EXPECT_EQ(*encode_image_jpeg(png, {}), png);
}

TEST(EncodeImageJpeg, UndecodableInputWithRegionsIsAnError) {
  const std::vector<std::uint8_t> junk(100, 7);
  const BlurRegion region{0, 0, 4, 4};
  auto out = encode_image_jpeg(junk, std::span(&region, 1));
  ASSERT_FALSE(out.has_value());
  EXPECT_FALSE(out.error().message.empty());
}

TEST(BlurRegion, ChangesOnlyTheRegionAndSmoothsIt) {
  RgbaImage image = stripes(128, 16);
  const RgbaImage before = image;
  blur_region(image, BlurRegion{20, 4, 80, 8});
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 128; ++x) {
      const bool inside = x >= 20 && x < 100 && y >= 4 && y < 12;
      if (!inside) {
        ASSERT_EQ(red_at(image, x, y), red_at(before, x, y)) << x << "," << y;
        continue;
      }
      // No stripe survives; away from the region's edges (whose pixels repeat beyond them)
      // stripes of period 4 under a sigma of 10 average out to mid grey.
      EXPECT_GT(red_at(image, x, y), 0) << x << "," << y;
      EXPECT_LT(red_at(image, x, y), 255) << x << "," << y;
      if (x >= 45 && x < 75) {
        EXPECT_NEAR(red_at(image, x, y), 127, 12) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(image.pixels[(5 * 128 + 30) * 4 + 3], 255);  // alpha is blurred too: still opaque
}

// Regions are clipped to the image, those starting beyond it skipped; the output is the JPEG
// of exactly that blur, whatever the input format, with transparency dropped.
TEST(EncodeImageJpeg, ClipsAndSkipsRegionsAndReturnsAJpeg) {
  const RgbaImage source = stripes(64, 32, 128);
  const auto png = to_png(source);
  struct Case {
    const char* name;
    BlurRegion region;
    std::optional<BlurRegion> effective;
  };
  const Case cases[] = {
      {"starts at the right edge", {64, 0, 10, 10}, std::nullopt},
      {"starts below the image", {0, 32, 10, 10}, std::nullopt},
      {"zero width", {5, 5, 0, 10}, std::nullopt},
      {"runs past the right edge", {54, 2, 100, 10}, BlurRegion{54, 2, 10, 10}},
      {"inside", {8, 8, 16, 16}, BlurRegion{8, 8, 16, 16}},
  };
  for (const auto& c : cases) {
    auto out = encode_image_jpeg(png, std::span(&c.region, 1));
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message;
    ASSERT_GE(out->size(), 2u);
    EXPECT_EQ((*out)[0], 0xFF);
    EXPECT_EQ((*out)[1], 0xD8);
    RgbaImage expected = *decode_image(png);
    if (c.effective) blur_region(expected, *c.effective);
    EXPECT_EQ(*out, *encode_jpeg(expected)) << c.name;
    auto decoded = decode_image(*out);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 64u);
    EXPECT_EQ(decoded->pixels[3], 255) << "JPEG has no transparency";
  }
}

TEST(EncodeJpeg, RefusesImagesJpegCannotHold) {
  EXPECT_FALSE(encode_jpeg(RgbaImage{0, 10, {}}).has_value());
  EXPECT_FALSE(encode_jpeg(RgbaImage{65536, 1, std::vector<std::uint8_t>(65536 * 4)}).has_value());
}

}  // namespace
}  // namespace glimmerbox::engine::media
