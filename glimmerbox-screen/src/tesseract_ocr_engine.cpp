// The built-in OCR engine on libtesseract.
//
// The image goes to Tesseract as it is (RGBA, no encoding round trip) and the words come back
// with pixel boxes whose origin is the image's top-left corner; they are written as fractions
// of the image size in 32-bit floats.

#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "glimmerbox/screen/ocr.h"

#include "glimmerbox/base/json.h"

namespace glimmerbox::screen {
namespace {

// Tesseract parallelises inside one recognition with OpenMP, whose idle threads spin. Next to
// the capture loops, the server and other recognitions that spinning costs far more than it
// gains (measured: 60 s instead of 3 s for one screen on a busy 8-core machine), and parallel
// recognitions of several monitors already use the cores. So each recognising thread makes its
// parallel regions inactive (max active levels 0), which also overrides Tesseract's explicit
// num_threads clauses, as a thread count would not. The setting belongs to the calling thread's
// data environment only; other OpenMP users in the process keep theirs. The call is looked up
// at run time: it exists only when the installed libtesseract was built with OpenMP.
void limit_openmp_to_this_thread() {
  using SetLevels = void (*)(int);
  static const auto set_levels = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set_levels != nullptr) set_levels(0);
}

std::string language_argument(const std::vector<core::Language>& languages) {
  if (languages.empty()) return "eng";
  return core::tesseract_language_argument(languages);
}

class TesseractOcrEngine final : public OcrEngine {
 public:
  TesseractOcrEngine(std::string datapath, std::string languages)
      : datapath_(std::move(datapath)), languages_(std::move(languages)) {}

  // Loads one recogniser; used at creation to check the data, then kept in the pool.
  base::Result<std::unique_ptr<tesseract::TessBaseAPI>> load() const {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    if (api->Init(datapath_.c_str(), languages_.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      return base::fail(base::ErrorCode::kNotFound,
                        "failed to load tesseract language data '" + languages_ + "' from " + datapath_);
    }
    api->SetPageSegMode(tesseract::PSM_AUTO);
    return api;
  }

  void give_back(std::unique_ptr<tesseract::TessBaseAPI> api) {
    api->Clear();
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(api));
  }

  base::Result<OcrOutput> recognise(const RgbaImage& image) override {
    if (image.empty()) return OcrOutput{"", "[]", std::nullopt};
    std::unique_ptr<tesseract::TessBaseAPI> api;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        api = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!api) {
      auto loaded = load();
      if (!loaded) return base::fail(loaded.error());
      api = std::move(*loaded);
    }
    auto result = run(*api, image);
    give_back(std::move(api));
    return result;
  }

  std::string_view engine_name() const override { return "Tesseract"; }

 private:
  static base::Result<OcrOutput> run(tesseract::TessBaseAPI& api, const RgbaImage& image) {
    limit_openmp_to_this_thread();
    api.SetImage(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 4,
                 static_cast<int>(image.width) * 4);
    // Screens are about 96 dots per inch; without a figure Tesseract guesses and warns.
    api.SetSourceResolution(96);
    if (api.Recognize(nullptr) != 0) return base::fail(base::ErrorCode::kInternal, "tesseract recognition failed");
    const float w = static_cast<float>(image.width);
    const float h = static_cast<float>(image.height);
    OcrOutput out;
    out.confidence = 1.0;
    nlohmann::json words = nlohmann::json::array();  // std::map members: keys in byte order
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!text || text[0] == '\0') continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
        if (!out.text.empty()) out.text.push_back(' ');
        out.text += text.get();
        words.push_back({{"conf", "1.0"},
                         {"height", shortest_decimal(static_cast<float>(bottom - top) / h)},
                         {"left", shortest_decimal(static_cast<float>(left) / w)},
                         {"text", text.get()},
                         {"top", shortest_decimal(static_cast<float>(top) / h)},
                         {"width", shortest_decimal(static_cast<float>(right - left) / w)}});
      } while (it->Next(tesseract::RIL_WORD));
    }
    if (out.text.empty()) {
      std::unique_ptr<char[]> whole(api.GetUTF8Text());
      if (whole) out.text = whole.get();
    }
    try {
      out.text_json = words.dump();
    } catch (const nlohmann::json::exception&) {
      out.text_json = "[]";  // a word that is not valid UTF-8
    }
    return out;
  }

  const std::string datapath_;
  const std::string languages_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<tesseract::TessBaseAPI>> idle_;  // guarded by mutex_
};

}  // namespace

base::Result<std::shared_ptr<OcrEngine>> make_tesseract_ocr_engine(TesseractEngineOptions options) {
  auto dir = options.tessdata_dir ? options.tessdata_dir : find_tessdata_dir();
  if (!dir) return base::fail(base::ErrorCode::kNotFound, "no tesseract language data folder found");
  const std::string languages = language_argument(options.languages);
  if (languages.empty()) {
    return base::fail(base::ErrorCode::kInvalidInput, "none of the selected languages has tesseract data");
  }
  auto engine = std::make_shared<TesseractOcrEngine>(dir->string(), languages);
  auto first = engine->load();
  if (!first) return base::fail(first.error());
  engine->give_back(std::move(*first));
  return std::shared_ptr<OcrEngine>(engine);
}

}  // namespace glimmerbox::screen
