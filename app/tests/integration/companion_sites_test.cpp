// The companion server's /app-icon in a real browser: a page served on loopback (where the
// application's pages live in the browser tests) gets an installed program's icon; a page of
// another site (evil.example, resolved to 127.0.0.1 by chromium) gets nothing, so it cannot
// tell installed programs apart by their icons. Neither can show the welcome page in a frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "glimmerbox/app/app_icons.h"
#include "glimmerbox/app/companion_server.h"
#include "glimmerbox/app/embedded_assets.h"
#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

std::span<const glimmerbox::app::PackedAsset> glimmerbox_app_resources();

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CompanionSites, APageOfAnotherSiteGetsNoIconAndOursDoes) {
  GLIMMERBOX_REQUIRE_TOOL("node", "/usr/bin/chromium");
  const fs::path ui = GLIMMERBOX_APP_UI_DIR;
  GLIMMERBOX_REQUIRE_PRESENT(fs::exists(ui / "node_modules" / "playwright-core"), "playwright-core in app-ui/node_modules");

  // One installed program with a 32 x 32 icon (a picture of the program's own).
  test::TempDir root("gb-icon-sites");
  const fs::path share = root.path() / "share";
  fs::create_directories(share / "applications");
  fs::create_directories(share / "icons" / "hicolor" / "32x32" / "apps");
  std::ofstream(share / "applications" / "demo.desktop") << "[Desktop Entry]\nType=Application\nName=Demo\nIcon=demo\nExec=demo\n";
  const PackedAssetSource resources(glimmerbox_app_resources());
  std::optional<Asset> png = resources.find("icons/brindlewood-logo-tray-black.png");
  ASSERT_TRUE(png);
  std::ofstream(share / "icons" / "hicolor" / "32x32" / "apps" / "demo.png", std::ios::binary) << png->body;

  base::Runtime runtime;
  CompanionHandlers handlers;
  auto packed = std::make_shared<MemoryAssetSource>();
  packed->add("welcome.html", "text/html", R"(<html><meta name="glimmerbox-page" content="welcome"><p>welcome</p>)");
  handlers.pages = packed;
  handlers.icons = std::make_shared<AppIconService>([share] {
    IconLookupRoots roots;
    roots.data_dirs = {share};
    return roots;
  });
  CompanionServer server(runtime, std::move(handlers), CompanionServerOptions{.port = 0, .bind_attempts = 1,
                                                                              .free_own_leftovers = false});
  server.start();
  const std::optional<std::uint16_t> port = server.wait_listening(10s);
  ASSERT_TRUE(port);

  // The same page under two names: 127.0.0.1 (a loopback page) and evil.example.
  // The pages load the icon as the timeline bar does (CORS mode, naming their origin), and once
  // more as a plain picture without a referrer, which names no page at all.
  const std::string icon_url = "http://127.0.0.1:" + std::to_string(*port) + "/app-icon?name=Demo";
  const std::string welcome_url = "http://127.0.0.1:" + std::to_string(*port) + "/welcome";
  const std::string page = R"(<!doctype html><script>
const outcomes = {};
const load = (name, setup) => {
  const icon = new Image();
  setup(icon);
  icon.onload = () => { outcomes[name] = "loaded " + icon.naturalWidth + "x" + icon.naturalHeight; done(); };
  icon.onerror = () => { outcomes[name] = "refused"; done(); };
  icon.src = ")" + icon_url + R"(";
};
const done = () => { if (Object.keys(outcomes).length === 3) window.iconOutcome = outcomes; };
load("cors", (icon) => { icon.crossOrigin = "anonymous"; });
load("plain", (icon) => { icon.referrerPolicy = "no-referrer"; });
const frame = document.createElement("iframe");
frame.onload = () => { outcomes.frame = "load ended"; done(); };
frame.src = ")" + welcome_url + R"(";
document.documentElement.appendChild(frame);
</script>)";
  test::LoopbackHttpServer pages([&page](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(200, page, {{"Content-Type", "text/html"}});
  });
  const std::string ours = "http://127.0.0.1:" + std::to_string(pages.port()) + "/";
  const std::string foreign = "http://evil.example:" + std::to_string(pages.port()) + "/";

  base::ProcessOptions browse;
  browse.program = "node";
  browse.args = {GLIMMERBOX_APP_SITES_SCRIPT, ours, foreign};
  browse.env_changes = {{"GLIMMERBOX_APP_UI_DIR", ui.string()}};
  auto browsed = base::run_process(browse, 120s);
  ASSERT_TRUE(browsed) << browsed.error().message;
  ASSERT_TRUE(browsed->status.success()) << browsed->out << browsed->err;
  const nlohmann::ordered_json outcome = nlohmann::ordered_json::parse(browsed->out, nullptr, false);
  ASSERT_TRUE(outcome.is_object()) << browsed->out;
  for (const char* how : {"cors", "plain"}) {
    EXPECT_EQ(outcome.value(ours, nlohmann::ordered_json::object()).value(how, ""), "loaded 32x32") << how << browsed->out;
    EXPECT_EQ(outcome.value(foreign, nlohmann::ordered_json::object()).value(how, ""), "refused") << how << browsed->out;
  }
  // The welcome page refuses to be framed: the frame shows the browser's error page.
  for (const std::string& site : {ours, foreign}) {
    const auto frames = outcome.value(site, nlohmann::ordered_json::object()).value("frames", nlohmann::ordered_json::array());
    ASSERT_EQ(frames.size(), 1u) << browsed->out;
    EXPECT_NE(frames[0].get<std::string>(), welcome_url) << site << " shows the welcome page in a frame";
  }
  server.stop();
}

}  // namespace
}  // namespace glimmerbox::app
