// The GTK shell on a private Xvfb display: a real WebKit page served from `app://` calls
// commands through the bridge and shows the answers; a screenshot proves it rendered.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/require_tool.h"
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

}  // namespace
}  // namespace glimmerbox::app
