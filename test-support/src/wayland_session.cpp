#include "glimmerbox/test/wayland_session.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/unix_socket.h"

#ifndef GLIMMERBOX_SCREENCOPY_STAND_IN
#error "the build names the screen-copy stand-in library"
#endif

namespace glimmerbox::test {
namespace {

constexpr const char* kPortalBackend = "/usr/libexec/xdg-desktop-portal-wlr";
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.wlr";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";

base::Result<void> write_text(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return base::fail(base::ErrorCode::kIo, "cannot write " + path.string());
  ::chmod(path.c_str(), mode);
  return {};
}

// wtype sleeps `-s` milliseconds as microseconds in 32 bits: one sleep of more than about 71
// minutes wraps (a day's worth sleeps 500 s). An hour at a time, for thirty days, keeps the
// keyboard for as long as any session runs.
std::vector<std::string> held_keyboard() {
  std::vector<std::string> command{"wtype"};
  for (int hour = 0; hour < 24 * 30; ++hour) {
    command.emplace_back("-s");
    command.emplace_back("3600000");
  }
  command.emplace_back("-m");
  command.emplace_back("shift");
  return command;
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace

WaylandSession::~WaylandSession() {
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    (void)it->second.terminate(std::chrono::milliseconds(2000));
  }
  services_.clear();
  bus_.reset();
}

base::Result<void> WaylandSession::start_service(const std::string& name, std::vector<std::string> command,
                                                 bool as_nobody, Env extra_env) {
  // Each service's output goes to its own log in the session folder, read when a test fails.
  const std::string log = (root_.path() / (name + ".log")).string();
  base::ProcessOptions options;
  options.program = "sh";
  options.args = {"-c", "exec \"$0\" \"$@\" >>'" + log + "' 2>&1"};
  if (as_nobody) {
    for (const char* arg : {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}) {
      options.args.emplace_back(arg);
    }
  }
  options.args.insert(options.args.end(), command.begin(), command.end());
  options.env_changes = env_;
  options.env_changes.insert(options.env_changes.end(), extra_env.begin(), extra_env.end());
  options.stdout_mode = base::OutputMode::kDiscard;
  options.stderr_mode = base::OutputMode::kDiscard;
  options.new_process_group = true;
  auto child = base::spawn_process(options);
  if (!child) return base::fail(child.error().prefixed("cannot start " + name + ": "));
  services_.emplace_back(name, std::move(*child));
  return {};
}

base::Result<std::unique_ptr<WaylandSession>> WaylandSession::start(WaylandSessionOptions options) {
  std::unique_ptr<WaylandSession> session(new WaylandSession());
  const std::filesystem::path root = session->root_.path();
  const bool root_user = ::geteuid() == 0;
  // The compositor's user must reach the runtime folder (and nothing else of ours).
  ::chmod(root.c_str(), 0711);
  session->runtime_ = root / "runtime";
  const auto config = root / "config";
  const auto home = root / "home";
  for (const auto& dir : {session->runtime_, config / "sway", config / "xdg-desktop-portal-wlr", home}) {
    std::filesystem::create_directories(dir);
  }
  ::chmod(session->runtime_.c_str(), 0700);
  ::chmod(config.c_str(), 0755);
  ::chmod((config / "sway").c_str(), 0755);
  if (root_user) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return base::fail(base::ErrorCode::kNotFound, "no user \"nobody\" to run sway as");
    if (::chown(session->runtime_.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)) != 0) {
      return base::fail(base::ErrorCode::kIo, "cannot hand the runtime folder to nobody");
    }
  }
  session->output_ = "HEADLESS-1";
  if (auto w = write_text(config / "sway" / "config",
                          "output " + session->output_ + " resolution " + std::to_string(options.width) + "x" +
                              std::to_string(options.height) + "\nxwayland disable\ndefault_border none\n",
                          0644);
      !w) {
    return base::fail(w.error());
  }
  const auto chooser = root / "chooser.sh";
  const auto asked = root / "asked";
  const auto refusing = root / "refuse";
  if (auto w = write_text(chooser,
                          "#!/bin/sh\necho asked >> '" + asked.string() + "'\n[ -e '" + refusing.string() +
                              "' ] && exit 0\necho " + session->output_ + "\n",
                          0755);
      !w) {
    return base::fail(w.error());
  }
  if (auto w = write_text(config / "xdg-desktop-portal-wlr" / "config",
                          "[screencast]\nchooser_type=simple\nchooser_cmd=" + chooser.string() + "\n", 0644);
      !w) {
    return base::fail(w.error());
  }

