#include "glimmerbox/screen/portal_screen_source.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/screen/session_layer.h"
#include "pipewire_frames.h"
#include "portal_screencast.h"

namespace glimmerbox::screen {
namespace {

constexpr std::string_view kPortalSourceLog = "glimmerbox_screen::portal";
// How often a granted cast looks at its streams: a failed one ends the cast within this.
constexpr std::chrono::milliseconds kStreamCheck{1000};

std::string read_token(const std::filesystem::path& file) {
  if (file.empty()) return {};
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  return token;
}

class PortalScreenSource final : public ScreenSource {
 public:
  explicit PortalScreenSource(PortalScreenSourceOptions options) : options_(std::move(options)) {}

  ~PortalScreenSource() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (session_) session_->cancel();
    }
    if (worker_.joinable()) worker_.join();
  }

  base::Result<std::vector<PlatformMonitor>> enumerate() override {
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (state_ == ScreenAccess::kNotAsked || (state_ == ScreenAccess::kFailed && now >= retry_at_)) ask(lock);
    cv_.wait_until(lock, now + options_.answer_wait, [&] { return state_ != ScreenAccess::kAsking; });
    switch (state_) {
      case ScreenAccess::kGranted: break;
      case ScreenAccess::kRefused: return base::fail(base::ErrorCode::kPermissionDenied, message_);
      case ScreenAccess::kAsking:
        return base::fail(base::ErrorCode::kUnavailable,
                          "waiting for the answer to the desktop's screen-sharing request");
      case ScreenAccess::kNotAsked:
      case ScreenAccess::kFailed: return base::fail(base::ErrorCode::kUnavailable, message_);
    }
    std::vector<PlatformMonitor> monitors;
    for (const portal::CastStream& stream : streams_) {
      PlatformMonitor m;
      m.id = stream.node_id;
      m.data.width = static_cast<std::uint32_t>(std::max(stream.width, 0));
      m.data.height = static_cast<std::uint32_t>(std::max(stream.height, 0));
      m.data.x = stream.x;
      m.data.y = stream.y;
      m.data.is_primary = monitors.empty();
      monitors.push_back(std::move(m));
    }
    return monitors;
  }

  base::Result<RgbaImage> capture(const PlatformMonitor& monitor) override {
    RgbaImage out;
    if (auto done = capture_into(monitor, out); !done) return base::fail(done.error());
    return out;
  }

  base::Result<void> capture_into(const PlatformMonitor& monitor, RgbaImage& out) override {
    auto frames = current_frames();
    if (!frames) return base::fail(frames.error());
    return (*frames)->read(monitor.id, std::nullopt, out, options_.first_frame_wait);
  }

  base::Result<RgbaImage> capture_sampled(const PlatformMonitor& monitor, std::uint32_t width,
                                          std::uint32_t height) override {
    auto frames = current_frames();
    if (!frames) return base::fail(frames.error());
    RgbaImage out;
    if (auto done = (*frames)->read(monitor.id, std::pair{width, height}, out, options_.first_frame_wait); !done) {
      return base::fail(done.error());
    }
    return out;
  }

 private:
  base::Result<std::shared_ptr<pipewire::CastFrames>> current_frames() {
    std::lock_guard lock(mutex_);
    if (state_ != ScreenAccess::kGranted || !frames_) {
      return base::fail(base::ErrorCode::kUnavailable, "the screen is not being shared");
    }
    return frames_;
  }

  // Starts the portal handshake on the worker thread. Called with the lock held.
  void ask(std::unique_lock<std::mutex>& lock) {
    if (stopping_) return;
    state_ = ScreenAccess::kAsking;
    set_screen_access(ScreenAccess::kAsking);
    if (worker_.joinable()) {
      // The last handshake has ended (its state is final): its thread only returns.
      lock.unlock();
      worker_.join();
      lock.lock();
    }
    worker_ = base::spawn_thread("glimmerbox-portal", [this] { run(); });
  }

  // The state's sentence: for a failure, what failed and when it is tried again.
  void fail(std::unique_lock<std::mutex>&, ScreenAccess state, std::string message) {
    state_ = state;
    message_ = std::move(message);
    frames_.reset();
    streams_.clear();
    if (state == ScreenAccess::kFailed) {
      retry_at_ = std::chrono::steady_clock::now() + options_.retry_after;
      message_ += fmt::format("; recording resumes by itself once the portal answers again (asked every {} s)",
                              std::chrono::ceil<std::chrono::seconds>(options_.retry_after).count());
    }
    set_screen_access(state, message_);
    base::logger(kPortalSourceLog)->warn("screen capture through the portal: {}", message_);
    cv_.notify_all();
  }

