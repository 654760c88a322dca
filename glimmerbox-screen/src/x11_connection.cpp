#include "x11_connection.h"

#include <map>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/screen/display_state.h"

namespace glimmerbox::screen::x11 {
namespace {

constexpr std::string_view kX11ConnectionLog = "glimmerbox_screen::x11";

// Xlib's error handler is process-wide: route errors of our displays to their Connection and
// hand the others to whoever was installed before us (GTK, say).
struct Registry {
  std::mutex mutex;
  std::map<Display*, Connection*> connections;
  XErrorHandler previous = nullptr;
  bool installed = false;
};
Registry& registry() {
  static Registry r;
  return r;
}

int on_error(Display* display, XErrorEvent* event) {
  Connection* owner = nullptr;
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().connections.find(display);
    if (it != registry().connections.end()) owner = it->second;
    previous = registry().previous;
  }
  if (owner == nullptr) return previous != nullptr ? previous(display, event) : 0;
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  owner->record_error(std::string(text) + " (request " + std::to_string(event->request_code) + ")");
  return 0;
}

// Called instead of exit() when the server connection is lost. The Display is only closed from
// here on; the Connection opens a new one on next use.
void on_io_exit(Display* /*display*/, void* user_data) { static_cast<Connection*>(user_data)->mark_broken(); }

}  // namespace

base::Result<std::shared_ptr<Connection>> Connection::open(const std::string& name) {
  std::shared_ptr<Connection> connection(new Connection(name));
  std::lock_guard lock(connection->mutex_);
  auto connected = connection->connect();
  if (!connected) return base::fail(connected.error());
  return connection;
}

base::Result<void> Connection::connect() {
  survive_x11_connection_loss();
  Display* display = open_display_within(name_.empty() ? nullptr : name_.c_str());
  if (display == nullptr) {
    return base::fail(base::ErrorCode::kUnavailable,
                      "cannot open X display " + (name_.empty() ? std::string("$DISPLAY") : name_));
  }
  XSetIOErrorExitHandler(display, on_io_exit, this);
  {
    std::lock_guard lock(registry().mutex);
    if (!registry().installed) {
      registry().previous = XSetErrorHandler(on_error);
      registry().installed = true;
    }
    registry().connections[display] = this;
  }
  display_ = display;
  broken_ = false;
  ++generation_;
  epoch_ = note_display_connected(name_.c_str());
  return {};
}

Connection::~Connection() {
  std::lock_guard lock(mutex_);
  if (display_ == nullptr) return;
  {
    std::lock_guard reg(registry().mutex);
    registry().connections.erase(display_);
  }
  if (broken_) {
    close_lost_display(display_);
  } else {
    XCloseDisplay(display_);
  }
}

base::Result<Connection::Lock> Connection::lock() {
  Lock lock(*this, nullptr);
  if (broken_ || display_ == nullptr) {
    if (display_ != nullptr) {
      {
        std::lock_guard reg(registry().mutex);
        registry().connections.erase(display_);
      }
      // Its socket would otherwise stay open, peer gone, for as long as the engine runs: one
      // more with every loss of the server.
      close_lost_display(std::exchange(display_, nullptr));
    }
    // Capture asks many times a second; the server is tried again only after the back-off.
    const auto now = std::chrono::steady_clock::now();
    if (now < next_attempt_) return base::fail(base::ErrorCode::kUnavailable, "X server connection lost");
    auto connected = connect();
    if (!connected) {
      next_attempt_ = now + reconnect_backoff(failed_attempts_++);
      return base::fail(connected.error());
    }
    failed_attempts_ = 0;
  }
  lock.display_ = display_;
  lock.limit_ = std::make_unique<XCallLimit>(display_);
  error_.reset();
  return lock;
}

void Connection::record_error(const std::string& text) {
  // Called inside Xlib while the Lock holder waits on the server: mutex_ is already ours.
  if (!error_) error_ = text;
}

void Connection::mark_broken() {
  broken_ = true;
  note_display_lost(name_.c_str(), epoch_);
}

Connection::Lock::Lock(Connection& owner, Display* display)
    : guard_(owner.mutex_), owner_(&owner), display_(display) {}

std::optional<std::string> Connection::Lock::take_error() {
  if (owner_->broken_) return std::string("X server connection lost");
  XSync(display_, False);
  if (owner_->broken_) return std::string("X server connection lost");
  auto error = std::move(owner_->error_);
  owner_->error_.reset();
  return error;
}

std::string atom_name(Display* display, Atom atom) {
  if (atom == 0) return {};
  char* name = XGetAtomName(display, atom);
  if (name == nullptr) return {};
  std::string out(name);
  XFree(name);
  return out;
}

}  // namespace glimmerbox::screen::x11
