// The application under Xvfb and a private session bus: a packed page meets the permission
// table and the content security policy in a real WebKit view; the real executable starts its
// engine, takes a second start and a link opened by xdg-open, asks before it fetches anything
// a pipe install link names, and stops cleanly on SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "desktop_session.h"
#include "engine_probe.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

std::span<const glimmerbox::app::PackedAsset> glimmerbox_app_probe_pages();

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(DesktopApp, PackedPageIsRefusedWindowShowAndRunsNoInlineScript) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto display = test::XvfbDisplay::start({.width = 800, .height = 600});
  ASSERT_TRUE(display) << display.error().message;
  ::setenv("DISPLAY", (*display)->display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  auto shell = make_gtk_shell({.assets = std::make_shared<PackedAssetSource>(glimmerbox_app_probe_pages()),
                               .ephemeral = true,
                               .software_rendering = true,
                               .content_security_policy = std::string(kPageContentSecurityPolicy)});
  ASSERT_TRUE(shell) << shell.error().message;
  Shell& gtk = **shell;
  base::Runtime runtime;
  CommandDispatcher dispatcher(gtk, runtime);
  int shows = 0;
  dispatcher.add(sync_command("plugin:window|show", [&shows](const CommandContext&) -> CommandResult {
    ++shows;  // must never run: the table refuses the command first
    return Json();
  }));
  dispatcher.add(sync_command("plugin:app|version", [](const CommandContext&) -> CommandResult { return Json("1.0"); }));
  dispatcher.install();

  std::string reported;
  gtk.listen("probe", [&](const std::string& payload) {
    reported = payload;
    gtk.quit();
  });
  gtk.dispatch_after(30s, [&] { gtk.quit(); });
  // "/" is served from the packed index page.
  ASSERT_TRUE(gtk.create_window({.label = "main", .url = "app://localhost/", .width = 400, .height = 300}));
  gtk.run();

  ASSERT_FALSE(reported.empty()) << "the packed page never ran its script";
  const Json results = Json::parse(reported);
  EXPECT_EQ(results["show"], "Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(results["version"], "1.0");
  EXPECT_EQ(results["inlineRan"], false) << "the policy lets scripts come only from app://";
  EXPECT_EQ(shows, 0);
}

// ---- The real executable.

using integration::engine_healthy;
using integration::free_port;
using integration::thread_stacks;

std::size_t count_in(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(DesktopApp, SecondStartAndOpenedLinkReachTheRunningInstance) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "xdg-open", "xdg-mime", "xdotool");
  test::TempDir root("gb-app");
  auto session = integration::start_desktop_session(root.path(), {.width = 1024, .height = 768});
  ASSERT_TRUE(session) << session.error().message;
  const std::filesystem::path data = root.path() / "data";
  std::filesystem::create_directories(data);
  // A light engine on a port of its own: no screen or sound, only the database and the interface
  // (UI-event capture runs whatever the settings say).
  const std::uint16_t port = free_port();
  const SettingsStore settings = integration::light_engine_settings(port);
  std::ofstream(data / "store.bin") << base::dump_json(Json{{"settings", settings.to_json()}});

  const integration::LoopbackRegistry registry;
  auto env = session->env;
  env.insert(env.end(), {registry.env(),
                         {"GLIMMERBOX_DATA_DIR", data.string()},
                         // Not the fixed port: other runs on this machine may hold it.
                         {"GLIMMERBOX_COMPANION_PORT", "0"}});
  base::ProcessOptions first;
  first.program = GLIMMERBOX_APP_EXECUTABLE;
  first.env_changes = env;
  first.new_process_group = true;
  first.stdout_mode = base::OutputMode::kDiscard;
  first.stderr_mode = base::OutputMode::kDiscard;
  auto app = base::spawn_process(first);
  ASSERT_TRUE(app) << app.error().message;

  bool healthy = false;
  for (int i = 0; i < 240 && !healthy; ++i) {
    healthy = engine_healthy(port);
    if (!healthy) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(healthy) << "the application's engine never answered on port " << port;

  // A second start hands over its arguments and ends at once with 0.
  base::ProcessOptions second = first;
  second.args = {"brindlewood://frame/1"};
  second.new_process_group = false;
  second.stdout_mode = base::OutputMode::kPipe;
  second.stderr_mode = base::OutputMode::kPipe;
  auto handed = base::run_process(second, 20s);
  ASSERT_TRUE(handed) << handed.error().message;
  EXPECT_TRUE(base::check_success("second start", *handed)) << handed->err;
  // Run from a terminal, it says that one sentence there and nothing else (no log lines).
  EXPECT_EQ(handed->out, "");
  EXPECT_EQ(handed->err, "brindlewood: another instance is already running \xE2\x80\x94 focused existing window, exiting.\n");

  // A link opened the desktop's way reaches it through the registered link handler.
  ASSERT_TRUE(test::run_command({"xdg-mime", "default", "glimmerbox-link.desktop", "x-scheme-handler/brindlewood"},
                                env, 20s));
  auto opened = test::run_command({"xdg-open", "brindlewood://frame/2"}, env, 30s);
  ASSERT_TRUE(opened) << opened.error().message;

  const std::filesystem::path log_file = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      if (entry.path().filename().string().starts_with("brindlewood.")) return entry.path();
    }
    return std::filesystem::path();
  }();
  ASSERT_FALSE(log_file.empty()) << "no daily log file in the data folder";
  std::string log;
  for (int i = 0; i < 80; ++i) {
    log = test::read_file(log_file);
    if (count_in(log, "second start handed over 2 arguments (deep link: yes)") >= 2) break;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(count_in(log, "second start handed over 2 arguments (deep link: yes)"), 2u) << log;
  EXPECT_EQ(log.find("brindlewood://frame/"), std::string::npos) << "links are not logged";
  EXPECT_EQ(log.find("added twice"), std::string::npos) << "each command has one owner";

  // A pipe install link, which any web page can open: the window asks the user (also when it is
  // the only one open) and fetches nothing from the address meanwhile.
  std::atomic<int> fetched{0};
  test::LoopbackHttpServer pipe_host([&](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    ++fetched;
    c.respond(200, "---\nschedule: manual\n---\nhi\n");
  });
  base::ProcessOptions install = second;
  install.args = {"brindlewood://install-pipe?url=" + pipe_host.url("/digest.md")};
  auto install_handed = base::run_process(install, 20s);
  ASSERT_TRUE(install_handed && install_handed->status.success());
  const std::string asking = "[install-pipe] asking whether to install " + pipe_host.url("/digest.md");
  for (int i = 0; i < 80 && test::read_file(log_file).find(asking) == std::string::npos; ++i) {
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_NE(test::read_file(log_file).find(asking), std::string::npos) << "no window asked the user about the pipe";
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(fetched.load(), 0) << "the pipe's address was fetched before the user answered";

  // A sign-in link is held in a question of the application's own; the user dismisses it.
  base::ProcessOptions sign_in = second;
  sign_in.args = {"brindlewood://auth?api_key=SECRET9"};
  auto held = base::run_process(sign_in, 20s);
  ASSERT_TRUE(held && held->status.success());
  auto found = base::run_process(
      base::ProcessOptions{.program = "xdotool",
                           // Only once mapped: focusing a window not yet viewable fails.
                           .args = {"search", "--sync", "--onlyvisible", "--name", "Sign in to glimmerbox"},
                           .env_changes = env},
      20s);
  ASSERT_TRUE(found && found->status.success()) << "no sign-in question appeared";
  const std::string window = found->out.substr(0, found->out.find('\n'));
  ASSERT_TRUE(test::run_command({"xdotool", "windowfocus", "--sync", window, "key", "Escape"},
                                env, 20s));
  for (int i = 0; i < 80 && test::read_file(log_file).find("refused by the user") == std::string::npos; ++i) {
    std::this_thread::sleep_for(250ms);
  }
  log = test::read_file(log_file);
  EXPECT_NE(log.find("sign-in from a link refused by the user"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET9"), std::string::npos) << "the key is never logged";

  // SIGTERM: the engine is stopped and the process ends with 0.
  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  auto status = app->wait(base::deadline_after(60s));
  ASSERT_TRUE(status) << status.error().message << "; where its threads are:\n"
                      << thread_stacks(app->pid()) << "\nits log:\n" << test::read_file(log_file);
  EXPECT_TRUE(status->success());
  EXPECT_FALSE(engine_healthy(port));
  EXPECT_NE(test::read_file(log_file).find("Glimmerbox server stopped"), std::string::npos);
}

}  // namespace
}  // namespace glimmerbox::app
