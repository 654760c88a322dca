// The GTK shell on a private Xvfb display: a real WebKit page served from `app://` calls
// commands through the bridge and shows the answers; a screenshot proves it rendered.

#include <atomic>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_agent.h"
#include "glimmerbox/app/agent_commands.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/crash_reports.h"
#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/global_shortcuts.h"
#include "glimmerbox/app/desktop_services.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/pipe_events.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/status_notifier_tray.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_http_server.h"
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

// A private X display for this test's windows, made the process's display.
base::Result<std::unique_ptr<test::XvfbDisplay>> use_private_display(test::XvfbOptions options = {}) {
  auto display = test::XvfbDisplay::start(std::move(options));
  if (display) {
    ::setenv("DISPLAY", (*display)->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  return display;
}

TEST(GtkShell, PageCallsCommandsThroughTheBridgeAndRendersTheAnswers) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb", "import", "convert");
  auto display = use_private_display({.width = 800, .height = 600});
  ASSERT_TRUE(display) << display.error().message;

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

// The bridge's message handler is there in every frame of a page, and its answer cannot tell
// frames apart: the pages' content security policy is what keeps an outside page out of a
// frame of ours, before it is even requested.
TEST(GtkShell, OutsidePageInAFrameOfOursIsNeitherLoadedNorHeard) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto display = use_private_display();
  ASSERT_TRUE(display) << display.error().message;
  test::LoopbackHttpServer outside([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& connection) {
    connection.respond(200,
                       "<!doctype html><script>window.webkit.messageHandlers.glimmerbox.postMessage("
                       "JSON.stringify({cmd: 'greet', args: {from: 'outside'}}));</script>",
                       {{"Content-Type", "text/html"}});
  });
  auto assets = std::make_shared<MemoryAssetSource>();
  assets->add("index.html", "text/html",
              "<!doctype html><html><body><iframe src=\"" + outside.url("/framed") +
                  "\"></iframe><script src=\"/main.js\"></script></body></html>");
  // The page's own call, then time for the frame to have called too.
  assets->add("main.js", "text/javascript",
              "glimmerbox.invoke('greet', {from: 'page'}).then(() => setTimeout(() => glimmerbox.emit('done', null), 1500));");
  auto shell = make_gtk_shell({.assets = assets, .ephemeral = true, .software_rendering = true,
                               .content_security_policy = std::string(kPageContentSecurityPolicy)});
  ASSERT_TRUE(shell) << shell.error().message;
  Shell& gtk = **shell;
  base::Runtime runtime;
  CommandDispatcher dispatcher(gtk, runtime);
  std::vector<std::string> callers;
  dispatcher.add(Command{.name = "greet", .sync = [&callers](const CommandContext& ctx) -> CommandResult {
                           auto from = ctx.arg<std::string>("from");
                           if (!from) return std::unexpected(from.error());
                           callers.push_back(*from);
                           return Json(nullptr);
                         }});
  dispatcher.install();
  bool done = false;
  gtk.listen("done", [&](const std::string&) {
    done = true;
    gtk.quit();
  });
  gtk.dispatch_after(std::chrono::seconds(30), [&] { gtk.quit(); });
  ASSERT_TRUE(gtk.create_window({.label = "main", .url = "app://localhost/index.html", .title = "framed",
                                 .width = 400, .height = 300}));
  gtk.run();

  ASSERT_TRUE(done) << "the page's own call did not come back";
  EXPECT_EQ(callers, std::vector<std::string>{"page"});
  EXPECT_TRUE(outside.requests().empty()) << "the outside page was requested: " << outside.requests().front().target;
}

// What xprop reads of one property of the window with this title (or its complaint).
std::string xprop(const std::string& title, const std::string& property) {
  base::ProcessOptions options;
  options.program = "xprop";
  options.args = {"-name", title, property};
  auto output = base::run_process(options, std::chrono::seconds(20));
  if (!output) return "error: " + output.error().message;
  return output->out + output->err;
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

  int sends = 0;
  run_beside_loop(*shell_, [&] {
    EXPECT_TRUE(display_->run({"xdotool", "key", "alt+k"}));  // not ours
    // A loaded machine may take a while to deliver the key, and a fresh server has been seen
    // to drop its first faked key now and then (the grab held: the next one fires). Wait for
    // ours, sending it again every 5 s, then give the other one the same grace to (wrongly)
    // arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (presses.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      ++sends;
      EXPECT_TRUE(display_->run({"xdotool", "key", "alt+s"}));
      const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
      while (presses.load() == 0 && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_GE(presses.load(), 1);
  EXPECT_LE(presses.load(), sends) << "a key that is not ours fired the shortcut";

  const int fired = presses.load();
  ASSERT_TRUE(shell_->unregister_shortcut(alt_s));
  run_beside_loop(*shell_, [&] {
    EXPECT_TRUE(display_->run({"xdotool", "key", "alt+s"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_EQ(presses.load(), fired) << "an unregistered shortcut fired";
}

// The settings' recorder and the shell on one table (app/contract/recorded_shortcuts.json, which
// the pages' test checks the recorder against): each combination the recorder saves for a key
// class is read by the shell's parser, grabbed under X11 and fires on its keys; what the
// recorder refuses, the shell could not have read either.
TEST_F(GtkDesktop, EveryRecordedKeyClassRegistersAndFires) {
  std::ifstream in(GLIMMERBOX_RECORDED_SHORTCUTS);
  const auto table = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(table.is_object()) << GLIMMERBOX_RECORDED_SHORTCUTS;
  ASSERT_GE(table["recorded"].size(), 6u);
  for (const auto& row : table["recorded"]) {
    const std::string combination = row["combination"];
    auto parsed = parse_shortcut(combination);
    ASSERT_TRUE(parsed) << combination << ": " << parsed.error();
    std::atomic<int> presses = 0;
    ASSERT_TRUE(shell_->register_shortcut(*parsed, [&](KeyState state) {
      if (state == KeyState::kPressed) ++presses;
    })) << combination;
    run_beside_loop(*shell_, [&] {
      // As in the test above: a fresh server may drop a faked key; sent again every 3 s.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (presses.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(display_->run({"xdotool", "key", row["xdotool"].get<std::string>()}));
        const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(3));
        while (presses.load() == 0 && std::chrono::steady_clock::now() < next) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
    EXPECT_GE(presses.load(), 1) << row["class"] << " " << combination << " did not fire";
    ASSERT_TRUE(shell_->unregister_shortcut(*parsed)) << combination;
  }
  for (const auto& row : table["refused"]) {
    if (row["shellText"].is_null()) continue;  // refused by the recorder's own rule, not the shell's
    EXPECT_FALSE(parse_shortcut(row["shellText"].get<std::string>())) << row["shellText"];
  }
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
    // The item takes its bus name only once its menu is served: wait for it as a panel would.
    auto appeared = bus_->wait_for_name(name);
    ASSERT_TRUE(appeared) << appeared.error().message;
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
    // The item takes its bus name only once its menu is served: wait for it as a panel would.
    auto appeared = bus_->wait_for_name(name);
    ASSERT_TRUE(appeared) << appeared.error().message;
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

// Web processes that are children of this process, by their command name.
int child_web_processes() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "WebKitWebProces") ++count;
  }
  return count;
}

// The application's own pages share one web process (each costs about 190 MB); a page from
// elsewhere, of another trust, gets one of its own.
TEST_F(GtkDesktop, OwnPagesShareAWebProcessAndAnOutsidePageGetsItsOwn) {
  test::LoopbackHttpServer pipe_page([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(200, "<!doctype html><title>pipe</title>", {{"Content-Type", "text/html"}});
  });
  std::set<std::string> loaded;
  shell_->on_window_event([&](const WindowEvent& event) {
    if (event.kind != WindowEventKind::kLoadFinished) return;
    loaded.insert(event.label);
    if (loaded.size() == 3) shell_->quit();
  });
  shell_->dispatch_after(std::chrono::seconds(60), [&] { shell_->quit(); });
  ASSERT_TRUE(shell_->create_window({.label = "home", .url = "app://localhost/home.html", .title = "home"}));
  ASSERT_TRUE(shell_->create_window({.label = "reminder", .url = "app://localhost/reminder.html", .title = "reminder"}));
  ASSERT_TRUE(shell_->create_window({.label = "pipe", .url = pipe_page.url("/"), .title = "pipe"}));
  shell_->run();
  ASSERT_EQ(loaded.size(), 3u) << "not every page loaded";
  EXPECT_EQ(child_web_processes(), 2);
  EXPECT_TRUE(shell_->window("home")->bridge);
  EXPECT_FALSE(shell_->window("pipe")->bridge);
}

// The coding agent's events in the real window: the project's fake agent streams a burst of
// lines through the application's event sink (handed to the main thread, batched) while a pipe
// run's lines arrive beside them; the page hears every line, in order, and both pipe events.
class AgentEventsInWindow : public core::agents::testing::FakeAgentTest {};

constexpr int kAgentLines = 400;

constexpr const char* kAgentPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>agent</title></head><body><script>
const seen = { lines: 0, inOrder: true, last: -1, text: '', bytes: 0, response: false, pipes: [] };
let reported = false;
const report = () => {
  if (reported || seen.lines < LINES || !seen.response || seen.pipes.length < 2) return;
  reported = true;
  glimmerbox.emit('heard', seen);
};
glimmerbox.listen('pi_event', ({ payload }) => {
  if (payload.sessionId !== 'chat') return;
  const e = payload.event;
  if (e.type === 'message_update') {
    if (e.seq !== seen.last + 1) seen.inOrder = false;
    seen.last = e.seq;
    seen.lines += 1;
    seen.text = e.text;
    seen.bytes = Math.max(seen.bytes, e.pad.length);
  } else if (e.type === 'response') {
    seen.response = true;
  }
  report();
});
glimmerbox.listen('pipe_event', ({ payload }) => { seen.pipes.push(payload); report(); });
glimmerbox.emit('ready', null);
</script></body></html>)HTML";

TEST_F(AgentEventsInWindow, AgentLinesAndPipeOutputReachThePageInOrder) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto display = use_private_display({.width = 800, .height = 600});
  ASSERT_TRUE(display) << display.error().message;
  std::string page = kAgentPage;
  page.replace(page.find("LINES"), 5, std::to_string(kAgentLines));
  auto assets = std::make_shared<MemoryAssetSource>();
  assets->add("index.html", "text/html", page);
  auto shell = make_gtk_shell({.assets = assets, .ephemeral = true, .software_rendering = true});
  ASSERT_TRUE(shell) << shell.error().message;
  Shell& gtk = **shell;

  auto sink = std::make_shared<ShellEventSink>(gtk);
  auto install = std::make_shared<core::agents::InstallState>();
  install->mark_done();
  core::agents::ChatOptions options;
  options.readiness_wait = std::chrono::seconds(10);  // bun starting on a loaded machine
  core::agents::PiChatManager chat(paths_, sink, install, core::agents::no_chatgpt_sign_in(), options);
  core::agents::ChatStart start;
  start.project_dir = work_dir(R"({"lines":)" + std::to_string(kAgentLines) + R"(,"lineBytes":1024})").string();
  const PipeOutput pipe_output = pipe_output_to(sink);

  std::string failure;
  std::thread agent;
  gtk.listen("ready", [&](const std::string&) {
    // The page listens now; the agent and a pipe run start talking from threads of their own.
    agent = std::thread([&] {
      if (auto up = chat.start(start); !up) {
        failure = "start: " + up.error().message;
      } else if (auto sent = chat.prompt("chat", "go", {}); !sent) {
        failure = "prompt: " + sent.error().message;
      }
      pipe_output("digest", 3, R"({"type":"text","text":"summary"})");
      pipe_output("digest", 3, "plain line");
    });
  });
  std::string heard;
  gtk.listen("heard", [&](const std::string& payload) {
    heard = payload;
    gtk.quit();
  });
  gtk.dispatch_after(std::chrono::seconds(90), [&] { gtk.quit(); });
  ASSERT_TRUE(gtk.create_window({.label = "main", .url = "app://localhost/index.html", .title = "agent",
                                 .width = 400, .height = 300, .x = 0, .y = 0}));
  gtk.run();
  if (agent.joinable()) agent.join();
  chat.stop_all();
  sink->detach();

  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_FALSE(heard.empty()) << "the page did not hear every line within 90 s";
  const Json seen = Json::parse(heard);
  EXPECT_EQ(seen["lines"], kAgentLines);
  EXPECT_EQ(seen["inOrder"], true);
  EXPECT_EQ(seen["text"], "echo: go");
  EXPECT_EQ(seen["bytes"], 1024 - 80);
  ASSERT_EQ(seen["pipes"].size(), 2u);
  EXPECT_EQ(seen["pipes"][0], (Json{{"pipeName", "digest"}, {"executionId", 3}, {"event", {{"type", "text"}, {"text", "summary"}}}}));
  EXPECT_EQ(seen["pipes"][1]["event"], (Json{{"type", "raw_line"}, {"text", "plain line"}}));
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

// Once the loop has ended for good, nothing may wait for it: a job posted before is run by
// close(), and a later call from another thread is answered at once.
TEST(GtkShell, ClosedShellRunsWhatWasPostedAndAnswersLaterCallsAtOnce) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto display = use_private_display();
  ASSERT_TRUE(display) << display.error().message;
  auto shell = make_gtk_shell({.ephemeral = true, .software_rendering = true});
  ASSERT_TRUE(shell) << shell.error().message;
  Shell& gtk = **shell;
  ASSERT_TRUE(gtk.create_window({.label = "home", .url = "about:blank", .width = 200, .height = 100}));
  run_beside_loop(gtk, [] {});

  bool posted_ran = false;
  gtk.dispatch([&] { posted_ran = true; });
  gtk.close();
  EXPECT_TRUE(posted_ran);

  std::optional<WindowState> seen;
  base::Result<void> created;
  const auto before = std::chrono::steady_clock::now();
  std::thread([&] {
    seen = gtk.window("home");
    created = gtk.create_window({.label = "late", .url = "about:blank"});
  }).join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(seen);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, base::ErrorCode::kClosed);
  // The main thread itself still reaches its windows (the shell's own teardown does).
  EXPECT_TRUE(gtk.window("home"));
}

// What the window manager reads of the windows' flags. GTK has no switch for the frame's
// minimise and maximise buttons: the shell writes the Motif hints' functions. A window that
// keeps both gets no hint; a panel asks for no frame, to stay above and out of the taskbar.
TEST(GtkShell, WindowFlagsReachTheWindowManager) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb", "xprop");
  auto display = use_private_display();
  ASSERT_TRUE(display) << display.error().message;
  auto shell = make_gtk_shell({.ephemeral = true, .software_rendering = true});
  ASSERT_TRUE(shell) << shell.error().message;
  const auto hints = [](const std::string& title) { return xprop(title, "_MOTIF_WM_HINTS"); };
  run_beside_loop(**shell, [&] {
    ASSERT_TRUE((*shell)->create_window({.label = "onboarding", .url = "about:blank", .title = "gb-fixed", .width = 300,
                                         .height = 200, .minimizable = false, .maximizable = false}));
    ASSERT_TRUE((*shell)->create_window({.label = "chat", .url = "about:blank", .title = "gb-plain", .width = 300,
                                         .height = 200}));
    const std::optional<WindowState> fixed = (*shell)->window("onboarding");
    ASSERT_TRUE(fixed);
    EXPECT_FALSE(fixed->minimizable || fixed->maximizable);
    // flags: functions only; functions: resize, move, close (0x2 | 0x4 | 0x20), no minimise
    // (0x8) or maximise (0x10).
    // (The X server sees the hint once the shell's loop flushes its requests.)
    std::string fixed_hints;
    for (int attempt = 0; attempt < 100 && fixed_hints.find("= 0x1, 0x26,") == std::string::npos; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      fixed_hints = hints("gb-fixed");
    }
    EXPECT_NE(fixed_hints.find("= 0x1, 0x26,"), std::string::npos) << fixed_hints;
    EXPECT_NE(hints("gb-plain").find("not found"), std::string::npos) << hints("gb-plain");

    // A panel (the shortcut reminder's and the notification panel's flags): no frame, above
    // other windows, out of the taskbar and pager.
    ASSERT_TRUE((*shell)->create_window({.label = "shortcut-reminder", .url = "about:blank", .title = "gb-panel",
                                         .width = 160, .height = 40, .x = 10, .y = 12, .focus = false,
                                         .decorations = false, .resizable = false, .always_on_top = true,
                                         .skip_taskbar = true, .transparent = true}));
    std::string state;
    for (int attempt = 0; attempt < 100 && state.find("_NET_WM_STATE_ABOVE") == std::string::npos; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state = xprop("gb-panel", "_NET_WM_STATE");
    }
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
    // Motif hints: flags, functions, decorations, ...; the decorations flag (0x2) set and
    // no decorations.
    const std::string motif = xprop("gb-panel", "_MOTIF_WM_HINTS");
    std::vector<unsigned long> fields;
    if (const std::size_t equals = motif.find("= "); equals != std::string::npos) {
      std::istringstream values(motif.substr(equals + 2));
      for (std::string value; std::getline(values, value, ',');) fields.push_back(std::stoul(value, nullptr, 16));
    }
    ASSERT_GE(fields.size(), 3U) << motif;
    EXPECT_TRUE(fields[0] & 0x2) << motif;
    EXPECT_EQ(fields[2], 0U) << motif;
    const std::string plain = xprop("gb-plain", "_NET_WM_STATE");
    EXPECT_EQ(plain.find("_NET_WM_STATE_ABOVE"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << plain;
  });
}

// The pages' crash-report script in real WebKit, under the pages' content security policy: an
// error thrown by one of the page's own scripts reaches the bridge as an envelope, with
// WebKit's stack read into frames.
TEST(GtkShell, UncaughtPageErrorReachesTheCrashReportBridge) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto display = use_private_display();
  ASSERT_TRUE(display) << display.error().message;
  auto assets = std::make_shared<MemoryAssetSource>();
  assets->add("index.html", "text/html", R"(<!doctype html><html><head><script src="/fail.js"></script></head></html>)");
  assets->add("fail.js", "text/javascript",
              "function loadFrames() { throw new RangeError('frame 7 missing in /home/someone/x'); }\n"
              "window.addEventListener('load', () => loadFrames());\n");
  auto shell = make_gtk_shell({.assets = assets, .ephemeral = true, .software_rendering = true,
                               .content_security_policy = std::string(kPageContentSecurityPolicy)});
  ASSERT_TRUE(shell) << shell.error().message;
  Shell& gtk = **shell;
  gtk.add_page_script(crash_report_page_script("brindlewood@0.1.0"));
  base::Runtime runtime;
  CommandDispatcher dispatcher(gtk, runtime);
  std::string envelope;
  dispatcher.add(Command{.name = "plugin:sentry|envelope", .sync = [&](const CommandContext& ctx) -> CommandResult {
                           auto text = ctx.arg<std::string>("envelope");
                           if (!text) return std::unexpected(text.error());
                           envelope = *text;
                           gtk.quit();
                           return Json(nullptr);
                         }});
  dispatcher.install();
  gtk.dispatch_after(std::chrono::seconds(30), [&] { gtk.quit(); });
  ASSERT_TRUE(gtk.create_window({.label = "main", .url = "app://localhost/index.html", .title = "crash", .width = 400,
                                 .height = 300}));
  gtk.run();

  ASSERT_FALSE(envelope.empty()) << "no report came from the page";
  EXPECT_EQ(gtk.window("main")->page_scripts, 1u);
  std::istringstream lines(envelope);
  std::string header;
  std::string item;
  std::string payload;
  std::getline(lines, header);
  std::getline(lines, item);
  std::getline(lines, payload);
  EXPECT_EQ(Json::parse(item)["length"], payload.size());
  const Json event = Json::parse(payload);
  EXPECT_EQ(event["request"]["url"], "app://localhost/index.html");
  const Json& thrown = event["exception"]["values"][0];
  EXPECT_EQ(thrown["type"], "RangeError");
  EXPECT_EQ(thrown["value"], "frame 7 missing in /home/someone/x") << "the native client scrubs, not the page";
  ASSERT_TRUE(thrown.contains("stacktrace")) << thrown.dump();
  EXPECT_EQ(thrown["stacktrace"]["frames"].back()["function"], "loadFrames") << thrown.dump();
  EXPECT_EQ(thrown["stacktrace"]["frames"].back()["filename"], "app://localhost/fail.js");
}

// Counts what the shell asks of our pages, by path.
class CountingAssets final : public AssetSource {
 public:
  explicit CountingAssets(std::shared_ptr<const AssetSource> pages) : pages_(std::move(pages)) {}
  std::optional<Asset> find(std::string_view path) const override {
    {
      std::lock_guard lock(mutex_);
      ++asked_[std::string(path.starts_with('/') ? path.substr(1) : path)];
    }
    return pages_->find(path);
  }
  int asked(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = asked_.find(path);
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  std::shared_ptr<const AssetSource> pages_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, int> asked_;
};

// Our pages preload their modules and then import them: the import takes the preloaded module,
// so each is fetched (and parsed) once, not once per mention.
TEST(GtkShell, APreloadedModuleIsFetchedOnce) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto display = use_private_display();
  ASSERT_TRUE(display) << display.error().message;
  auto pages = std::make_shared<MemoryAssetSource>();
  pages->add("index.html", "text/html", R"(<!doctype html><html><head>
<link rel="modulepreload" crossorigin href="/shared.js">
<link rel="modulepreload" crossorigin href="/main.js">
<script type="module" crossorigin src="/main.js"></script></head><body></body></html>)");
  pages->add("main.js", "text/javascript",
             "import { value } from './shared.js';\n"
             "const late = await import('./shared.js');\n"
             "glimmerbox.emit('loaded', value + late.value);\n");
  pages->add("shared.js", "text/javascript", "export const value = 21;\n");
  auto assets = std::make_shared<CountingAssets>(pages);
  auto shell = make_gtk_shell({.assets = assets, .ephemeral = true, .software_rendering = true});
  ASSERT_TRUE(shell) << shell.error().message;
  Shell& gtk = **shell;
  base::Runtime runtime;
  CommandDispatcher dispatcher(gtk, runtime);
  dispatcher.install();
  std::string loaded;
  gtk.listen("loaded", [&](const std::string& payload) {
    loaded = payload;
    gtk.quit();
  });
  gtk.dispatch_after(std::chrono::seconds(30), [&] { gtk.quit(); });
  ASSERT_TRUE(gtk.create_window({.label = "main", .url = "app://localhost/index.html", .title = "modules", .width = 400,
                                 .height = 300}));
  gtk.run();

  ASSERT_EQ(loaded, "42") << "the page's modules did not run";
  EXPECT_EQ(assets->asked("main.js"), 1);
  EXPECT_EQ(assets->asked("shared.js"), 1);
}

}  // namespace
}  // namespace glimmerbox::app
