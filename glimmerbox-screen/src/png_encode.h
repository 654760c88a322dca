#pragma once
// PNG encoding of an RGBA image, for handing screenshots to programs that read files.

#include <filesystem>

#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/image.h"

namespace glimmerbox::screen {

// Writes `image` as an 8-bit RGBA PNG to `path`, replacing it. kInvalidInput for an empty
// image, kIo when writing fails.
[[nodiscard]] base::Result<void> write_png(const RgbaImage& image, const std::filesystem::path& path);

}  // namespace glimmerbox::screen
