// The credential store and notifications against real services on a private session bus:
// gnome-keyring (read back with secret-tool) and a mock notification server.

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "glimmerbox/app/desktop_services.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;

base::Result<base::ProcessOutput> run(std::string program, std::vector<std::string> args, std::string input = {},
                                      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  base::ProcessOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env_changes = std::move(env);
  return base::run_process(options, 20s, std::move(input));
}

class DesktopServices : public ::testing::Test {
 protected:
  void start_bus() {
    auto bus = test::DbusSessionBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(*bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  // The keyring keeps its files under the test's own folders, never the user's.
  std::vector<std::pair<std::string, std::optional<std::string>>> private_home() const {
    return {{"HOME", home_.path().string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()}};
  }

  test::TempDir home_{"gb-keyring"};
  std::unique_ptr<test::DbusSessionBus> bus_;
};

TEST_F(DesktopServices, SecretsGoToTheKeyringAndNeverElsewhere) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gnome-keyring-daemon", "secret-tool", "gdbus");
  start_bus();
  auto keyring = run("gnome-keyring-daemon", {"--unlock", "--components=secrets"}, "keyring-password", private_home());
  ASSERT_TRUE(keyring && keyring->status.code == 0) << (keyring ? keyring->err : keyring.error().message);
  ASSERT_TRUE(bus_->wait_for_name("org.freedesktop.secrets")) << "the keyring did not take its bus name";

  auto store = make_secret_service_store();
  auto stored = store->store("sync", "user@example.com", "correct horse");
  ASSERT_TRUE(stored) << stored.error().message;
  auto read_back = run("secret-tool", {"lookup", "service", "sync", "account", "user@example.com"});
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(read_back->out, "correct horse");
  const auto load = [&](std::string_view account) -> std::optional<std::string> {
    auto loaded = store->load("sync", account);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : std::nullopt;
  };
  EXPECT_EQ(load("user@example.com"), "correct horse");
  EXPECT_EQ(load("nobody"), std::nullopt);
  ASSERT_TRUE(store->remove("sync", "user@example.com"));
  EXPECT_EQ(load("user@example.com"), std::nullopt);
}

TEST_F(DesktopServices, WithoutASecretServiceTheStoreFailsClearly) {
  test::TempDir dir("gb-nobus");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "none").string()).c_str(), 1);
  auto stored = make_secret_service_store()->store("sync", "user", "secret value");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message.starts_with("credential store: store failed: ")) << stored.error().message;
  EXPECT_EQ(stored.error().message.find("secret value"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing may be written in clear text instead";
}

TEST_F(DesktopServices, NotificationReachesTheNotificationServer) {
  GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "/usr/bin/python3", "gdbus");
  start_bus();
  test::TempDir dir("gb-notify");
  const auto log = dir.path() / "calls.log";
  base::ProcessOptions mock;
  mock.program = "/usr/bin/python3";
  mock.args = {"-m", "dbusmock", "--session", "--template", "notification_daemon", "-l", log.string()};
  auto server = base::spawn_process(mock);
  ASSERT_TRUE(server) << server.error().message;
  ASSERT_TRUE(bus_->wait_for_name("org.freedesktop.Notifications"))
      << "the mock notification server did not start (python3-dbusmock installed?)";

  ASSERT_TRUE(show_notification("glimmerbox", "Recording restarted", "audio came back"));
  std::this_thread::sleep_for(300ms);
  std::string calls = test::read_file(log);
  EXPECT_NE(calls.find("Notify"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Recording restarted"), std::string::npos) << calls;
  EXPECT_NE(calls.find("audio came back"), std::string::npos) << calls;

  // A notification with a button: the server receives the action, and when it reports the
  // button pressed the callback hears which one, on the main loop.
  std::string pressed;
  ASSERT_TRUE(show_notification("glimmerbox", "audio recording stopped", "restart to fix this",
                                {{"restart_recording", "RESTART"}}, [&pressed](const std::string& id) { pressed = id; }));
  for (int i = 0; i < 50 && test::read_file(log).find("restart_recording") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  calls = test::read_file(log);
  ASSERT_NE(calls.find("restart_recording"), std::string::npos) << calls;
  EXPECT_NE(calls.find("RESTART"), std::string::npos) << calls;
  // The second notification of this server has id 2.
  auto invoked = run("gdbus", {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                               "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                               "org.freedesktop.Notifications", "ActionInvoked", "us",
                               "[<uint32 2>, <'restart_recording'>]"});
  ASSERT_TRUE(invoked && invoked->status.success()) << (invoked ? invoked->err : invoked.error().message);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pressed.empty() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pressed, "restart_recording");
}

// The desktop's file manager for folders, as the desktop names it: the application whose entry
// (in this test's own data folder, the only one GIO looks in) handles inode/directory. Each case
// runs in a process of its own (GIO reads the folders once).
class FolderOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (root_.path() / "share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_.path() / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_.path() / "system-config").c_str(), 1);
    std::filesystem::create_directories(folder_);
  }
  test::TempDir root_{"gb-folder-opener"};
  std::filesystem::path folder_ = root_.path() / "data" / "pipes";
};

TEST_F(FolderOpener, TheFolderOpensInTheFileManagerTheDesktopNames) {
  const auto record = root_.path() / "shown.txt";
  const auto program = root_.path() / "file-manager";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(root_.path() / "share" / "applications");
  std::ofstream(root_.path() / "share" / "applications" / "test-files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Files\nExec=" << program.string() << " %F\nMimeType=inode/directory;\n";
  std::filesystem::create_directories(root_.path() / "config");
  std::ofstream(root_.path() / "config" / "mimeapps.list") << "[Default Applications]\ninode/directory=test-files.desktop\n";

  ASSERT_TRUE(open_folder(folder_));
  for (int i = 0; i < 100 && test::read_file(record).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test::read_file(record), folder_.string() + "\n");
}

TEST_F(FolderOpener, WithoutAFileManagerItSaysSoWithTheFolder) {
  const auto opened = open_folder(folder_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "No file manager is set up on this desktop to open folders. The folder is " + folder_.string());
}

}  // namespace
}  // namespace glimmerbox::app
