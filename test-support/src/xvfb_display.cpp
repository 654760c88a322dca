#include "glimmerbox/test/xvfb_display.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/unix_socket.h"

namespace glimmerbox::test {

namespace {

// Every process below `root`, from /proc.
std::vector<pid_t> descendants(pid_t root) {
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

}  // namespace

base::Result<void> run_command(std::vector<std::string> command,
                               std::vector<std::pair<std::string, std::optional<std::string>>> env,
                               std::chrono::milliseconds timeout) {
  base::ProcessOptions options;
  options.program = command.at(0);
  options.args.assign(command.begin() + 1, command.end());
  options.env_changes = std::move(env);
  auto output = base::run_process(options, timeout);
  if (!output) return base::fail(output.error());
  return base::check_success(options.program, *output);
}

XvfbDisplay::XvfbDisplay(base::Child server) : server_(std::move(server)) {}

XvfbDisplay::~XvfbDisplay() {
  if (server_) (void)server_->terminate(std::chrono::milliseconds(2000));
}

base::Result<std::unique_ptr<XvfbDisplay>> XvfbDisplay::start(XvfbOptions options) {
  if (options.restartable && !options.display_number) {
    // From a place of this process's own in 600-999, the next free number.
    base::Result<std::unique_ptr<XvfbDisplay>> started = base::fail(base::ErrorCode::kIo, "no display number left");
    for (int i = 0; i < 40; ++i) {
      options.display_number = 600 + (::getpid() + i) % 400;
      started = start(options);
      if (started) return started;
    }
    return started;
  }
  base::ProcessOptions xvfb;
  xvfb.program = "Xvfb";
  // -displayfd makes the server pick a free display number and write it to stdout once it
  // is listening; -noreset keeps it alive when the last client disconnects.
  xvfb.args = {"-displayfd", "1", "-screen", "0",
               std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
               "-noreset", "-nolisten", "tcp"};
  // With a number given, the server takes it and still writes it to the descriptor.
  if (options.display_number) xvfb.args.insert(xvfb.args.begin(), ":" + std::to_string(*options.display_number));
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
  // The server has written its number before it listens on every transport.
  if (!base::wait_for_unix_socket("/tmp/.X11-unix/X" + std::to_string(display->number_), deadline)) {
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

base::Result<DisplayNumberHold> DisplayNumberHold::take(int number) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::ErrorCode::kIo, std::string("socket: ") + std::strerror(errno));
  // The X server's name in the abstract namespace: a leading NUL, then the socket path.
  const std::string name = std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    return base::fail(base::ErrorCode::kIo,
                      "display :" + std::to_string(number) + " cannot be held: " + std::strerror(error));
  }
  return DisplayNumberHold(fd);
}

void DisplayNumberHold::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<void> XvfbDisplay::run(std::vector<std::string> command, std::chrono::milliseconds timeout) const {
  return run_command(std::move(command), {{"DISPLAY", name_}}, timeout);
}

base::Result<void> XvfbDisplay::set_root_image(const std::string& image_path) const {
  base::ProcessOptions options;
  options.program = "display";
  options.args = {"-window", "root", image_path};
  options.env_changes = {{"DISPLAY", name_}};
  auto output = base::run_process(options, std::chrono::seconds(20));
  if (!output) return base::fail(output.error());
  return {};
}

base::Result<base::Child> XvfbDisplay::spawn(std::vector<std::string> command) const {
  base::ProcessOptions options;
  options.program = command.at(0);
  options.args.assign(command.begin() + 1, command.end());
  options.env_changes = {{"DISPLAY", name_}};
  options.stdout_mode = base::OutputMode::kDiscard;
  options.stderr_mode = base::OutputMode::kDiscard;
  options.new_process_group = true;
  return base::spawn_process(options);
}

DbusSessionBus::DbusSessionBus(base::Child daemon) : daemon_(std::move(daemon)) {}

DbusSessionBus::~DbusSessionBus() {
  if (!daemon_) return;
  const std::vector<pid_t> services = descendants(daemon_->pid());
  (void)daemon_->terminate(std::chrono::milliseconds(2000));
  for (pid_t pid : services) ::kill(pid, SIGTERM);
}

base::Result<std::unique_ptr<DbusSessionBus>> DbusSessionBus::start(const SessionEnv& session_env) {
  return start_daemon({"--session"}, session_env);
}

base::Result<std::unique_ptr<DbusSessionBus>> DbusSessionBus::start(const std::string& config_file,
                                                                    const std::string& address) {
  return start_daemon({"--config-file=" + config_file, "--address=" + address});
}

base::Result<std::unique_ptr<DbusSessionBus>> DbusSessionBus::start_daemon(std::vector<std::string> args,
                                                                          const SessionEnv& session_env) {
  base::ProcessOptions options;
  options.program = "dbus-daemon";
  options.env_changes = session_env;
  // The daemon prints its address once the bus accepts connections.
  options.args = std::move(args);
  for (const char* arg : {"--nofork", "--nopidfile", "--print-address=1"}) options.args.emplace_back(arg);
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

base::Result<void> DbusSessionBus::run(std::vector<std::string> command, std::chrono::milliseconds timeout) const {
  return run_command(std::move(command), {{"DBUS_SESSION_BUS_ADDRESS", address_}}, timeout);
}

base::Result<void> DbusSessionBus::wait_for_name(const std::string& name, std::chrono::seconds limit) const {
  return run({"gdbus", "wait", "--session", "--timeout", std::to_string(limit.count()), name},
             limit + std::chrono::seconds(5));
}

}  // namespace glimmerbox::test
