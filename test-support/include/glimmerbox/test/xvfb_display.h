#pragma once
// Test helpers for code that needs a desktop session: a private Xvfb X server on a free display
// number (optionally split into several RandR monitors), and a private D-Bus session bus.
//
// Both are started by the test that needs them and stopped by their destructors, so integration
// tests stay hermetic: nothing depends on a DISPLAY or DBUS_SESSION_BUS_ADDRESS of the machine.
// A test first states the programs with GLIMMERBOX_REQUIRE_TOOL (require_tool.h), then calls
// start() and asserts that it succeeded: once the program is there, a failure to start is a
// fault. Not thread-safe: one thread owns each object.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/process.h"

namespace glimmerbox::test {

// One RandR 1.5 monitor carved out of the screen with `xrandr --setmonitor`.
struct XvfbMonitor {
  std::string name;
  int x = 0;  // top-left corner in screen pixels
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

struct XvfbOptions {
  int width = 1280;  // screen size in pixels, 24-bit depth
  int height = 720;
  // Empty keeps Xvfb's single automatic monitor. Otherwise the first monitor takes over the
  // screen's only output (which removes the automatic monitor) and the others get no output.
  std::vector<XvfbMonitor> monitors;
  // A set number takes that display (to bring a display back after its server ended); unset
  // takes a free one.
  std::optional<int> display_number;
  // For a server that a test stops and starts again on its number. Servers picking a free number
  // take the lowest one, and one of them landing on this number while it is down would take
  // the clients that reconnect to it, and this test's keys and clicks. So an unset number is
  // taken far above theirs.
  bool restartable = false;
};

// Runs one command to completion with environment changes; a non-zero exit is an error.
[[nodiscard]] base::Result<void> run_command(std::vector<std::string> command,
                                             std::vector<std::pair<std::string, std::optional<std::string>>> env,
                                             std::chrono::milliseconds timeout);

class XvfbDisplay {
 public:
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  ~XvfbDisplay();

  // Starts the server and returns once it accepts connections and every monitor exists.
  [[nodiscard]] static base::Result<std::unique_ptr<XvfbDisplay>> start(XvfbOptions options = {});

  // ":N", for DISPLAY or XOpenDisplay.
  [[nodiscard]] const std::string& display() const { return name_; }
  [[nodiscard]] int number() const { return number_; }
  // The server's process (to stop it with SIGSTOP, say, as a server that no longer answers).
  [[nodiscard]] int pid() const { return server_ ? server_->pid() : -1; }

  // Runs a command on this display (DISPLAY set) to completion; a non-zero exit is an error.
  [[nodiscard]] base::Result<void> run(std::vector<std::string> command,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Paints an image file (any format ImageMagick reads) as the root window's background, which
  // is what a screenshot sees while no window covers it. ImageMagick's `display` ends with
  // status 1 even when it succeeded, so only a failure to run it is an error; tests check the
  // pixels.
  [[nodiscard]] base::Result<void> set_root_image(const std::string& image_path) const;

  // Starts a long-running client on this display (an image viewer, a test window); the caller
  // owns it and the Child destructor kills it.
  [[nodiscard]] base::Result<base::Child> spawn(std::vector<std::string> command) const;

 private:
  explicit XvfbDisplay(base::Child server);

  std::optional<base::Child> server_;
  int number_ = -1;
  std::string name_;
};

// Keeps other X servers off a display number while no server runs on it, so a test can stop
// its server and start a new one on the same number (the number the code under test was given)
// while other tests start servers of their own: those pick the lowest number whose socket is
// free. It holds the server's abstract socket name bound but not listening, so clients of the
// display meanwhile see no server (connection refused), as they would with none running.
class DisplayNumberHold {
 public:
  [[nodiscard]] static base::Result<DisplayNumberHold> take(int number);
  DisplayNumberHold(DisplayNumberHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DisplayNumberHold& operator=(DisplayNumberHold&&) = delete;
  ~DisplayNumberHold() { release(); }

  // Frees the number, just before a server is started on it.
  void release();

 private:
  explicit DisplayNumberHold(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A private session bus (`dbus-daemon --session`). Code under test connects to address(), e.g.
// by setting DBUS_SESSION_BUS_ADDRESS for a child or passing it to its bus connection.
class DbusSessionBus {
 public:
  DbusSessionBus(const DbusSessionBus&) = delete;
  DbusSessionBus& operator=(const DbusSessionBus&) = delete;
  // Services the bus started (the accessibility bus launcher, its own bus daemon and registry)
  // leave the daemon's process group, so they are found by parentage and ended with it;
  // otherwise every test session would leave its accessibility bus running.
  ~DbusSessionBus();

  // `session_env` is applied to the daemon's own environment, which every service it starts
  // inherits: a session's display and runtime folder belong there, or the accessibility bus
  // launcher puts its socket in one place that every session of the user shares
  // (~/.cache/at-spi/bus), and sessions running side by side take each other's bus.
  using SessionEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;
  [[nodiscard]] static base::Result<std::unique_ptr<DbusSessionBus>> start(const SessionEnv& session_env = {});
  // A private bus of another kind: the daemon reads `config_file` instead of the session
  // configuration and listens on `address` ("unix:path=..."), so that a bus stopped and started
  // again is found at the same place (an accessibility bus with at-spi2's configuration, say).
  [[nodiscard]] static base::Result<std::unique_ptr<DbusSessionBus>> start(const std::string& config_file,
                                                                           const std::string& address);

  // "unix:path=...,guid=..."
  [[nodiscard]] const std::string& address() const { return address_; }

  // Runs a command (e.g. dbus-send, gdbus) against this bus to completion; non-zero exit fails.
  [[nodiscard]] base::Result<void> run(std::vector<std::string> command,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits until a client owns `name` on this bus, as a panel waits for a tray item or a
  // client for a service it started.
  [[nodiscard]] base::Result<void> wait_for_name(const std::string& name,
                                                 std::chrono::seconds limit = std::chrono::seconds(20)) const;

 private:
  explicit DbusSessionBus(base::Child daemon);
  static base::Result<std::unique_ptr<DbusSessionBus>> start_daemon(std::vector<std::string> args,
                                                                     const SessionEnv& session_env = {});

  std::optional<base::Child> daemon_;
  std::string address_;
};

}  // namespace glimmerbox::test
