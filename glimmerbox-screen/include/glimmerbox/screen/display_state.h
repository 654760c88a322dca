#pragma once
// Losing the X server must not end a recorder that also serves what it has stored. Xlib's
// defaults do end it: its process-wide I/O error handler prints a line and calls exit(1), and so
// does each display's default exit handler, on the first call that finds the connection gone.
// survive_x11_connection_loss() replaces the first; every display this process opens sets its
// own exit handler that marks it broken and calls note_display_lost(). A broken Display must
// not be used again, not even to close it through Xlib: close_lost_display() closes its socket,
// and its owner opens a new one, with back-off, until a server answers.
//
// The process-wide state is what health and status report. All functions are thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>

struct _XDisplay;

namespace glimmerbox::screen {

// Sets Xlib up for use from several threads (XInitThreads). Call it first thing in main, while
// the process has one thread: libX11 otherwise sets its locks up inside the first XOpenDisplay,
// and first opens on two threads race on that set-up (one thread unlocks a lock the other has
// just replaced). Later calls do nothing.
void init_xlib_threads();

// The turn every opening of an X display in the process takes, ours (open_display_within) and
// a library's that opens one of its own (gtk_init's): opening reads the authority file's name
// through libXau, which keeps it in one unguarded static buffer. Held while it lives.
class DisplayOpeningTurn {
 public:
  // Waits for the turn, at most `limit` (without one, until it comes).
  explicit DisplayOpeningTurn(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  ~DisplayOpeningTurn();
  DisplayOpeningTurn(const DisplayOpeningTurn&) = delete;
  DisplayOpeningTurn& operator=(const DisplayOpeningTurn&) = delete;
  // Whether the turn came within the limit.
  [[nodiscard]] bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Installs, once per process, the I/O error handler that returns instead of exiting. Call it
// before opening a display; later calls do nothing.
void survive_x11_connection_loss();

// Closes the socket of a display whose connection was lost (or cut by an XCallLimit), which
// would otherwise stay open, its peer gone, for the life of the process: one more with every
// loss. The display must not be used again in any way. Call it once per display.
void close_lost_display(_XDisplay* display);

// A connection a library opened for itself (with Xlib's default exit handler, which would end
// the process) was lost: `handler` runs on the thread that found out, which then never returns
// into the library, whether `handler` returns or not. Without a handler that thread just stops
// there. Replaces an earlier handler; thread-safe.
void on_library_display_lost(std::function<void()> handler);

// Whether a connection to the X display was lost and none has been made since.
[[nodiscard]] bool display_lost();
// A connection to `display` (an X display name; null or empty: $DISPLAY) was made: ends a
// loss (the return is logged once) and returns the epoch the connection belongs to. Epochs
// count the returns after a loss.
[[nodiscard]] std::uint64_t note_display_connected(const char* display);
// A connection to `display` made in `epoch` broke: marks the display lost (logged once per loss). The
// process holds several connections, and one that finds out late that its server went away
// while another has already reconnected (an older epoch) changes nothing.
void note_display_lost(const char* display, std::uint64_t epoch);

// The wait before reconnect attempt `failures` + 1 after `failures` failed ones: 1 s doubling
// up to 30 s.
[[nodiscard]] std::chrono::milliseconds reconnect_backoff(unsigned failures);

// Xlib waits for a server's answers without a time limit, so a server that accepts but no
// longer answers (stopped, wedged, a display replaced by one that hangs) would hold the calling
// thread for ever, and with it every stop that joins that thread. What follows bounds that.

// How long one stretch of Xlib calls may wait on the server.
inline constexpr std::chrono::milliseconds kXCallLimit{3000};

// Xlib calls on `display` made while an XCallLimit lives are cut off once `limit` has passed:
// the connection's socket is shut down, so the call under way fails as for a lost server (the
// display's exit handler marks it broken; its owner reconnects with back-off). Nothing happens
// to a stretch that ends in time. Scoped to one thread's stretch of calls; not copyable.
class XCallLimit {
 public:
  explicit XCallLimit(_XDisplay* display, std::chrono::milliseconds limit = kXCallLimit);
  ~XCallLimit();
  XCallLimit(const XCallLimit&) = delete;
  XCallLimit& operator=(const XCallLimit&) = delete;

 private:
  std::uint64_t id_ = 0;  // 0: nothing registered (no display)
};

// XOpenDisplay within `limit`: null when it failed or did not return in time (a server whose
// socket accepts but never answers, or another opening holding its turn that long). A late connection is closed when it comes.
[[nodiscard]] _XDisplay* open_display_within(const char* name, std::chrono::milliseconds limit = kXCallLimit);

}  // namespace glimmerbox::screen
