#pragma once
// A desktop session for the integration tests: a private Xvfb, a private session bus with the
// accessibility bus behind it, and the GTK test window (a label, an entry and a password
// entry) focused with xdotool. libatspi binds to the first session bus it meets for the life
// of the process, so each test executable runs one session.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::a11y {

using namespace std::chrono_literals;

inline constexpr const char* kTitle = "Ledger Test Window";
inline constexpr const char* kLabel = "Quarterly ledger reconciliation notes";

// The GTK test window titled `title`, with its accessibility bridge on, once it is shown.
inline base::Result<base::Child> start_test_window(const std::string& title) {
  base::ProcessOptions window;
  window.program = GLIMMERBOX_A11Y_TEST_WINDOW;
  window.args = {title};
  window.env_changes = {{"NO_AT_BRIDGE", "0"}, {"GTK_A11Y", "atspi"}};
  window.stderr_mode = base::OutputMode::kDiscard;
  window.new_process_group = true;
  auto child = base::spawn_process(window);
  if (!child) return child;
  auto ready = child->read_line(base::ChildStream::kStdout, base::deadline_after(20s));
  if (!ready || !*ready) return base::fail(base::ErrorCode::kIo, "the test window did not start");
  return child;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "xdotool");
    auto xvfb = test::XvfbDisplay::start();
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    auto bus = test::DbusSessionBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(*bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");

    auto child = start_test_window(kTitle);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    window_.emplace(std::move(*child));

    const std::string id = output({"xdotool", "search", "--sync", "--name", kTitle});
    ASSERT_FALSE(id.empty());
    window_id_ = id.substr(0, id.find('\n'));
    xdotool({"windowfocus", "--sync", window_id_});
  }

  std::string output(std::vector<std::string> command) {
    base::ProcessOptions options;
    options.program = command.at(0);
    options.args.assign(command.begin() + 1, command.end());
    auto out = base::run_process(options, 20s);
    EXPECT_TRUE(out.has_value()) << command[0] << ": " << (out ? "" : out.error().message);
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << command[0] << " " << out->status.describe() << ": " << out->err;
    return out->out;
  }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    output(std::move(args));
  }

  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::unique_ptr<test::DbusSessionBus> bus_;
  std::optional<base::Child> window_;
  std::string window_id_;
};

// Connects `platform`, trying again every 100 ms for up to 10 s after a failure that `again`
// accepts (any, without it): the bus launcher may still be starting.
inline base::Result<void> connect_once_the_bus_is_up(AccessibilityPlatform& platform,
                                                     bool (*again)(const base::Error&) = nullptr) {
  base::Result<void> connected = platform.connect();
  for (int i = 0; i < 100 && !connected && (again == nullptr || again(connected.error())); ++i) {
    std::this_thread::sleep_for(100ms);
    connected = platform.connect();
  }
  return connected;
}

inline const UiaNode* find_edit(const UiaNode& node, bool password) {
  if (node.control_type == "Edit" && node.is_password.value_or(false) == password && node.bounds) return &node;
  for (const UiaNode& child : node.children) {
    if (const UiaNode* found = find_edit(child, password)) return found;
  }
  return nullptr;
}

inline const UiaNode* find_named(const UiaNode& node, std::string_view name) {
  if (node.name == name) return &node;
  for (const UiaNode& child : node.children) {
    if (const UiaNode* found = find_named(child, name)) return found;
  }
  return nullptr;
}

}  // namespace glimmerbox::a11y
