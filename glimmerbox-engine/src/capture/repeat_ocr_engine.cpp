#include "repeat_ocr_engine.h"

#include <algorithm>
#include <utility>

#include "glimmerbox/screen/image.h"

namespace glimmerbox::engine::capture {

RepeatOcrEngine::RepeatOcrEngine(std::shared_ptr<screen::OcrEngine> inner) : inner_(std::move(inner)) {}

base::Result<screen::OcrOutput> RepeatOcrEngine::recognise(const screen::RgbaImage& image) {
  if (image.empty()) return inner_->recognise(image);
  const std::uint64_t hash = screen::pixel_hash(image);
  const auto same = [&](const Remembered& r) {
    return r.width == image.width && r.height == image.height && r.hash == hash;
  };
  {
    std::lock_guard lock(mutex_);
    if (auto it = std::find_if(remembered_.begin(), remembered_.end(), same); it != remembered_.end()) {
      Remembered hit = std::move(*it);
      remembered_.erase(it);
      remembered_.push_front(std::move(hit));
      return remembered_.front().output;
    }
  }
  auto output = inner_->recognise(image);
  // Failures are not remembered: the next frame tries again.
  if (!output) return output;
  std::lock_guard lock(mutex_);
  if (std::none_of(remembered_.begin(), remembered_.end(), same)) {
    remembered_.push_front(Remembered{image.width, image.height, hash, *output});
    if (remembered_.size() > kRemembered) remembered_.pop_back();
  }
  return output;
}

}  // namespace glimmerbox::engine::capture
