#pragma once
// A user's desktop session for the application started as a process of its own: a private
// display, a runtime folder, a home and XDG folders under one root, and a session bus started
// with that environment, as a login gives them. The bus starts last, with the rest exported to
// it, since the services it starts (the accessibility bus launcher among them) inherit its
// environment: without this session's display and runtime folder the launcher puts its socket
// in one place that every session of the user shares, and tests side by side break each other's.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/test/xvfb_display.h"

namespace glimmerbox::app::integration {

struct DesktopSession {
  std::unique_ptr<test::XvfbDisplay> display;
  std::unique_ptr<test::DbusSessionBus> bus;
  // The session's environment, the bus's address included, for the application's process.
  test::DbusSessionBus::SessionEnv env;
};

// The session under `root` ("run", "share", "config", "cache"), its home `home` (`root` when
// unset). The application's windows stay off the accessibility bus and render in software.
inline base::Result<DesktopSession> start_desktop_session(const std::filesystem::path& root, test::XvfbOptions screen,
                                                          const std::optional<std::filesystem::path>& home = {}) {
  DesktopSession session;
  auto display = test::XvfbDisplay::start(std::move(screen));
  if (!display) return base::fail(display.error());
  session.display = std::move(*display);
  const std::filesystem::path runtime_dir = root / "run";
  std::error_code ec;
  std::filesystem::create_directories(runtime_dir, ec);
  if (!ec) std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all, ec);
  if (ec) return base::fail(base::ErrorCode::kIo, "runtime folder " + runtime_dir.string() + ": " + ec.message());
  session.env = {
      {"DISPLAY", session.display->display()},
      {"XDG_RUNTIME_DIR", runtime_dir.string()},
      {"XDG_DATA_HOME", (root / "share").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"HOME", home.value_or(root).string()},
      {"NO_AT_BRIDGE", "1"},
      {"GLIMMERBOX_SOFTWARE_RENDERING", "1"},
  };
  auto bus = test::DbusSessionBus::start(session.env);
  if (!bus) return base::fail(bus.error());
  session.bus = std::move(*bus);
  session.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", session.bus->address());
  return session;
}

}  // namespace glimmerbox::app::integration
