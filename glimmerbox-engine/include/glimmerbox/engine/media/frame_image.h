#pragma once
// Frame images with rectangles blurred (personal data hidden) and re-encoded as JPEG, for the
// frame-image endpoint. Pure functions; any thread. They do real image work: run them where
// blocking is allowed.

#include <cstdint>
#include <span>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::engine::media {

// A rectangle of an image in pixels, origin top-left: the geometry of a personal-data word
// region (its label does not matter here).
struct BlurRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An 8-bit RGBA image, rows top to bottom, 4 bytes per pixel, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Decodes a JPEG, PNG or WebP image (recognised from its content) to RGBA. kInvalidInput with
// the decoder's message otherwise.
[[nodiscard]] base::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes);

// Separable Gaussian blur of standard deviation 10 (radius 20, 41 taps weighted exp(-d²/200)
// and normalised) over all four channels of `region`, which must lie inside `image`: rows
// first, then columns, the region's edge pixels repeated beyond it, each pass clamped to
// 0..255 and truncated. Only the region changes.
void blur_region(RgbaImage& image, const BlurRegion& region);

// Baseline JPEG of quality 85 (4:2:0) of the image's colour; alpha is dropped. Fails with the
// encoder's message (e.g. for a width or height of 0 or above 65535).
[[nodiscard]] base::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image);

// With no regions: a copy of `image`, whatever it holds. Otherwise decodes it, blurs each
// region in order (a region starting at or beyond the right or bottom edge is skipped, the
// rest is clipped to the image; overlaps are blurred once per region) and returns the JPEG.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> encode_image_jpeg(std::span<const std::uint8_t> image,
                                                                        std::span<const BlurRegion> regions);

}  // namespace glimmerbox::engine::media
