#include "png_encode.h"

#include <png.h>

#include <cstring>

namespace glimmerbox::screen {

base::Result<void> write_png(const RgbaImage& image, const std::filesystem::path& path) {
  if (image.empty()) return base::fail(base::ErrorCode::kInvalidInput, "cannot encode an empty image");
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), static_cast<png_int_32>(image.width * 4),
                              nullptr) == 0) {
    std::string message = png.message;
    png_image_free(&png);
    return base::fail(base::ErrorCode::kIo, "failed to write " + path.string() + ": " + message);
  }
  return {};
}

}  // namespace glimmerbox::screen
