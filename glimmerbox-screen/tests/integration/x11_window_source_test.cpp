// The focused window on a private Xvfb: a window made by the test with known properties.

// gtest first: Xlib defines macros (None, Bool, Status) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/xvfb_display.h"
#include "glimmerbox/screen/display_state.h"
#include "glimmerbox/screen/window_source.h"

namespace glimmerbox::screen {
namespace {

class X11WindowSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::XvfbOptions options;
    options.monitors = {{"left", 0, 0, 640, 720, true}, {"right", 640, 0, 640, 720, false}};
    GLIMMERBOX_REQUIRE_TOOL("Xvfb", "xrandr");
    auto xvfb = test::XvfbDisplay::start(options);
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    display_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display_, nullptr);
    auto source = make_x11_window_source(xvfb_->display());
    ASSERT_TRUE(source) << source.error().message;
    source_ = *source;
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  Window make_window(int x, int y, const char* instance, const char* cls) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, 200, 100, 0, 0, 0xffffff);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(cls)};
    XSetClassHint(display_, w, &hint);
    XMapWindow(display_, w);
    XSync(display_, False);
    return w;
  }

  void set_utf8_title(Window w, const std::string& title) {
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), XInternAtom(display_, "UTF8_STRING", False),
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  }

  std::unique_ptr<test::XvfbDisplay> xvfb_;
  Display* display_ = nullptr;
  std::shared_ptr<WindowSource> source_;
};

TEST_F(X11WindowSourceTest, ReadsTheActiveWindowOfTheWindowManager) {
  EXPECT_EQ(source_->focused_window().value(), std::nullopt);  // an empty desktop

  Window w = make_window(700, 10, "editor", "Editor");
  set_utf8_title(w, "Résumé — notes.txt");
  const long pid = ::getpid();
  XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const long active = static_cast<long>(w);
  XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
  XSync(display_, False);

  auto focused = source_->focused_window();
  ASSERT_TRUE(focused) << focused.error().message;
  ASSERT_TRUE(*focused);
  EXPECT_EQ((*focused)->window, w);
  EXPECT_EQ((*focused)->title, "Résumé — notes.txt");
  EXPECT_EQ((*focused)->pid, ::getpid());
  EXPECT_EQ((*focused)->wm_instance, "editor");
  EXPECT_EQ((*focused)->wm_class, "Editor");
  EXPECT_EQ(source_->monitor_rect_for_window(w), (WindowRect{640, 0, 640, 720}));

  // The window goes away while still named active: nothing in front, no error.
  XDestroyWindow(display_, w);
  XSync(display_, False);
  auto gone = source_->focused_window();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(source_->monitor_rect_for_window(w));
}

TEST_F(X11WindowSourceTest, FollowsTheInputFocusToTheClientWindowWithoutAWindowManager) {
  Window top = make_window(10, 10, "term", "XTerm");
  XStoreName(display_, top, "plain title");
  Window child = XCreateSimpleWindow(display_, top, 0, 0, 50, 50, 0, 0, 0);
  XMapWindow(display_, child);
  XSync(display_, False);
  // Focus can only move to a viewable window; give the server a moment to map it.
  for (int i = 0; i < 50; ++i) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, child, &a);
    if (a.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  XSetInputFocus(display_, child, RevertToParent, CurrentTime);
  XSync(display_, False);

  auto focused = source_->focused_window();
  ASSERT_TRUE(focused) << focused.error().message;
  ASSERT_TRUE(*focused);
  EXPECT_EQ((*focused)->window, top);
  EXPECT_EQ((*focused)->title, "plain title");
  EXPECT_EQ((*focused)->wm_class, "XTerm");
  EXPECT_FALSE((*focused)->pid);
  EXPECT_EQ(source_->monitor_rect_for_window(top), (WindowRect{0, 0, 640, 720}));
}

// Without a window manager nobody may have set a focus (the server's PointerRoot): the window
// under the pointer is the one keys go to, and over the background the topmost window stands in.
// A STRING WM_NAME is Latin-1.
TEST_F(X11WindowSourceTest, PointerRootFocusNamesTheWindowUnderThePointerElseTheTopmost) {
  XSetInputFocus(display_, PointerRoot, RevertToPointerRoot, CurrentTime);
  Window lower = make_window(700, 10, "lower", "Lower");
  Window upper = make_window(900, 10, "upper", "Upper");
  XChangeProperty(display_, upper, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("Caf\xE9"), 4);
  XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, 5, 600);  // over the background
  XSync(display_, False);
  auto focused = source_->focused_window();
  ASSERT_TRUE(focused && *focused);
  EXPECT_EQ((*focused)->window, upper);
  EXPECT_EQ((*focused)->title, "Café");

  XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, 750, 50);  // over the lower one
  XSync(display_, False);
  focused = source_->focused_window();
  ASSERT_TRUE(focused && *focused);
  EXPECT_EQ((*focused)->window, lower);
  EXPECT_EQ((*focused)->wm_class, "Lower");
}

// A server that stops answering (stopped, wedged) must not hold the caller for ever: the call is
// cut off within the limit, and once the server answers again a new connection serves.
TEST_F(X11WindowSourceTest, AServerThatStopsAnsweringFailsTheCallInTime) {
  Window w = make_window(10, 10, "term", "XTerm");
  XSetInputFocus(display_, w, RevertToParent, CurrentTime);
  XSync(display_, False);
  ASSERT_TRUE(source_->focused_window().value());

  ASSERT_EQ(::kill(xvfb_->pid(), SIGSTOP), 0);
  const auto asked = std::chrono::steady_clock::now();
  auto focused = source_->focused_window();
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(::kill(xvfb_->pid(), SIGCONT), 0);
  EXPECT_TRUE(!focused || !*focused);
  EXPECT_GE(took, kXCallLimit - std::chrono::milliseconds(100));
  EXPECT_LT(took, kXCallLimit + std::chrono::seconds(2));

  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    auto again = source_->focused_window();
    back = again && *again && (*again)->window == w;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << "no new connection after the server answered again";
}


// Every opening of a display in the process takes its turn (libXau keeps the authority file's
// name in one unguarded buffer): while another opening holds the turn, none is made and the
// caller is not held past its limit; openings from many threads at once then all serve.
TEST_F(X11WindowSourceTest, DisplayOpeningsTakeTurns) {
  {
    const DisplayOpeningTurn held;
    ASSERT_TRUE(held.held());
    const auto asked = std::chrono::steady_clock::now();
    _XDisplay* display = open_display_within(xvfb_->display().c_str(), std::chrono::milliseconds(300));
    EXPECT_EQ(display, nullptr) << "a display opened while another opening held the turn";
    if (display != nullptr) XCloseDisplay(display);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  }
  constexpr int kThreads = 8;
  std::vector<Display*> opened(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { opened[i] = open_display_within(xvfb_->display().c_str()); });
  }
  for (auto& thread : threads) thread.join();
  for (Display* display : opened) {
    ASSERT_NE(display, nullptr);
    EXPECT_NE(XInternAtom(display, "_NET_ACTIVE_WINDOW", False), None);
    XCloseDisplay(display);
  }
}

}  // namespace
}  // namespace glimmerbox::screen
