#pragma once
// An OCR engine that answers a screenshot it has just recognised with the answer it gave then.
// A screen that does not change still gets a frame every idle period, and with no accessibility
// text each of those frames ran a full recognition of the same pixels: most of what the engine
// spent at rest. Recognition is deterministic, so the remembered answer is the one a new run
// would give. Images are told apart by their size and a 64-bit hash of every pixel; only the
// last few are kept (one per monitor is what repeats). Thread-safe: recognitions run outside
// the lock, so two monitors still recognise at the same time.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/ocr.h"

namespace glimmerbox::engine::capture {

class RepeatOcrEngine final : public screen::OcrEngine {
 public:
  static constexpr std::size_t kRemembered = 4;

  explicit RepeatOcrEngine(std::shared_ptr<screen::OcrEngine> inner);

  [[nodiscard]] base::Result<screen::OcrOutput> recognise(const screen::RgbaImage& image) override;
  [[nodiscard]] std::string_view engine_name() const override { return inner_->engine_name(); }

 private:
  struct Remembered {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t hash = 0;
    screen::OcrOutput output;
  };

  std::shared_ptr<screen::OcrEngine> inner_;
  std::mutex mutex_;
  std::deque<Remembered> remembered_;  // newest first; guarded by mutex_
};

}  // namespace glimmerbox::engine::capture
