#include "glimmerbox/db/element_types.h"

#include "glimmerbox/base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace glimmerbox::db {
namespace {

TEST(ElementJson, WritesEveryFieldInOrderWithNullForAbsentValues) {
  Element word{7, 3, ElementSource::kOcr, "word", "Hello", 5, 4, ElementBounds{0.25, 0.5, 0.125, 0.0625}, 0.96, 12};
  EXPECT_EQ(base::dump_json(base::write_json(word)),
            R"({"id":7,"frame_id":3,"source":"ocr","role":"word","text":"Hello","parent_id":5,"depth":4,)"
            R"("bounds":{"left":0.25,"top":0.5,"width":0.125,"height":0.0625},"confidence":0.96,"sort_order":12})");

  Element node{8, 3, ElementSource::kAccessibility, "AXButton", std::nullopt, std::nullopt, 0,
               std::nullopt, std::nullopt, 0};
  EXPECT_EQ(base::dump_json(base::write_json(node)),
            R"({"id":8,"frame_id":3,"source":"accessibility","role":"AXButton","text":null,"parent_id":null,)"
            R"("depth":0,"bounds":null,"confidence":null,"sort_order":0})");
}

TEST(ElementSourceText, ParsesExactSpellingsOnlyAndStoredRowsFallBackToOcr) {
  ASSERT_TRUE(parse_element_source("ocr"));
  EXPECT_EQ(*parse_element_source("ocr"), ElementSource::kOcr);
  ASSERT_TRUE(parse_element_source("accessibility"));
  EXPECT_EQ(*parse_element_source("accessibility"), ElementSource::kAccessibility);

  for (const char* text : {"OCR", "Accessibility", "", "ocr ", "vision"}) {
    const auto source = parse_element_source(text);
    ASSERT_FALSE(source) << text;
    EXPECT_EQ(source.error().code, base::ErrorCode::kInvalidInput);
    EXPECT_EQ(source.error().message, "Unknown element source: " + std::string(text));
    EXPECT_EQ(element_source_from_column(text), ElementSource::kOcr) << text;
  }
  EXPECT_EQ(element_source_from_column("accessibility"), ElementSource::kAccessibility);
}

TEST(ElementBoundsFromColumns, NeedsAllFourColumns) {
  EXPECT_EQ(element_bounds_from_columns(0.1, 0.2, 0.3, 0.4), (ElementBounds{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(element_bounds_from_columns(0, 0, 0, 0), (ElementBounds{0, 0, 0, 0}));
  EXPECT_EQ(element_bounds_from_columns(std::nullopt, 0.2, 0.3, 0.4), std::nullopt);
  EXPECT_EQ(element_bounds_from_columns(0.1, 0.2, 0.3, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace glimmerbox::db
