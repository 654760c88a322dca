#pragma once
// One owned file descriptor; closed when dropped. Move-only; not thread-safe.

#include <string_view>
#include <utility>

namespace glimmerbox::base {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; the caller closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, then holds `fd`.
  void reset(int fd = -1);
  // Closes now; the errno of close(2), 0 when fine (a close can be the first to report a
  // failed write). On Linux the descriptor is released either way.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying short writes and interrupted calls: 0 when done, else
// the errno of the write that failed.
int write_fully(int fd, std::string_view bytes);

}  // namespace glimmerbox::base
