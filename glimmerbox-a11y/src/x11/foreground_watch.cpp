// The foreground watch's X connection and event filter.

#include "x11/foreground_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <vector>

#include "glimmerbox/screen/display_state.h"

namespace glimmerbox::a11y::detail {
namespace {

// Xlib's default error handler ends the process. A window followed here can vanish at any time
// (BadWindow on the selection), so errors on the watch's connections are ignored and the
// others passed to whatever handler was installed before.
struct ErrorHandlers {
  std::mutex mutex;
  std::vector<Display*> watched;
  XErrorHandler previous = nullptr;
  bool installed = false;
};
ErrorHandlers& error_handlers() {
  static ErrorHandlers handlers;
  return handlers;
}

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(error_handlers().mutex);
    const auto& watched = error_handlers().watched;
    if (std::find(watched.begin(), watched.end(), display) != watched.end()) return 0;
    previous = error_handlers().previous;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

}  // namespace

struct ForegroundWatch::Impl {
  Display* display = nullptr;
  Window root = None;
  Atom net_active = None;
  Atom net_wm_name = None;
  bool has_window_manager = false;
  Window input_focus = None;
  Window followed = None;
  std::uint64_t count = 0;
  // Set when the server connection is lost; the Display is not touched again after that.
  bool broken = false;
  std::uint64_t epoch = 0;  // screen::note_display_connected() of the connection

  // Everything that arrived since the last look, without waiting.
  void drain() {
    while (!broken && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case PropertyNotify: {
          const XPropertyEvent& property = event.xproperty;
          if (property.window == root) {
            if (property.atom == net_active) {
              has_window_manager = property.state == PropertyNewValue;
              ++count;
            }
          } else if (property.window == followed &&
                     (property.atom == XA_WM_NAME || property.atom == net_wm_name)) {
            ++count;
          }
          break;
        }
        case CreateNotify:
          // A new top-level window: its focus changes are followed too.
          if (event.xcreatewindow.parent == root) XSelectInput(display, event.xcreatewindow.window, FocusChangeMask);
          ++count;
          break;
        case FocusIn:
        case FocusOut:
        case MapNotify:
        case UnmapNotify:
        case DestroyNotify:
        case ReparentNotify: ++count; break;
        default: break;
      }
    }
  }
};

namespace {
// Called by Xlib instead of exit() when the connection is lost.
void mark_broken(Display* display, void* data) {
  auto* impl = static_cast<ForegroundWatch::Impl*>(data);
  impl->broken = true;
  screen::note_display_lost(DisplayString(display), impl->epoch);
}
}  // namespace

std::unique_ptr<ForegroundWatch> ForegroundWatch::open() {
  screen::survive_x11_connection_loss();
  Display* display = screen::open_display_within(nullptr);
  if (display == nullptr) return nullptr;
  {
    std::lock_guard lock(error_handlers().mutex);
    error_handlers().watched.push_back(display);
    if (!error_handlers().installed) {
      error_handlers().previous = XSetErrorHandler(on_error);
      error_handlers().installed = true;
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->display = display;
  impl->epoch = screen::note_display_connected(DisplayString(display));
  XSetIOErrorExitHandler(display, mark_broken, impl.get());
  const screen::XCallLimit limit(display);
  impl->root = DefaultRootWindow(display);
  impl->net_active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  impl->net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  XSelectInput(display, impl->root, PropertyChangeMask | SubstructureNotifyMask | FocusChangeMask);
  // Focus moving between top-level windows is reported to those windows only.
  Window root_return = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, impl->root, &root_return, &parent, &children, &count) != 0 && children != nullptr) {
    for (unsigned int i = 0; i < count; ++i) XSelectInput(display, children[i], FocusChangeMask);
    XFree(children);
  }
  // Whether a window manager publishes the active window decides how focus is followed.
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, impl->root, impl->net_active, 0, 1, False, XA_WINDOW, &type, &format, &items,
                         &remaining, &data) == Success) {
    impl->has_window_manager = type == XA_WINDOW && items == 1;
  }
  if (data != nullptr) XFree(data);
  int revert = 0;
  XGetInputFocus(display, &impl->input_focus, &revert);
  return std::unique_ptr<ForegroundWatch>(new ForegroundWatch(std::move(impl)));
}

ForegroundWatch::ForegroundWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ForegroundWatch::~ForegroundWatch() {
  Display* display = impl_->display;
  if (impl_->broken) {
    screen::close_lost_display(display);
  } else {
    XCloseDisplay(display);
  }
  std::lock_guard lock(error_handlers().mutex);
  auto& watched = error_handlers().watched;
  watched.erase(std::remove(watched.begin(), watched.end(), display), watched.end());
}

std::optional<std::uint64_t> ForegroundWatch::change_count() {
  std::lock_guard lock(mutex_);
  Impl& w = *impl_;
  if (w.broken) return std::nullopt;
  const screen::XCallLimit limit(w.display);
  w.drain();
  if (w.broken) return std::nullopt;
  if (!w.has_window_manager) {
    // No event tells of a focus moving between top-level windows: ask for it (one round trip).
    Window focus = None;
    int revert = 0;
    XGetInputFocus(w.display, &focus, &revert);
    if (focus != w.input_focus) {
      w.input_focus = focus;
      ++w.count;
    }
  }
  return w.count;
}

void ForegroundWatch::follow(std::uint64_t window) {
  std::lock_guard lock(mutex_);
  Impl& w = *impl_;
  if (w.broken) return;
  const auto target = static_cast<Window>(window);
  if (target == w.followed) return;
  const screen::XCallLimit limit(w.display);
  // A window that went away in the meantime only raises an error, which is ignored. The focus
  // mask stays: the window may be a top-level one.
  if (w.followed != None) XSelectInput(w.display, w.followed, FocusChangeMask);
  w.followed = target;
  if (target != None) XSelectInput(w.display, target, FocusChangeMask | PropertyChangeMask);
  XFlush(w.display);
}

void ForegroundWatch::wait(std::chrono::milliseconds timeout, int extra_fd) {
  int fd = -1;  // stays -1 without a connection: then only `extra_fd` and the timeout count
  {
    std::lock_guard lock(mutex_);
    Impl& w = *impl_;
    if (!w.broken) {
      const screen::XCallLimit limit(w.display);
      XFlush(w.display);
      // Events Xlib already read sit in its queue, where poll() cannot see them.
      if (!w.broken && XQLength(w.display) > 0) return;
      if (!w.broken) fd = ConnectionNumber(w.display);
    }
  }
  pollfd fds[2] = {{fd, POLLIN, 0}, {extra_fd, POLLIN, 0}};
  const auto ms = std::min<long long>(timeout.count(), 24LL * 3600 * 1000);
  (void)::poll(fds, 2, static_cast<int>(ms));  // negative descriptors are ignored
}

}  // namespace glimmerbox::a11y::detail
