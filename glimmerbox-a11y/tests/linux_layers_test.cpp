// The pure parts of the Linux layers: the AT-SPI role table, the keysym table and user window
// patterns.

#include <gtest/gtest.h>

#include <X11/keysym.h>


#include "atspi/role_table.h"
#include "glimmerbox/a11y/window_pattern.h"
#include "x11/keysym_vk.h"

namespace glimmerbox::a11y {
namespace {

TEST(RoleTableTest, MapsRolesToControlTypes) {
  struct Case {
    AtspiRole role;
    bool editable;
    std::string_view expected;
  };
  const Case cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, false, "Button"},    {ATSPI_ROLE_ENTRY, true, "Edit"},
      {ATSPI_ROLE_PASSWORD_TEXT, true, "Edit"},     {ATSPI_ROLE_TEXT, true, "Edit"},
      {ATSPI_ROLE_TEXT, false, "Text"},             {ATSPI_ROLE_LABEL, false, "Text"},
      {ATSPI_ROLE_DOCUMENT_WEB, false, "Document"}, {ATSPI_ROLE_TERMINAL, false, "Document"},
      {ATSPI_ROLE_LINK, false, "Hyperlink"},        {ATSPI_ROLE_SCROLL_BAR, false, "ScrollBar"},
      {ATSPI_ROLE_PANEL, false, "Pane"},            {ATSPI_ROLE_SECTION, false, "Group"},
      {ATSPI_ROLE_FRAME, false, "Window"},          {ATSPI_ROLE_CANVAS, false, "Custom"},
      {ATSPI_ROLE_UNKNOWN, false, "Unknown"},       {ATSPI_ROLE_TABLE_CELL, false, "DataItem"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::control_type_for_role(c.role, c.editable), c.expected) << atspi_role_get_name(c.role);
  }
}

TEST(KeysymTest, MapsToVirtualKeys) {
  EXPECT_EQ(detail::virtual_key_for_keysym(XK_a), 'A');
  EXPECT_EQ(detail::virtual_key_for_keysym(XK_7), '7');
  EXPECT_EQ(detail::virtual_key_for_keysym(XK_apostrophe), 222);
  EXPECT_EQ(detail::virtual_key_for_keysym(XK_ISO_Left_Tab), 9);
  EXPECT_EQ(detail::virtual_key_for_keysym(XK_F12), 123);
  EXPECT_EQ(detail::virtual_key_for_keysym(XK_Left), 37);
  EXPECT_EQ(detail::virtual_key_for_keysym(XK_Shift_L), 160);
  EXPECT_EQ(detail::virtual_key_for_keysym(XK_eacute), 0);
}

TEST(WindowPatternTest, CompilesMatchesAndRejects) {
  auto pattern = WindowPattern::compile("(?i)private\\s+bank");
  ASSERT_TRUE(pattern.has_value());
  EXPECT_TRUE(pattern->matches("My PRIVATE  Bank - Browser"));
  EXPECT_FALSE(pattern->matches("Bank"));
  auto broken = WindowPattern::compile("(unclosed");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, base::ErrorCode::kInvalidInput);
  EXPECT_NE(broken.error().message.find("invalid window pattern '(unclosed'"), std::string::npos)
      << broken.error().message;
}

}  // namespace
}  // namespace glimmerbox::a11y
