#pragma once
// Test helpers for code that needs a desktop session: a private Xvfb X server on a free display
// number (optionally split into several RandR monitors), and a private D-Bus session bus.
//
// Both are started by the test that needs them and stopped by their destructors, so integration
// tests stay hermetic: nothing depends on a DISPLAY or DBUS_SESSION_BUS_ADDRESS of the machine.
// A test calls start(), and skips (GTEST_SKIP) with the error message when the program is
// missing. Not thread-safe: one thread owns each object.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "glimmerbox/base/deadline.h"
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
};

class XvfbDisplay {
 public:
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  ~XvfbDisplay() {
    if (server_) (void)server_->terminate(std::chrono::milliseconds(2000));
  }

  // Starts the server and returns once it accepts connections and every monitor exists.
  [[nodiscard]] static base::Result<std::unique_ptr<XvfbDisplay>> start(XvfbOptions options = {}) {
    base::ProcessOptions xvfb;
    xvfb.program = "Xvfb";
    // -displayfd makes the server pick a free display number and write it to stdout once it
    // is listening; -noreset keeps it alive when the last client disconnects.
    xvfb.args = {"-displayfd", "1", "-screen", "0",
                 std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                 "-noreset", "-nolisten", "tcp"};
    xvfb.stderr_mode = base::OutputMode::kDiscard;
    xvfb.new_process_group = true;
    auto child = base::spawn_process(xvfb);
    if (!child) return base::fail(child.error());
    std::unique_ptr<XvfbDisplay> display(new XvfbDisplay(std::move(*child)));

    const base::Deadline deadline = base::deadline_after(std::chrono::seconds(15));
    auto line = display->server_->read_line(base::ChildStream::kStdout, deadline);
    if (!line) return base::fail(line.error().prefixed("Xvfb did not report its display: "));
    if (!*line || (*line)->empty()) return base::fail(base::ErrorCode::kIo, "Xvfb exited before it was ready");
    display->number_ = std::stoi(**line);
    display->name_ = ":" + **line;
    if (!wait_for_socket(display->number_, deadline)) {
      return base::fail(base::ErrorCode::kTimeout, "Xvfb " + display->name_ + " does not accept connections");
    }
    for (std::size_t i = 0; i < options.monitors.size(); ++i) {
      const XvfbMonitor& m = options.monitors[i];
      // Geometry is width/mm x height/mm + x + y; the millimetres assume 96 dots per inch.
      const std::string geometry = std::to_string(m.width) + "/" + std::to_string(m.width * 254 / 960) + "x" +
                                   std::to_string(m.height) + "/" + std::to_string(m.height * 254 / 960) + "+" +
                                   std::to_string(m.x) + "+" + std::to_string(m.y);
      auto done = display->run({"xrandr", "--setmonitor", (m.primary ? "*" : "") + m.name, geometry,
                                i == 0 ? "screen" : "none"});
      if (!done) return base::fail(done.error().prefixed("xrandr --setmonitor: "));
    }
    return display;
  }

  // ":N", for DISPLAY or XOpenDisplay.
  [[nodiscard]] const std::string& display() const { return name_; }
  [[nodiscard]] int number() const { return number_; }

  // Runs a command on this display (DISPLAY set) to completion; a non-zero exit is an error.
  [[nodiscard]] base::Result<void> run(std::vector<std::string> command,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return run_command(std::move(command), {{"DISPLAY", name_}}, timeout);
  }

  // Paints an image file (any format ImageMagick reads) as the root window's background, which
  // is what a screenshot sees while no window covers it. ImageMagick's `display` ends with
  // status 1 even when it succeeded, so only a failure to run it is an error; tests check the
  // pixels.
  [[nodiscard]] base::Result<void> set_root_image(const std::string& image_path) const {
    base::ProcessOptions options;
    options.program = "display";
    options.args = {"-window", "root", image_path};
    options.env_changes = {{"DISPLAY", name_}};
    auto output = base::run_process(options, std::chrono::seconds(20));
    if (!output) return base::fail(output.error());
    return {};
  }