  // The worker: one portal session from the handshake until it closes or the source goes.
  void run() {
    auto session = std::make_shared<portal::ScreenCastSession>(options_.bus_address);
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      session_ = session;
    }
    auto grant = session->start(read_token(options_.restore_token_file));
    std::unique_lock lock(mutex_);
    if (!grant) {
      session_.reset();
      if (grant.error().code == base::ErrorCode::kCancelled) return;  // the source is going
      fail(lock, grant.error().code == base::ErrorCode::kPermissionDenied ? ScreenAccess::kRefused
                                                                           : ScreenAccess::kFailed,
           grant.error().message);
      return;
    }
    lock.unlock();
    if (!grant->restore_token.empty() && !options_.restore_token_file.empty()) {
      // The portal's tokens are for one use: each start hands out the next.
      if (auto saved = base::replace_file(options_.restore_token_file, grant->restore_token + "\n", 0600); !saved) {
        base::logger(kPortalSourceLog)->warn("the screen-sharing permission cannot be kept for the next start: {}",
                                       saved.error().message);
      }
    }
    std::vector<std::uint32_t> nodes;
    for (const auto& stream : grant->streams) nodes.push_back(stream.node_id);
    auto frames = pipewire::CastFrames::open(grant->pipewire_fd, nodes, options_.max_frames_per_second);
    lock.lock();
    if (!frames) {
      session_.reset();
      fail(lock, ScreenAccess::kFailed, frames.error().message);
      return;
    }
    std::shared_ptr<pipewire::CastFrames> cast = std::move(*frames);
    frames_ = cast;
    streams_ = grant->streams;
    state_ = ScreenAccess::kGranted;
    message_.clear();
    set_screen_access(ScreenAccess::kGranted);
    cv_.notify_all();
    lock.unlock();

    std::optional<std::string> stream_failed;
    const portal::SessionEnd end =
        session->wait_until_ended([&] { return (stream_failed = cast->failure()).has_value(); }, kStreamCheck);
    lock.lock();
    session_.reset();
    if (stopping_ || end == portal::SessionEnd::kCancelled) {
      // Our own end: the streams go before the portal session closes, so that their nodes'
      // removal is not taken for a failure.
      frames_.reset();
      cast.reset();
      return;
    }
    switch (end) {
      case portal::SessionEnd::kCancelled: return;
      case portal::SessionEnd::kStopped: fail(lock, ScreenAccess::kFailed, stream_failed.value_or("")); return;
      case portal::SessionEnd::kClosed:
        fail(lock, ScreenAccess::kFailed,
             "the desktop closed the screen-sharing session (sharing was stopped from the desktop, or its portal "
             "ended it), so the screen is not recorded");
        return;
      case portal::SessionEnd::kPortalLeft:
        fail(lock, ScreenAccess::kFailed,
             "the desktop's screen-cast portal left the session bus (it stopped, or is restarting), so the screen "
             "is not recorded");
        return;
    }
  }

  const PortalScreenSourceOptions options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  ScreenAccess state_ = ScreenAccess::kNotAsked;
  std::string message_;
  std::vector<portal::CastStream> streams_;
  std::shared_ptr<pipewire::CastFrames> frames_;
  std::shared_ptr<portal::ScreenCastSession> session_;  // while a handshake or a cast runs
  std::thread worker_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point retry_at_{};
};

}  // namespace

base::Result<std::shared_ptr<ScreenSource>> make_portal_screen_source(PortalScreenSourceOptions options) {
  if (options.bus_address.empty()) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if ((address == nullptr || *address == '\0') && runtime != nullptr && *runtime != '\0' &&
        std::filesystem::exists(std::filesystem::path(runtime) / "bus")) {
      // A session bus started by the user's service manager sits there and is not always named.
      options.bus_address = fmt::format("unix:path={}/bus", runtime);
    } else if (address == nullptr || *address == '\0') {
      return base::fail(base::ErrorCode::kUnavailable,
                        "no session bus (DBUS_SESSION_BUS_ADDRESS is not set), so the desktop's screen-cast portal "
                        "cannot be asked to share the screen");
    } else {
      options.bus_address = address;
    }
  }
  return std::shared_ptr<ScreenSource>(std::make_shared<PortalScreenSource>(std::move(options)));
}

}  // namespace glimmerbox::screen
