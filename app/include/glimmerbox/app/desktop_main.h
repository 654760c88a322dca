#pragma once
// The desktop application's process, from its entry to its exit: single instance, crash
// reports and the panic log, the GTK shell with the packed pages, the tray, the start-up
// sequence (startup.h) with the real engine, the event loop, and the clean exit on SIGINT or
// SIGTERM (engine stopped, every store saved). The executable's main() calls it; tests that
// must start the application as a user does call it in a process of their own.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace glimmerbox::app {

class AssetSource;

struct DesktopMainHooks {
  // Wraps the packed pages before the shell serves them (a test adds a probe script); empty:
  // the pages as packed.
  std::function<std::shared_ptr<AssetSource>(std::shared_ptr<AssetSource> pages)> wrap_pages;
  // A source build never asks the update server; a pre-built release updates itself.
  bool source_build = true;
};

// Runs the application with `args` (the program path first); returns the exit code: 0 after
// --help or --version (answered before anything starts, command_line.h), 2 for an unknown
// option, 0 after a hand-over to the running instance, 101 after a fatal start-up error. A normal exit ends the
// process with 0 once everything is saved and stopped, without waiting for pool threads still
// inside a system call. After an
// installed update or rollback asked for a restart, the new release is exec'd in this process's
// place with the same arguments, once everything is down.
[[nodiscard]] int run_desktop_app(const std::vector<std::string>& args, const DesktopMainHooks& hooks = {});

}  // namespace glimmerbox::app
