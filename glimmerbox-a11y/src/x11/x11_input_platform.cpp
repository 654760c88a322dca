// Desktop input on X11.
//
// Keys and buttons come from XInput2 raw events selected on the root window: the server sends
// them to us whichever window has the focus, without grabbing anything, so input is never
// delayed or changed. Raw events carry no modifier state, so the XKB state is followed through
// XkbStateNotify events, which arrive in order with the raw events. Raw motion carries no
// position: after each batch of events the pointer is queried once.
//
// The clipboard is followed, not polled: XFixes reports every new owner of CLIPBOARD, and the
// text is converted then and kept. A shortcut that reads the clipboard while a conversion is
// under way waits for it (up to kConversionWait), so Ctrl+V right after a copy sees the copy.
//
// The listener's display connection is used by the listener thread only; the window in front
// comes from the screen component's window source, which is thread-safe, and a foreground
// watch on a connection of its own.

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "focused_window.h"
#include "glimmerbox/a11y/input_platform.h"
#include "glimmerbox/a11y/ui_event.h"
#include "glimmerbox/screen/app_names.h"
#include "glimmerbox/screen/display_state.h"
#include "glimmerbox/screen/window_source.h"
#include "x11/keysym_vk.h"

namespace glimmerbox::a11y {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kConversionWait{200};
// The clipboard text kept is at most this many UTF-16 code units.
constexpr std::size_t kMaxClipboardUnits = 1'000'000;
constexpr std::int16_t kWheelNotch = 120;

// `text` cut after kMaxClipboardUnits UTF-16 units (a 4-byte UTF-8 sequence counts as two).
std::string cap_clipboard_text(std::string text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::size_t weight = length == 4 ? 2 : 1;
    if (units + weight > kMaxClipboardUnits) {
      text.resize(i);
      break;
    }
    units += weight;
    i += length;
  }
  return text;
}

class X11InputPlatform final : public InputPlatform {
 public:
  X11InputPlatform() : interrupt_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11InputPlatform() override {
    drop_display();
    if (interrupt_fd_ >= 0) ::close(interrupt_fd_);
  }

  base::Result<void> start() override {
    if (display_) return {};
    auto connected = connect();
    if (!connected) drop_display();
    return connected;
  }

  std::optional<RawInput> next_input(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    while (queue_.empty()) {
      if (!connected(deadline)) break;
      pump();
      if (!queue_.empty()) break;
      if (!wait_readable(deadline)) break;
    }
    if (queue_.empty()) return std::nullopt;
    RawInput out = queue_.front();
    queue_.pop_front();
    return out;
  }

  std::optional<std::string> clipboard_text() override {
    if (!display_ || broken_) return std::nullopt;
    const auto deadline = Clock::now() + kConversionWait;
    pump();
    while (conversion_pending_ && !broken_ && wait_readable(deadline)) pump();
    return clipboard_text_;
  }

 private:
  // Called by Xlib instead of exit() when the server connection is lost.
  static void on_connection_lost(Display* display, void* self) {
    auto* platform = static_cast<X11InputPlatform*>(self);
    platform->broken_ = true;
    screen::note_display_lost(DisplayString(display), platform->epoch_);
  }