  // The portal's backend, started by the session and, once it stopped, by the bus when the
  // portal next needs it (as a desktop's service manager does): one script for both, which a
  // test makes fail to start (stop_portal_backend) or start without the screen-copy stand-in.
  const auto backend = root / "portal-backend.sh";
  const std::string preload = has_render_node() ? "" : "LD_PRELOAD='" + std::string(GLIMMERBOX_SCREENCOPY_STAND_IN) + "' ";
  const std::string script = "#!/bin/sh\nexec >>'" + (root / "xdg-desktop-portal-wlr.log").string() +
                             "' 2>&1\n[ -e '" + (root / "backend-down").string() + "' ] && exit 1\n[ -e '" +
                             (root / "backend-broken").string() + "' ] && exec " + kPortalBackend + "\n" + preload +
                             "exec " + kPortalBackend + "\n";
  if (auto w = write_text(backend, script, 0755); !w) {
    return base::fail(w.error());
  }
  const auto services = root / "share" / "dbus-1" / "services";
  std::filesystem::create_directories(services);
  if (auto w = write_text(services / (std::string(kBackendName) + ".service"),
                          "[D-BUS Service]\nName=" + std::string(kBackendName) + "\nExec=" + backend.string() + "\n",
                          0644);
      !w) {
    return base::fail(w.error());
  }
  session->backend_ = backend;

  const std::string wayland_display = "wayland-1";
  session->env_ = {{"XDG_RUNTIME_DIR", session->runtime_.string()},
                   {"XDG_CONFIG_HOME", config.string()},
                   {"HOME", home.string()},
                   {"XDG_CURRENT_DESKTOP", "sway"},
                   {"XDG_SESSION_TYPE", "wayland"},
                   {"WAYLAND_DISPLAY", wayland_display},
                   {"DISPLAY", std::nullopt}};
  // The bus starts the services it activates (the accessibility bus, the permission store that
  // keeps the portal's grants) in this session, with this home. It looks for their files in
  // XDG_DATA_HOME first: the backend's own there names the script above.
  auto bus_env = session->env_;
  bus_env.emplace_back("XDG_DATA_HOME", (root / "share").string());
  auto bus = DbusSessionBus::start(bus_env);
  if (!bus) return base::fail(bus.error());
  session->bus_ = std::move(*bus);
  session->env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", session->bus_->address());

  if (auto s = session->start_service("sway", {"sway", "-c", (config / "sway" / "config").string()}, root_user,
                                      {{"WLR_BACKENDS", "headless"},
                                       {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                       {"WLR_RENDERER", "pixman"},
                                       {"WAYLAND_DISPLAY", std::nullopt}});
      !s) {
    return base::fail(s.error());
  }
  const auto deadline = base::deadline_after(std::chrono::seconds(15));
  if (!base::wait_for_unix_socket((session->runtime_ / wayland_display).string(), deadline)) {
    return base::fail(base::ErrorCode::kTimeout, "sway did not open its Wayland socket; see " +
                                                     (root / "sway.log").string());
  }
  for (const auto& entry : std::filesystem::directory_iterator(session->runtime_)) {
    if (entry.path().filename().string().starts_with("sway-ipc.")) session->swaysock_ = entry.path().string();
  }
  session->env_.emplace_back("SWAYSOCK", session->swaysock_);
  // A headless compositor has no keyboard, and a toolkit makes a window active (the state the
  // accessibility bus reports for the window in front) only when it has the keyboard's focus:
  // a virtual keyboard stands in for the user's, held for the life of the session.
  if (auto s = session->start_service("keyboard", held_keyboard(), false); !s) return base::fail(s.error());

  if (auto s = session->start_service("pipewire", {"pipewire"}, false); !s) return base::fail(s.error());
  if (!base::wait_for_unix_socket((session->runtime_ / "pipewire-0").string(), deadline)) {
    return base::fail(base::ErrorCode::kTimeout, "pipewire did not open its socket");
  }
  if (auto s = session->start_service("wireplumber", {"wireplumber"}, false); !s) return base::fail(s.error());
  if (auto up = session->start_portal_backend(); !up) return base::fail(up.error());
  if (auto s = session->start_service("xdg-desktop-portal", {kPortal}, false); !s) return base::fail(s.error());
  if (auto up = session->bus_->wait_for_name(kPortalName, std::chrono::seconds(15)); !up) {
    return base::fail(up.error().prefixed("xdg-desktop-portal did not start: "));
  }
  return session;
}

base::Result<std::optional<pid_t>> WaylandSession::name_owner_pid(const std::string& name) const {
  base::ProcessOptions options;
  options.program = "gdbus";
  options.args = {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name};
  options.env_changes = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
  auto output = base::run_process(options, std::chrono::seconds(10));
  if (!output) return base::fail(output.error());
  if (!output->status.success()) {
    if (output->err.find("NameHasNoOwner") != std::string::npos) return std::optional<pid_t>();
    return base::fail(base::ErrorCode::kIo, "gdbus cannot ask the bus who owns " + name + ": " + output->err);
  }
  // "(uint32 1234,)"
  constexpr std::string_view kPrefix = "(uint32 ";
  const std::string& out = output->out;
  pid_t pid = 0;
  if (out.starts_with(kPrefix)) {
    for (std::size_t i = kPrefix.size(); i < out.size() && out[i] >= '0' && out[i] <= '9'; ++i) {
      pid = pid * 10 + (out[i] - '0');
    }
  }
  if (pid <= 1) return base::fail(base::ErrorCode::kIo, "gdbus answered " + out);
  return std::optional<pid_t>(pid);
}

bool WaylandSession::started_in_session(pid_t pid) const {
  // Every process of the session, the bus's own children too, has its runtime folder.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string wanted = "XDG_RUNTIME_DIR=" + runtime_.string();
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry == wanted) return true;
  }
  return false;
}

