// The remote-sync commands as the pages call them: the application starts through its own
// setup on the headless shell, and a page invokes remote_sync_test, remote_sync_now and
// remote_sync_discover_hosts against Debian's OpenSSH server on a loopback port.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_engine.h"
#include "fake_shell.h"
#include "headless_app_options.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/scoped_env.h"
#include "glimmerbox/test/temp_dir.h"
#include "sshd_fixture.h"

namespace glimmerbox::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

TEST(RemoteSyncCommands, APageTestsCopiesAndDiscoversTargets) {
  GLIMMERBOX_REQUIRE_TOOL("/usr/sbin/sshd", "ssh-keygen", "ssh-keyscan");
  test::TempDir dir("gb-remote-commands");
  test::SshServer server(dir.path() / "ssh", {.sftp = true, .hash_known_hosts = false});
  ASSERT_TRUE(server.ok()) << server.error();
  const fs::path data = dir.path() / "data";
  fs::create_directories(data / "data");
  std::ofstream(data / "data" / "chunk.mp4") << std::string(1000, 'a');
  test::ScopedEnv data_env("GLIMMERBOX_DATA_DIR", data.string());
  test::ScopedEnv home("HOME", server.home().string());
  test::ScopedEnv user("USER", server.user());

  base::Runtime runtime;
  fakes::FakeShell shell;
  CommandDispatcher dispatcher(shell, runtime);
  fakes::FakeEngineWorld world;
  DesktopAppOptions options = fakes::headless_app_options();
  options.engine.starter = world.starter();
  DesktopApp app(shell, runtime, dispatcher, std::move(options));
  ASSERT_TRUE(app.setup());
  dispatcher.install();

  const fs::path remote = dir.path() / "remote";
  Json config = {{"host", "127.0.0.1"},         {"port", server.port()},   {"user", server.user()},
                 {"key_path", "~/.ssh/id_ed25519"}, {"remote_path", remote.string()}, {"interval_minutes", 60},
                 {"enabled", false}};
  const auto invoke = [&](const char* command, const Json& args) {
    return shell.invoke("onboarding", command, args.dump(), 60s);
  };

  test::LogCapture log("glimmerbox_connect::remote_sync");
  EXPECT_EQ(invoke("remote_sync_test", {{"config", config}}), CommandAnswer("null"));
  EXPECT_TRUE(log.contains("info: SSH OK \u2192 " + server.user() + "@127.0.0.1:" + std::to_string(server.port())));
  EXPECT_FALSE(fs::exists(remote)) << "a test writes nothing on the target";

  Json wrong = config;
  wrong["user"] = "nobody-here";
  EXPECT_EQ(invoke("remote_sync_test", {{"config", wrong}}),
            CommandAnswer(std::unexpected("SSH auth rejected for nobody-here@127.0.0.1:" + std::to_string(server.port()))));
  Json incomplete = config;
  incomplete.erase("enabled");
  EXPECT_EQ(invoke("remote_sync_now", {{"config", incomplete}}),
            CommandAnswer(std::unexpected(std::string("invalid args `config` for command `remote_sync_now`: missing field `enabled`"))));

  // A copy of the data folder (dataDir "default" means the data folder), although `enabled` is false.
  auto copied = invoke("remote_sync_now", {{"config", config}, {"dataDir", "default"}});
  ASSERT_TRUE(copied) << copied.error();
  const Json result = Json::parse(*copied);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_GE(result["files_transferred"].get<int>(), 1);  // the chunk, and what the start-up wrote
  EXPECT_EQ(fs::file_size(remote / "data" / "chunk.mp4"), 1000u);
  EXPECT_TRUE(fs::exists(remote / "GLIMMERBOX.md"));
  // Nothing changed since: the next run has nothing to send (no database in this folder).
  auto again = invoke("remote_sync_now", {{"config", config}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(Json::parse(*again), Json::parse(R"({"ok":true,"files_transferred":0,"bytes_transferred":0,"error":null})"));

  // Candidates from the user's known hosts, with the default user and key filled in.
  auto hosts = invoke("remote_sync_discover_hosts", Json::object());
  ASSERT_TRUE(hosts) << hosts.error();
  const Json list = Json::parse(*hosts);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["host"], "127.0.0.1") << list.dump();
  EXPECT_EQ(list[0]["port"], server.port());
  EXPECT_EQ(list[0]["key_path"], "~/.ssh/id_ed25519");
  EXPECT_EQ(list[0]["user"], server.user());
  app.shutdown();
}

}  // namespace
}  // namespace glimmerbox::app
