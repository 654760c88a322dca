// The tree walker on AT-SPI: the focused GTK window's text, records and password field.

#include "glimmerbox/a11y/tree_walker.h"
#include "desktop_session.h"

namespace glimmerbox::a11y {
namespace {

TEST_F(DesktopTest, WalkerReadsTheFocusedWindow) {
  auto platform = make_atspi_platform();
  TreeWalkerConfig config;
  config.walk_budget = 10s;  // the first walk connects to the bus
  TreeWalker walker(*platform, config);
  const TreeWalkResult result = walker.walk_focused_window();
  const auto* found = std::get_if<TreeWalkFound>(&result);
  ASSERT_NE(found, nullptr) << "walk result index " << result.index()
                            << (std::holds_alternative<TreeWalkFailed>(result)
                                    ? ": " + std::get<TreeWalkFailed>(result).message
                                    : std::string());
  const TreeSnapshot& s = found->snapshot;
  EXPECT_EQ(s.window_name, kTitle);
  EXPECT_EQ(s.app_name, "A11y_gtk_test_window");  // its WM_CLASS: no desktop entry names it
  EXPECT_NE(s.text.find(kLabel), std::string::npos) << s.text;
  for (const db::AxNode& node : s.nodes) {
    if (node.text == kLabel) {
      EXPECT_EQ(node.role, "Text");
      ASSERT_TRUE(node.bounds.has_value());
      EXPECT_GE(node.bounds->left, 0.0f);
      EXPECT_LT(node.bounds->left, 1.0f);
    }
  }
  EXPECT_GT(s.node_count, 3u);

  // The password entry is in the tree, marked, and its text is never read.
  const auto window = platform->foreground_window();
  ASSERT_TRUE(window.has_value());
  const auto tree = platform->read_element_tree(*window, 1000);
  ASSERT_TRUE(tree.has_value());
  const UiaNode* password = find_edit(*tree, true);
  ASSERT_NE(password, nullptr);
  EXPECT_FALSE(password->value.has_value());

  // The label's accessible id, read by the first walk and kept for the later ones.
  for (int walk = 0; walk < 2; ++walk) {
    const auto again = platform->read_element_tree(*window, 1000);
    ASSERT_TRUE(again.has_value());
    const UiaNode* label = find_named(*again, kLabel);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->automation_id, std::optional<std::string>("ledger-label")) << "walk " << walk;
  }
}

}  // namespace
}  // namespace glimmerbox::a11y
