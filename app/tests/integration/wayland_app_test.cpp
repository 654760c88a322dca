// The application as a user of sway runs it: the installed program in the project's headless
// Wayland session (GTK's Wayland backend, WebKit in software), a second start with `--show
// search` as the desktop's own shortcut runs it. Sway draws every window's title in its title
// bars and window lists, so the search window it shows must have one.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_probe.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/wayland_session.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;

// The titles of the application's windows in the compositor's tree, in tree order.
std::vector<std::string> app_window_titles(const test::WaylandSession& session) {
  std::vector<std::string> titles;
  auto tree = session.swaymsg({"-t", "get_tree"});
  if (!tree) return titles;
  const auto walk = [&](const auto& self, const nlohmann::json& node) -> void {
    if (node.value("app_id", nlohmann::json()).is_string() && node["app_id"] == "glimmerbox-app") {
      titles.push_back(node["name"].is_string() ? node["name"].get<std::string>() : "");
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (node.contains(children)) {
        for (const auto& child : node[children]) self(self, child);
      }
    }
  };
  walk(walk, nlohmann::json::parse(*tree, nullptr, false));
  return titles;
}

template <class Done>
std::vector<std::string> titles_when(const test::WaylandSession& session, Done done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> titles = app_window_titles(session);
  while (!done(titles) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(250ms);
    titles = app_window_titles(session);
  }
  return titles;
}

TEST(WaylandApp, TheSearchWindowItsCommandShowsHasATitle) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "sway", "swaymsg", "wtype", "pipewire", "wireplumber",
                          "/usr/libexec/xdg-desktop-portal-wlr", "/usr/libexec/xdg-desktop-portal");
  auto session = test::WaylandSession::start();
  ASSERT_TRUE(session) << session.error().message;
  test::TempDir root("gb-wayland-app");
  const auto data = root.path() / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "store.bin") << base::dump_json(nlohmann::ordered_json{
      {"settings", integration::light_engine_settings(integration::free_port()).to_json()},
      {"onboarding", {{"isCompleted", true}}}});

  base::ProcessOptions app;
  app.program = GLIMMERBOX_APP_EXECUTABLE;
  app.env_changes = (*session)->env();
  for (auto change : test::WaylandSession::Env{{"GLIMMERBOX_DATA_DIR", data.string()},
                                               {"GLIMMERBOX_COMPANION_PORT", std::to_string(integration::free_port())},
                                               {"GLIMMERBOX_SOFTWARE_RENDERING", "1"},
                                               {"XDG_DATA_HOME", (root.path() / "share").string()},
                                               {"XDG_CACHE_HOME", (root.path() / "cache").string()}}) {
    app.env_changes.push_back(std::move(change));
  }
  app.stdout_mode = base::OutputMode::kDiscard;
  app.stderr_mode = base::OutputMode::kDiscard;
  app.new_process_group = true;
  auto running = base::spawn_process(app);
  ASSERT_TRUE(running) << running.error().message;
  const auto first = titles_when(**session, [](const auto& t) { return !t.empty(); }, 60s);
  ASSERT_FALSE(first.empty()) << "the application showed no window in the Wayland session";

  base::ProcessOptions show = app;
  show.args = {"--show", "search"};
  show.new_process_group = false;
  auto shown = base::run_process(show, 30s);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_TRUE(shown->status.success()) << shown->status.describe();
  const auto titles = titles_when(**session, [&](const auto& t) { return t.size() > first.size(); }, 30s);
  ASSERT_GT(titles.size(), first.size()) << "--show search showed no window";
  for (const std::string& title : titles) EXPECT_FALSE(title.empty()) << "a window of the application has no title";
  (void)running->terminate(10s);
}

}  // namespace
}  // namespace glimmerbox::app
