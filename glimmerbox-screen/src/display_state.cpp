#include "glimmerbox/screen/display_state.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "glimmerbox/base/log.h"

namespace glimmerbox::screen {
namespace {

constexpr std::string_view kLog = "glimmerbox_screen::x11";
constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kMaxBackoff{30000};

// Whether the display is lost, and the epoch of the latest return; guarded by the mutex.
struct State {
  std::mutex mutex;
  bool lost = false;
  std::uint64_t epoch = 0;
};
State& state() {
  static State s;
  return s;
}

std::string shown(const char* display) {
  return display == nullptr || *display == '\0' ? "$DISPLAY" : std::string(display);
}

// Xlib calls this first on a lost connection and then the display's exit handler, which
// decides what happens next (each of ours marks its owner broken); returning lets it get there.
int on_io_error(Display* /*display*/) { return 0; }

}  // namespace

void survive_x11_connection_loss() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(on_io_error); });
}

bool display_lost() {
  std::lock_guard lock(state().mutex);
  return state().lost;
}

std::uint64_t note_display_connected(const char* display) {
  std::lock_guard lock(state().mutex);
  if (state().lost) {
    state().lost = false;
    ++state().epoch;
    base::logger(kLog)->info("X server connection restored ({})", shown(display));
  }
  return state().epoch;
}

void note_display_lost(const char* display, std::uint64_t epoch) {
  std::lock_guard lock(state().mutex);
  if (epoch != state().epoch || state().lost) return;
  state().lost = true;
  base::logger(kLog)->warn("X server connection lost ({}); capture pauses until a display is back", shown(display));
}

std::chrono::milliseconds reconnect_backoff(unsigned failures) {
  std::chrono::milliseconds wait = kFirstBackoff;
  for (unsigned i = 0; i < failures && wait < kMaxBackoff; ++i) wait *= 2;
  return std::min(wait, kMaxBackoff);
}

}  // namespace glimmerbox::screen
