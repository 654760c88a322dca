// Frames named after the window in front, on a private X server with and without a window
// manager: a terminal (no accessibility tree), a GTK window (a tree, named by a desktop entry),
// a window whose WM_NAME is Latin-1 STRING and one whose _NET_WM_NAME is UTF-8 Chinese. The
// engine harness records them as a user's desktop would be recorded; the frame rows are read
// back through /raw_sql. A window ignored by its title is never stored.

// gtest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_session.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/test/xvfb_display.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
namespace base = glimmerbox::base;
namespace test = glimmerbox::test;

struct Frame {
  std::string app;
  std::string window;
  friend bool operator==(const Frame&, const Frame&) = default;
};

class WindowNamesE2e : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "dbus-daemon", "xdotool", "xterm", "openbox", "xprop");
    auto xvfb = test::XvfbDisplay::start({.width = 1280, .height = 720});
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    auto bus = test::DbusSessionBus::start();
    ASSERT_TRUE(bus) << bus.error().message;
    bus_ = std::move(*bus);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
    if (window_manager()) {
      auto wm = xvfb_->spawn({"openbox", "--sm-disable"});
      ASSERT_TRUE(wm) << wm.error().message;
      clients_.push_back(std::move(*wm));
      ASSERT_TRUE(eventually([&] { return output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                                          std::string::npos; }))
          << "openbox did not start";
    }
    // The GTK window's application is named by a desktop entry of the user's.
    const auto entries = dir_.path() / "share" / "applications";
    std::filesystem::create_directories(entries);
    std::ofstream(entries / "ledger-viewer.desktop")
        << "[Desktop Entry]\nType=Application\nName=Ledger Viewer\nExec=a11y_gtk_test_window\n"
           "StartupWMClass=a11y_gtk_test_window\n";
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool window_manager() const { return GetParam(); }

  template <class F>
  static bool eventually(F done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  std::string output(std::vector<std::string> command) const {
    base::ProcessOptions options;
    options.program = command.at(0);
    options.args.assign(command.begin() + 1, command.end());
    options.env_changes = {{"DISPLAY", xvfb_->display()}};
    auto out = base::run_process(options, 20s);
    return out && out->status.success() ? out->out : std::string();
  }

  // A client window of the test's own, with a class, at (x, y), mapped.
  Window make_window(int x, int y) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, 300, 200, 0, 0, 0xffffff);
    XClassHint hint{const_cast<char*>("namefixture"), const_cast<char*>("NameFixture")};
    XSetClassHint(display_, w, &hint);
    return w;
  }
  void show(Window w) {
    XMapWindow(display_, w);
    XSync(display_, False);
  }

  // An xterm titled `title` at (x, y); its window id once it is there.
  std::string start_xterm(const std::string& title, int x, int y) {
    auto term = xvfb_->spawn({"xterm", "-T", title, "-geometry", "60x10+" + std::to_string(x) + "+" + std::to_string(y)});
    EXPECT_TRUE(term) << term.error().message;
    if (!term) return {};
    clients_.push_back(std::move(*term));
    return first_line(output({"xdotool", "search", "--sync", "--name", "^" + title + "$"}));
  }

  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  // Brings `window` in front as the user would (the window manager activates it; without one the
  // input focus is set on it) and clicks into it, which makes the engine capture.
  void focus_and_click(const std::string& window) {
    (void)output({"xdotool", window_manager() ? "windowactivate" : "windowfocus", "--sync", window});
    std::istringstream geometry(output({"xdotool", "getwindowgeometry", "--shell", window}));
    int x = 0, y = 0, width = 0, height = 0;
    for (std::string line; std::getline(geometry, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") x = value;
      if (key == "Y") y = value;
      if (key == "WIDTH") width = value;
      if (key == "HEIGHT") height = value;
    }
    // Next to the last point on every other click: `mousemove --sync` to where the pointer
    // already is waits about 15 s for a motion that never comes.
    const int nudge = clicks_++ % 2 == 0 ? 0 : 4;
    (void)output({"xdotool", "mousemove", "--sync", std::to_string(x + width / 2 + nudge), std::to_string(y + height / 2),
                  "click", "1"});
  }

  std::vector<Frame> frames(test::EngineHarness& harness) {
    harness.drain();
    const std::string body =
        base::dump_json(nlohmann::json{{"query", "SELECT app_name, window_name FROM frames ORDER BY id LIMIT 500"}});
    const test::HttpReply reply =
        test::http_request(harness.port(), "POST", "/raw_sql", body, {{"Content-Type", "application/json"}});
    std::vector<Frame> out;
    if (reply.status != 200) return out;
    for (const auto& row : nlohmann::json::parse(reply.body)) {
      out.push_back({row["app_name"].is_string() ? row["app_name"].get<std::string>() : "(null)",
                     row["window_name"].is_string() ? row["window_name"].get<std::string>() : "(null)"});
    }
    return out;
  }

  // Clicks into `window` until a frame named `expected` is stored.
  void expect_frame(test::EngineHarness& harness, const std::string& window, const Frame& expected) {
    SCOPED_TRACE(expected.app + " / " + expected.window);
    std::vector<Frame> seen;
    const bool found = eventually(
        [&] {
          focus_and_click(window);
          std::this_thread::sleep_for(500ms);
          seen = frames(harness);
          return std::find(seen.begin(), seen.end(), expected) != seen.end();
        },
        45s);
    std::string rows;
    for (const Frame& f : seen) rows += "\n  " + f.app + " | " + f.window;
    EXPECT_TRUE(found) << "no frame named so; frames:" << rows;
  }

  test::TempDir dir_{"gb-window-names"};
  std::unique_ptr<test::XvfbDisplay> xvfb_;
  std::unique_ptr<test::DbusSessionBus> bus_;
  Display* display_ = nullptr;
  std::vector<base::Child> clients_;
  unsigned clicks_ = 0;
};

