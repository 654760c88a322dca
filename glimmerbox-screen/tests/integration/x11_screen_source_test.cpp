// Monitors and screenshots on a private Xvfb split into two RandR monitors.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/xvfb_display.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/screen/display_state.h"
#include "glimmerbox/screen/frame_comparer.h"
#include "glimmerbox/screen/monitors.h"
#include "glimmerbox/screen/screen_source.h"

namespace glimmerbox::screen {
namespace {

using test::XvfbDisplay;

class X11ScreenSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::XvfbOptions options;
    options.width = 1280;
    options.height = 720;
    options.monitors = {{"left", 0, 0, 640, 720, true}, {"right", 640, 0, 640, 720, false}};
    options.restartable = true;  // one test brings its display back after the server ended
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "xrandr", "convert", "display");
    auto display = XvfbDisplay::start(options);
    ASSERT_TRUE(display) << display.error().message;
    xvfb_ = std::move(*display);
    auto source = make_x11_screen_source(xvfb_->display());
    ASSERT_TRUE(source) << source.error().message;
    source_ = *source;
  }

  std::unique_ptr<XvfbDisplay> xvfb_;
  std::shared_ptr<ScreenSource> source_;
  base::Runtime runtime_;
};

TEST_F(X11ScreenSourceTest, ListsRandrMonitorsWithStableIds) {
  auto listed = runtime_.block_on(try_list_monitors(source_));
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 2u);
  const auto& left = *(*listed)[0].data;
  const auto& right = *(*listed)[1].data;
  EXPECT_EQ(left.name, "left");
  EXPECT_TRUE(left.is_primary);
  EXPECT_EQ(monitor_stable_id(left), "left_640x720_0,0");
  EXPECT_EQ(monitor_stable_id(right), "right_640x720_640,0");
  EXPECT_FALSE(right.is_primary);

  // Ids survive a second listing, and a lookup by id finds the same monitor.
  auto again = runtime_.block_on(list_monitors(source_));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].id, (*listed)[1].id);
  auto found = runtime_.block_on(find_monitor_by_id(source_, (*listed)[1].id));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->data->name, "right");
  EXPECT_EQ(monitor_descriptions().size(), 2u);
}

TEST_F(X11ScreenSourceTest, CapturesEachMonitorsOwnPixels) {
  test::TempDir dir("gb-screen");
  const std::string image = (dir.path() / "rb.png").string();
  ASSERT_TRUE(xvfb_->run({"convert", "-size", "640x720", "xc:red", "-size", "640x720", "xc:blue", "+append", image}));
  ASSERT_TRUE(xvfb_->set_root_image(image));

  auto monitors = runtime_.block_on(list_monitors(source_));
  ASSERT_EQ(monitors.size(), 2u);
  auto left = runtime_.block_on(capture_monitor_image(source_, monitors[0]));
  auto right = runtime_.block_on(capture_monitor_image(source_, monitors[1]));
  ASSERT_TRUE(left) << left.error().message;
  ASSERT_TRUE(right) << right.error().message;
  ASSERT_EQ(left->image.width, 640u);
  ASSERT_EQ(left->image.height, 720u);
  for (auto [x, y] : {std::pair{0u, 0u}, std::pair{639u, 719u}, std::pair{320u, 360u}}) {
    const auto* l = left->image.at(x, y);
    const auto* r = right->image.at(x, y);
    EXPECT_EQ((std::array{l[0], l[1], l[2], l[3]}), (std::array<std::uint8_t, 4>{255, 0, 0, 255})) << x << "," << y;
    EXPECT_EQ((std::array{r[0], r[1], r[2], r[3]}), (std::array<std::uint8_t, 4>{0, 0, 255, 255})) << x << "," << y;
  }
  // Later captures reuse the shared-memory segment of that size and must see the same pixels.
  for (int i = 0; i < 3; ++i) {
    auto again = runtime_.block_on(capture_monitor_image(source_, monitors[0]));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->image, left->image);
  }
}

