#include "lazy_ocr_engine.h"

#include <utility>

namespace glimmerbox::engine::capture {

LazyOcrEngine::LazyOcrEngine(Loader load) : load_(std::move(load)) {}

base::Result<screen::OcrEngine*> LazyOcrEngine::engine() const {
  std::lock_guard lock(mutex_);
  if (engine_) return engine_.get();
  if (failure_) return base::fail(*failure_);
  auto loaded = load_();
  if (!loaded) {
    failure_ = loaded.error();
    return base::fail(loaded.error());
  }
  engine_ = std::move(*loaded);
  return engine_.get();
}

base::Result<screen::OcrOutput> LazyOcrEngine::recognise(const screen::RgbaImage& image) {
  // An empty image never reaches the recogniser: no reason to load it.
  if (image.empty()) return screen::OcrOutput{"", "[]", std::nullopt};
  auto engine = this->engine();
  if (!engine) return base::fail(engine.error());
  return (*engine)->recognise(image);
}

std::string_view LazyOcrEngine::engine_name() const {
  auto engine = this->engine();
  return engine ? (*engine)->engine_name() : std::string_view{};
}

}  // namespace glimmerbox::engine::capture
