// The GTK shell on a private Xvfb display: a real WebKit page served from `app://` calls
// commands through the bridge and shows the answers; a screenshot proves it rendered.

#include <atomic>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/desktop_services.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/status_notifier_tray.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

// Calls a synchronous command, an asynchronous one and one with a missing argument, writes each
// answer into the page, then reports them all back as one event.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title></head>
<body style="margin:0;background:#1e5aa8;color:#fff;font:40px sans-serif">
<div id="sync">…</div><div id="async">…</div><div id="bad">…</div>
<script>
(async () => {
  const show = (id, text) => { document.getElementById(id).textContent = text; return text; };
  const results = {};
  results.sync = show('sync', await glimmerbox.invoke('greet', { name: 'Xvfb' }));
  results.async = show('async', String(await glimmerbox.invoke('add_later', { a: 2, b: 40 })));
  try { await glimmerbox.invoke('greet', {}); results.bad = 'resolved'; }
  catch (e) { results.bad = show('bad', e); }
  await glimmerbox.emit('shown', results);
})();
</script></body></html>)HTML";

std::string pixel_at(const std::filesystem::path& image, int x, int y) {
  base::ProcessOptions options;
  options.program = "convert";
  options.args = {image.string(), "-format", "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"};
  auto output = base::run_process(options, std::chrono::seconds(20));
  if (!output) return "error: " + output.error().message;
  return output->out;
}

TEST(GtkShell, PageCallsCommandsThroughTheBridgeAndRendersTheAnswers) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb", "import", "convert");
  auto display = test::XvfbDisplay::start({.width = 800, .height = 600});
  ASSERT_TRUE(display) << display.error().message;
  ::setenv("DISPLAY", (*display)->display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  auto assets = std::make_shared<MemoryAssetSource>();
  assets->add("index.html", "text/html", kPage);
  auto shell = make_gtk_shell({.assets = assets, .ephemeral = true, .software_rendering = true});
  ASSERT_TRUE(shell) << shell.error().message;
  Shell& gtk = **shell;

  base::Runtime runtime;
  CommandDispatcher dispatcher(gtk, runtime);
  dispatcher.add(Command{.name = "greet", .sync = [&gtk](const CommandContext& ctx) -> CommandResult {
                           EXPECT_TRUE(gtk.is_main_thread());
                           auto name = ctx.arg<std::string>("name");
                           if (!name) return std::unexpected(name.error());
                           return Json("hello " + *name);
                         }});
  dispatcher.add(Command{.name = "add_later", .async = [](CommandContext ctx) -> base::Task<CommandResult> {
                           auto a = ctx.arg<int>("a");
                           auto b = ctx.arg<int>("b");
                           if (!a || !b) co_return std::unexpected(std::string("bad numbers"));
                           co_return Json(*a + *b);
                         }});
  dispatcher.install();

  std::string shown;
  gtk.listen("shown", [&](const std::string& payload) {
    shown = payload;
    gtk.quit();
  });
  gtk.dispatch_after(std::chrono::seconds(30), [&] { gtk.quit(); });
  ASSERT_TRUE(gtk.create_window({.label = "main", .url = "app://localhost/index.html", .title = "bridge",
                                 .width = 640, .height = 400, .x = 0, .y = 0}));
  gtk.run();

  ASSERT_FALSE(shown.empty()) << "the page never reported its answers";
  const Json results = Json::parse(shown);
  EXPECT_EQ(results["sync"], "hello Xvfb");
  EXPECT_EQ(results["async"], "42");
  EXPECT_EQ(results["bad"], "invalid args `name` for command `greet`: command greet missing required key name");
  const std::optional<WindowState> state = gtk.window("main");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->bridge);
  EXPECT_EQ(state->url, "app://localhost/index.html");

  // Let the answers paint, then look at the screen: the page's blue fills the window.
  gtk.dispatch_after(std::chrono::milliseconds(500), [&] { gtk.quit(); });
  gtk.run();
  test::TempDir dir("gb-shell");
  const auto shot = dir.path() / "window.png";
  ASSERT_TRUE((*display)->run({"import", "-window", "root", shot.string()}));
  if (const char* keep = std::getenv("GLIMMERBOX_KEEP_SCREENSHOT")) std::filesystem::copy_file(shot, keep,
      std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(pixel_at(shot, 600, 380), "1E5AA8") << "the page did not render into the window";
  EXPECT_NE(pixel_at(shot, 760, 560), "1E5AA8") << "the blue should end at the window's edge";
}

