// An accessibility bus that accepts connections and never answers (its daemon stopped, or the
// display it served gone while a set-up was under way): the set-up holds the service, and a stop
// that destroys several platform objects one after another must not wait the whole lock wait
// for each of them.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/base/error.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::a11y {
namespace {

using namespace std::chrono_literals;

// A listening socket whose connections are accepted by the kernel and never read.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 16) == 0;
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

TEST(SilentAccessibilityBusTest, StoppingSeveralPlatformsWaitsForTheStuckSetUpOnlyOnce) {
  GLIMMERBOX_REQUIRE_TOOL("Xvfb");
  auto xvfb = test::XvfbDisplay::start();
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  test::TempDir dir("gb-a11y-silent-bus");
  const std::string path = (dir.path() / "bus").string();
  SilentSocket bus(path);
  ASSERT_TRUE(bus.listening()) << std::strerror(errno);
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/glimmerbox-session-bus", 1);

  // Like the engine's captures: each asks for the connection; the first one starts the set-up,
  // which never finishes, and every one gives up on it in time: the first once the set-up has
  // had the 9 s a slow one may take, the others at once, since it is taken for stuck from then.
  std::vector<std::unique_ptr<AccessibilityPlatform>> platforms;
  for (int i = 0; i < 4; ++i) {
    platforms.push_back(make_atspi_platform());
    const auto started = std::chrono::steady_clock::now();
    auto connected = platforms.back()->connect();
    ASSERT_FALSE(connected) << "platform " << i;
    EXPECT_EQ(connected.error().code, base::ErrorCode::kTimeout) << connected.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, i == 0 ? 11s : 6s) << "platform " << i;
  }

  // The stop: capture is interrupted, then the objects go one after another. The first waits
  // its 2 s for the lock; the others see that the same set-up still holds it (each waiting 2 s
  // came to 8 s).
  for (auto& platform : platforms) platform->interrupt();
  const auto stopping = std::chrono::steady_clock::now();
  platforms.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
}

}  // namespace
}  // namespace glimmerbox::a11y
