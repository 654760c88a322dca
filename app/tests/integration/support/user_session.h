#pragma once
// The fixture of the tests that start the application as a process of its own in a user's
// session: a private display (optionally under openbox), a session bus and folders of its own,
// exported to this process's environment, which the application's process inherits, and two
// free ports (the engine's, and the companion server's, exported as GLIMMERBOX_COMPANION_PORT).
// Each fixture names its tools, its screen and what it exports besides.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "../app_run.h"
#include "../engine_probe.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::app::integration {

class UserSessionTest : public ::testing::Test {
 protected:
  // `root_prefix` names the session's temporary folder.
  explicit UserSessionTest(std::string_view root_prefix) : root_(root_prefix) {}

  // The display first, the session's folders exported, then the bus, which the services it
  // starts inherit that environment from (the accessibility bus launcher puts its socket in
  // this session's runtime folder under this display's number, instead of one place that every
  // session on the machine started without them shares); then the window manager where asked,
  // and the ports. A failure is a fatal failure of the test (HasFatalFailure()).
  void start_user_session(test::XvfbOptions screen, bool window_manager) {
    auto display = test::XvfbDisplay::start(std::move(screen));
    ASSERT_TRUE(display) << display.error().message;
    display_ = std::move(*display);
    data_ = root_.path() / "data";
    export_user_session(root_.path(), data_, display_->display());
    auto bus = test::DbusSessionBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(*bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    if (window_manager) {
      auto wm = start_openbox(*display_);
      ASSERT_TRUE(wm) << wm.error().message;
      wm_ = std::move(*wm);
    }
    port_ = free_port();
    companion_port_ = free_port();
    ::setenv("GLIMMERBOX_COMPANION_PORT", std::to_string(companion_port_).c_str(), 1);
  }

  // Asks the application to end (SIGTERM), then kills it when it has not within 20 s.
  void stop_app() {
    if (app_ <= 0) return;
    ::kill(app_, SIGTERM);
    if (!ended_by(app_, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
      ::kill(app_, SIGKILL);
      (void)ended_by(app_, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
  }

  // Whether the child `pid` ended (and was reaped) before `deadline`.
  static bool ended_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  test::TempDir root_;
  std::filesystem::path data_;                   // root_/data, the application's data folder
  std::uint16_t port_ = 0;                       // for the engine
  std::uint16_t companion_port_ = 0;             // exported for the companion server
  std::unique_ptr<test::XvfbDisplay> display_;
  std::unique_ptr<test::DbusSessionBus> bus_;
  std::optional<base::Child> wm_;                // openbox, where asked
  pid_t app_ = -1;                               // the application's process, once started
};

}  // namespace glimmerbox::app::integration
