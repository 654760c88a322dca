// Holding a display number while its server is down: servers that pick a free number pass it
// by, and a server started on it by number takes it once it is released.

#include <gtest/gtest.h>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::test {
namespace {

// Tests beside this one start servers of their own, and one of them may take the number in the
// moment it is free (between the first server's end and the hold, or between the release and the
// last start): such a round says nothing about the hold and is run again with a new number.
TEST(DisplayNumberHold, KeepsServersThatPickANumberOffItUntilReleased) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  constexpr int kRounds = 5;
  for (int round = 1; round <= kRounds; ++round) {
    auto first = XvfbDisplay::start();
    ASSERT_TRUE(first) << first.error().message;
    const int number = (*first)->number();
    first->reset();
    auto hold = DisplayNumberHold::take(number);
    if (!hold) continue;  // another test's server took it first
    EXPECT_FALSE(DisplayNumberHold::take(number)) << "a number is held once";

    auto other = XvfbDisplay::start();
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_NE((*other)->number(), number) << "a server picking a free number took the held one";

    hold->release();
    XvfbOptions options;
    options.display_number = number;
    auto back = XvfbDisplay::start(options);
    if (!back && round < kRounds) continue;  // taken again by another test once released
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ((*back)->number(), number);
    return;
  }
  FAIL() << "other servers took the number in every one of " << kRounds << " rounds";
}

}  // namespace
}  // namespace glimmerbox::test
