// OCR of a real screenshot: text rendered by ImageMagick onto a private Xvfb's root window,
// captured through X11 and read by libtesseract (and by the tesseract program when installed).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/screen/monitors.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/screen/pii_regions.h"
#include "glimmerbox/screen/tesseract_cli.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::screen {
namespace {

class OcrOnScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "convert", "display");
    auto xvfb = test::XvfbDisplay::start({1280, 720, {}});
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    const std::string image = (dir_.path() / "text.png").string();
    // Two lines far apart: one near the top-left, one near the bottom, so a flipped vertical
    // origin would show.
    ASSERT_TRUE(xvfb_->run({"convert", "-size", "1280x720", "xc:white", "-fill", "black", "-font", "DejaVu-Sans",
                            "-pointsize", "40", "-draw", "text 100,120 'Glimmer quarterly report'", "-draw",
                            "text 640,640 'mail jane.roe@example.org'", image}));
    ASSERT_TRUE(xvfb_->set_root_image(image));
    auto source = make_x11_screen_source(xvfb_->display());
    ASSERT_TRUE(source) << source.error().message;
    auto monitors = runtime_.block_on(list_monitors(*source));
    ASSERT_EQ(monitors.size(), 1u);
    auto shot = runtime_.block_on(capture_monitor_image(*source, monitors[0]));
    ASSERT_TRUE(shot) << shot.error().message;
    screenshot_ = std::move(shot->image);
  }

  static const nlohmann::json* find_word(const nlohmann::json& words, std::string_view text) {
    for (const auto& w : words) {
      if (w["text"] == text) return &w;
    }
    return nullptr;
  }

  test::TempDir dir_{"gb-ocr"};
  std::unique_ptr<test::XvfbDisplay> xvfb_;
  base::Runtime runtime_;
  RgbaImage screenshot_;
};

TEST_F(OcrOnScreenTest, LibtesseractFindsTheWordsWithTopLeftBoxes) {
  auto engine = make_tesseract_ocr_engine();
  ASSERT_TRUE(engine) << engine.error().message;
  auto out = (*engine)->recognise(screenshot_);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_NE(out->text.find("Glimmer quarterly report"), std::string::npos) << out->text;
  EXPECT_EQ(out->confidence, 1.0);
  const auto words = nlohmann::json::parse(out->text_json);
  const auto* glimmer = find_word(words, "Glimmer");
  ASSERT_NE(glimmer, nullptr) << out->text_json;
  // Keys in byte order, all strings.
  std::vector<std::string> keys;
  for (auto it = glimmer->begin(); it != glimmer->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"conf", "height", "left", "text", "top", "width"}));
  EXPECT_EQ((*glimmer)["conf"], "1.0");
  const double left = std::stod((*glimmer)["left"].get<std::string>());
  const double top = std::stod((*glimmer)["top"].get<std::string>());
  EXPECT_NEAR(left, 100.0 / 1280, 0.01);
  // The baseline is at y=120 and the cap height about 30 px: the box starts near y=90.
  EXPECT_NEAR(top, 90.0 / 720, 0.02);

  // The e-mail address near the bottom becomes a PII region where it is on screen.
  std::vector<OcrWordMap> maps;
  for (const auto& w : words) maps.push_back(w.get<OcrWordMap>());
  const auto regions = find_pii_word_regions(maps, screenshot_.width, screenshot_.height);
  ASSERT_EQ(regions.size(), 1u) << out->text_json;
  EXPECT_EQ(regions[0].label, "EMAIL");
  EXPECT_GT(regions[0].y, 580u);
  EXPECT_LT(regions[0].y, 640u);
  EXPECT_GT(regions[0].x, 700u);

  // Nothing legible: whatever the recogniser's whole text is, no words.
  auto blank = (*engine)->recognise(RgbaImage(200, 100, 255, 255, 255));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text_json, "[]");
  EXPECT_EQ((*engine)->recognise(RgbaImage(0, 5))->confidence, std::nullopt);
}

TEST_F(OcrOnScreenTest, TesseractProgramAgrees) {
  GLIMMERBOX_REQUIRE_TOOL("tesseract");
  auto out = perform_ocr_tesseract(screenshot_, {});
  EXPECT_NE(out.text.find("quarterly"), std::string::npos) << out.text;
  ASSERT_TRUE(out.confidence);
  const auto words = nlohmann::json::parse(out.text_json);
  const auto* glimmer = find_word(words, "Glimmer");
  ASSERT_NE(glimmer, nullptr) << out.text_json;
  EXPECT_NEAR(std::stod((*glimmer)["top"].get<std::string>()), 90.0 / 720, 0.02);
}

}  // namespace
}  // namespace glimmerbox::screen
