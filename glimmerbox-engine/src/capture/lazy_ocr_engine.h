#pragma once
// An OCR engine that loads its recogniser on the first recognition instead of at the engine's
// start. Loading the language data takes over a second and tens of megabytes; a start that
// waits for it answers late, and a screen whose text comes from the accessibility tree may
// never need it. Thread-safe: the first callers wait for one load, later ones use its result.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/ocr.h"

namespace glimmerbox::engine::capture {

class LazyOcrEngine final : public screen::OcrEngine {
 public:
  using Loader = std::function<base::Result<std::shared_ptr<screen::OcrEngine>>()>;

  explicit LazyOcrEngine(Loader load);

  [[nodiscard]] base::Result<screen::OcrOutput> recognise(const screen::RgbaImage& image) override;
  // The loaded engine's name (loading it when needed); empty when it cannot be loaded.
  [[nodiscard]] std::string_view engine_name() const override;

 private:
  // The engine, loaded once; a failed load is kept and reported to every later caller, so a
  // missing language file is not read again for each frame.
  base::Result<screen::OcrEngine*> engine() const;

  Loader load_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<screen::OcrEngine> engine_;  // guarded by mutex_
  mutable std::optional<base::Error> failure_;         // guarded by mutex_
};

}  // namespace glimmerbox::engine::capture
