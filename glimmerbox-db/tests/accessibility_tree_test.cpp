#include "glimmerbox/db/accessibility_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimmerbox::db {
namespace {

TEST(ParseAxTreeJson, ReadsNodesWithOptionalAttributesAndBothBoundsForms) {
  const auto nodes = parse_ax_tree_json(R"([
    {"role":"window","text":"Editor","depth":0,"bounds":{"left":0,"top":0,"width":800,"height":600,"z":0},
     "is_focused":true,"class_name":"GtkWindow","future_key":{"a":[1,2]}},
    {"role":"button","text":"","depth":255,"bounds":[1.5,2,3,4.25],"is_password":false,"url":"https://x.test"},
    {"role":"label","text":"Name","depth":2,"bounds":null},
    {"role":"label","text":"Other","depth":2}
  ])");
  ASSERT_TRUE(nodes) << nodes.error().message;
  ASSERT_EQ(nodes->size(), 4U);

  AxNode window;
  window.role = "window";
  window.text = "Editor";
  window.depth = 0;
  window.bounds = AxBounds{0, 0, 800, 600};
  window.is_focused = true;
  window.class_name = "GtkWindow";
  EXPECT_EQ((*nodes)[0], window);

  AxNode button;
  button.role = "button";
  button.depth = 255;
  button.bounds = AxBounds{1.5F, 2, 3, 4.25F};
  button.is_password = false;
  button.url = "https://x.test";
  EXPECT_EQ((*nodes)[1], button);

  EXPECT_EQ((*nodes)[2].bounds, std::nullopt);
  EXPECT_EQ((*nodes)[3].bounds, std::nullopt);
}

TEST(ParseAxTreeJson, OneBadNodeFailsTheWholeTree) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"([{"role":"a","text":"b","depth":0},{"role":"a","depth":0}])",
       "[1]: missing field `text` at line 1 column 57"},
      {R"([{"role":"a","text":"b","depth":300}])",
       "[0].depth: invalid value: integer `300`, expected u8 at line 1 column 35"},
      {R"([{"role":"a","text":"b","depth":-1}])",
       "[0].depth: invalid value: integer `-1`, expected u8 at line 1 column 34"},
      {R"([{"role":"a","text":"b","text":"c","depth":0}])", "duplicate field `text` at line 1 column 30"},
      {R"([{"role":"a","text":"b","depth":0,"bounds":{"left":0,"top":0,"width":1}}])",
       "[0].bounds: missing field `height` at line 1 column 71"},
      {R"([{"role":"a","text":"b","depth":0,"bounds":{"left":"0","top":0,"width":1,"height":1}}])",
       "[0].bounds.left: invalid type: string \"0\", expected f32 at line 1 column 54"},
      {R"([{"role":"a","text":"b","depth":0,"bounds":[1,2,3]}])",
       "invalid length 3, expected struct AxBounds with 4 elements"},
      {R"([{"role":"a","text":"b","depth":0,"bounds":[1,2,3,4,5]}])", "invalid length 5, expected fewer elements in array"},
      {R"([{"role":"a","text":"b","depth":0,"bounds":[1,2,"3",4]}])",
       "[0].bounds[2]: invalid type: string \"3\", expected f32 at line 1 column 51"},
      {R"([{"role":"a","text":"b","depth":0,"is_enabled":"yes"}])",
       "[0].is_enabled: invalid type: string \"yes\", expected a boolean at line 1 column 52"},
      {R"({"role":"a","text":"b","depth":0})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const Case& c : cases) {
    const auto nodes = parse_ax_tree_json(c.text);
    ASSERT_FALSE(nodes) << c.text;
    EXPECT_EQ(nodes.error().code, base::ErrorCode::kInvalidInput) << c.text;
    EXPECT_EQ(nodes.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace glimmerbox::db