TEST_F(X11ScreenSourceTest, SampledAndReusedCapturesMatchTheFullConversion) {
  // A picture with detail in every direction, so a sample taken at the wrong pixel shows.
  test::TempDir dir("gb-screen");
  const std::string image = (dir.path() / "plasma.png").string();
  // Noise of its own in every pixel and channel; cheap to make (a plasma took over 20 s on a
  // loaded machine).
  ASSERT_TRUE(
      xvfb_->run({"convert", "-size", "1280x720", "xc:red", "-seed", "7", "+noise", "Random", "-depth", "8", image}));
  ASSERT_TRUE(xvfb_->set_root_image(image));
  auto monitors = runtime_.block_on(list_monitors(source_));
  ASSERT_EQ(monitors.size(), 2u);
  auto full = runtime_.block_on(capture_monitor_image(source_, monitors[1]));
  ASSERT_TRUE(full) << full.error().message;

  // Shrunk while converting: exactly the pixels nearest-neighbour resizing keeps.
  for (auto [w, h] : {std::pair{160u, 180u}, std::pair{97u, 31u}, std::pair{640u, 720u}}) {
    auto sampled = runtime_.block_on(capture_monitor_sample(
        source_, monitors[1], [w, h](std::uint32_t, std::uint32_t) { return std::pair{w, h}; }));
    ASSERT_TRUE(sampled) << sampled.error().message;
    EXPECT_EQ(sampled->image, resize_nearest(full->image, w, h)) << w << "x" << h;
  }

  // Converted into the memory of a previous screenshot: the same pixels, no new buffer.
  RgbaImage previous = full->image;
  const std::uint8_t* memory = previous.pixels.data();
  auto reused = runtime_.block_on(capture_monitor_image(source_, monitors[1], std::move(previous)));
  ASSERT_TRUE(reused) << reused.error().message;
  EXPECT_EQ(reused->image, full->image);
  EXPECT_EQ(reused->image.pixels.data(), memory);
}

TEST_F(X11ScreenSourceTest, CaptureOfAMonitorThatIsGoneFails) {
  auto monitors = runtime_.block_on(list_monitors(source_));
  ASSERT_EQ(monitors.size(), 2u);
  ASSERT_TRUE(xvfb_->run({"xrandr", "--delmonitor", "right"}));
  auto gone = runtime_.block_on(capture_monitor_image(source_, monitors[1]));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "monitor capture failed: Monitor not found");
  EXPECT_EQ(runtime_.block_on(list_monitors(source_)).size(), 1u);
  EXPECT_EQ(monitor_descriptions().size(), 1u);
}

// Xlib's defaults end the process when the server goes away. Here the source must fail calmly,
// say the display is lost, and work again (shared-memory captures included: the old segments
// belonged to the old server) once a server is back on the same display.
TEST_F(X11ScreenSourceTest, ServerLossFailsCallsUntilAServerIsBack) {
  test::TempDir dir("gb-screen");
  const std::string image = (dir.path() / "green.png").string();
  ASSERT_TRUE(xvfb_->run({"convert", "-size", "1280x720", "xc:lime", image}));
  auto monitors = runtime_.block_on(list_monitors(source_));
  ASSERT_EQ(monitors.size(), 2u);
  ASSERT_TRUE(runtime_.block_on(capture_monitor_image(source_, monitors[0])));
  EXPECT_FALSE(display_lost());

  const int number = xvfb_->number();
  xvfb_.reset();
  // Other tests' servers must not take the number while the display is gone.
  auto hold = test::DisplayNumberHold::take(number);
  ASSERT_TRUE(hold) << hold.error().message;
  auto lost = runtime_.block_on(capture_monitor_image(source_, monitors[0]));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(display_lost());
  auto listing = runtime_.block_on(try_list_monitors(source_));
  EXPECT_FALSE(listing);

  test::XvfbOptions options;
  options.width = 1280;
  options.height = 720;
  options.display_number = number;
  hold->release();
  auto back = XvfbDisplay::start(options);
  ASSERT_TRUE(back) << back.error().message;
  xvfb_ = std::move(*back);
  ASSERT_TRUE(xvfb_->set_root_image(image));
  // The next attempt waits out the back-off (a second or two after the failures above).
  std::vector<MonitorHandle> again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (again.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    again = runtime_.block_on(list_monitors(source_));
  }
  ASSERT_EQ(again.size(), 1u) << "the new server has one monitor";
  EXPECT_FALSE(display_lost());
  auto shot = runtime_.block_on(capture_monitor_image(source_, again[0]));
  ASSERT_TRUE(shot) << shot.error().message;
  const auto* pixel = shot->image.at(10, 10);
  EXPECT_EQ((std::array{pixel[0], pixel[1], pixel[2]}), (std::array<std::uint8_t, 3>{0, 255, 0}));
}

}  // namespace
}  // namespace glimmerbox::screen
