#include "glimmerbox/screen/session_layer.h"

#include <gtest/gtest.h>

#include "glimmerbox/test/scoped_env.h"

namespace glimmerbox::screen {
namespace {

// A Wayland session is recorded through its compositor even where DISPLAY names its X server
// (XWayland): an X11 connection would see only the session's X11 windows.
TEST(SessionLayer, WaylandWinsOverDisplayAndNothingMeansNone) {
  struct Case {
    std::optional<std::string> wayland, display;
    DisplayLayer layer;
  };
  const Case cases[] = {
      {"wayland-0", ":0", DisplayLayer::kWayland},
      {"wayland-0", std::nullopt, DisplayLayer::kWayland},
      {std::nullopt, ":1", DisplayLayer::kX11},
      {"", ":1", DisplayLayer::kX11},  // an empty value names nothing
      {std::nullopt, std::nullopt, DisplayLayer::kNone},
      {"", "", DisplayLayer::kNone},
  };
  for (const Case& c : cases) {
    test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    test::ScopedEnv display("DISPLAY", c.display);
    EXPECT_EQ(session_display_layer(), c.layer) << c.wayland.value_or("-") << " " << c.display.value_or("-");
  }
  EXPECT_EQ(display_layer_name(DisplayLayer::kWayland), "wayland");
  EXPECT_TRUE(input_capture_unavailable_reason(DisplayLayer::kWayland));
  EXPECT_FALSE(input_capture_unavailable_reason(DisplayLayer::kX11));
}

}  // namespace
}  // namespace glimmerbox::screen