base::Result<void> WaylandSession::kill_name_owner(const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    auto pid = name_owner_pid(name);
    if (!pid) return base::fail(pid.error());
    if (!*pid) return {};
    if (std::chrono::steady_clock::now() >= until) return base::fail(base::ErrorCode::kTimeout, name + " did not stop");
    // Ours, or one the bus of this session started: killed by the pid the bus names.
    bool ours = false;
    for (auto& [service, child] : services_) {
      if (child.pid() == **pid) {
        ours = true;
        (void)child.kill(SIGKILL);
      }
    }
    if (!ours) {
      if (!started_in_session(**pid)) {
        return base::fail(base::ErrorCode::kUnavailable, name + " is owned by a process of another session");
      }
      ::kill(**pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

base::Result<void> WaylandSession::stop_portal_backend() {
  std::ofstream(root_.path() / "backend-down") << "1\n";
  return kill_name_owner(kBackendName);
}

base::Result<void> WaylandSession::stop_portal() { return kill_name_owner(kPortalName); }

base::Result<void> WaylandSession::start_portal_backend(BackendMode mode) {
  std::error_code ignored;
  std::filesystem::remove(root_.path() / "backend-down", ignored);
  const auto broken = root_.path() / "backend-broken";
  if (mode == BackendMode::kWithoutScreenCopy) {
    std::ofstream(broken) << "1\n";
  } else {
    std::filesystem::remove(broken, ignored);
  }
  if (auto s = start_service("xdg-desktop-portal-wlr", {backend_.string()}, false); !s) return base::fail(s.error());
  if (auto up = bus_->wait_for_name(kBackendName, std::chrono::seconds(15)); !up) {
    return base::fail(up.error().prefixed("the portal's wlroots backend did not start: "));
  }
  return {};
}

std::vector<std::pair<std::string, pid_t>> WaylandSession::service_pids() const {
  // The portal and its backend may have been started again by the bus: their owners on the bus.
  const std::pair<const char*, const char*> on_bus[] = {{"xdg-desktop-portal-wlr", kBackendName},
                                                        {"xdg-desktop-portal", kPortalName}};
  std::vector<std::pair<std::string, pid_t>> pids;
  for (const auto& [name, child] : services_) {
    const bool owned_on_bus = std::any_of(std::begin(on_bus), std::end(on_bus), [&](const auto& b) { return name == b.first; });
    if (!owned_on_bus) pids.emplace_back(name, child.pid());
  }
  for (const auto& [name, bus_name] : on_bus) {
    if (auto owner = name_owner_pid(bus_name); owner && *owner) pids.emplace_back(name, **owner);
  }
  return pids;
}

int WaylandSession::times_asked() const {
  std::ifstream in(root_.path() / "asked");
  int count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

void WaylandSession::refuse(bool refusing) {
  const auto flag = root_.path() / "refuse";
  if (refusing) {
    std::ofstream(flag) << "1\n";
  } else {
    std::error_code ignored;
    std::filesystem::remove(flag, ignored);
  }
}

base::Result<base::Child> WaylandSession::spawn(std::vector<std::string> command, Env extra_env) const {
  base::ProcessOptions options;
  options.program = command.at(0);
  options.args.assign(command.begin() + 1, command.end());
  options.env_changes = env_;
  options.env_changes.insert(options.env_changes.end(), extra_env.begin(), extra_env.end());
  options.stdout_mode = base::OutputMode::kDiscard;
  options.stderr_mode = base::OutputMode::kDiscard;
  options.new_process_group = true;
  return base::spawn_process(options);
}

base::Result<std::string> WaylandSession::swaymsg(std::vector<std::string> args) const {
  base::ProcessOptions options;
  options.program = "swaymsg";
  options.args = std::move(args);
  options.env_changes = env_;
  auto output = base::run_process(options, std::chrono::seconds(10));
  if (!output) return base::fail(output.error());
  if (auto ok = base::check_success("swaymsg", *output); !ok) return base::fail(ok.error());
  return output->out;
}

base::Result<void> WaylandSession::wait_for_focused_window(const std::string& app_id, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto focused_here = [&](const auto& self, const nlohmann::json& node) -> bool {
    if (node.value("focused", false) && node.contains("app_id") && node["app_id"].is_string() &&
        node["app_id"].get<std::string>() == app_id) {
      return true;
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (!node.contains(children) || !node[children].is_array()) continue;
      for (const auto& child : node[children]) {
        if (self(self, child)) return true;
      }
    }
    return false;
  };
  while (std::chrono::steady_clock::now() < until) {
    if (auto tree = swaymsg({"-t", "get_tree"})) {
      const auto parsed = nlohmann::json::parse(*tree, nullptr, false);
      if (!parsed.is_discarded() && focused_here(focused_here, parsed)) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::fail(base::ErrorCode::kTimeout, "no focused window of " + app_id + " in the Wayland session");
}

}  // namespace glimmerbox::test