TEST_P(WindowNamesE2e, EveryFrameCarriesItsApplicationAndWindowName) {
  const std::string terminal = start_xterm("ledger notes", 700, 20);
  const std::string ignored = start_xterm("secret payroll", 700, 360);
  auto gtk = glimmerbox::a11y::start_test_window("Quarterly Ledger");
  ASSERT_TRUE(gtk) << gtk.error().message;
  clients_.push_back(std::move(*gtk));
  const std::string gtk_window = first_line(output({"xdotool", "search", "--sync", "--name", "^Quarterly Ledger$"}));

  // WM_NAME as STRING holds Latin-1: "Café olé" with é as the single byte 0xE9.
  Window latin = make_window(40, 300);
  XChangeProperty(display_, latin, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("Caf\xE9 ol\xE9"), 8);
  show(latin);
  Window chinese = make_window(360, 300);
  const std::string chinese_title = "季度报告 — 草稿";
  XChangeProperty(display_, chinese, XInternAtom(display_, "_NET_WM_NAME", False),
                  XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(chinese_title.data()), static_cast<int>(chinese_title.size()));
  XStoreName(display_, chinese, "report draft");  // the UTF-8 name wins over this one
  show(chinese);
  ASSERT_FALSE(terminal.empty());
  ASSERT_FALSE(ignored.empty());
  ASSERT_FALSE(gtk_window.empty());

  test::EngineHarness harness(
      dir_.path() / "data",
      {"--disable-audio", "--enable-input-capture", "--enable-accessibility", "--ignored-window", "Payroll"},
      {{"DISPLAY", xvfb_->display()},
       {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
       {"XDG_DATA_HOME", (dir_.path() / "share").string()},
       {"HOME", dir_.path().string()}});

  // The ignored terminal first: by the time the others are stored, its clicks were captured too.
  focus_and_click(ignored);
  expect_frame(harness, terminal, {"XTerm", "ledger notes"});
  expect_frame(harness, gtk_window, {"Ledger Viewer", "Quarterly Ledger"});
  expect_frame(harness, std::to_string(latin), {"NameFixture", "Café olé"});
  expect_frame(harness, std::to_string(chinese), {"NameFixture", chinese_title});

  for (const Frame& frame : frames(harness)) {
    EXPECT_NE(frame.window, "secret payroll") << "an ignored window was stored";
    EXPECT_NE(frame.app, "Unknown");
  }
  EXPECT_TRUE(harness.stop());
}

INSTANTIATE_TEST_SUITE_P(WindowManager, WindowNamesE2e, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openbox" : "NoWindowManager"; });

}  // namespace
