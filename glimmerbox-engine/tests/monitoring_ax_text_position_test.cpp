#include "glimmerbox/engine/content/ax_text_position.h"

#include "glimmerbox/base/json.h"

#include <gtest/gtest.h>

namespace glimmerbox::engine::content {
namespace {

using Json = nlohmann::ordered_json;

TEST(AxTextPositionTest, KeepsTextUntrimmedWithBoundsAndFullConfidence) {
  auto position = text_position_from_accessibility_node(
      Json::parse(R"({"role":"Button","text":"  OK  ","bounds":{"left":10,"top":20,"width":30,"height":12}})"));
  ASSERT_TRUE(position.has_value());
  EXPECT_EQ(position->text, "  OK  ");
  EXPECT_EQ(position->bounds, (db::TextBounds{10, 20, 30, 12}));
  EXPECT_EQ(position->confidence, 1.0F);
  EXPECT_EQ(base::dump_json(base::write_json(*position)),
            R"({"text":"  OK  ","confidence":1.0,"bounds":{"left":10.0,"top":20.0,"width":30.0,"height":12.0}})");
}

TEST(AxTextPositionTest, AcceptsOrSkipsNodes) {
  struct Case {
    const char* node;
    bool kept;
  };
  const Case cases[] = {
      {R"({"text":"a","bounds":{"left":-1920,"top":-5,"width":1,"height":1}})", true},  // monitor left of main
      {R"({"text":"a","bounds":{"left":10.5,"top":0.25,"width":0.0005,"height":2.5}})", true},  // tiny but above 0
      {R"({"text":"a","bounds":{"left":1,"top":2,"width":3,"height":4,"extra":"x"}})", true},
      {R"({"text":"   ","bounds":{"left":1,"top":2,"width":3,"height":4}})", false},
      {"{\"text\":\"\\u00a0\\t\",\"bounds\":{\"left\":1,\"top\":2,\"width\":3,\"height\":4}}", false},
      {R"({"bounds":{"left":1,"top":2,"width":3,"height":4}})", false},
      {R"({"text":5,"bounds":{"left":1,"top":2,"width":3,"height":4}})", false},
      {R"({"text":"a"})", false},
      {R"({"text":"a","bounds":[1,2,3,4]})", false},
      {R"({"text":"a","bounds":{"left":"10","top":2,"width":3,"height":4}})", false},
      {R"({"text":"a","bounds":{"top":2,"width":3,"height":4}})", false},
      {R"({"text":"a","bounds":{"left":1,"top":2,"width":0,"height":4}})", false},
      {R"({"text":"a","bounds":{"left":1,"top":2,"width":3,"height":-4}})", false},
      {R"({"text":"a","bounds":{"left":1,"top":2,"width":1e-50,"height":4}})", false},  // 0 as a 32-bit float
      {R"(["a"])", false},
      {R"("a")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_position_from_accessibility_node(Json::parse(c.node)).has_value(), c.kept) << c.node;
  }
}

}  // namespace
}  // namespace glimmerbox::engine::content
