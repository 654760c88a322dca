#include "glimmerbox/screen/display_state.h"

#include <X11/Xlib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "glimmerbox/base/log.h"
#include "xlib_private.h"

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

struct LibraryLoss {
  std::mutex mutex;
  std::function<void()> handler;
};
LibraryLoss& library_loss() {
  static auto* loss = new LibraryLoss;  // never destroyed: a lost connection may be found at exit
  return *loss;
}

// Xlib calls this first on a lost connection and then the display's exit handler, which
// decides what happens next (each of ours marks its owner broken); returning lets it get there.
// A connection a library opened for itself (libatspi reads the accessibility bus's address from
// the root window through one) keeps Xlib's default exit handler, which would call exit(1) on
// this thread as soon as this returns: static destructors would then run under the threads still
// at work, and nothing would be saved. That thread never goes back into the library instead.
int on_io_error(Display* display) {
  if (!detail::keeps_default_exit_handler(display)) return 0;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    base::logger(kLog)->error("an X connection opened by a library was lost; the thread that used it stops there");
  }
  std::function<void()> handler;
  {
    std::lock_guard lock(library_loss().mutex);
    handler = library_loss().handler;
  }
  if (handler) handler();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The stretches of Xlib calls under a limit, and the thread that cuts off those that overrun.
// Never destroyed: a thread still inside Xlib at exit may end its stretch after main().
struct CallWatch {
  struct Stretch {
    int fd = -1;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Stretch> stretches;
  std::uint64_t next_id = 1;
  bool started = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      auto earliest = std::chrono::steady_clock::time_point::max();
      const auto now = std::chrono::steady_clock::now();
      for (auto it = stretches.begin(); it != stretches.end();) {
        if (it->second.until <= now) {
          // The caller's Xlib call now sees the connection end and returns.
          ::shutdown(it->second.fd, SHUT_RDWR);
          base::logger(kLog)->warn("X server did not answer within the call limit; dropping the connection");
          it = stretches.erase(it);
        } else {
          earliest = std::min(earliest, it->second.until);
          ++it;
        }
      }
      if (earliest == std::chrono::steady_clock::time_point::max()) {
        changed.wait(lock);
      } else {
        changed.wait_until(lock, earliest);
      }
    }
  }
};
CallWatch& call_watch() {
  static auto* watch = new CallWatch;
  return *watch;
}

}  // namespace

XCallLimit::XCallLimit(_XDisplay* display, std::chrono::milliseconds limit) {
  if (display == nullptr) return;
  CallWatch& watch = call_watch();
  std::lock_guard lock(watch.mutex);
  if (!watch.started) {
    std::thread([&watch] { watch.run(); }).detach();
    watch.started = true;
  }
  id_ = watch.next_id++;
  watch.stretches[id_] = {ConnectionNumber(display), std::chrono::steady_clock::now() + limit};
  watch.changed.notify_all();
}

XCallLimit::~XCallLimit() {
  if (id_ == 0) return;
  CallWatch& watch = call_watch();
  std::lock_guard lock(watch.mutex);
  watch.stretches.erase(id_);
}

void init_xlib_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

namespace {
// A flag under a plain mutex and a condition rather than a timed mutex, whose timed lock the
// thread sanitizer does not see.
struct OpeningTurns {
  std::mutex mutex;
  std::condition_variable freed;
  bool taken = false;
};
OpeningTurns& opening_turns() {
  static auto* turns = new OpeningTurns;  // never destroyed: an abandoned opening may end after main()
  return *turns;
}
}  // namespace

DisplayOpeningTurn::DisplayOpeningTurn(std::chrono::milliseconds limit) {
  OpeningTurns& turns = opening_turns();
  std::unique_lock lock(turns.mutex);
  const auto free = [&turns] { return !turns.taken; };
  if (limit == std::chrono::milliseconds::max()) {
    turns.freed.wait(lock, free);
  } else if (!turns.freed.wait_for(lock, limit, free)) {
    return;
  }
  turns.taken = true;
  held_ = true;
}

DisplayOpeningTurn::~DisplayOpeningTurn() {
  if (!held_) return;
  OpeningTurns& turns = opening_turns();
  {
    std::lock_guard lock(turns.mutex);
    turns.taken = false;
  }
  turns.freed.notify_one();
}

_XDisplay* open_display_within(const char* name, std::chrono::milliseconds limit) {
  // The opening runs on a thread of its own, which the caller leaves behind when it is late.
  struct Opening {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool abandoned = false;
    Display* display = nullptr;
  };
  auto opening = std::make_shared<Opening>();
  std::thread([opening, limit, display_name = name == nullptr ? std::string() : std::string(name)] {
    Display* display = nullptr;
    {
      // Behind an opening that hangs this one gives up with its caller instead of piling up.
      const DisplayOpeningTurn turn(limit);
      if (turn.held()) display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    }
    std::lock_guard lock(opening->mutex);
    if (opening->abandoned) {
      if (display != nullptr) XCloseDisplay(display);
      return;
    }
    opening->display = display;
    opening->done = true;
    opening->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(opening->mutex);
  if (!opening->done_cv.wait_for(lock, limit, [&] { return opening->done; })) {
    opening->abandoned = true;
    base::logger(kLog)->warn("X display {} did not answer within {} ms", shown(name), limit.count());
    return nullptr;
  }
  return opening->display;
}

void survive_x11_connection_loss() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(on_io_error); });
}

void close_lost_display(Display* display) {
  if (display == nullptr) return;
  // Not through Xlib: the call that found the connection gone returned into our exit handler
  // with the display's lock still held, so any Xlib call on it (XCloseDisplay included) would
  // wait for that lock for ever. Its few kilobytes of memory stay; nothing uses it again.
  ::close(ConnectionNumber(display));
}

void on_library_display_lost(std::function<void()> handler) {
  std::lock_guard lock(library_loss().mutex);
  library_loss().handler = std::move(handler);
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
