#include "glimmerbox/engine/media/frame_image.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

namespace glimmerbox::engine::media {

using base::ErrorCode;
using base::fail;

namespace {

constexpr int kBlurRadius = 20;
constexpr double kBlurSigma = 10.0;
constexpr int kJpegQuality = 85;

using TjHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

bool is_jpeg(std::span<const std::uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }
bool is_png(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return b.size() >= kSignature.size() && std::equal(kSignature.begin(), kSignature.end(), b.begin());
}
bool is_webp(std::span<const std::uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

base::Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
  TjHandle tj(tjInitDecompress(), &tjDestroy);
  if (!tj) return fail(ErrorCode::kInternal, tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return fail(ErrorCode::kInvalidInput, tjGetErrorStr2(tj.get()));
  }
  RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  image.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), image.pixels.data(), width, 0,
                    height, TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL) {
    return fail(ErrorCode::kInvalidInput, tjGetErrorStr2(tj.get()));
  }
  return image;
}

base::Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    std::string message = png.message;
    png_image_free(&png);
    return fail(ErrorCode::kInvalidInput, message);
  }
  png.format = PNG_FORMAT_RGBA;
  RgbaImage image{png.width, png.height, {}};
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
    std::string message = png.message;
    png_image_free(&png);
    return fail(ErrorCode::kInvalidInput, message);
  }
  return image;
}

base::Result<RgbaImage> decode_webp(std::span<const std::uint8_t> bytes) {
  int width = 0, height = 0;
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> data(WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height),
                                                          &WebPFree);
  if (!data) return fail(ErrorCode::kInvalidInput, "invalid WebP image");
  RgbaImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  image.pixels.assign(data.get(), data.get() + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  return image;
}

std::array<double, 2 * kBlurRadius + 1> blur_kernel() {
  std::array<double, 2 * kBlurRadius + 1> kernel{};
  double sum = 0;
  for (int d = -kBlurRadius; d <= kBlurRadius; ++d) {
    const double w = std::exp(-(d * d) / (2.0 * kBlurSigma * kBlurSigma));
    kernel[static_cast<std::size_t>(d + kBlurRadius)] = w;
    sum += w;
  }
  for (double& w : kernel) w /= sum;
  return kernel;
}

std::uint8_t clamp_truncate(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

}  // namespace

base::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
  if (is_jpeg(bytes)) return decode_jpeg(bytes);
  if (is_png(bytes)) return decode_png(bytes);
  if (is_webp(bytes)) return decode_webp(bytes);
  return fail(ErrorCode::kInvalidInput, "the image format could not be determined");
}

void blur_region(RgbaImage& image, const BlurRegion& region) {
  static const auto kernel = blur_kernel();
  const std::size_t w = region.width, h = region.height;
  if (w == 0 || h == 0) return;
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  auto at = [&](std::size_t x, std::size_t y) {
    return image.pixels.data() + (region.y + y) * stride + (region.x + x) * 4;
  };
  std::vector<std::uint8_t> copy(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) std::memcpy(copy.data() + y * w * 4, at(0, y), w * 4);
  std::vector<std::uint8_t> pass(w * h * 4);
  // Rows: the tap at x + d reads the copy's edge pixel beyond either end.
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::array<double, 4> acc{};
      for (int d = -kBlurRadius; d <= kBlurRadius; ++d) {
        const auto sx = static_cast<std::size_t>(std::clamp<long>(static_cast<long>(x) + d, 0, static_cast<long>(w) - 1));
        const std::uint8_t* p = copy.data() + (y * w + sx) * 4;
        const double k = kernel[static_cast<std::size_t>(d + kBlurRadius)];
        for (int c = 0; c < 4; ++c) acc[c] += k * p[c];
      }
      for (int c = 0; c < 4; ++c) pass[(y * w + x) * 4 + c] = clamp_truncate(acc[c]);
    }
  }
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::array<double, 4> acc{};
      for (int d = -kBlurRadius; d <= kBlurRadius; ++d) {
        const auto sy = static_cast<std::size_t>(std::clamp<long>(static_cast<long>(y) + d, 0, static_cast<long>(h) - 1));
        const std::uint8_t* p = pass.data() + (sy * w + x) * 4;
        const double k = kernel[static_cast<std::size_t>(d + kBlurRadius)];
        for (int c = 0; c < 4; ++c) acc[c] += k * p[c];
      }
      std::uint8_t* out = at(x, y);
      for (int c = 0; c < 4; ++c) out[c] = clamp_truncate(acc[c]);
    }
  }
}

base::Result<std::vector<std::uint8_t>> encode_jpeg(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
    return fail(ErrorCode::kInvalidInput,
                "Invalid image size: " + std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  TjHandle tj(tjInitCompress(), &tjDestroy);
  if (!tj) return fail(ErrorCode::kInternal, tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // RGBX: the fourth byte of each pixel is ignored, which drops the alpha channel.
  if (tjCompress2(tj.get(), image.pixels.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                  TJPF_RGBX, &out, &size, TJSAMP_420, kJpegQuality, 0) != 0) {
    std::string message = tjGetErrorStr2(tj.get());
    tjFree(out);
    return fail(ErrorCode::kInternal, message);
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

base::Result<std::vector<std::uint8_t>> encode_image_jpeg(std::span<const std::uint8_t> image,
                                                          std::span<const BlurRegion> regions) {
  if (regions.empty()) return std::vector<std::uint8_t>(image.begin(), image.end());
  auto decoded = decode_image(image);
  if (!decoded) return fail(decoded.error());
  for (const BlurRegion& region : regions) {
    if (region.x >= decoded->width || region.y >= decoded->height) continue;
    BlurRegion clipped = region;
    clipped.width = std::min(region.width, decoded->width - region.x);
    clipped.height = std::min(region.height, decoded->height - region.y);
    if (clipped.width == 0 || clipped.height == 0) continue;
    blur_region(*decoded, clipped);
  }
  return encode_jpeg(*decoded);
}

}  // namespace glimmerbox::engine::media
