// A desktop without any accessibility bus (the session bus refuses at once): every capture walks
// the tree, so a walk must give up at once rather than pause between attempts, and the refusal
// is remembered, the bus tried again only after a pause that grows while it stays away.

#include <stdlib.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/a11y/tree_walker.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::a11y {
namespace {

using namespace std::chrono_literals;

// The pause a remembered refusal names, in seconds; nullopt when the bus was really tried.
std::optional<int> pause_named(const std::string& message) {
  std::smatch m;
  static const std::regex pattern("; not tried again for ([0-9]+) s$");
  if (!std::regex_search(message, m, pattern)) return std::nullopt;
  return std::stoi(m[1].str());
}

TEST(NoAccessibilityBusTest, WalksGiveUpAtOnceAndTheBusIsTriedAgainAfterAGrowingPause) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto xvfb = test::XvfbDisplay::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/glimmerbox-no-session-bus", 1);
  std::unique_ptr<AccessibilityPlatform> platform = make_atspi_platform();

  // Retrying with pauses made each walk take 7 s; a loaded machine still refuses in far less
  // than the first pause.
  for (int walk = 0; walk < 3; ++walk) {
    const auto started = std::chrono::steady_clock::now();
    const TreeWalkResult result = TreeWalker(*platform, {}).walk_focused_window();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<TreeWalkFailed>(result)) << "walk " << walk;
    EXPECT_LT(took, 1s) << "walk " << walk << ": " << std::get<TreeWalkFailed>(result).message;
  }

  // Within the pause the refusal is answered from memory; once it is over the bus is tried
  // again, and a second refusal in a row pauses longer.
  auto remembered = platform->connect();
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error().code, base::ErrorCode::kUnavailable);
  const auto pause = pause_named(remembered.error().message);
  ASSERT_TRUE(pause) << remembered.error().message;
  EXPECT_NE(remembered.error().message.find("accessibility bus unavailable"), std::string::npos)
      << remembered.error().message;
  std::this_thread::sleep_for(std::chrono::seconds(*pause) + 100ms);
  auto tried = platform->connect();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().code, base::ErrorCode::kUnavailable);
  EXPECT_EQ(pause_named(tried.error().message), std::nullopt) << tried.error().message;
  auto again = platform->connect();
  ASSERT_FALSE(again);
  const auto longer = pause_named(again.error().message);
  ASSERT_TRUE(longer) << again.error().message;
  EXPECT_GT(*longer, std::min(*pause, 29));  // 30 s at most
}

}  // namespace
}  // namespace glimmerbox::a11y
