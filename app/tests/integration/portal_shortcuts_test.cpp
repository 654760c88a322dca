// Global shortcuts through a desktop's global-shortcuts portal, as a Wayland session offers them:
// our client against a stand-in of the portal's documented interface on a private bus (Debian
// 12's portal has none), and against a bus without it.

#include <gtest/gtest.h>
#include <gio/gio.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "glimmerbox/app/portal_shortcuts.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/portal_stand_in.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;

// Turns the thread's default main context until `done` holds, at most `limit`.
template <class Done>
bool turn_until(Done done, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
  return done();
}

TEST(PortalShortcuts, BindsThroughThePortalAndHearsAPress) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "/usr/bin/python3");
  auto bus = test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  test::TempDir dir;
  const auto record = dir.path() / "bound.json";
  auto portal = test::start_portal_stand_in("global_shortcuts_portal.py", **bus, {record.string()});
  ASSERT_TRUE(portal) << portal.error().message;

  std::vector<std::string> pressed;
  auto shortcuts = PortalShortcuts::connect([&](const std::string& id) { pressed.push_back(id); }, (*bus)->address());
  ASSERT_NE(shortcuts, nullptr);
  Accelerator search;
  search.ctrl = search.shift = true;
  search.key = "k";
  Accelerator show;
  show.super = true;
  show.key = "f5";
  shortcuts->bind({{search.canonical(), "Search", portal_trigger(search)}, {show.canonical(), "Show", portal_trigger(show)}});
  ASSERT_TRUE(turn_until([&] { return shortcuts->bound().has_value() || shortcuts->last_error().has_value(); }));
  ASSERT_FALSE(shortcuts->last_error()) << *shortcuts->last_error();
  EXPECT_EQ(*shortcuts->bound(), (std::vector<std::string>{"Ctrl+Shift+k", "Super+f5"}));
  EXPECT_EQ(nlohmann::json::parse(test::read_file(record)),
            nlohmann::json::parse(R"([["Ctrl+Shift+k", "CTRL+SHIFT+k"], ["Super+f5", "LOGO+F5"]])"));

  ASSERT_TRUE((*bus)->run({"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                           "/org/freedesktop/portal/desktop", "--method", "org.glimmerbox.test.Presses.Press",
                           "Ctrl+Shift+k"}));
  ASSERT_TRUE(turn_until([&] { return !pressed.empty(); }));
  EXPECT_EQ(pressed, std::vector<std::string>{"Ctrl+Shift+k"});
  (void)portal->terminate(2s);
}

TEST(PortalShortcuts, ADesktopWithoutThePortalHasNone) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon");
  auto bus = test::DbusSessionBus::start();
  ASSERT_TRUE(bus) << bus.error().message;
  EXPECT_EQ(PortalShortcuts::connect([](const std::string&) {}, (*bus)->address()), nullptr);
}

}  // namespace
}  // namespace glimmerbox::app
