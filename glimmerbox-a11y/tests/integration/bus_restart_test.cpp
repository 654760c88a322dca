// The accessibility bus stopping and starting again under a running worker: the worker's
// connection closes with the bus, and once a bus is there again the same worker, in the same
// process, connects to it and reads the windows on it. The bus is a private dbus-daemon with
// at-spi2's accessibility configuration (which starts the registry on demand), named to
// libatspi, ours and the test windows', by AT_SPI_BUS_ADDRESS; or the one the session bus
// starts, which goes away with the session bus. Each test runs in a process of its own:
// libatspi's connection is process-wide.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_session.h"
#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/a11y/uia_worker.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::a11y {
namespace {

constexpr const char* kBusConfig = "/usr/share/defaults/at-spi2/accessibility.conf";

class AccessibilityBusRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "xdotool", "xprop");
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
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("NO_AT_BRIDGE");
  }
  void TearDown() override {
    if (loop_.joinable()) {
      stop_ = true;
      platform_->wake();
      loop_.join();
    }
    ::unsetenv("AT_SPI_BUS_ADDRESS");
  }

  // A private accessibility bus at address_, named to libatspi by AT_SPI_BUS_ADDRESS.
  void start_bus() {
    ::setenv("AT_SPI_BUS_ADDRESS", address_.c_str(), 1);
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

  // The accessibility worker of a capture, running on its own thread until TearDown.
  base::Receiver<UiTreeSnapshot> start_worker() {
    platform_ = make_atspi_platform();
    UiCaptureConfig config;
    config.tree_capture_interval_ms = 300;
    auto [tree_tx, tree_rx] = base::make_channel<UiTreeSnapshot>(64);
    auto [click_tx, click_rx] = base::make_channel<ElementClick>(8);
    worker_.emplace(*platform_, config, std::make_shared<CaptureSharedState>(), std::move(tree_tx),
                    std::move(click_tx));
    loop_ = std::thread([this] { run_uia_worker(*worker_, stop_); });
    return std::move(tree_rx);
  }

  test::TempDir folder_;
  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::unique_ptr<test::DbusSessionBus> session_;
  std::unique_ptr<test::DbusSessionBus> a11y_bus_;
  std::string address_;
  std::optional<base::Child> window_;
  std::unique_ptr<AccessibilityPlatform> platform_;
  std::optional<UiaWorker> worker_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

TEST_F(AccessibilityBusRestartTest, RunningWorkerReadsWindowsOfTheRestartedBus) {
  start_bus();
  open_window("Before Restart");
  if (HasFatalFailure()) return;
  auto trees = start_worker();
  EXPECT_TRUE(tree_of(trees, "Before Restart"));

  // The bus goes, with its registry and the window on it, and a new one starts at the address.
  window_.reset();
  a11y_bus_.reset();
  start_bus();
  open_window("After Restart");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(tree_of(trees, "After Restart")) << "the worker did not read the window on the new bus";
}

// The session bus goes, and the accessibility bus it started with it. Asking the session bus
// for the accessibility bus's address again must fail without ending the process (libdbus ends
// it when a shared connection closes), and the worker reads the windows of the next bus.
TEST_F(AccessibilityBusRestartTest, LosingTheSessionBusLeavesTheProcessRunning) {
  open_window("In Session");
  if (HasFatalFailure()) return;
  auto trees = start_worker();
  EXPECT_TRUE(tree_of(trees, "In Session"));

  // Without the address the session's accessibility bus left on the display, libatspi asks the
  // session bus, over the connection that is about to close.
  base::ProcessOptions remove;
  remove.program = "xprop";
  remove.args = {"-root", "-remove", "AT_SPI_BUS"};
  auto removed = base::run_process(remove, 20s);
  ASSERT_TRUE(removed && removed->status.success());
  test::LogCapture log("glimmerbox_a11y::platform::atspi");
  window_.reset();
  session_.reset();
  // Until a bus is there the worker keeps trying; its first attempt uses the closed connection.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (log.count_starting("warning: UIA init attempt 1 failed") == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(log.count_starting("warning: UIA init attempt 1 failed"), 1u) << ::testing::PrintToString(log.lines());
  start_bus();
  open_window("Private Bus");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(tree_of(trees, "Private Bus"));
}

}  // namespace
}  // namespace glimmerbox::a11y
