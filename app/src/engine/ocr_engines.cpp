// The OCR engines of perform_ocr_on_image: libtesseract in this process (kept once loaded) and
// the tesseract program.

#include <mutex>

#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/screen/image.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/screen/tesseract_cli.h"

namespace glimmerbox::app {
namespace {

screen::RgbaImage to_screen_image(const RgbaImage& image) {
  screen::RgbaImage out;
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  out.pixels = image.pixels;
  return out;
}

}  // namespace

OcrServices system_ocr_engines() {
  OcrServices services;
  services.tesseract = [](const RgbaImage& image, const std::vector<core::Language>& languages) {
    return screen::perform_ocr_tesseract(to_screen_image(image), languages).text;
  };
  // Loading the recogniser costs far more than a small picture: one engine, kept as long as the
  // services are. Not in a static: the recogniser's dictionaries sit in the library's own
  // process-wide cache, which must outlive every engine, or each exit reports them as leaked.
  struct Loaded {
    std::mutex mutex;
    std::shared_ptr<screen::OcrEngine> engine;
  };
  services.native = [loaded = std::make_shared<Loaded>()](const RgbaImage& image) -> base::Result<std::string> {
    std::shared_ptr<screen::OcrEngine> use;
    {
      std::lock_guard lock(loaded->mutex);
      if (!loaded->engine) {
        auto made = screen::make_tesseract_ocr_engine();
        if (!made) return std::unexpected(made.error());
        loaded->engine = *made;
      }
      use = loaded->engine;
    }
    auto output = use->recognise(to_screen_image(image));
    if (!output) return std::unexpected(output.error());
    return output->text;
  };
  return services;
}

}  // namespace glimmerbox::app
