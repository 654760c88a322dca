#include "glimmerbox/test/wayland_session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";

base::Result<void> write_text(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return base::fail(base::ErrorCode::kIo, "cannot write " + path.string());
  ::chmod(path.c_str(), mode);
  return {};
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

  const std::string wayland_display = "wayland-1";
  session->env_ = {{"XDG_RUNTIME_DIR", session->runtime_.string()},
                   {"XDG_CONFIG_HOME", config.string()},
                   {"HOME", home.string()},
                   {"XDG_CURRENT_DESKTOP", "sway"},
                   {"XDG_SESSION_TYPE", "wayland"},
                   {"WAYLAND_DISPLAY", wayland_display},
                   {"DISPLAY", std::nullopt}};
  // The bus starts the services it activates (the accessibility bus, the permission store that
  // keeps the portal's grants) in this session, with this home.
  auto bus = DbusSessionBus::start(session->env_);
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
  if (auto s = session->start_service("keyboard", {"wtype", "-s", "86400000", "-m", "shift"}, false); !s) {
    return base::fail(s.error());
  }

  if (auto s = session->start_service("pipewire", {"pipewire"}, false); !s) return base::fail(s.error());
  if (!base::wait_for_unix_socket((session->runtime_ / "pipewire-0").string(), deadline)) {
    return base::fail(base::ErrorCode::kTimeout, "pipewire did not open its socket");
  }
  if (auto s = session->start_service("wireplumber", {"wireplumber"}, false); !s) return base::fail(s.error());
  Env backend_env;
  if (!has_render_node()) backend_env.emplace_back("LD_PRELOAD", GLIMMERBOX_SCREENCOPY_STAND_IN);
  if (auto s = session->start_service("xdg-desktop-portal-wlr", {kPortalBackend}, false, backend_env); !s) {
    return base::fail(s.error());
  }
  if (auto up = session->bus_->wait_for_name("org.freedesktop.impl.portal.desktop.wlr", std::chrono::seconds(15));
      !up) {
    return base::fail(up.error().prefixed("the portal's wlroots backend did not start: "));
  }
  if (auto s = session->start_service("xdg-desktop-portal", {kPortal}, false); !s) return base::fail(s.error());
  if (auto up = session->bus_->wait_for_name("org.freedesktop.portal.Desktop", std::chrono::seconds(15)); !up) {
    return base::fail(up.error().prefixed("xdg-desktop-portal did not start: "));
  }
  return session;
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
