#include "glimmerbox/app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kSingleInstanceLogTarget = "glimmerbox_app::single_instance";
constexpr std::size_t kMaxMessage = 256 * 1024;

// The folder must be ours and private: in a shared /tmp another user could have made it.
base::Result<void> check_private_folder(const std::filesystem::path& folder) {
  if (auto made = create_private_dirs(folder); !made) return made;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return base::fail(base::ErrorCode::kIo, "stat " + folder.string() + ": " + base::errno_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::fail(base::ErrorCode::kPermissionDenied,
                      folder.string() + " is not a private folder of this user; refusing to use it");
  }
  return {};
}

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) {
    return base::fail(base::ErrorCode::kInvalidInput, "socket path too long: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Reads the whole message (the peer closes its end), at most kMaxMessage bytes, giving up after
// two seconds of silence.
std::optional<std::string> read_message(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxMessage) return std::nullopt;
  }
}

base::Result<void> hand_over(const std::filesystem::path& path, const std::vector<std::string>& args) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(address.error());
  // The running instance may still be starting to listen: try for a few seconds.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(base::ErrorCode::kIo, "socket: " + base::errno_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (!peer_is_us(fd)) {
        ::close(fd);
        return base::fail(base::ErrorCode::kPermissionDenied, "the running instance belongs to another user");
      }
      nlohmann::ordered_json message = nlohmann::ordered_json::object();
      message["args"] = args;
      std::error_code ec;
      message["cwd"] = std::filesystem::current_path(ec).string();
      const std::string text = base::dump_json(message);
      std::size_t sent = 0;
      while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
      if (sent == text.size()) return {};
      return base::fail(base::ErrorCode::kIo, "failed to hand over to the running instance");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::fail(base::ErrorCode::kUnavailable, "another instance holds the lock but does not answer on " + path.string());
}

}  // namespace

struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written at shutdown so the accept loop ends
  std::thread listener;
  std::function<void(SecondInstance)> on_second;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!peer_is_us(fd)) {
        base::logger(kSingleInstanceLogTarget)->warn("refused a connection from another user");
        ::close(fd);
        continue;
      }
      const std::optional<std::string> text = read_message(fd);
      ::close(fd);
      if (!text) continue;
      const auto parsed = nlohmann::ordered_json::parse(*text, nullptr, false);
      SecondInstance second;
      if (!parsed.is_object() || !parsed.contains("args") || !parsed["args"].is_array()) continue;
      for (const auto& arg : parsed["args"]) {
        if (arg.is_string()) second.args.push_back(arg.get<std::string>());
      }
      if (parsed.contains("cwd") && parsed["cwd"].is_string()) second.cwd = parsed["cwd"].get<std::string>();
      if (on_second) on_second(std::move(second));
    }
  }
};

std::filesystem::path default_instance_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return std::filesystem::path(runtime) / "glimmerbox";
  }
  return std::filesystem::path("/tmp") / ("glimmerbox-" + std::to_string(::getuid()));
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(SingleInstanceOptions options,
                                                                      const std::vector<std::string>& args,
                                                                      std::function<void(SecondInstance)> on_second) {
  const std::filesystem::path folder = options.folder.value_or(default_instance_folder());
  if (auto ok = check_private_folder(folder); !ok) return std::unexpected(ok.error());
  const std::filesystem::path lock_path = folder / (options.name + ".lock");
  const std::filesystem::path socket_path = folder / (options.name + ".sock");

  // Opened as a log would be (never through a link, never a file with another name): the
  // lock file holds nothing, but must not become a way to create or touch a file elsewhere.
  auto opened = base::open_for_append(lock_path, {.mode = 0600});
  if (!opened) return base::fail(base::ErrorCode::kIo, "open " + lock_path.string() + ": " + opened.error().message);
  const int lock_fd = opened->release();
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return base::fail(base::ErrorCode::kIo, "lock " + lock_path.string() + ": " + base::errno_text(errno));
    auto handed = hand_over(socket_path, args);
    if (!handed) return std::unexpected(handed.error());
    return std::unique_ptr<SingleInstance>();
  }

  std::unique_ptr<SingleInstance> instance(new SingleInstance());
  instance->socket_path_ = socket_path;
  instance->impl_ = std::make_unique<Impl>();
  Impl& impl = *instance->impl_;
  impl.lock_fd = lock_fd;
  impl.on_second = std::move(on_second);
  // We hold the lock, so a socket left there is a crashed instance's.
  ::unlink(socket_path.c_str());
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  impl.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) return base::fail(base::ErrorCode::kIo, "socket: " + base::errno_text(errno));
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(impl.listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(impl.listen_fd, 8) != 0) {
    return base::fail(base::ErrorCode::kIo, "listen on " + socket_path.string() + ": " + base::errno_text(errno));
  }
  if (::pipe2(impl.wake, O_CLOEXEC) != 0) return base::fail(base::ErrorCode::kIo, "pipe: " + base::errno_text(errno));
  impl.listener = base::spawn_thread("single-instance", [&impl] { impl.serve(); });
  return instance;
}

SingleInstance::~SingleInstance() {
  if (!impl_) return;
  if (impl_->wake[1] >= 0) {
    const char byte = 0;
    (void)::write(impl_->wake[1], &byte, 1);
  }
  if (impl_->listener.joinable()) impl_->listener.join();
  for (int fd : {impl_->listen_fd, impl_->wake[0], impl_->wake[1]}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(socket_path_.c_str());
  if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);  // releases the lock
}

}  // namespace glimmerbox::app
