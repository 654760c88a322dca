// The accessibility bus stopping and starting again under a running worker: the worker's
// connection closes with the bus, and once a bus is there again the same worker, in the same
// process, connects to it and reads the windows on it. The bus is a private dbus-daemon with
// at-spi2's accessibility configuration (which starts the registry on demand), named to
// libatspi, ours and the test windows', by AT_SPI_BUS_ADDRESS. Its own executable: libatspi's
// connection is process-wide.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/a11y/uia_worker.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::a11y {
namespace {

constexpr const char* kBusConfig = "/usr/share/defaults/at-spi2/accessibility.conf";

class AccessibilityBusRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "xdotool");
    GLIMMERBOX_REQUIRE_PRESENT(std::filesystem::exists(kBusConfig), "at-spi2-core's accessibility bus configuration");
    auto xvfb = test::XvfbDisplay::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    auto session = test::DbusSessionBus::start();
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str(), 1);
    address_ = "unix:path=" + (folder_.path() / "a11y-bus").string();
    ::setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
  }
  void TearDown() override { ::unsetenv("AT_SPI_BUS_ADDRESS"); }

  void start_bus() {
    std::filesystem::remove(folder_.path() / "a11y-bus");
    auto bus = test::DbusSessionBus::start(kBusConfig, address_);
    ASSERT_TRUE(bus) << bus.error().message;
    a11y_bus_ = std::move(*bus);
  }

  // Starts the GTK test window titled `title` on the current bus and gives it the focus.
  void open_window(const std::string& title) {
    auto child = start_test_window(title);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    window_.emplace(std::move(*child));
    base::ProcessOptions search;
    search.program = "xdotool";
    search.args = {"search", "--sync", "--name", title, "windowfocus", "--sync"};
    auto focused = base::run_process(search, 20s);
    ASSERT_TRUE(focused && focused->status.success()) << "xdotool could not focus " << title;
  }

  // Waits for a snapshot of the window titled `title`; the worker offers changed trees only.
  bool tree_of(base::Receiver<UiTreeSnapshot>& trees, const std::string& title) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto snapshot = trees.try_recv();
      if (snapshot && *snapshot) {
        if ((*snapshot)->window_title == title) return true;
        continue;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::TempDir folder_;
  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::unique_ptr<test::DbusSessionBus> session_;
  std::unique_ptr<test::DbusSessionBus> a11y_bus_;
  std::string address_;
  std::optional<base::Child> window_;
};

TEST_F(AccessibilityBusRestartTest, RunningWorkerReadsWindowsOfTheRestartedBus) {
  start_bus();
  open_window("Before Restart");
  if (HasFatalFailure()) return;

  auto platform = make_atspi_platform();
  UiCaptureConfig config;
  config.tree_capture_interval_ms = 300;
  auto [tree_tx, tree_rx] = base::make_channel<UiTreeSnapshot>(64);
  auto [click_tx, click_rx] = base::make_channel<ElementClick>(8);
  UiaWorker worker(*platform, config, std::make_shared<CaptureSharedState>(), std::move(tree_tx),
                   std::move(click_tx));
  std::atomic<bool> stop{false};
  std::thread loop([&] { run_uia_worker(worker, stop); });
  struct Joiner {
    std::atomic<bool>& stop;
    AccessibilityPlatform& platform;
    std::thread& loop;
    ~Joiner() {
      stop = true;
      platform.wake();
      loop.join();
    }
  } joiner{stop, *platform, loop};

  EXPECT_TRUE(tree_of(tree_rx, "Before Restart"));

  // The bus goes, with its registry and the window on it, and a new one starts at the address.
  window_.reset();
  a11y_bus_.reset();
  start_bus();
  open_window("After Restart");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(tree_of(tree_rx, "After Restart")) << "the worker did not read the window on the new bus";
}

}  // namespace
}  // namespace glimmerbox::a11y