  // Starts a long-running client on this display (an image viewer, a test window); the caller
  // owns it and the Child destructor kills it.
  [[nodiscard]] base::Result<base::Child> spawn(std::vector<std::string> command) const {
    base::ProcessOptions options;
    options.program = command.at(0);
    options.args.assign(command.begin() + 1, command.end());
    options.env_changes = {{"DISPLAY", name_}};
    options.stdout_mode = base::OutputMode::kDiscard;
    options.stderr_mode = base::OutputMode::kDiscard;
    options.new_process_group = true;
    return base::spawn_process(options);
  }

  // Shared by both helpers below: one command to completion with environment changes.
  [[nodiscard]] static base::Result<void> run_command(
      std::vector<std::string> command, std::vector<std::pair<std::string, std::optional<std::string>>> env,
      std::chrono::milliseconds timeout) {
    base::ProcessOptions options;
    options.program = command.at(0);
    options.args.assign(command.begin() + 1, command.end());
    options.env_changes = std::move(env);
    auto output = base::run_process(options, timeout);
    if (!output) return base::fail(output.error());
    return base::check_success(options.program, *output);
  }

 private:
  explicit XvfbDisplay(base::Child server) : server_(std::move(server)) {}

  // The server has written its number before it listens on every transport, so connect to the
  // local socket until it answers.
  static bool wait_for_socket(int number, base::Deadline deadline) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    while (base::Clock::now() < deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      ::close(fd);
      if (connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::optional<base::Child> server_;
  int number_ = -1;
  std::string name_;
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
  ~DbusSessionBus() {
    if (!daemon_) return;
    const std::vector<pid_t> services = descendants(daemon_->pid());
    (void)daemon_->terminate(std::chrono::milliseconds(2000));
    for (pid_t pid : services) ::kill(pid, SIGTERM);
  }

  [[nodiscard]] static base::Result<std::unique_ptr<DbusSessionBus>> start() {
    base::ProcessOptions options;
    options.program = "dbus-daemon";
    // The daemon prints its address once the bus accepts connections.
    options.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
    options.stderr_mode = base::OutputMode::kDiscard;
    options.new_process_group = true;
    auto child = base::spawn_process(options);
    if (!child) return base::fail(child.error());
    std::unique_ptr<DbusSessionBus> bus(new DbusSessionBus(std::move(*child)));
    auto line = bus->daemon_->read_line(base::ChildStream::kStdout, base::deadline_after(std::chrono::seconds(10)));
    if (!line) return base::fail(line.error().prefixed("dbus-daemon did not report its address: "));
    if (!*line || (*line)->empty()) return base::fail(base::ErrorCode::kIo, "dbus-daemon exited before it was ready");
    bus->address_ = **line;
    return bus;
  }

  // "unix:path=...,guid=..."
  [[nodiscard]] const std::string& address() const { return address_; }

  // Runs a command (e.g. dbus-send, gdbus) against this bus to completion; non-zero exit fails.
  [[nodiscard]] base::Result<void> run(std::vector<std::string> command,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return XvfbDisplay::run_command(std::move(command), {{"DBUS_SESSION_BUS_ADDRESS", address_}}, timeout);
  }

 private:
  explicit DbusSessionBus(base::Child daemon) : daemon_(std::move(daemon)) {}

  // Every process below `root`, from /proc.
  static std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, parent)
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so read after the last ')'.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      char state = 0;
      pid_t parent = 0;
      if (rest >> state >> parent) parent_of.emplace_back(static_cast<pid_t>(std::stol(name)), parent);
    }
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i) {
      for (const auto& [pid, parent] : parent_of) {
        if (parent == found[i]) found.push_back(pid);
      }
    }
    found.erase(found.begin());
    return found;
  }

  std::optional<base::Child> daemon_;
  std::string address_;
};

}  // namespace glimmerbox::test
