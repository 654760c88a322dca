// The Debian package of this build, judged by Debian's own tools and then used the way a user
// would: lintian finds no error in it; unpacked, its desktop entry is valid, opens brindlewood://
// links and names a program the package brings; that program, started on a private display
// with a data folder of its own, serves its engine, loads its window's page with the package's
// own copies of the libraries and models it carries, and ends cleanly on SIGTERM.
// The command line: --help, --version and an unknown option are answered before anything
// starts (no engine, no data folder).

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "desktop_session.h"
#include "engine_probe.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/tray_menu.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

base::Result<base::ProcessOutput> run_tool(std::string program, std::vector<std::string> args,
                                      std::chrono::seconds limit,
                                      test::DbusSessionBus::SessionEnv env = {}) {
  return base::run_process(base::ProcessOptions{.program = std::move(program),
                                                .args = std::move(args),
                                                .env_changes = std::move(env),
                                                .stdout_mode = base::OutputMode::kPipe,
                                                .stderr_mode = base::OutputMode::kPipe},
                           limit);
}

std::string daily_log(const fs::path& data) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data, ec)) {
    if (entry.path().filename().string().starts_with("brindlewood.")) text += test::read_file(entry.path());
  }
  return text;
}

// The value of `key` in a desktop entry's text.
std::string entry_value(const std::string& entry, const std::string& key) {
  const std::string start = "\n" + key + "=";
  const auto at = ("\n" + entry).find(start);
  if (at == std::string::npos) return "";
  const auto from = at + start.size() - 1;
  return entry.substr(from, entry.find('\n', from) - from);
}

