#include "glimmerbox/screen/screen_source.h"

#include "glimmerbox/screen/frame_comparer.h"

namespace glimmerbox::screen {

base::Result<void> ScreenSource::capture_into(const PlatformMonitor& monitor, RgbaImage& out) {
  auto image = capture(monitor);
  if (!image) return base::fail(image.error());
  out = std::move(*image);
  return {};
}

base::Result<RgbaImage> ScreenSource::capture_sampled(const PlatformMonitor& monitor, std::uint32_t width,
                                                      std::uint32_t height) {
  auto full = capture(monitor);
  if (!full) return base::fail(full.error());
  return resize_nearest(*full, width, height);
}

}  // namespace glimmerbox::screen
