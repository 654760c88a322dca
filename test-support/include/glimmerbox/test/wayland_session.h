#pragma once
// A private headless Wayland session for one test: its own session bus, a headless sway (no
// XWayland, the software renderer, one output of the given size) with a virtual keyboard (wtype,
// held for the session's life), PipeWire with WirePlumber, and xdg-desktop-portal with its
// wlroots backend, whose output chooser answers for the user: it shares the session's output, or
// refuses while refuse() is set, and counts how often it was asked. The backend can be stopped
// and started again, as a desktop's portal dies and comes back; once stopped, the bus starts it
// again when the portal asks for it, unless the test keeps it down. Code under test gets the
// session through env(), with DISPLAY unset.
//
// Run as root (as CI does), the compositor runs as the unprivileged user "nobody": sway refuses
// to start as root. On a machine without a render node the portal's backend is started with the
// test stand-in of a dma-buf format (shims/screencopy_dmabuf_stand_in.cpp), without which it
// refuses a compositor that copies frames in shared memory only.
//
// Everything it started is stopped by its destructor. Not thread-safe: one thread owns it.
// Tests state its programs first: GLIMMERBOX_REQUIRE_TOOL("dbus-daemon", "gdbus", "sway",
// "swaymsg", "wtype", "pipewire", "wireplumber", "/usr/libexec/xdg-desktop-portal-wlr",
// "/usr/libexec/xdg-desktop-portal").

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::test {

struct WaylandSessionOptions {
  int width = 1280;  // the headless output's size
  int height = 720;
};

class WaylandSession {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;
  ~WaylandSession();

  // Returns once the compositor, PipeWire and the portal answer.
  [[nodiscard]] static base::Result<std::unique_ptr<WaylandSession>> start(WaylandSessionOptions options = {});

  // WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, XDG_CURRENT_DESKTOP and HOME
  // of the session, DISPLAY removed: for a child that records it.
  [[nodiscard]] const Env& env() const { return env_; }
  [[nodiscard]] const std::string& bus_address() const { return bus_->address(); }
  [[nodiscard]] const std::string& output_name() const { return output_; }
  // The session's programs by name ("sway", "keyboard", "pipewire", "wireplumber",
  // "xdg-desktop-portal-wlr", "xdg-desktop-portal"), for a benchmark that counts their CPU; the
  // last two as the bus names their owners, since the bus may have started them again.
  [[nodiscard]] std::vector<std::pair<std::string, pid_t>> service_pids() const;

  // How often the portal has asked the user which screen to share.
  [[nodiscard]] int times_asked() const;
  // While set, the user refuses to share the screen.
  void refuse(bool refusing);

  // Kills the portal's backend and keeps it down: the bus does not start it again until
  // start_portal_backend().
  [[nodiscard]] base::Result<void> stop_portal_backend();
  enum class BackendMode {
    kWorking,
    // Without the screen-copy stand-in on a machine without a render node: it asks the user,
    // then fails every Start, as the backend does on a compositor it cannot copy from.
    kWithoutScreenCopy,
  };
  // Starts the backend (again) and waits until it is on the bus; later starts by the bus take
  // the same mode.
  [[nodiscard]] base::Result<void> start_portal_backend(BackendMode mode = BackendMode::kWorking);
  // Kills xdg-desktop-portal itself; the bus starts it again when a client next calls it, as
  // after a desktop updated its portal.
  [[nodiscard]] base::Result<void> stop_portal();

  // Starts a client of the session (a native Wayland window); the Child destructor kills it.
  [[nodiscard]] base::Result<base::Child> spawn(std::vector<std::string> command, Env extra_env = {}) const;
  // Runs swaymsg with `args` to completion (to wait for a window, say).
  [[nodiscard]] base::Result<std::string> swaymsg(std::vector<std::string> args) const;
  // Waits until a window whose app_id (or, for X11-style clients, class) is `app_id` has the
  // focus.
  [[nodiscard]] base::Result<void> wait_for_focused_window(const std::string& app_id,
                                                            std::chrono::seconds limit = std::chrono::seconds(15)) const;

 private:
  WaylandSession() = default;
  [[nodiscard]] base::Result<void> start_service(const std::string& name, std::vector<std::string> command,
                                                 bool as_nobody, Env extra_env = {});
  // The process that owns `name` on the bus; none while no one does.
  [[nodiscard]] base::Result<std::optional<pid_t>> name_owner_pid(const std::string& name) const;
  // Whether `pid` runs in this session (its runtime folder is ours).
  [[nodiscard]] bool started_in_session(pid_t pid) const;
  // Kills it, a process of this session only, and waits until the name has no owner.
  [[nodiscard]] base::Result<void> kill_name_owner(const std::string& name);

  TempDir root_;
  std::filesystem::path runtime_;
  std::string output_;
  std::string swaysock_;
  std::filesystem::path backend_;  // the script that starts the portal's backend
  Env env_;
  std::unique_ptr<DbusSessionBus> bus_;
  // Stopped in reverse order of start.
  std::vector<std::pair<std::string, base::Child>> services_;
};

}  // namespace glimmerbox::test
