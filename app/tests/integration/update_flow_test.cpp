// The application built as a pre-built release, started as a user starts it (under Xvfb with a
// private session bus), against a loopback update feed signed by Debian's minisign: a tampered
// release is refused while recording goes on; a release whose signature holds replaces the
// installed file and, 30 s after the notice, runs in the application's place.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop_session.h"
#include "engine_probe.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "glimmerbox/test/wait_until.h"
#include "update_feed.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using integration::engine_healthy;
using integration::free_port;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using test::wait_until;

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "minisign");
    ASSERT_EQ(feed_.error(), "");
    auto session = integration::start_desktop_session(root_.path(), {.width = 800, .height = 600});
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    std::filesystem::create_directories(data_);
    SettingsStore settings = SettingsStore::defaults();
    settings.recording.port = port_;
    settings.recording.disable_vision = true;
    settings.recording.disable_audio = true;
    settings.recording.analytics_enabled = false;
    settings.auto_start_enabled = false;
    settings.auto_update = true;
    std::ofstream(data_ / "store.bin")
        << base::dump_json(Json{{"settings", settings.to_json()}, {"onboarding", {{"isCompleted", true}}}});
    std::ofstream(installed_) << "the old release";
  }

  base::Result<base::Child> start_app() {
    base::ProcessOptions options;
    options.program = GLIMMERBOX_APP_PREBUILT_EXECUTABLE;
    options.env_changes = session_.env;
    options.env_changes.insert(options.env_changes.end(), {
        {"GLIMMERBOX_DATA_DIR", data_.string()},
        {"GLIMMERBOX_UPDATE_ENDPOINT", feed_.check_template()},
        {"GLIMMERBOX_UPDATE_PUBLIC_KEY", feed_.public_key()},
        {"GLIMMERBOX_UPDATE_PACKAGE", "appimage"},
        {"GLIMMERBOX_UPDATE_INSTALL_PATH", installed_.string()},
    });
    options.new_process_group = true;
    options.stdout_mode = base::OutputMode::kDiscard;
    options.stderr_mode = base::OutputMode::kDiscard;
    return base::spawn_process(options);
  }

  std::string log() {
    for (const auto& entry : std::filesystem::directory_iterator(data_)) {
      if (entry.path().filename().string().starts_with("brindlewood.")) return read_file(entry.path());
    }
    return {};
  }

  test::TempDir root_{"gb-update"};
  std::filesystem::path data_ = root_.path() / "data";
  std::filesystem::path installed_ = root_.path() / "glimmerbox.AppImage";
  std::filesystem::path marker_ = root_.path() / "new-release-ran";
  fakes::UpdateFeed feed_;
  integration::DesktopSession session_;
  std::uint16_t port_ = free_port();
};

// One test, two starts in turn: each start stops a leftover of the same executable that holds
// the companion server's port, so two of these must never run at once.
TEST_F(UpdateFlow, ATamperedReleaseIsRefusedThenASignedOneIsInstalledAndRunsInTheApplicationsPlace) {
  // A tampered release: refused, nothing installed, recording still running.
  feed_.offer("9.0.0", "#!/bin/sh\necho ran > " + marker_.string() + "\n", /*tampered=*/true);
  feed_.set_latest("9.0.0");
  {
    auto app = start_app();
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(wait_until([&] { return log().find("update to v9.0.0 failed") != std::string::npos; }, 60s)) << log();
    EXPECT_NE(log().find("signature verification failed: the file does not match its signature"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return engine_healthy(port_); }, 60s)) << "recording is not running: " << log();
    EXPECT_EQ(read_file(installed_), "the old release");
    EXPECT_EQ(feed_.downloads(), 1);
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    auto ended = app->wait(base::deadline_after(60s));
    ASSERT_TRUE(ended) << "the application did not stop: " << ended.error().message;
    EXPECT_TRUE(ended->success()) << ended->describe();
    EXPECT_FALSE(std::filesystem::exists(marker_));
  }

  // The same version honestly signed: installed, and 30 s after the notice it takes the process.
  const std::string release = "#!/bin/sh\necho \"$0\" > " + marker_.string() + "\n";
  feed_.offer("9.0.0", release);
  auto app = start_app();
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(wait_until([&] { return read_file(installed_) == release; }, 60s)) << log();
  ASSERT_TRUE(wait_until([&] { return log().find("auto-update enabled, restarting to apply update v9.0.0") !=
                                      std::string::npos; },
                         20s))
      << log();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker_); }, 90s)) << log();
  EXPECT_EQ(read_file(marker_), installed_.string() + "\n");
  auto ended = app->wait(base::deadline_after(30s));
  ASSERT_TRUE(ended && ended->success()) << "the new release's process did not end well";
  EXPECT_FALSE(engine_healthy(port_)) << "the old engine was stopped before the restart";
}

}  // namespace
}  // namespace glimmerbox::app
