// Cost of naming a frame's window through the window system (the X11 path a capture takes when
// the accessibility walk has no tree), against the accessibility walk of the same capture.
//
// On a private Xvfb and session bus: a GTK window of 300 labels read through AT-SPI, and an
// xterm (no tree). Measured in turns, `--runs` times each (default 500):
//   x11_names_xterm   focused_window_names with the xterm focused (the fallback's whole cost:
//                     focus, client window, title, class, pid, desktop-entry match)
//   x11_names_gtk     the same with the GTK window focused
//   a11y_walk_gtk     walk_focused_window_tree of the GTK window (the baseline: what every
//                     capture pays already)
// Prints p50 and p95 in ms for each and the ratio of the X11 path's p95 to the walk's.
// Goal: the X11 path's p95 under 1 ms.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/latency.h"
#include "support/test_window.h"
#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/engine/capture/focused_window_walks.h"
#include "glimmerbox/screen/app_names.h"
#include "glimmerbox/screen/window_source.h"
#include "glimmerbox/test/xvfb_display.h"

namespace {

using namespace glimmerbox;
using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

using bench::test_window_program;

int fail(const char* what) {
  std::fprintf(stderr, "window_names_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 500;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  auto xvfb = test::XvfbDisplay::start({.width = 1920, .height = 1080});
  if (!xvfb) return fail(xvfb.error().message.c_str());
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  auto bus = test::DbusSessionBus::start();
  if (!bus) return fail(bus.error().message.c_str());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);

  base::ProcessOptions gtk;
  gtk.program = test_window_program().string();
  gtk.args = {"Ledger Bench Window", "300"};
  gtk.env_changes = {{"NO_AT_BRIDGE", "0"}};
  gtk.stderr_mode = base::OutputMode::kDiscard;
  gtk.new_process_group = true;
  auto window = base::spawn_process(gtk);
  if (!window) return fail(window.error().message.c_str());
  auto ready = window->read_line(base::ChildStream::kStdout, base::deadline_after(30s));
  if (!ready || !*ready) return fail("the test window did not start");
  auto term = (*xvfb)->spawn({"xterm", "-T", "bench terminal", "-geometry", "80x24+1000+0"});
  if (!term) return fail(term.error().message.c_str());
  auto focus = [&](const char* title) {
    return (*xvfb)->run({"sh", "-c", std::string("xdotool windowfocus --sync $(xdotool search --sync --name '") + title +
                                         "' | head -n1)"});
  };

  auto windows = screen::make_x11_window_source();
  if (!windows) return fail(windows.error().message.c_str());
  const screen::AppNameResolver app_names;
  auto platform = a11y::make_atspi_platform();
  if (auto connected = platform->connect(); !connected) return fail(connected.error().message.c_str());
  a11y::TreeWalkerConfig config;
  config.walk_budget = 10s;

  auto named_as = [&](const char* title) {
    auto named = screen::focused_window_names(**windows, app_names);
    return named && *named && (*named)->window_name == title;
  };
  // Timed once the window is in front (a loaded machine maps it late); every call must name it.
  auto time_names = [&](const char* title, std::vector<double>& out) -> bool {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(focus(title) && named_as(title))) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const bool named = named_as(title);
      out.push_back(Ms(std::chrono::steady_clock::now() - start).count());
      if (!named) return false;
    }
    return true;
  };
  std::vector<double> xterm_ms, gtk_ms, walk_ms;
  if (!time_names("bench terminal", xterm_ms)) return fail("the xterm was not named");
  if (!time_names("Ledger Bench Window", gtk_ms)) return fail("the GTK window was not named");
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto walked = engine::capture::walk_focused_window_tree(*platform, config);
    walk_ms.push_back(Ms(std::chrono::steady_clock::now() - start).count());
    if (!std::holds_alternative<a11y::TreeSnapshot>(walked)) return fail("the walk found no tree");
  }

  const bench::Figures xterm = bench::percentiles(xterm_ms), gtk_names = bench::percentiles(gtk_ms),
                       walk = bench::percentiles(walk_ms);
  std::printf("runs: %d\n", runs);
  std::printf("x11_names_xterm: p50 %.3f ms, p95 %.3f ms\n", xterm.p50, xterm.p95);
  std::printf("x11_names_gtk: p50 %.3f ms, p95 %.3f ms\n", gtk_names.p50, gtk_names.p95);
  std::printf("a11y_walk_gtk (baseline): p50 %.3f ms, p95 %.3f ms\n", walk.p50, walk.p95);
  const double worst = std::max(xterm.p95, gtk_names.p95);
  std::printf("x11_p95 / walk_p95: %.3f\n", worst / walk.p95);
  std::printf("goal x11 p95 < 1 ms: %s\n", worst < 1.0 ? "met" : "not met");
  return 0;
}