// Runs `work` on a thread of its own while the shell's loop runs, then stops the loop.
void run_beside_loop(Shell& shell, const std::function<void()>& work) {
  std::thread worker([&] {
    work();
    shell.quit();
  });
  shell.dispatch_after(std::chrono::seconds(60), [&] { shell.quit(); });
  shell.run();
  worker.join();
}

base::Result<std::string> gdbus(std::vector<std::string> args) {
  base::ProcessOptions options;
  options.program = "gdbus";
  options.args = {"call", "--session"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto output = base::run_process(options, std::chrono::seconds(20));
  if (!output) return std::unexpected(output.error());
  if (auto ok = base::check_success("gdbus", *output); !ok) return std::unexpected(ok.error());
  return output->out;
}

// The global shortcut and the tray run against a private X display and session bus.
class GtkDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "gdbus", "xdotool");
    auto display = test::XvfbDisplay::start();
    ASSERT_TRUE(display) << display.error().message;
    display_ = std::move(*display);
    auto bus = test::DbusSessionBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(*bus);
    ::setenv("DISPLAY", display_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto shell = make_gtk_shell({.ephemeral = true, .software_rendering = true});
    ASSERT_TRUE(shell) << shell.error().message;
    shell_ = std::move(*shell);
  }

  std::unique_ptr<test::XvfbDisplay> display_;
  std::unique_ptr<test::DbusSessionBus> bus_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(GtkDesktop, GlobalShortcutFiresOnTheKeyAndRefusesATakenOne) {
  // Counted on the main loop, read beside it.
  std::atomic<int> presses = 0;
  const Accelerator alt_s = *parse_accelerator("Alt+S");
  ASSERT_TRUE(shell_->register_shortcut(alt_s, [&](KeyState) { ++presses; }));
  const auto again = shell_->register_shortcut(alt_s, [](KeyState) {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message.find("already registered"), std::string::npos) << again.error().message;

  run_beside_loop(*shell_, [&] {
    EXPECT_TRUE(display_->run({"xdotool", "key", "alt+s"}));
    EXPECT_TRUE(display_->run({"xdotool", "key", "alt+k"}));  // not ours
    // A loaded machine may take a while to deliver the key: wait for ours, then give the
    // other one the same grace to (wrongly) arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (presses.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_EQ(presses.load(), 1);

  ASSERT_TRUE(shell_->unregister_shortcut(alt_s));
  run_beside_loop(*shell_, [&] {
    EXPECT_TRUE(display_->run({"xdotool", "key", "alt+s"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_EQ(presses.load(), 1) << "an unregistered shortcut fired";
}

TEST_F(GtkDesktop, TrayMenuReadsOverDbusAndItsItemsAndLeftClickAct) {
  auto tray = make_status_notifier_tray("brindlewood_main", "Glimmerbox");
  ASSERT_TRUE(tray) << tray.error().message;
  (*tray)->set_menu({{.id = "show", .label = "Show Glimmerbox"}, {.separator = true}, {.id = "quit", .label = "Quit"}});
  ASSERT_TRUE(set_tray_icon_safe(**tray, RgbaImage{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}}));
  std::vector<std::string> clicked;
  int activations = 0;
  (*tray)->on_menu_item([&](const std::string& id) { clicked.push_back(id); });
  (*tray)->on_activate([&] { ++activations; });

  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  std::string layout;
  std::string pixmap;
  run_beside_loop(*shell_, [&] {
    auto read = gdbus({"--dest", name, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
                       "-1", "[]"});
    ASSERT_TRUE(read) << read.error().message;
    layout = *read;
    std::smatch quit;
    ASSERT_TRUE(std::regex_search(layout, quit, std::regex(R"(\((\d+), \{[^}]*'label': <'Quit'>)"))) << layout;
    EXPECT_TRUE(gdbus({"--dest", name, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.Event",
                       quit[1].str(), "clicked", "<0>", "0"}));
    EXPECT_TRUE(gdbus({"--dest", name, "--object-path", "/StatusNotifierItem", "--method",
                       "org.kde.StatusNotifierItem.Activate", "0", "0"}));
    auto icon = gdbus({"--dest", name, "--object-path", "/StatusNotifierItem", "--method",
                       "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "IconPixmap"});
    ASSERT_TRUE(icon) << icon.error().message;
    pixmap = *icon;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the loop deliver the click
  });
  EXPECT_NE(layout.find("'Show Glimmerbox'"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'separator'"), std::string::npos) << layout;
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
  EXPECT_EQ(activations, 1);
  // 2 x 1 pixels, ARGB in network order: opaque red, then half-transparent blue.
  EXPECT_NE(pixmap.find("[(2, 1, [byte 0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]"), std::string::npos) << pixmap;
}

TEST_F(GtkDesktop, TrayMenuShowsTheEngineStatusDevicesAndAccelerators) {
  test::TempDir data("gb-tray-status");
  test::ScopedEnv data_dir("GLIMMERBOX_DATA_DIR", data.path().string());
  (*get_store())->set("onboarding", nlohmann::ordered_json::parse(R"({"isCompleted":true})"));
  // What the health loop publishes for a healthy engine recording one screen.
  publish_tray_health(TrayHealthStatus::kHealthy, {{.name = "Display 1", .active = true, .kind = TrayDeviceKind::kMonitor}});
  auto tray = make_status_notifier_tray("brindlewood_main", "Glimmerbox");
  ASSERT_TRUE(tray) << tray.error().message;
  auto menu = build_tray_menu(TrayMenuContext{});
  ASSERT_TRUE(menu) << menu.error().message;
  (*tray)->set_menu(*menu);

  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  std::string layout;
  run_beside_loop(*shell_, [&] {
    auto read = gdbus({"--dest", name, "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0",
                       "-1", "[]"});
    ASSERT_TRUE(read) << read.error().message;
    layout = *read;
  });
  EXPECT_NE(layout.find("'label': <'\u25cf Recording'>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("Display 1'>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'shortcut': <[['Alt', 'L']]>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'shortcut': <[['Control', 'Q']]>"), std::string::npos) << layout;
}

TEST_F(GtkDesktop, MediaSchemeServesRangesInsideItsRootsOnly) {
  test::TempDir dir("gb-media");
  std::filesystem::create_directories(dir.path() / "data");
  const auto clip = dir.path() / "data" / "clip.bin";
  std::ofstream(clip, std::ios::binary) << "0123456789";
  std::ofstream(dir.path() / "secret.txt") << "secret";
  auto assets = std::make_shared<MemoryAssetSource>();
  assets->add("media.html", "text/html", R"HTML(<!doctype html><script>
(async () => {
  const url = (p) => 'media://localhost' + p;
  const out = {};
  try {
    const whole = await fetch(url(')HTML" + clip.string() + R"HTML('));
    out.whole = await whole.text();
    const part = await fetch(url(')HTML" + clip.string() + R"HTML('), { headers: { Range: 'bytes=2-5' } });
    out.partStatus = part.status;
    out.part = await part.text();
    out.contentRange = part.headers.get('Content-Range');
  } catch (e) { out.error = String(e); }
  try { await fetch(url(')HTML" + (dir.path() / "secret.txt").string() + R"HTML(')); out.secret = 'served'; }
  catch (e) { out.secret = 'refused'; }
  await glimmerbox.emit('media', out);
})();
</script>)HTML");
  shell_.reset();
  auto shell = make_gtk_shell({.assets = assets, .ephemeral = true, .software_rendering = true,
                               .media_roots = {dir.path() / "data"}});
  ASSERT_TRUE(shell) << shell.error().message;
  shell_ = std::move(*shell);
  std::string report;
  shell_->listen("media", [&](const std::string& payload) {
    report = payload;
    shell_->quit();
  });
  shell_->dispatch_after(std::chrono::seconds(30), [&] { shell_->quit(); });
  ASSERT_TRUE(shell_->create_window({.label = "media", .url = "app://localhost/media.html"}));
  shell_->run();
  ASSERT_FALSE(report.empty()) << "the page never reported";
  const Json out = Json::parse(report);
  EXPECT_EQ(out.value("whole", ""), "0123456789") << report;
  EXPECT_EQ(out.value("partStatus", 0), 206) << report;
  EXPECT_EQ(out.value("part", ""), "2345") << report;
  EXPECT_EQ(out.value("contentRange", ""), "bytes 2-5/10") << report;
  EXPECT_EQ(out.value("secret", ""), "refused") << report;
}

TEST_F(GtkDesktop, ClipboardServesTextAndPictures) {
  GLIMMERBOX_REQUIRE_TOOL("xclip", "convert");
  test::TempDir dir("gb-clip");
  const auto source = dir.path() / "red.png";
  ASSERT_TRUE(test::run_command({"convert", "-size", "3x2", "xc:#ff0000", source.string()}, {}, std::chrono::seconds(20)));
  auto picture = decode_image(test::read_file(source));
  ASSERT_TRUE(picture) << picture.error().message;
  EXPECT_EQ(std::make_tuple(picture->width, picture->height, picture->pixels.size()), std::make_tuple(3, 2, 24U));
  EXPECT_FALSE(decode_image("{\"error\":\"not found\"}"));

  ASSERT_TRUE(shell_->set_clipboard_text("héllo clipboard"));
  std::string text;
  const auto copied = dir.path() / "copied.png";
  run_beside_loop(*shell_, [&] {
    base::ProcessOptions xclip;
    xclip.program = "xclip";
    xclip.args = {"-o", "-selection", "clipboard"};
    auto out = base::run_process(xclip, std::chrono::seconds(10));
    if (out) text = out->out;
    ASSERT_TRUE(shell_->set_clipboard_image(*picture));
    xclip.args = {"-o", "-selection", "clipboard", "-t", "image/png"};
    auto png = base::run_process(xclip, std::chrono::seconds(10));
    ASSERT_TRUE(png) << png.error().message;
    std::ofstream(copied, std::ios::binary) << png->out;
  });
  EXPECT_EQ(text, "héllo clipboard");
  EXPECT_EQ(pixel_at(copied, 2, 1), "FF0000FF") << "an opaque red pixel, alpha included";
}

// Click-through is a property of the X window's input shape: only a real pointer under a real
// X server shows that a click lands on the window below the panel.
TEST_F(GtkDesktop, ClickThroughPanelLetsThePointerReachTheWindowBelow) {
  const auto page = [](std::string_view name) {
    return std::string(R"(<!doctype html><html><body style="margin:0;width:100vw;height:100vh;background:#2a6">
<script>document.addEventListener('mousedown', () => glimmerbox.emit('clicked', ')") + std::string(name) +
           R"('));</script></body></html>)";
  };
  auto pages = std::make_shared<MemoryAssetSource>();
  pages->add("below.html", "text/html", page("below"));
  pages->add("panel.html", "text/html", page("panel"));
  shell_.reset();
  auto shell = make_gtk_shell({.assets = pages, .ephemeral = true, .software_rendering = true});
  ASSERT_TRUE(shell) << shell.error().message;
  shell_ = std::move(*shell);

  std::mutex mutex;
  std::vector<std::string> clicks;
  std::atomic<int> loaded = 0;
  shell_->listen("clicked", [&](const std::string& payload) {
    std::lock_guard lock(mutex);
    clicks.push_back(Json::parse(payload).get<std::string>());
  });
  shell_->on_window_event([&](const WindowEvent& event) {
    if (event.kind == WindowEventKind::kLoadFinished) ++loaded;
  });
  const auto click_lands_on = [&](const std::string& expected) -> ::testing::AssertionResult {
    std::size_t before = 0;
    {
      std::lock_guard lock(mutex);
      before = clicks.size();
    }
    EXPECT_TRUE(display_->run({"xdotool", "mousemove", "150", "150", "click", "1"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (clicks.size() > before) return clicks[before] == expected ? ::testing::AssertionSuccess()
                                                                      : ::testing::AssertionFailure() << "landed on " << clicks[before];
      }
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "no click arrived";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  run_beside_loop(*shell_, [&] {
    for (const char* label : {"below", "main"}) {
      ASSERT_TRUE(shell_->create_window({.label = label,
                                         .url = std::string("app://localhost/") + (label == std::string("main") ? "panel" : "below") + ".html",
                                         .title = label, .width = 400, .height = 300, .x = 0, .y = 0,
                                         .decorations = false}));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loaded.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(loaded.load(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // first paint
    EXPECT_TRUE(click_lands_on("panel"));
    ASSERT_TRUE(shell_->set_click_through("main", true));
    EXPECT_TRUE(shell_->window("main")->click_through);
    EXPECT_TRUE(click_lands_on("below"));
    ASSERT_TRUE(shell_->set_click_through("main", false));
    EXPECT_TRUE(click_lands_on("panel"));
  });
}

}  // namespace
}  // namespace glimmerbox::app
