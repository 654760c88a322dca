// The OCR engine of the default capture platform: loaded by the first recognition, once.

#include "../src/capture/lazy_ocr_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace glimmerbox::engine::capture {
namespace {

// Answers with the image's width as text; counts the recognitions.
class CountingEngine final : public screen::OcrEngine {
 public:
  base::Result<screen::OcrOutput> recognise(const screen::RgbaImage& image) override {
    ++calls;
    return screen::OcrOutput{std::to_string(image.width), "[]", 1.0};
  }
  std::string_view engine_name() const override { return "Counting"; }
  std::atomic<int> calls{0};
};

screen::RgbaImage image_of_width(std::uint32_t width) { return screen::RgbaImage(width, 1); }

TEST(LazyOcrEngine, LoadsOnceOnFirstUseEvenUnderConcurrentCallers) {
  std::atomic<int> loads{0};
  auto real = std::make_shared<CountingEngine>();
  LazyOcrEngine engine([&loads, real]() -> base::Result<std::shared_ptr<screen::OcrEngine>> {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow load invites races
    return std::shared_ptr<screen::OcrEngine>(real);
  });
  // An empty image is answered without the recogniser.
  auto empty = engine.recognise(screen::RgbaImage{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(loads.load(), 0);

  std::vector<std::thread> callers;
  std::atomic<int> correct{0};
  for (std::uint32_t i = 1; i <= 8; ++i) {
    callers.emplace_back([&engine, &correct, i] {
      auto out = engine.recognise(image_of_width(i));
      if (out && out->text == std::to_string(i)) ++correct;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(correct.load(), 8);
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(real->calls.load(), 8);
  EXPECT_EQ(engine.engine_name(), "Counting");
}

TEST(LazyOcrEngine, AFailedLoadIsReportedToEveryCallerWithoutLoadingAgain) {
  int loads = 0;
  LazyOcrEngine engine([&loads]() -> base::Result<std::shared_ptr<screen::OcrEngine>> {
    ++loads;
    return base::fail(base::ErrorCode::kNotFound, "failed to load tesseract language data 'eng'");
  });
  for (int i = 0; i < 3; ++i) {
    auto out = engine.recognise(image_of_width(4));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, base::ErrorCode::kNotFound);
    EXPECT_EQ(out.error().message, "failed to load tesseract language data 'eng'");
  }
  EXPECT_EQ(engine.engine_name(), "");
  EXPECT_EQ(loads, 1);
}

}  // namespace
}  // namespace glimmerbox::engine::capture