  // Whether there is a usable connection. After a loss a new one is tried once the back-off
  // allows; until then this sleeps (on the interrupt descriptor) until the back-off or
  // `deadline` passes, whichever is first, and answers false.
  bool connected(Clock::time_point deadline) {
    if (display_ && !broken_) return true;
    if (broken_) {
      // Its socket goes now, not with the platform: one more per loss otherwise.
      screen::close_lost_display(std::exchange(display_, nullptr));
      broken_ = false;
    }
    const auto now = Clock::now();
    if (now >= next_attempt_) {
      if (connect()) {
        failures_ = 0;
        return true;
      }
      drop_display();
      next_attempt_ = now + screen::reconnect_backoff(failures_++);
    }
    const auto until = std::min(deadline, next_attempt_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left > 0 && !interrupted()) {
      pollfd fd{interrupt_fd_, POLLIN, 0};
      (void)::poll(&fd, interrupt_fd_ >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000)));
    }
    return false;
  }

  // Forgets a display that connect() opened but could not set up (or that broke during it).
  void drop_display() {
    if (display_ && broken_) {
      screen::close_lost_display(display_);
    } else if (display_) {
      XCloseDisplay(display_);
    }
    display_ = nullptr;
    broken_ = false;
    queue_.clear();
    conversion_pending_ = false;
    clipboard_text_.reset();
  }

  // Opens $DISPLAY and selects the raw input, keyboard state and clipboard events.
  base::Result<void> connect() {
    screen::survive_x11_connection_loss();
    display_ = screen::open_display_within(nullptr);
    if (!display_) return base::fail(base::ErrorCode::kUnavailable, "cannot open the X display");
    XSetIOErrorExitHandler(display_, on_connection_lost, this);
    const screen::XCallLimit limit(display_);
    epoch_ = screen::note_display_connected(DisplayString(display_));
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error)) {
      return base::fail(base::ErrorCode::kUnavailable, "the X server has no XInput extension");
    }
    int major = 2;
    int minor = 0;
    if (XIQueryVersion(display_, &major, &minor) != Success) {
      return base::fail(base::ErrorCode::kUnavailable, "XInput2 2.0 not available");
    }
    const Window root = DefaultRootWindow(display_);
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawButtonPress);
    XISetMask(mask_bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof(mask_bits), mask_bits};
    XISelectEvents(display_, root, &mask, 1);

    int xkb_opcode = 0;
    int xkb_major = XkbMajorVersion;
    int xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &xkb_opcode, &xkb_event_base_, &error, &xkb_major, &xkb_minor)) {
      XkbSelectEventDetails(display_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                            XkbModifierStateMask | XkbModifierLockMask | XkbGroupStateMask);
      XkbStateRec state{};
      if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) apply_state(state.mods, state.locked_mods, state.group);
    } else {
      xkb_event_base_ = -1;
    }

    if (XFixesQueryExtension(display_, &xfixes_event_base_, &error)) {
      clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
      utf8_ = XInternAtom(display_, "UTF8_STRING", False);
      property_ = XInternAtom(display_, "GLIMMERBOX_CLIPBOARD", False);
      clip_window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
      XFixesSelectSelectionInput(display_, clip_window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
      if (XGetSelectionOwner(display_, clipboard_) != None) request_conversion(CurrentTime);
    } else {
      xfixes_event_base_ = -1;
    }
    XFlush(display_);
    if (broken_) return base::fail(base::ErrorCode::kUnavailable, "X server connection lost");
    return {};
  }

 public:
  std::optional<WindowRef> foreground_window() override { return foreground_.foreground(); }

  std::optional<std::uint64_t> foreground_change_count() override { return foreground_.change_count(); }

  void wait_foreground_change(std::chrono::milliseconds timeout) override {
    if (interrupted()) return;
    foreground_.wait(std::min(timeout, max_wait()), interrupt_fd_);
  }

  // The eventfd stays readable from here on, so every later wait returns at once.
  void interrupt() override {
    if (interrupt_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(interrupt_fd_, &one, sizeof one);
  }

  std::optional<std::string> app_name_for_pid(std::int32_t pid) override {
    return foreground_.app_names().app_name_for_pid(pid);
  }

 private:
  void apply_state(unsigned mods, unsigned locked, int group) {
    modifiers_ = 0;
    if (mods & ShiftMask) modifiers_ |= kModShift;
    if (mods & ControlMask) modifiers_ |= kModCtrl;
    if (mods & Mod1Mask) modifiers_ |= kModAlt;
    if (mods & Mod4Mask) modifiers_ |= kModWin;
    caps_lock_ = locked & LockMask;
    group_ = group;
  }

  // Without the eventfd interrupt() cannot end a wait: waits then last at most a round.
  std::chrono::milliseconds max_wait() const {
    return interrupt_fd_ >= 0 ? std::chrono::milliseconds(std::chrono::hours(24)) : std::chrono::milliseconds(100);
  }

  bool interrupted() const {
    pollfd fd{interrupt_fd_, POLLIN, 0};
    return interrupt_fd_ >= 0 && ::poll(&fd, 1, 0) > 0;
  }

  // Whether the display has data before `deadline`; false also once interrupted or when the
  // connection is lost (its socket then stays "readable" for ever).
  bool wait_readable(Clock::time_point deadline) {
    if (!display_ || broken_) return false;
    const auto left =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), max_wait()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, interrupt_fd_ >= 0 ? 2 : 1, static_cast<int>(left));  // at most 24 h
    if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    return true;
  }

  // Handles every event that has arrived.
  void pump() {
    if (!display_ || broken_) return;
    const screen::XCallLimit limit(display_);
    bool moved = false;
    while (!broken_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle(event, moved);
    }
    if (moved && !broken_) {
      Window root = None;
      Window child = None;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask)) {
        queue_.push_back(RawMotion{x, y});
      }
    }
  }

  std::pair<std::int32_t, std::int32_t> pointer() {
    Window root = None;
    Window child = None;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  void handle(XEvent& event, bool& moved) {
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ && XGetEventData(display_, &event.xcookie)) {
      const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
      switch (event.xcookie.evtype) {
        case XI_RawKeyPress: {
          const KeySym keysym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(raw->detail), group_, 0);
          queue_.push_back(RawKeyDown{detail::virtual_key_for_keysym(keysym), modifiers_, caps_lock_});
          break;
        }
        case XI_RawButtonPress: {
          const int button = raw->detail;
          if (button == 6 || button == 7) break;  // horizontal wheel: not recorded
          const auto [x, y] = pointer();
          if (button == 4 || button == 5) {
            queue_.push_back(RawWheel{x, y, static_cast<std::int16_t>(button == 4 ? kWheelNotch : -kWheelNotch)});
          } else {
            const std::uint8_t code = button == 1 ? 0 : button == 3 ? 1 : button == 2 ? 2 : 3;
            queue_.push_back(RawButtonDown{x, y, code, modifiers_});
          }
          break;
        }
        case XI_RawMotion: moved = true; break;
        default: break;
      }
      XFreeEventData(display_, &event.xcookie);
      return;
    }
    if (xkb_event_base_ >= 0 && event.type == xkb_event_base_) {
      const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
      if (xkb.any.xkb_type == XkbStateNotify) apply_state(xkb.state.mods, xkb.state.locked_mods, xkb.state.group);
      return;
    }
    if (xfixes_event_base_ >= 0 && event.type == xfixes_event_base_ + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notify.owner == None) {
        clipboard_text_.reset();
      } else if (notify.owner != clip_window_) {
        request_conversion(notify.selection_timestamp);
      }
      return;
    }
    if (event.type == SelectionNotify && event.xselection.requestor == clip_window_) {
      conversion_pending_ = false;
      if (event.xselection.property == None) {
        clipboard_text_.reset();  // the owner offers no text
        return;
      }
      read_converted_text();
    }
  }

  void request_conversion(Time time) {
    XConvertSelection(display_, clipboard_, utf8_, property_, clip_window_, time);
    XFlush(display_);
    conversion_pending_ = true;
  }

  void read_converted_text() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // Up to 4 MB: enough for the 1,000,000 UTF-16 units kept. Larger transfers (INCR) count as
    // no text rather than blocking the listener.
    const int rc = XGetWindowProperty(display_, clip_window_, property_, 0, 1 << 20, True, AnyPropertyType, &type,
                                      &format, &items, &remaining, &data);
    if (rc == Success && data != nullptr && type == utf8_ && format == 8) {
      clipboard_text_ = cap_clipboard_text(std::string(reinterpret_cast<char*>(data), items));
    } else {
      clipboard_text_.reset();
    }
    if (data) XFree(data);
  }

  Display* display_ = nullptr;
  // Set by Xlib's exit handler (on this thread, inside an Xlib call) when the server is gone.
  bool broken_ = false;
  // Reconnecting after a loss: no attempt before next_attempt_; failures_ since the loss.
  Clock::time_point next_attempt_{};
  unsigned failures_ = 0;
  std::uint64_t epoch_ = 0;  // screen::note_display_connected() of the connection
  int xi_opcode_ = -1;
  int xkb_event_base_ = -1;
  int xfixes_event_base_ = -1;
  std::uint8_t modifiers_ = 0;
  bool caps_lock_ = false;
  int group_ = 0;
  std::deque<RawInput> queue_;

  Window clip_window_ = None;
  Atom clipboard_ = None;
  Atom utf8_ = None;
  Atom property_ = None;
  bool conversion_pending_ = false;
  std::optional<std::string> clipboard_text_;

  detail::ForegroundSource foreground_;  // thread-safe
  const int interrupt_fd_;               // readable once interrupt() was called
};

}  // namespace

std::unique_ptr<InputPlatform> make_x11_input_platform() { return std::make_unique<X11InputPlatform>(); }

}  // namespace glimmerbox::a11y
