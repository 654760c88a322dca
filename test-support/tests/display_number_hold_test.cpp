// Holding a display number while its server is down: servers that pick a free number pass it
// by, and a server started on it by number takes it once it is released.

#include <gtest/gtest.h>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::test {
namespace {

TEST(DisplayNumberHold, KeepsServersThatPickANumberOffItUntilReleased) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto first = XvfbDisplay::start();
  ASSERT_TRUE(first) << first.error().message;
  const int number = (*first)->number();
  first->reset();
  auto hold = DisplayNumberHold::take(number);
  ASSERT_TRUE(hold) << hold.error().message;
  EXPECT_FALSE(DisplayNumberHold::take(number)) << "a number is held once";

  auto other = XvfbDisplay::start();
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE((*other)->number(), number) << "a server picking a free number took the held one";

  hold->release();
  XvfbOptions options;
  options.display_number = number;
  auto back = XvfbDisplay::start(options);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ((*back)->number(), number);
}

}  // namespace
}  // namespace glimmerbox::test
