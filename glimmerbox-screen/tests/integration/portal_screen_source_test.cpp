// Screen frames of a Wayland session through the real screen-cast portal: a headless sway with
// xdg-desktop-portal-wlr and PipeWire, and a native Wayland terminal showing known words.

#include <gtest/gtest.h>

#include <set>

#include "glimmerbox/base/runtime.h"
#include "glimmerbox/screen/monitors.h"
#include "glimmerbox/screen/ocr.h"
#include "glimmerbox/screen/portal_screen_source.h"
#include "glimmerbox/screen/session_layer.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wayland_session.h"

namespace glimmerbox::screen {
namespace {

using namespace std::chrono_literals;

TEST(PortalScreenSourceTest, RecordsANativeWindowAsksOnceAndSaysARefusal) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "sway", "swaymsg", "wtype", "pipewire", "wireplumber", "foot",
                          "/usr/libexec/xdg-desktop-portal-wlr", "/usr/libexec/xdg-desktop-portal");
  auto session = test::WaylandSession::start({.width = 1280, .height = 720});
  ASSERT_TRUE(session) << session.error().message;
  // The terminal changes twice a second: the compositor sends frames when the screen changes.
  auto terminal = (*session)->spawn(
      {"foot", "--font=monospace:size=28", "sh", "-c",
       "echo Quarterly ledger reconciliation; while :; do printf '\\rtick %s' $(date +%N); sleep 0.5; done"});
  ASSERT_TRUE(terminal) << terminal.error().message;
  ASSERT_TRUE((*session)->wait_for_focused_window("foot"));

  test::TempDir data;
  const auto token = data.path() / "screencast.token";
  base::Runtime runtime;
  const auto options = [&](const std::filesystem::path& file) {
    PortalScreenSourceOptions o;
    o.restore_token_file = file;
    o.bus_address = (*session)->bus_address();
    return o;
  };

  {
    auto source = make_portal_screen_source(options(token));
    ASSERT_TRUE(source) << source.error().message;
    auto monitors = runtime.block_on(try_list_monitors(*source));
    ASSERT_TRUE(monitors) << monitors.error().text();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(monitor_stable_id(*monitors->front().data), "Display_1280x720_0,0");
    EXPECT_TRUE(monitors->front().data->is_primary);
    EXPECT_EQ(screen_access().state, ScreenAccess::kGranted);
    EXPECT_EQ((*session)->times_asked(), 1);

    auto shot = runtime.block_on(capture_monitor_image(*source, monitors->front()));
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_EQ(shot->image.width, 1280u);
    EXPECT_EQ(shot->image.height, 720u);
    auto ocr = make_tesseract_ocr_engine();
    ASSERT_TRUE(ocr) << ocr.error().message;
    auto text = (*ocr)->recognise(shot->image);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->text.find("reconciliation"), std::string::npos) << text->text;

    // The sampled copy the visual check takes is the same pixels, converted on the way.
    auto sample = runtime.block_on(
        capture_monitor_sample(*source, monitors->front(), [](std::uint32_t w, std::uint32_t h) {
          return std::pair{w / 8, h / 8};
        }));
    ASSERT_TRUE(sample) << sample.error().message;
    EXPECT_EQ(sample->image.width, 160u);
    EXPECT_EQ(sample->image.height, 90u);
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 4 <= sample->image.pixels.size(); i += 4) {
      colours.insert(sample->image.pixels[i] | sample->image.pixels[i + 1] << 8 | sample->image.pixels[i + 2] << 16);
    }
    EXPECT_GT(colours.size(), 1u) << "the sampled copy is one flat colour";
  }
  EXPECT_FALSE(test::read_file(token).empty()) << "the portal's restore token was not kept";

  {
    // A restart: the kept permission restores the choice without asking the user.
    auto source = make_portal_screen_source(options(token));
    ASSERT_TRUE(source);
    auto monitors = runtime.block_on(try_list_monitors(*source));
    ASSERT_TRUE(monitors) << monitors.error().text();
    EXPECT_EQ((*session)->times_asked(), 1);
    auto shot = runtime.block_on(capture_monitor_image(*source, monitors->front()));
    EXPECT_TRUE(shot) << shot.error().message;
  }

  {
    // Without a kept permission the user is asked, and refuses: said, and not asked again.
    (*session)->refuse(true);
    auto source = make_portal_screen_source(options(data.path() / "none.token"));
    ASSERT_TRUE(source);
    auto refused = runtime.block_on(try_list_monitors(*source));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, MonitorListError::Kind::kPermissionDenied);
    EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();
    EXPECT_EQ(screen_access().state, ScreenAccess::kRefused);
    const int asked = (*session)->times_asked();
    EXPECT_EQ(asked, 2);
    for (int i = 0; i < 3; ++i) {
      auto again = runtime.block_on(try_list_monitors(*source));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, MonitorListError::Kind::kPermissionDenied);
    }
    EXPECT_EQ((*session)->times_asked(), asked);
  }
}

}  // namespace
}  // namespace glimmerbox::screen
