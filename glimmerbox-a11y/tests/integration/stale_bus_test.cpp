// An X display that still advertises an accessibility bus which is gone (the AT_SPI_BUS property
// outlives a crashed session): reading the tree must report the bus unavailable, not end the
// process inside libdbus. Its own executable: libatspi keeps its first connection attempt for
// the life of the process.

#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::a11y {
namespace {

TEST(StaleAccessibilityBusTest, ConnectReportsTheBusUnavailableInsteadOfAborting) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb", "xprop");
  auto xvfb = test::XvfbDisplay::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  auto advertised = (*xvfb)->run({"xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS",
                                  "unix:path=/nonexistent/glimmerbox-a11y-bus"});
  ASSERT_TRUE(advertised.has_value()) << advertised.error().message;
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  // No session bus either, so nothing else can hand out a working address.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/glimmerbox-session-bus", 1);

  std::unique_ptr<AccessibilityPlatform> platform = make_atspi_platform();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connected = platform->connect();
    ASSERT_FALSE(connected.has_value()) << "attempt " << attempt;
    EXPECT_EQ(connected.error().code, base::ErrorCode::kUnavailable);
    EXPECT_NE(connected.error().message.find("accessibility bus unavailable"), std::string::npos)
        << connected.error().message;
  }
}

}  // namespace
}  // namespace glimmerbox::a11y
