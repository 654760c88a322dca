// The OCR engine of the default capture platform: loaded by the first recognition, once, and
// not run again on a screenshot it has just recognised.

#include "../src/capture/lazy_ocr_engine.h"
#include "../src/capture/repeat_ocr_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace glimmerbox::engine::capture {
namespace {

// Answers with the image's width as text (and its first pixel's red value after a space when
// that is not 0); counts the recognitions; fails the first `failures` of them.
class CountingEngine final : public screen::OcrEngine {
 public:
  base::Result<screen::OcrOutput> recognise(const screen::RgbaImage& image) override {
    if (++calls <= failures) return base::fail(base::ErrorCode::kInternal, "recognition failed");
    std::string text = std::to_string(image.width);
    if (!image.pixels.empty() && image.pixels[0] != 0) text += " " + std::to_string(image.pixels[0]);
    return screen::OcrOutput{std::move(text), "[]", 1.0};
  }
  std::string_view engine_name() const override { return "Counting"; }
  std::atomic<int> calls{0};
  int failures = 0;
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

screen::RgbaImage screen_of(std::uint8_t red, std::uint32_t changed_x = 0, std::uint8_t changed_blue = 0) {
  screen::RgbaImage image(64, 32, red);
  image.at(changed_x, 31)[2] = changed_blue;
  return image;
}

TEST(RepeatOcrEngine, ASameScreenshotIsAnsweredWithoutRecognisingAgain) {
  auto inner = std::make_shared<CountingEngine>();
  RepeatOcrEngine engine(inner);
  struct Step {
    screen::RgbaImage image;
    std::string text;
    int calls_after;
  };
  const Step steps[] = {
      {screen_of(7), "64 7", 1},
      {screen_of(7), "64 7", 1},          // same pixels: remembered
      {screen_of(7, 63, 1), "64 7", 2},   // one pixel differs at the very end: recognised
      {screen_of(9), "64 9", 3},
      {screen_of(7), "64 7", 3},          // both monitors' screens stay remembered
      {screen_of(7, 63, 1), "64 7", 3},
      {screen::RgbaImage(32, 64, 7), "32 7", 4},  // same pixels, other shape
  };
  for (const Step& step : steps) {
    auto out = engine.recognise(step.image);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->text, step.text);
    EXPECT_EQ(inner->calls.load(), step.calls_after) << step.text;
  }
  EXPECT_EQ(engine.engine_name(), "Counting");
}

TEST(RepeatOcrEngine, FailuresAreNotRememberedAndOldScreensAreForgotten) {
  auto inner = std::make_shared<CountingEngine>();
  inner->failures = 1;
  RepeatOcrEngine engine(inner);
  EXPECT_FALSE(engine.recognise(screen_of(1)).has_value());
  auto retried = engine.recognise(screen_of(1));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->text, "64 1");
  EXPECT_EQ(inner->calls.load(), 2);

  // Screens 2..5 push screen 1 out; screen 5 is still remembered.
  for (std::uint8_t red = 2; red <= RepeatOcrEngine::kRemembered + 1; ++red) ASSERT_TRUE(engine.recognise(screen_of(red)));
  const int before = inner->calls.load();
  ASSERT_TRUE(engine.recognise(screen_of(RepeatOcrEngine::kRemembered + 1)));
  EXPECT_EQ(inner->calls.load(), before);
  ASSERT_TRUE(engine.recognise(screen_of(1)));
  EXPECT_EQ(inner->calls.load(), before + 1);
}

}  // namespace
}  // namespace glimmerbox::engine::capture
