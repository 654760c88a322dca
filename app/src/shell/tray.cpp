#include "glimmerbox/app/tray.h"

#include "glimmerbox/base/log.h"

namespace glimmerbox::app {

base::Result<void> set_tray_icon_safe(Tray& tray, const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) {
    base::logger("brindlewood::commands")->warn("skipping tray icon: invalid dimensions {}x{}", image.width, image.height);
    return {};
  }
  return tray.set_icon(image);
}

}  // namespace glimmerbox::app
