// The engine's stop is bounded whatever the desktop's services do: with an accessibility bus
// that accepts connections but never answers (libatspi alone would wait 75 s setting itself up,
// then again on every call), the harness still stops within seconds of SIGTERM.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
namespace base = glimmerbox::base;
namespace test = glimmerbox::test;

// A Unix socket that listens and never accepts: connections succeed and then hear nothing.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(CaptureStopE2e, StopEndsInTimeWhenTheAccessibilityBusNeverAnswers) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto xvfb = test::XvfbDisplay::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  test::TempDir dir("gb-capture-stop");
  const std::string bus_path = (dir.path() / "silent-bus").string();
  SilentSocket bus(bus_path);
  ASSERT_TRUE(bus.ok());

  // UI capture alone (as with the vision switch off) and together with the screen's walks.
  const std::vector<std::vector<std::string>> runs = {
      {"--disable-vision", "--disable-audio", "--enable-input-capture", "--enable-accessibility"},
      {"--disable-audio", "--enable-input-capture", "--enable-accessibility"}};
  int round = 0;
  for (const auto& flags : runs) {
    SCOPED_TRACE(flags.size() == 4 ? "vision off" : "vision on");
    test::EngineHarness harness(dir.path() / ("data-" + std::to_string(round++)), flags,
                                {{"DISPLAY", (*xvfb)->display()},
                                 {"AT_SPI_BUS_ADDRESS", "unix:path=" + bus_path},
                                 {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    // The capture threads are now waiting on the bus.
    std::this_thread::sleep_for(3s);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness.child().kill(SIGTERM));
    auto status = harness.child().wait(base::deadline_after(60s));
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->success()) << status->describe();
    EXPECT_LT(took, 12s) << "the stop waited "
                         << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s on the bus";
  }
}

}  // namespace
