#pragma once
// One Xlib connection shared by the X11 layers of this component, with the two things Xlib
// gets wrong for a long-running recorder: a protocol error (BadMatch from a window that just
// vanished) must not end the process, and a lost server must not call exit().
//
// Thread safety: every use of the Display goes through lock(), which also reopens the
// connection after the server went away (with back-off, display_state.h), and bounds what the
// holder's calls wait for the server (XCallLimit). Protocol errors
// raised while a Lock is held are recorded on it and read with take_error().

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/screen/display_state.h"

namespace glimmerbox::screen::x11 {

class Connection {
 public:
  // Opens the display (empty name: $DISPLAY); kUnavailable when that fails.
  [[nodiscard]] static base::Result<std::shared_ptr<Connection>> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Exclusive use of the display until the Lock is dropped.
  class Lock {
   public:
    Display* display() const { return display_; }
    // Counts the connections made; a new value means server-side resources (shared memory
    // segments, selected events) made on an earlier connection are gone.
    unsigned generation() const { return owner_->generation_; }
    // The first protocol error since the lock was taken (or the last take_error), as text, and
    // clears it. XSync first so that errors of requests already sent are in.
    std::optional<std::string> take_error();

   private:
    friend class Connection;
    Lock(Connection& owner, Display* display);
    std::unique_lock<std::mutex> guard_;
    Connection* owner_;
    Display* display_;
    // What this lock's holder does with the display is cut off when the server stops answering.
    std::unique_ptr<XCallLimit> limit_;
  };

  // kUnavailable when the server is gone and cannot be reached again.
  [[nodiscard]] base::Result<Lock> lock();

  // Called from Xlib's handlers; not for other use.
  void record_error(const std::string& text);
  void mark_broken();

 private:
  explicit Connection(std::string name) : name_(std::move(name)) {}
  base::Result<void> connect();  // under mutex_

  std::string name_;
  std::mutex mutex_;
  Display* display_ = nullptr;
  bool broken_ = false;
  // Reconnecting after a loss: no attempt before next_attempt_; failed_attempts_ since the loss.
  std::chrono::steady_clock::time_point next_attempt_{};
  unsigned failed_attempts_ = 0;
  unsigned generation_ = 0;
  std::uint64_t epoch_ = 0;  // note_display_connected() of the current connection
  std::optional<std::string> error_;
};

// The atom's name, or empty.
std::string atom_name(Display* display, Atom atom);

}  // namespace glimmerbox::screen::x11