TEST(Package, LintianCleanAndTheUnpackedApplicationStartsFromItsDesktopEntry) {
  GLIMMERBOX_REQUIRE_TOOL("cpack", "lintian", "dpkg-deb", "desktop-file-validate", "Xvfb", "dbus-daemon");
  test::TempDir root("gb-package");

  // Built the way `cmake --build build --target package` builds it.
  auto packed = run_tool("cpack", {"--config", GLIMMERBOX_CPACK_CONFIG, "-B", (root.path() / "out").string()}, 600s);
  ASSERT_TRUE(packed) << packed.error().message;
  ASSERT_TRUE(packed->status.success()) << packed->out << packed->err;
  const fs::path deb = root.path() / "out" / ("glimmerbox_" + std::string(kAppVersion) + "_amd64.deb");
  ASSERT_TRUE(fs::is_regular_file(deb)) << packed->out;

  auto linted = run_tool("lintian", {"--tag-display-limit", "0", deb.string()}, 600s);
  ASSERT_TRUE(linted) << linted.error().message;
  EXPECT_TRUE(linted->status.success()) << linted->out << linted->err;
  EXPECT_EQ(("\n" + linted->out).find("\nE: "), std::string::npos) << linted->out;

  const fs::path tree = root.path() / "tree";
  auto unpacked = run_tool("dpkg-deb", {"-x", deb.string(), tree.string()}, 120s);
  ASSERT_TRUE(unpacked && unpacked->status.success()) << (unpacked ? unpacked->err : unpacked.error().message);
  for (const char* file : {"usr/share/doc/glimmerbox/copyright", "usr/share/doc/glimmerbox/changelog.gz",
                           "usr/share/icons/hicolor/48x48/apps/glimmerbox.png",
                           "usr/share/icons/hicolor/128x128/apps/glimmerbox.png",
                           "usr/lib/glimmerbox/glimmerbox-engine-harness"}) {
    EXPECT_TRUE(fs::is_regular_file(tree / file)) << file;
  }
  // The coding agent's runtime, found beside the application, and still working once stripped.
  auto bun = run_tool((tree / "usr/lib/glimmerbox/bun").string(), {"--version"}, 60s);
  ASSERT_TRUE(bun) << bun.error().message;
  EXPECT_TRUE(bun->status.success()) << bun->err;

  const fs::path entry_file = tree / "usr/share/applications/glimmerbox.desktop";
  auto valid = run_tool("desktop-file-validate", {entry_file.string()}, 30s);
  ASSERT_TRUE(valid) << valid.error().message;
  EXPECT_TRUE(valid->status.success() && valid->out.empty()) << valid->out << valid->err;
  const std::string entry = test::read_file(entry_file);
  EXPECT_EQ(entry_value(entry, "MimeType"), "x-scheme-handler/brindlewood;");
  EXPECT_EQ(entry_value(entry, "Icon"), "glimmerbox");
  const std::string exec = entry_value(entry, "Exec");
  ASSERT_EQ(exec, "glimmerbox-app %u");
  // What the desktop runs: the entry's program from the package's bin folder (a link into
  // /usr/lib/glimmerbox, beside the files the program takes from there).
  const fs::path program = tree / "usr/bin" / exec.substr(0, exec.find(' '));
  ASSERT_TRUE(fs::is_symlink(program));
  ASSERT_EQ(fs::canonical(program), fs::canonical(tree / "usr/lib/glimmerbox/glimmerbox-app"));

  auto version = run_tool(program.string(), {"--version"}, 30s);
  ASSERT_TRUE(version && version->status.success());
  EXPECT_EQ(version->out, "glimmerbox " + std::string(kAppVersion) + "\n");

  auto session = integration::start_desktop_session(root.path() / "session", {.width = 1024, .height = 768});
  ASSERT_TRUE(session) << session.error().message;
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  const std::uint16_t port = integration::free_port();
  std::ofstream(data / "store.bin") << base::dump_json(
      Json{{"settings", integration::light_engine_settings(port).to_json()}, {"onboarding", {{"isCompleted", true}}}});
  const integration::LoopbackRegistry registry;
  auto env = session->env;
  env.insert(env.end(), {registry.env(), {"GLIMMERBOX_DATA_DIR", data.string()}, {"GLIMMERBOX_COMPANION_PORT", "0"}});
  base::ProcessOptions options{.program = program.string(), .args = {}, .env_changes = env};
  options.new_process_group = true;
  options.stdout_mode = base::OutputMode::kDiscard;
  options.stderr_mode = base::OutputMode::kDiscard;
  auto app = base::spawn_process(options);
  ASSERT_TRUE(app) << app.error().message;

  bool healthy = false;
  for (int i = 0; i < 480 && !healthy; ++i) {
    healthy = integration::engine_healthy(port);
    if (!healthy) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(healthy) << "the packaged application's engine never answered; its log:\n" << daily_log(data);
  for (int i = 0; i < 480 && daily_log(data).find("first page loaded in window") == std::string::npos; ++i) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_NE(daily_log(data).find("first page loaded in window home"), std::string::npos) << daily_log(data);

  // The libraries it carries are the ones it runs with, not the build machine's.
  const std::string maps = test::read_file("/proc/" + std::to_string(app->pid()) + "/maps");
  const std::string own = fs::canonical(tree / "usr/lib/glimmerbox").string() + "/";
  EXPECT_NE(maps.find(own + "libonnxruntime.so.1"), std::string::npos) << maps;
  EXPECT_NE(maps.find(own + "vec0.so"), std::string::npos) << maps;

  ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
  auto status = app->wait(base::deadline_after(60s));
  ASSERT_TRUE(status) << status.error().message << "\n" << daily_log(data);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_FALSE(integration::engine_healthy(port));
  EXPECT_NE(daily_log(data).find("Glimmerbox server stopped"), std::string::npos);
}

TEST(CommandLineProcess, HelpVersionAndAnUnknownOptionStartNothing) {
  test::TempDir root("gb-cli");
  const fs::path data = root.path() / "data";
  // No display: a start would open a private one and the engine would make the data folder.
  const test::DbusSessionBus::SessionEnv env = {
      {"GLIMMERBOX_DATA_DIR", data.string()}, {"HOME", root.path().string()}, {"DISPLAY", std::nullopt}};
  struct Case {
    std::string arg;
    int exit_code;
    std::string out_starts;
    std::string err_starts;
  };
  for (const Case& c : std::vector<Case>{
           {"--help", 0, "Usage: glimmerbox-app [OPTION]... [LINK]...\n", ""},
           {"--version", 0, "glimmerbox " + std::string(kAppVersion) + "\n", ""},
           {"--no-such-option", 2, "", "glimmerbox-app: unknown option '--no-such-option'\nUsage: "},
       }) {
    auto ran = run_tool(GLIMMERBOX_APP_EXECUTABLE, {c.arg}, 30s, env);
    ASSERT_TRUE(ran) << c.arg << ": " << ran.error().message;
    EXPECT_EQ(ran->status.code, c.exit_code) << c.arg << ": " << ran->status.describe();
    EXPECT_TRUE(ran->out.starts_with(c.out_starts)) << c.arg << ": " << ran->out;
    EXPECT_TRUE(ran->err.starts_with(c.err_starts)) << c.arg << ": " << ran->err;
    if (c.out_starts.empty()) {
      EXPECT_EQ(ran->out, "") << c.arg;
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(ran->err, "") << c.arg;
    }
    EXPECT_FALSE(fs::exists(data)) << c.arg << " started the application";
    EXPECT_FALSE(fs::exists(root.path() / ".brindlewood")) << c.arg << " started the application";
  }
}

}  // namespace
}  // namespace glimmerbox::app
