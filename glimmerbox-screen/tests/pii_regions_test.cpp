#include "glimmerbox/screen/pii_regions.h"

#include <gtest/gtest.h>

namespace glimmerbox::screen {
namespace {

OcrWordMap word(std::string text, std::string left, std::string top, std::string width, std::string height) {
  return {{"text", std::move(text)}, {"left", std::move(left)}, {"top", std::move(top)},
          {"width", std::move(width)}, {"height", std::move(height)}, {"conf", "1.0"}};
}

constexpr const char* kEmail = "john.doe@example.com";

TEST(PiiWordRegions, PixelAndFractionBoxesUseTheTopLeftOrigin) {
  const auto regions = find_pii_word_regions(
      {word(kEmail, "100", "50", "200", "20"), word("harmless", "0", "0", "10", "10")}, 1920, 1080);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0], (PiiRegion{"EMAIL", 95, 45, 210, 30}));

  // Fractions are measured from the top-left corner like the OCR engines' boxes, so the
  // rectangle covers the word where the word is (top 0.5 -> pixel row 500).
  const auto fractions = find_pii_word_regions({word(kEmail, "0.5", "0.5", "0.1", "0.1")}, 1000, 1000);
  ASSERT_EQ(fractions.size(), 1u);
  EXPECT_EQ(fractions[0], (PiiRegion{"EMAIL", 495, 495, 110, 110}));
}

TEST(PiiWordRegions, EdgesPaddingAndBadCoordinates) {
  struct Case {
    OcrWordMap word;
    std::optional<PiiRegion> expected;
  };
  const Case cases[] = {
      {word(kEmail, "1900", "2", "100", "10"), PiiRegion{"EMAIL", 1895, 0, 25, 20}},  // cut at the right edge
      {word(kEmail, "2000", "10", "100", "10"), PiiRegion{"EMAIL", 1995, 5, 0, 20}},   // starts beyond the edge
      {word(kEmail, "-20", "3", "50", "10"), PiiRegion{"EMAIL", 0, 0, 60, 20}},          // negative left
      {word(kEmail, "abc", "3", "50", "10"), std::nullopt},                              // non-numeric left
      {OcrWordMap{{"text", kEmail}, {"left", "1"}}, std::nullopt},                       // missing geometry
      {OcrWordMap{{"left", "1"}, {"top", "1"}, {"width", "1"}, {"height", "1"}}, std::nullopt},  // no text
  };
  for (const auto& c : cases) {
    const auto regions = find_pii_word_regions({c.word}, 1920, 1080);
    if (!c.expected) {
      EXPECT_TRUE(regions.empty()) << c.word.at("left");
    } else {
      ASSERT_EQ(regions.size(), 1u);
      EXPECT_EQ(regions[0], *c.expected);
    }
  }
  // Two matching words give two regions, in order.
  EXPECT_EQ(find_pii_word_regions({word(kEmail, "10", "10", "1", "1"), word(kEmail, "20", "20", "1", "1")}, 100, 100)
                .size(),
            2u);
}

}  // namespace
}  // namespace glimmerbox::screen
